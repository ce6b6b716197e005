#include "diag/nv_diag.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "diag_peer.h"
#include "platform/message_sink.h"
#include "support/files.h"

namespace {

using qxtest::Bytes;
using qxtest::DiagPeerTest;
using qxtest::NvAnswer;
using qxtest::ReqItem;
using qxtest::TempStation;

// A phone's NV store behind the scripted peer: items with a status each, writes recorded.
struct NvStore {
  std::map<uint16_t, std::pair<uint16_t, Bytes>> items;  // item -> (status, value)
  std::map<uint16_t, Bytes> writes;
  int failFrom = -1;                      // request index from which the phone falls silent
  std::set<uint16_t> silent;              // items whose reads are never answered
  std::set<uint16_t> badParameter;        // items whose reads get the DIAG error 0x14
  std::map<uint16_t, int> inactiveFirst;  // items answered not active this many times first
  // The order of the checks decides which setting wins: silence from failFrom, then silent,
  // badParameter, the inactiveFirst countdown, and last the stored item. Only failFrom touches
  // writes; the other three apply to reads. An empty result means that the phone sends nothing.
  Bytes Answer(const Bytes& req, int index) {
    if (failFrom >= 0 && index >= failFrom) return {};
    const uint16_t item = ReqItem(req);
    if (req[0] == DIAG_NV_READ_F && silent.count(item)) return {};
    if (req[0] == DIAG_NV_READ_F && badParameter.count(item)) {
      // The error code goes in front of a copy of the request, so the refused command lands in
      // byte 1.
      Bytes a = {0x14};
      a.insert(a.end(), req.begin(), req.end());
      return a;
    }
    // Indexing adds a zero entry for an item not listed, which then falls through to the normal
    // answer.
    if (req[0] == DIAG_NV_READ_F && inactiveFirst[item] > 0) {
      --inactiveFirst[item];
      return NvAnswer(req, NV_NOTACTIVE_S);
    }
    if (req[0] == DIAG_NV_WRITE_F) {
      // The 128 data bytes lie between the command with its item number (bytes 0 to 2) and the
      // status (bytes 131 and 132). A shorter request would be read past its end. The value goes
      // to writes only, so a later read still answers from items.
      writes[item] = Bytes(req.begin() + 3, req.begin() + 131);
      return NvAnswer(req, NV_DONE_S, writes[item]);
    }
    const auto it = items.find(item);
    // Leaving an item out of the map is how a test makes it missing on the phone.
    if (it == items.end()) return NvAnswer(req, NV_NOTACTIVE_S);
    return NvAnswer(req, it->second.first, it->second.second);
  }
};

class NvDiagTest : public DiagPeerTest {
 protected:
  void SetUp() override {
    DiagPeerTest::SetUp();
    nv.Init(hdlc.Comm(), nullptr, nullptr);
  }
  void ServeStore() {
    Serve([this](const Bytes& req, int i) { return store.Answer(req, i); });
  }
  CNvExDiag nv;
  NvStore store;
};

// The return value says whether the phone gave a usable answer, and bValid whether the item has
// data. Status 5 therefore gives true with bValid 0, while a 40-byte answer gives false.
TEST_F(NvDiagTest, ReadOutcomes) {
  struct Case {
    const char* what;
    std::function<Bytes(const Bytes&)> answer;
    bool ok;
    uint8_t valid;
    uint16_t status;  // NvReadItem's wStatus
    const char* logLine;
  };
  const Bytes value = {'v', 'a', 'l'};
  const Case cases[] = {
      {"active item", [&](const Bytes& r) { return NvAnswer(r, 0, value); }, true, 1, 0, nullptr},
      {"not active", [](const Bytes& r) { return NvAnswer(r, 5); }, true, 0, 5,
       "NV_NOTACTIVE_S=> 550 - NV_NOTACTIVE_S"},
      {"bad parameter status", [](const Bytes& r) { return NvAnswer(r, 6); }, true, 0, 6,
       "NV_BADPARM_S=> 550 - NV_BADPARM_S"},
      {"read-only", [](const Bytes& r) { return NvAnswer(r, 7); }, true, 0, 7, "550 - ReadOnly Item"},
      {"undefined status", [](const Bytes& r) { return NvAnswer(r, 0x1234); }, true, 0, 0x1234,
       "NV Read Error => 550 - NV_UNKNOWN_S"},
      {"answer names another item",
       [&](const Bytes& r) {
         Bytes a = NvAnswer(r, 0, value);
         // Item 550 is 0x0226 with its low byte first, so flipping the lowest bit turns 0x26 into
         // 0x27 and the answer names item 551.
         a[1] ^= 1;
         return a;
       },
       true, 0, 0, nullptr},
      {"bad-parameter response",
       [](const Bytes& r) {
         Bytes a = {0x14};
         a.insert(a.end(), r.begin(), r.end());
         return a;
       },
       true, 0, 0, nullptr},
      {"answer shorter than a record",
       [](const Bytes& r) { return Bytes(r.begin(), r.begin() + std::min<size_t>(40, r.size())); }, false, 0,
       0, "[COM41]  FAIL : NV ITEM 550"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve([&](const Bytes& r, int) { return c.answer(r); });
    nv_diag_item_type rec;
    rec.wItem = 550;
    // Starts as valid, so the cases that expect 0 prove that the read clears the flag.
    rec.bValid = 1;
    EXPECT_EQ(nv.NvReadItem(rec, 0), c.ok);
    EXPECT_EQ(rec.bValid, c.valid);
    if (c.ok) {
      EXPECT_EQ(rec.wStatus, c.status);
    }
    if (c.valid) {
      EXPECT_EQ(Bytes(rec.abData.begin(), rec.abData.begin() + 3), value);
    }
    nv_diag_item_type plain;
    EXPECT_EQ(nv.NvRead(550, &plain), c.ok);
    EXPECT_EQ(plain.bValid, c.valid);
    if (!c.valid) {
      // An item without data must leave zeros, even when the phone's answer carried a value, as in
      // the case naming another item.
      EXPECT_EQ(plain.abData, decltype(plain.abData){});
    }
    if (c.logLine) {
      EXPECT_NE(station.Log().find(c.logLine), std::string::npos);
    }
    // The script refers to this round's case, so it has to end with the round.
    m_peer->Stop();
  }
  const auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  // A read request has the full record length: 1 command byte, 2 for the item, 128 of data and 2
  // of status make 133. Item 550 appears as 0x26, 0x02.
  Bytes expected(133, 0);
  expected[0] = 0x26;
  expected[1] = 0x26;
  expected[2] = 0x02;
  EXPECT_EQ(reqs[0], expected);
}

// NvWriteItem returns true whenever the phone answers, even with a refusal; the outcome is in
// wStatus. A DIAG error 0x14 carries no NV status and is reported as NV_BADPARM_S.
TEST_F(NvDiagTest, ReadItemIndexAndWrites) {
  Serve([](const Bytes& r, int) {
    if (r[0] == 0x27 && ReqItem(r) == 10) return NvAnswer(r, NV_READONLY_S);
    if (r[0] == 0x27 && ReqItem(r) == 11) {
      Bytes a = {0x14};
      a.insert(a.end(), r.begin(), r.end());
      return a;
    }
    if (r[0] == 0x27 && ReqItem(r) == 12) return NvAnswer(r, NV_FULL_S);
    return NvAnswer(r, 0);
  });
  nv_diag_item_type rec;
  rec.wItem = 300;
  EXPECT_TRUE(nv.NvReadItem(rec, 4));
  nv_diag_item_type invalid;
  invalid.wItem = 9;
  EXPECT_TRUE(nv.NvWriteItem(invalid)) << "skipped";
  for (uint16_t item : {10, 11, 12, 13}) {
    nv_diag_item_type w;
    w.bValid = 1;
    w.wItem = item;
    // A leftover status must neither reach the phone nor survive the call: the request has zeros
    // there, and the answer's status replaces it.
    w.wStatus = 0x5555;
    w.abData.fill(0xA5);
    EXPECT_TRUE(nv.NvWriteItem(w)) << item;
    // Indexed by item minus 10, so the items in the loop must stay consecutive.
    const uint16_t expected[] = {NV_READONLY_S, NV_BADPARM_S, NV_FULL_S, NV_DONE_S};
    EXPECT_EQ(w.wStatus, expected[item - 10]) << item;
  }
  const auto reqs = Requests();
  // One read and four writes make five, and reqs[1] is the write of item 10.
  ASSERT_EQ(reqs.size(), 5u) << "the invalid record sends nothing";
  EXPECT_EQ(reqs[0][3], 4) << "array index in byte 3";
  EXPECT_EQ(reqs[1][0], 0x27);
  EXPECT_EQ(reqs[1][3], 0xA5);
  EXPECT_EQ(reqs[1][131], 0) << "status field cleared";
  EXPECT_EQ(reqs[1][132], 0);
  const std::string log = station.Log();
  EXPECT_NE(log.find("[COM41] 10 - ReadOnly Item"), std::string::npos);
  EXPECT_NE(log.find("[COM41] NV Write Error => 11 - NV_BADPARM_S"), std::string::npos);
  EXPECT_NE(log.find("[COM41] NV Write Error => 12 - NV_FULL_S"), std::string::npos);
}

// GetFactoryInfo returns a marker text instead of an error code, a different one for text that
// cannot be parsed, an inactive item, another bad status and a failed read.
TEST_F(NvDiagTest, IdentityReads) {
  struct Case {
    const char* what;
    uint16_t status;
    std::string value;
    std::string info;
  };
  const Case cases[] = {
      {"letter form", 0, "QXA1234567890ABCDEFGH", "QXA1234567890ABCD"},
      {"digit form", 0, "81884565123456789012", "QX45A123456789012"},
      {"unparsable", 0, "64884565123456789012", "DIAG_UNDEFINED_1"},
      {"not active", 5, "", "NOT_ACTIVE"},
      {"bad parameter", 6, "", "DIAG_UNDEFINED_2"},
  };
  for (const Case& c : cases) {
    store.items[114] = {c.status, Bytes(c.value.begin(), c.value.end())};
    ServeStore();
    EXPECT_EQ(nv.GetFactoryInfo(), c.info) << c.what;
    m_peer->Stop();
  }
  // The first byte is the length 8. The low nibble of 0x8A is not a digit and is skipped, its high
  // nibble gives 8, and the following bytes give their low nibble first: 0x21 becomes 12.
  store.items[550] = {0, {0x08, 0x8A, 0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43}};
  Bytes banner(128, 'B');  // no NUL anywhere in the value
  store.items[71] = {0, banner};
  ServeStore();
  EXPECT_EQ(nv.GetImei(), "812345678901234");
  std::string text;
  EXPECT_TRUE(nv.GetBanner(text));
  EXPECT_EQ(text, std::string(128, 'B')) << "ends with the record's data";
  m_peer->Stop();

  // From here the phone answers nothing, so each getter shows its result for a failed read.
  store.failFrom = 0;
  ServeStore();
  EXPECT_EQ(nv.GetFactoryInfo(), "DIAG_READ_FAIL");
  EXPECT_EQ(nv.GetImei(), "NOT_ACTIVE______");
  EXPECT_FALSE(nv.GetBanner(text));
  const std::string log = station.Log();
  EXPECT_NE(log.find("[COM41] IMEI : 812345678901234"), std::string::npos);
  EXPECT_NE(log.find("[COM41] Info : NV_BADPARM_S"), std::string::npos);
  EXPECT_NE(log.find("[COM41] ERROR Get Banner Failed"), std::string::npos);
}

class NvBackupTest : public NvDiagTest {
 protected:
  void SetUp() override {
    NvDiagTest::SetUp();
    path = (station.Dir() / "nv_backup_41.nv2").string();
  }

  std::string path;
};

TEST_F(NvBackupTest, BackupStoresValidItemsAndRestoresThem) {
  // qct items 0..5 and maker items 9001..9002 are read; 2 and 9001 are the valid ones besides 0.
  for (uint16_t item : {0, 2, 9001}) store.items[item] = {0, Bytes{static_cast<uint8_t>(item), 0x5A}};
  store.items[4] = {NV_READONLY_S, {}};
  store.items[6] = {0, {0x66}};  // beyond the qct maximum: not read
  ServeStore();
  ASSERT_EQ(nv.BackupNv(path, {3, 6, 9001, 9003}), NV_OK);
  auto reqs = Requests();
  std::vector<uint16_t> read;
  for (const auto& r : reqs) read.push_back(ReqItem(r));
  EXPECT_EQ(read, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 9001, 9002})) << "the qct minimum is only logged";
  const Bytes file = qxtest::ReadBytes(path);
  ASSERT_EQ(file.size(), 36u + 3 * 133);
  EXPECT_EQ(file[16], 3);
  EXPECT_EQ(qx::GetLe16(file.data() + 36 + 133 + 1), 2) << "ascending order";
  EXPECT_EQ(qx::GetLe16(file.data() + 36 + 2 * 133 + 1), 9001);
  const std::string log = station.Log();
  EXPECT_NE(log.find("[COM41] MIN/MAX : qct(3:6), qxk(9001:9003)"), std::string::npos);
  EXPECT_NE(log.find("Total Number of NV Item to be read = 8"), std::string::npos);

  // A maker range reported upside down reads no maker items instead of a negative count.
  CNvExDiag upsideDown;
  upsideDown.Init(hdlc.Comm(), nullptr, nullptr);
  ServeStore();
  ASSERT_EQ(upsideDown.BackupNv((station.Dir() / "other.nv2").string(), {0, 3, 9003, 9001}), NV_OK);
  EXPECT_EQ(upsideDown.BackupFile()->GetCount(), 2);
  EXPECT_EQ(Requests().size(), reqs.size() + 3);

  // Restore from memory, with the host told how many.
  std::vector<std::string> texts;
  qx::MessageSink sink([&](const qx::Message& m) {
    if (m.msg == qx::kWmCopyData) texts.push_back(m.text);
    return intptr_t{0};
  });
  CMsgOutput out;
  nv.Init(hdlc.Comm(), &out, &sink);
  ServeStore();
  ASSERT_EQ(nv.RestoreNv(), NV_OK);
  m_peer->Stop();
  EXPECT_EQ(texts, (std::vector<std::string>{"Restoring NV(3)"}));
  ASSERT_EQ(store.writes.size(), 3u);
  EXPECT_EQ(store.writes[9001][0], 0x29);

  // Restore from the file read back.
  store.writes.clear();
  CNvExDiag other;
  other.Init(hdlc.Comm(), nullptr, nullptr);
  EXPECT_EQ(other.RestoreNv(), NV_ERROR_NO_BACKUP);
  ASSERT_EQ(other.ReadBackupFile(path), NV_OK);
  ServeStore();
  ASSERT_EQ(other.RestoreNv(), NV_OK);
  m_peer->Stop();
  EXPECT_EQ(store.writes.size(), 3u);
  EXPECT_EQ(store.writes[2][1], 0x5A);
}

TEST_F(NvBackupTest, FailuresKeepThePreviousFile) {
  const Bytes previous(36 + 133, 0x77);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(previous.data()), previous.size());
  store.items[0] = {0, {1}};
  store.failFrom = 3;  // the phone falls silent at the fourth item
  ServeStore();
  EXPECT_EQ(nv.BackupNv(path, {0, 5, 9001, 9001}), NV_ERROR_READ);
  m_peer->Stop();
  EXPECT_EQ(qxtest::ReadBytes(path), previous);
  EXPECT_NE(station.Log().find("[COM41] Error NV Read"), std::string::npos);

  EXPECT_EQ(nv.BackupNv((station.Dir() / "missing" / "x.nv2").string(), kFallbackNvRanges),
            NV_ERROR_FILE_CREATE);
  EXPECT_EQ(nv.ReadBackupFile((station.Dir() / "missing.nv2").string()), NV_ERROR_FILE_READ);
  // A truncated file: count 3, two records.
  Bytes truncated(36 + 2 * 133, 0);
  truncated[16] = 3;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(truncated.data()), truncated.size());
  EXPECT_EQ(nv.ReadBackupFile(path), NV_ERROR_FILE_READ);

  // A write the phone does not answer stops the restore.
  const Bytes rec = [] {
    Bytes r(36 + 133, 0);
    r[16] = 1;
    r[36] = 1;
    return r;
  }();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rec.data()), rec.size());
  ASSERT_EQ(nv.ReadBackupFile(path), NV_OK);
  store.failFrom = 0;
  ServeStore();
  EXPECT_EQ(nv.RestoreNv(), NV_ERROR_WRITE);
}

// Success takes both status 0 and a nonzero response count. CnvBackup tells a failure reported by
// the phone from a missing answer, while CnvRestore returns QX3G_ERROR_CNV for both.
TEST_F(NvBackupTest, CnvCommands) {
  struct Case {
    const char* what;
    uint32_t status;
    uint16_t count;
    int backup, restore;
  };
  const Case cases[] = {
      {"done", 0, 1, 0, 0},
      {"phone reports failure", 1, 1, NV_ERROR_CNV_PHONE, QX3G_ERROR_CNV},
      {"no response count", 0, 0, NV_ERROR_CNV_PHONE, QX3G_ERROR_CNV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The immediate answer (count 0), then the delayed one after the phone's processing time, which keeps
    // a delayed answer with count 0 out of the first read.
    Serve(
        [&](const Bytes& r, int) {
          // Echoes the 12-byte request; the status is then put at bytes 4 to 7 and the response
          // count at bytes 10 and 11.
          Bytes a(r.begin(), r.begin() + 12);
          m_peer->Send(qxtest::Framed(a));
          qx::PutLe32(a.data() + 4, c.status);
          qx::PutLe16(a.data() + 10, c.count);
          return a;
        },
        [](int) { return 10000u; });
    EXPECT_EQ(nv.CnvBackup(), c.backup);
    EXPECT_EQ(nv.CnvRestore(), c.restore);
    const auto reqs = Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], (Bytes{0x80, 0x37, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reqs[1], (Bytes{0x80, 0x37, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
  // Three waits of 100 s each, in virtual time.
  Serve([](const Bytes&, int) { return Bytes{}; });
  EXPECT_EQ(nv.CnvBackup(), NV_ERROR_CNV_EXCHANGE);
  EXPECT_EQ(nv.CnvRestore(), QX3G_ERROR_CNV);
  const std::string log = station.Log();
  EXPECT_NE(log.find("[COM41]    CNV Backup SUCCESS"), std::string::npos);
  EXPECT_NE(log.find("[COM41]    CNV Restore Failed (status = 1, rsp_cnt = 1 "), std::string::npos);
  EXPECT_NE(log.find("[COM41]    CNV Backup Failed\r\n"), std::string::npos);
}

// An item answered as not active is asked for once more. With two such answers the stored item
// would come only at a third request, so the expected error shows that two is the limit. The
// unread flag reports a failure caused by items without a usable answer rather than by a confirmed
// bad one.
TEST_F(NvBackupTest, CnvCheck) {
  struct Case {
    const char* what;
    std::vector<uint16_t> missing;
    uint8_t calVerByte7;
    int expected;
    bool unread = false;
    std::vector<uint16_t> silent = {};
    std::map<uint16_t, int> inactiveFirst = {};
    std::vector<uint16_t> badParameter = {};
  };
  const Case cases[] = {
      {"all in order", {}, 'c', 0},
      {"only the calibration date missing", {571}, 'c', 0},
      {"calibration version with upper-case C", {}, 'C', QX3G_ERROR_CNV},
      {"factory information missing", {114}, 'c', QX3G_ERROR_CNV},
      {"a linearizer item missing", {5059}, 'c', QX3G_ERROR_CNV},
      {"one not-active answer, then the item", {}, 'c', 0, false, {}, {{2010, 1}}},
      {"not active when asked again", {}, 'c', QX3G_ERROR_CNV, false, {}, {{2010, 2}}},
      {"a required item unanswered", {}, 'c', QX3G_ERROR_CNV, true, {5459}},
      {"the calibration date unanswered", {}, 'c', 0, false, {571}},
      {"a DIAG error instead of the item", {}, 'c', QX3G_ERROR_CNV, true, {}, {}, {2010}},
      // A confirmed invalid item decides, whatever went unanswered.
      {"one item unanswered, another missing", {114}, 'c', QX3G_ERROR_CNV, false, {5459}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store.items.clear();
    for (uint16_t item : {571, 114, 569, 2010, 5059, 5459}) store.items[item] = {0, Bytes(8, 'x')};
    store.items[569].second[7] = c.calVerByte7;
    for (uint16_t item : c.missing) store.items.erase(item);
    store.silent = {c.silent.begin(), c.silent.end()};
    // Answer counts this map down, so each round needs a fresh copy.
    store.inactiveFirst = c.inactiveFirst;
    store.badParameter = {c.badParameter.begin(), c.badParameter.end()};
    ServeStore();
    // Starts as the opposite of the expected value, so the check fails if CnvCheck leaves the flag
    // alone.
    bool unread = !c.unread;
    EXPECT_EQ(nv.CnvCheck(&unread), c.expected);
    EXPECT_EQ(unread, c.unread);
    m_peer->Stop();
  }
  const std::string log = station.Log();
  EXPECT_NE(log.find("[COM41]  CNV Check OK"), std::string::npos);
  EXPECT_NE(log.find("[COM41]  Invalid NV Item inserted on the Phone"), std::string::npos);
  EXPECT_NE(log.find("[COM41]  bNV_RF_CAL_VER_I=0"), std::string::npos);
  EXPECT_NE(log.find("[COM41]  bNV_WCDMA_2100_TX_LIN_MASTER_0_ENH_I=0"), std::string::npos);
  EXPECT_NE(log.find("[COM41]   Nv Read Failed (item 5459)"), std::string::npos);
}

}  // namespace
