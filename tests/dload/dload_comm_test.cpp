// The download-mode command sets on bytes: a scripted boot loader and NAND programmer on an in-memory
// line and a virtual clock. The programmer keeps what the requests put in its RAM buffer and NAND, so
// a test reads where an image landed; rules refuse or drop chosen requests, so every command's answer,
// refusal and silence is checked without a pseudo-terminal (a silence costs virtual time only).
#include "dload/dload_comm.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/settings.h"
#include "support/files.h"
#include "tests/dload/dload_test_support.h"

namespace {

using dltest::AckRecord;
using dltest::Bytes;
using dltest::Frames;
using dltest::Pattern;
using dltest::SetImage;
using qxtest::Hex;

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool Starts(const Bytes& req, const Bytes& head) {
  return req.size() >= head.size() && std::equal(head.begin(), head.end(), req.begin());
}

// The phone's side, written from what each request asks of it.
class CProgrammer {
 public:
  struct SRule {
    Bytes match;                   // request prefix
    int skip = 0;                  // matching requests to let through first
    int count = 1;                 // requests it hits (0: all later ones)
    std::optional<Frames> answer;  // instead of the programmer's own; empty: silence
    // Or the programmer handles the request and this changes its answer (a record lost, misnumbered).
    std::function<Frames(const Frames&)> change;
    uint32_t delayMs = 0;  // the answer leaves this much later (and holds back what follows it)
    int seen = 0;
  };
  struct SAnswer {
    Frames frames;
    uint32_t delayMs = 0;
  };
  struct SNand {
    Bytes data;
    int programs = 0;
  };

  // Answers of the model; rules first.
  SAnswer operator()(const Bytes& req) {
    for (SRule& r : rules) {
      if (!Starts(req, r.match)) continue;
      const int n = r.seen++;
      if (n < r.skip || (r.count != 0 && n >= r.skip + r.count)) continue;
      if (r.answer) return {*r.answer, r.delayMs};
      SAnswer a = Answer(req);
      if (r.change) a.frames = r.change(a.frames);
      a.delayMs += r.delayMs;
      return a;
    }
    return Answer(req);
  }
  void Rule(const std::string& match, int count, Frames answer = {}, int skip = 0) {
    SRule r;
    r.match = Hex(match);
    r.skip = skip;
    r.count = count;
    r.answer = std::move(answer);
    rules.push_back(std::move(r));
  }
  // The programmer handles the matching requests; change gives what it answers instead.
  void Change(const std::string& match, int skip, int count, std::function<Frames(const Frames&)> change,
              uint32_t delayMs = 0) {
    SRule r;
    r.match = Hex(match);
    r.skip = skip;
    r.count = count;
    r.change = std::move(change);
    r.delayMs = delayMs;
    rules.push_back(std::move(r));
  }
  void Refuse(const std::string& match, int count, int skip = 0) {
    Rule(match, count, {Hex("03 01 0A")}, skip);
  }

  // Settings of the phone.
  std::string version = "BS_QX512A/BL1.00";
  uint32_t packetParam = 0x4000;
  uint8_t byParam = 9, flags = 0x42;
  uint32_t commMode = 2;
  uint8_t bcpl = 1;
  uint32_t ziRegion = 1u << 20;
  uint32_t ackStep = 7;
  uint32_t packetDelayMs = 0;  // a slow programmer: each packet takes this long after the previous one
  Bytes factory = Hex("51584B3531324130303030303132333435");  // QXK512A0000012345
  std::string imei = "356938035643809";

  // What the requests left.
  std::vector<SRule> rules;
  std::map<uint32_t, SNand> nand;  // by NAND address of the first program
  Bytes ramImage, ramHeader;
  uint32_t ramSize = 0;
  Bytes pipeImage;
  bool pipeFinal = false;  // the last packet was kind 2
  int pipeErrors = 0;      // packets out of order, past the image or with bytes after their data

 private:
  SAnswer Answer(const Bytes& q) {
    if (q.size() >= 2 && q[0] == 0x50 && q[1] == 0x10) return Packet(q);
    return {Reply(q)};
  }
  Frames Reply(const Bytes& q) {
    const Bytes ack{0x02};
    if (q.empty()) return {};
    switch (q[0]) {
      case 0x0C: {
        Bytes r{0x0D, static_cast<uint8_t>(version.size())};
        r.insert(r.end(), version.begin(), version.end());
        return {r};
      }
      case 0x01: {
        if (q.size() < 6) return {Hex("03 00 03")};
        const uint32_t addr = (uint32_t{q[1]} << 16) | qx::GetBe16(&q[2]);
        const size_t len = qx::GetBe16(&q[4]);
        if (q.size() != 6 + len) return {Hex("03 00 03")};
        if (m_ram.size() < addr + len) m_ram.resize(addr + len);
        std::copy(q.begin() + 6, q.end(), m_ram.begin() + addr);
        return {ack};
      }
      case 0x21: {
        if (q.size() != 9) return {Hex("03 00 03")};
        const uint32_t addr = qx::GetBe32(&q[1]), size = qx::GetBe32(&q[5]);
        if (size > m_ram.size()) return {Hex("03 01 07")};
        // A program that goes on where the previous one of an image ended belongs to it.
        auto it = m_nextProgram.find(addr);
        const uint32_t first = it == m_nextProgram.end() ? addr : it->second;
        SNand& n = nand[first];
        n.data.insert(n.data.end(), m_ram.begin(), m_ram.begin() + size);
        ++n.programs;
        m_nextProgram[addr + size] = first;
        m_ram.clear();
        return {ack};
      }
      case 0x50:
        return q.size() < 2 ? Frames{} : Maker(q);
      default:
        return {ack};
    }
  }
  Frames Maker(const Bytes& q) {
    const uint8_t sub = q[1];
    Bytes r{0x50, sub};
    const auto le32 = [&](uint32_t v) {
      r.resize(r.size() + 4);
      qx::PutLe32(&r[r.size() - 4], v);
    };
    switch (sub) {
      case 0x00:
        r.resize(40, 0);
        r[2] = byParam;
        qx::PutLe32(&r[35], packetParam);
        r[39] = flags;
        return {r};
      case 0x12:
        le32(commMode);
        return {r};
      case 0x07:
        r.push_back(bcpl);
        return {r};
      case 0x0F:
        bcpl = 0;
        r.push_back(1);
        return {r};
      case 0x01:
      case 0x0C: {
        const size_t at = sub == 0x01 ? 6 : 10;
        ramSize = qx::GetLe32(&q[sub == 0x01 ? 2 : 6]);
        ramHeader.assign(q.begin() + static_cast<long>(at), q.begin() + static_cast<long>(at + 512));
        ramImage.assign(ramSize, 0);
        le32(ziRegion);
        r.push_back(0);
        le32(0);
        return {r};
      }
      case 0x02: {
        const uint32_t off = qx::GetLe32(&q[2]);
        const uint16_t len = qx::GetLe16(&q[6]);
        if (!qx::InBounds(ramImage.size(), off, len)) {
          le32(7);
          return {r};
        }
        std::copy(q.begin() + 8, q.begin() + 8 + len, ramImage.begin() + off);
        le32(0);
        return {r};
      }
      case 0x04:
        nand[0xFFFFFFFF].data = ramImage;
        r.push_back(0);
        le32(0);
        return {r};
      case 0x18: {
        r.resize(149, 0);
        std::copy(imei.begin(), imei.end(), r.begin() + 2);
        std::copy(factory.begin(), factory.end(), r.begin() + 17);
        return {r};
      }

      default:
        return {Bytes{0x02}};
    }
  }
  SAnswer Packet(const Bytes& q) {
    const auto p = dltest::ReadPacket(q);
    if (!p) return {{Hex("03 00 03")}};
    uint32_t delay = 0;
    if (packetDelayMs) {
      const uint64_t now = qx::VirtualNowMs();
      m_busyUntil = std::max(m_busyUntil, now) + packetDelayMs;
      delay = static_cast<uint32_t>(m_busyUntil - now);
    }
    // The exchange's repeat of the packet it waited on: stored already, its record (if any) again.
    if (p->kind != 0 && m_nextSeq > 0 && p->seq + 1 == m_nextSeq) {
      if (m_lastRecord != p->seq) return {{}, delay};
      return {{AckRecord(p->seq, m_lastStep)}, delay};
    }
    if (p->seq == 0) {
      pipeFinal = false;
      pipeImage.clear();
      m_lastRecord = -1;
      m_nextSeq = 0;
    }
    if (p->seq != m_nextSeq || p->offset != pipeImage.size() || !p->padClean) ++pipeErrors;
    pipeImage.insert(pipeImage.end(), p->data.begin(), p->data.end());
    m_nextSeq = p->seq + 1;
    pipeFinal = p->kind == 2;
    if (p->kind != 2 && static_cast<int64_t>(p->seq) - m_lastRecord != ackStep) return {{}, delay};
    m_lastStep = static_cast<uint32_t>(p->seq - m_lastRecord);
    m_lastRecord = p->seq;
    return {{AckRecord(p->seq, m_lastStep)}, delay};
  }

  Bytes m_ram;
  std::map<uint32_t, uint32_t> m_nextProgram;  // NAND address after a program -> the image's first
  int64_t m_lastRecord = -1;
  uint32_t m_lastStep = 0;
  uint32_t m_nextSeq = 0;
  uint64_t m_busyUntil = 0;
};

class DloadCommTest : public dltest::DloadLineTest {
 protected:
  void SetUp() override {
    DloadLineTest::SetUp();
    Serve([this](const Bytes& req, int) -> Frames {
      CProgrammer::SAnswer a = programmer(req);
      if (a.delayMs == 0) return a.frames;
      Later(a.frames, a.delayMs);
      return {};
    });
  }
  // The request of index i, or empty.
  Bytes Request(size_t i) const {
    const auto r = Requests();
    return i < r.size() ? r[i] : Bytes{};
  }
  Bytes LastRequest() const {
    const auto r = Requests();
    return r.empty() ? Bytes{} : r.back();
  }

  CProgrammer programmer;
};

// ---- identity, unlock, parameters --------------------------------------------------------------------

TEST_F(DloadCommTest, ModelNameIsTheBootLoadersBsText) {
  const struct {
    const char* what;
    Bytes answer;
    bool ok;
    const char* name;
    const char* line;  // a log line it gives, or null for none beyond the entry line
  } cases[] = {
      {"upper case", Hex("0D 10 42535F51583531324120424C312E3030"), true, "BS_QX512A BL1.00",
       "[COM41]   BS_QX512A BL1.00"},
      {"lower case b and s", Hex("0D 04 6273 3132"), true, "bs12", "[COM41]   bs12"},
      {"digits after BS", Hex("0D 04 4253 3132"), true, "BS12", nullptr},
      {"another pair", Hex("0D 04 4158 3132"), false, "",
       "[COM41]  First two character of model name is not BS"},
      {"a length past the frame: what arrived", Hex("0D 20 4253"), true, "BS", nullptr},
      {"length 0", Hex("0D 00"), false, "", nullptr},
      {"a bare acknowledgement", Hex("02"), false, "", nullptr},
  };
  for (const auto& c : cases) {
    programmer.rules.clear();
    programmer.Rule("0C", 1, {c.answer});
    log.Mark();
    std::string name = "stale";
    EXPECT_EQ(dl.GetEmergencyModelName(name), c.ok) << c.what;
    EXPECT_EQ(name, c.name) << c.what;
    EXPECT_EQ(LastRequest(), Hex("0C")) << c.what;
    if (c.line) {
      EXPECT_TRUE(log.Has(c.line)) << c.what;
    }
    if (c.answer == Hex("0D 00")) {
      EXPECT_EQ(log.Since().find("[COM41]  "), std::string::npos) << "length 0 logs nothing more";
    }
  }
  EXPECT_TRUE(dl.ProbeVersion(200));
  programmer.Rule("0C", 1, {Hex("0D 01 42")});
  EXPECT_FALSE(dl.ProbeVersion(200)) << "one character is no BS text";
  programmer.Rule("0C", 3);
  log.Mark();
  std::string name;
  EXPECT_FALSE(dl.GetEmergencyModelName(name));
  EXPECT_TRUE(log.Has("[COM41] >> Get Model Name in Emergency Mode FAIL"));
}

TEST_F(DloadCommTest, UnlockSendsTheStoredCodeAndASilentPhoneCountsAsUnlocked) {
  const std::array<uint8_t, 8> code = qx::GetSettings().SecurityCode();
  ASSERT_TRUE(dl.DloadUnlock(code));
  Bytes want{0x0B};
  want.insert(want.end(), code.begin(), code.end());
  EXPECT_EQ(LastRequest(), want);

  programmer.Rule("0B", 3, {Hex("03 00 0C")});
  log.Mark();
  EXPECT_FALSE(dl.DloadUnlock({1, 2, 3, 4, 5, 6, 7, 8})) << "a refusal is not taken as unlocked";
  EXPECT_TRUE(log.Has("[COM41] >> DloadUnlock FAILED]"));
  EXPECT_TRUE(log.Has("[ DLOAD ERROR ] : NAK_BAD_SEC_CODE"));

  programmer.Rule("0B", 3);
  log.Mark();
  EXPECT_TRUE(dl.DloadUnlock(code));
  EXPECT_TRUE(log.Has("[COM41] >> DloadUnlock FAILED TIMEOUT]"));
}

TEST_F(DloadCommTest, ParametersSetTheFramingAndTheFlags) {
  const struct {
    uint32_t packet;
    uint8_t flags;
    int frameMode;
    std::array<uint8_t, 7> entries;
  } cases[] = {
      {0x4200, 0x42, 2, {0, 1, 0, 0, 0, 0, 1}},
      {0x4000, 0xFF, 1, {1, 1, 1, 1, 1, 0, 1}},
      {0x00420000, 0x00, 1, {}},
  };
  for (const auto& c : cases) {
    programmer.packetParam = c.packet;
    programmer.flags = c.flags;
    ASSERT_TRUE(dl.GetParameters());
    EXPECT_EQ(LastRequest(), Hex("50 00"));
    EXPECT_EQ(dl.m_bParamValid, 1);
    EXPECT_EQ(dl.m_byParam, 9);
    EXPECT_EQ(dl.m_dwPacketParam, c.packet);
    EXPECT_EQ(hdlc.FrameMode(), c.frameMode) << c.packet;
    EXPECT_EQ(dl.m_abParamFlag, c.entries) << int(c.flags);
    // Every later request goes out raw in frame mode 2; the phone reads it all the same.
    int32_t mode = -1;
    ASSERT_TRUE(dl.GetCommMode(mode));
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(LastRequest(), Hex("50 12"));
    EXPECT_TRUE(log.Has("[GetCommMode] Communication mode : 2"));
  }
}

TEST_F(DloadCommTest, GetParametersFailureClearsTheBlock) {
  // An answer one byte short of the flags is no parameter block.
  Bytes shortAnswer(39, 0);
  shortAnswer[0] = 0x50;
  const struct {
    const char* what;
    int count;
    Frames answer;
  } cases[] = {{"unanswered", 3, {}}, {"one byte short of the flags", 1, {shortAnswer}}};
  for (const auto& c : cases) {
    programmer.Rule("5000", c.count, c.answer);
    dl.m_bParamValid = 1;
    dl.m_dwPacketParam = 0x4200;
    dl.m_abParamFlag.fill(1);
    log.Mark();
    EXPECT_FALSE(dl.GetParameters()) << c.what;
    EXPECT_TRUE(log.Has("  FAIL")) << c.what;
    EXPECT_EQ(dl.m_bParamValid, 0) << c.what;
    EXPECT_EQ(dl.m_dwPacketParam, 0u) << c.what;
    EXPECT_EQ(dl.m_abParamFlag, (std::array<uint8_t, 7>{})) << c.what;
  }
}

TEST_F(DloadCommTest, FactoryInformation) {
  std::string imei;
  EXPECT_EQ(dl.GetFactoryInfoDload(0, imei), "QXK512A0000012345");
  EXPECT_EQ(imei, "356938035643809");
  EXPECT_TRUE(log.Has("[COM41] Info : QXK512A0000012345"));
  Bytes want(2057, 0);
  want[0] = 0x50, want[1] = 0x18;
  EXPECT_EQ(LastRequest(), want);
  // Another selector answered valid: nothing to parse, no IMEI taken.
  EXPECT_EQ(dl.GetFactoryInfoDload(1, imei), "DLOAD_UNDEFINED_2");
  EXPECT_EQ(imei, "NOT_ACTIVE______");
  EXPECT_EQ(LastRequest()[2], 1);
  // The first attempt unanswered, the second answered with status 1.
  Bytes notValid(149, 0);
  notValid[0] = 0x50;
  notValid[145] = 1;
  programmer.Rule("5018", 3);
  programmer.Rule("5018", 1, {notValid});
  log.Mark();
  EXPECT_EQ(dl.GetFactoryInfoDload(0, imei), "DLOAD_READ_FAIL");
  EXPECT_EQ(dltest::TempLog::Count(log.Since(), "[COM41] Check Phone Info In Dload : Fail"), 1);
  // A text neither stored form: undefined; an answer short of the status: a failed attempt.
  programmer.factory = Hex("7161");
  EXPECT_EQ(dl.GetFactoryInfoDload(0, imei), "DLOAD_UNDEFINED_1");
  programmer.Rule("5018", 3, {Bytes(148, 0x50)});
  EXPECT_EQ(dl.GetFactoryInfoDload(0, imei), "DLOAD_READ_FAIL");
}

TEST_F(DloadCommTest, BcplAndCommunicationMode) {
  log.Mark();
  EXPECT_FALSE(dl.ExecuteBCPE()) << "no OSBL image";
  EXPECT_TRUE(log.Has("[COM41] BCPE OEMSBL Version = NULL ..."));
  EXPECT_EQ(phone->Frames(), 0);
  EXPECT_TRUE(dl.CheckBCPLStatus());
  EXPECT_EQ(LastRequest(), Hex("50 07"));
  EXPECT_TRUE(log.Has("[COM41] >> BCPL On ..."));
  const Bytes osbl = Pattern(3000);
  SetImage(IMAGE_OSBL, osbl);
  EXPECT_TRUE(dl.ExecuteBCPE());
  Bytes want = Hex("50 0F");
  want.insert(want.end(), osbl.begin(), osbl.begin() + 2048);
  EXPECT_EQ(LastRequest(), want);
  EXPECT_TRUE(log.Has("[COM41] >> Unlocked BCPL ..."));
  EXPECT_FALSE(dl.CheckBCPLStatus());
  EXPECT_TRUE(log.Has("[COM41] >> BCPL Off ..."));
  // The exchange takes any answer to BCPE; only byte 2 = 1 is an unlock.
  programmer.Rule("500F", 1, {Hex("77 0F 01")});
  EXPECT_TRUE(dl.ExecuteBCPE());
  programmer.Rule("500F", 1, {Hex("50 0F")});
  EXPECT_FALSE(dl.ExecuteBCPE());
  EXPECT_TRUE(log.Has("[COM41] >> Unlock BCPL Failed ..."));
  // An OSBL image shorter than the field: the rest goes out as zeros.
  SetImage(IMAGE_OSBL, Pattern(10));
  EXPECT_TRUE(dl.ExecuteBCPE());
  want = Hex("50 0F");
  const Bytes small = Pattern(10);
  want.insert(want.end(), small.begin(), small.end());
  want.resize(2050, 0);
  EXPECT_EQ(LastRequest(), want);
}

// ---- announcements -----------------------------------------------------------------------------------

TEST_F(DloadCommTest, SecurityModeAndHeaderImages) {
  window.Attach(out);
  const int before = phone->Frames();
  EXPECT_FALSE(dl.SetTrustedMode(2));
  EXPECT_EQ(phone->Frames(), before) << "mode 2 sends nothing";
  EXPECT_TRUE(dl.SetTrustedMode(0));
  EXPECT_EQ(LastRequest(), Hex("48 00"));
  EXPECT_TRUE(dl.SetTrustedMode(1));
  EXPECT_EQ(LastRequest(), Hex("48 01"));
  window.Pump();
  EXPECT_EQ(window.texts, (std::vector<std::string>{"NON-TRUSTED MODE", "TRUSTED MODE"}));

  EXPECT_FALSE(dl.NandFlashInitWithFile(IMAGE_PARTITION_TBL, 0)) << "not loaded";
  EXPECT_EQ(phone->Frames(), before + 2);
  const struct {
    int type;
    size_t size;
    int force;
    const char* head;
    size_t len;
  } cases[] = {
      {IMAGE_PARTITION_TBL, 300, 0, "40 02 00 00", 516},
      {IMAGE_PARTITION_TBL, 512, 7, "40 02 00 01", 516},
      {IMAGE_OEMSBL_HEADER, 512, 0, "44 02 00", 515},
      {IMAGE_AMSS_MODEM_HEADER, 100, 1, "45 02 00", 515},
      {IMAGE_MASTER_ROM, 256, 1, "49 0000000000000000", 265},
  };
  for (const auto& c : cases) {
    const Bytes img = Pattern(c.size, static_cast<uint32_t>(c.size));
    SetImage(c.type, img);
    ASSERT_TRUE(dl.NandFlashInitWithFile(c.type, c.force)) << c.head;
    Bytes want = Hex(c.head);
    want.insert(want.end(), img.begin(), img.end());
    want.resize(c.len, 0);
    EXPECT_EQ(LastRequest(), want) << c.head;
  }
  // Longer than the field: refused before anything is sent.
  SetImage(IMAGE_MASTER_ROM, Pattern(257));
  const int sent = phone->Frames();
  log.Mark();
  EXPECT_FALSE(dl.NandFlashInitWithFile(IMAGE_MASTER_ROM, 0));
  EXPECT_TRUE(
      log.Has("NandFlashInitWithFile(MASTER ROM) - image of 257 bytes does not fit the 256-byte field"));
  SetImage(IMAGE_AMSS, Pattern(10));
  EXPECT_FALSE(dl.NandFlashInitWithFile(IMAGE_AMSS, 0)) << "no header image type";
  EXPECT_EQ(phone->Frames(), sent);
}

using Call = std::function<bool(CDloadExComm&)>;

Call WithoutFile(int type) {
  return [type](CDloadExComm& d) { return d.NandFlashInitWithoutFile(type); };
}
Call ImageInit(int type) {
  return [type](CDloadExComm& d) { return d.NandFlashImageInit(type); };
}

TEST_F(DloadCommTest, ImageAnnouncementsAndTheSingleByteCommands) {
  const struct {
    const char* what;
    Call call;
    const char* request;  // null: nothing sent
  } cases[] = {
      {"EFS GANG", WithoutFile(IMAGE_EFS_GANG), "31 09000000"},
      {"PBL", WithoutFile(IMAGE_PBL), "41"},
      {"QCSBL HEADER", WithoutFile(IMAGE_QCSBL_HEADER), "42"},
      {"QCSBL", WithoutFile(IMAGE_QCSBL), "43"},
      {"H3G FLEX", WithoutFile(IMAGE_H3G_FLEX), "50 06"},
      {"FLEXIBLE LOGO", WithoutFile(IMAGE_FLEXIBLE_LOGO), "31 15000000"},
      {"APPS", WithoutFile(IMAGE_APPS), "50 0E 000000"},
      {"EFS GANG APPS", WithoutFile(IMAGE_EFS_GANG_APPS), "31 0B000000"},
      {"AMSS has no announcement", WithoutFile(IMAGE_AMSS), nullptr},
      {"image init AMSS", ImageInit(IMAGE_AMSS), "31 05000000"},
      {"image init APPS", ImageInit(IMAGE_APPS), "31 06000000"},
      {"image init DBL", ImageInit(IMAGE_DBL), "31 0F000000"},
      {"image init OSBL", ImageInit(IMAGE_OSBL), "31 11000000"},
      {"image init FLEXIBLE LOGO", ImageInit(IMAGE_FLEXIBLE_LOGO), "31 15000000"},
      {"the partition table has no code", ImageInit(IMAGE_PARTITION_TBL), nullptr},
      {"finalize", [](auto& d) { return d.NandFlashFinalize(); }, "22"},
      {"erase EFS", [](auto& d) { return d.EraseEfs(); }, "24"},
  };
  for (const auto& c : cases) {
    const int before = phone->Frames();
    EXPECT_EQ(c.call(dl), c.request != nullptr) << c.what;
    if (c.request) {
      EXPECT_EQ(LastRequest(), Hex(c.request)) << c.what;
    } else {
      EXPECT_EQ(phone->Frames(), before) << c.what << ": nothing sent";
    }
  }
  EXPECT_TRUE(dl.DloadReset());
  EXPECT_EQ(LastRequest(), Hex("0A"));
  EXPECT_FALSE(hdlc.GetOpenFlag());
}

// ---- every command refused, then unanswered ----------------------------------------------------------

struct SCommandCase {
  const char* name;
  const char* match;  // request prefix the fault hits
  Call call;
  int attempts = 1;  // the command's own attempts, each of three tries of the exchange
};

const SCommandCase kCommands[] = {
    {"GetEmergencyModelName", "0C",
     [](CDloadExComm& d) {
       std::string s;
       return d.GetEmergencyModelName(s);
     }},
    {"SetTrustedMode", "48", [](CDloadExComm& d) { return d.SetTrustedMode(1); }},
    {"NandFlashInitWithFile", "40",
     [](CDloadExComm& d) { return d.NandFlashInitWithFile(IMAGE_PARTITION_TBL, 1); }},
    {"NandFlashInitWithoutFile", "41", WithoutFile(IMAGE_PBL)},
    {"NandFlashImageInit", "31", ImageInit(IMAGE_AMSS)},
    {"NandFlashWrite", "01", [](CDloadExComm& d) { return d.NandFlashWrite(IMAGE_DBL); }, 3},
    {"NandFlashFinalize", "22", [](CDloadExComm& d) { return d.NandFlashFinalize(); }},
    {"EraseEfs", "24", [](CDloadExComm& d) { return d.EraseEfs(); }},
    {"GetParameters", "5000", [](CDloadExComm& d) { return d.GetParameters(); }},
    {"GetCommMode", "5012",
     [](CDloadExComm& d) {
       int32_t m;
       return d.GetCommMode(m);
     }},
    {"CheckBCPLStatus", "5007", [](CDloadExComm& d) { return d.CheckBCPLStatus(); }},
    {"ExecuteBCPE", "500F", [](CDloadExComm& d) { return d.ExecuteBCPE(); }},
    {"Dl_Init", "5001", [](CDloadExComm& d) { return d.Dl_Init(); }},
    {"Dl_Init_2nd", "500C", [](CDloadExComm& d) { return d.Dl_Init_2nd(IMAGE_AMSS); }},
    {"Dl_Write", "5002", [](CDloadExComm& d) { return d.Dl_Write(IMAGE_AMSS); }},
    {"Dl_Program", "5004", [](CDloadExComm& d) { return d.Dl_Program(); }},
    {"GetFactoryInfoDload", "5018",
     [](CDloadExComm& d) {
       std::string imei;
       return d.GetFactoryInfoDload(0, imei) != "DLOAD_READ_FAIL";
     },
     3},
    {"Dl_AsyncOptimizeWrite", "5010", [](CDloadExComm& d) { return d.Dl_AsyncOptimizeWrite(IMAGE_AMSS); }},
    {"Dl_AsyncOptimizeWrite_New", "5010",
     [](CDloadExComm& d) { return d.Dl_AsyncOptimizeWrite_New(IMAGE_AMSS); }},
};

TEST_F(DloadCommTest, EveryCommandFailsOnRefusalAndSilence) {
  SetImage(IMAGE_PARTITION_TBL, Pattern(512, 7));
  SetImage(IMAGE_DBL, Pattern(5000));
  SetImage(IMAGE_AMSS, Pattern(40000));
  SetImage(IMAGE_AMSS_MODEM_HEADER, Pattern(512, 2));
  SetImage(IMAGE_OSBL, Pattern(4096));
  for (const SCommandCase& c : kCommands) {
    // Three refusals use up the exchange's tries; the reason reaches the log.
    programmer.rules.clear();
    programmer.Refuse(c.match, 3 * c.attempts);
    // The pipelined write waits only on the last packet of its window: silence for all of them.
    const bool bPipe = std::string(c.match) == "5010";
    programmer.Rule(c.match, bPipe ? 0 : 3 * c.attempts, {}, 0);
    log.Mark();
    const uint64_t start = clock.NowMs();
    EXPECT_FALSE(c.call(dl)) << c.name << " refused";
    EXPECT_TRUE(log.Has("DLOAD_NAK_F reason_msb = 1, reason_lsb = 10")) << c.name;
    EXPECT_TRUE(log.Has("[ JNAND ERROR ] : ERR_WRITE_FAIL")) << c.name;
    EXPECT_TRUE(hdlc.ControlsClear(bPipe)) << c.name;
    log.Mark();
    EXPECT_FALSE(c.call(dl)) << c.name << " unanswered";
    EXPECT_EQ(hdlc.GetRxState(), RX_TIMEOUT) << c.name;
    EXPECT_EQ(dltest::TempLog::Count(log.Since(), "RX Timeout"), 3 * c.attempts) << c.name;
    EXPECT_GT(clock.NowMs(), start) << c.name << ": the time-outs ran on the virtual clock";
    EXPECT_TRUE(hdlc.ControlsClear(bPipe)) << c.name;
  }
}

// ---- block write -------------------------------------------------------------------------------------

TEST_F(DloadCommTest, BlockWriteLandsAtTheImageAddress) {
  const struct {
    const char* what;
    int type;
    size_t size;
    uint16_t block;
    std::vector<uint32_t> ram;                            // RAM addresses of the blocks, in order
    std::vector<std::pair<uint32_t, uint32_t>> programs;  // NAND address past the image's, size
  } cases[] = {
      {"4097 bytes: a block of 1 byte and 4095 zeros, one program of 4097",
       IMAGE_DBL,
       4097,
       0x1000,
       {0, 0x1000},
       {{0, 4097}}},
      {"0x8000 bytes: two programs of 0x4000 at N and N + 0x4000",
       IMAGE_AMSS,
       0x8000,
       0x1000,
       {0, 0x1000, 0x2000, 0x3000, 0, 0x1000, 0x2000, 0x3000},
       {{0, 0x4000}, {0x4000, 0x4000}}},
      {"MASTER ROM: 4224-byte blocks, programs of 0x4200",
       IMAGE_MASTER_ROM,
       2 * 0x4200 + 4225,
       0x1080,
       {0, 0x1080, 0x2100, 0x3180, 0, 0x1080, 0x2100, 0x3180, 0, 0x1080},
       {{0, 0x4200}, {0x4200, 0x4200}, {0x8400, 4225}}},
      {"one byte", IMAGE_FSBL, 1, 0x1000, {0}, {{0, 1}}},
  };
  window.Attach(out);
  for (const auto& c : cases) {
    const Bytes img = Pattern(c.size, static_cast<uint32_t>(c.size));
    SetImage(c.type, img);
    const uint32_t nandAddr = g_ImageType[c.type].dwNandAddr;
    const std::string name = g_ImageType[c.type].pszName;
    programmer.nand.clear();
    window.Clear();
    log.Mark();
    const size_t first = Requests().size();
    ASSERT_TRUE(dl.NandFlashWrite(c.type)) << c.what;
    EXPECT_EQ(programmer.nand[nandAddr].data, img) << c.what;
    std::vector<uint32_t> ram;
    std::vector<std::pair<uint32_t, uint32_t>> programs;
    const auto reqs = Requests();
    for (size_t i = first; i < reqs.size(); ++i) {
      const Bytes& q = reqs[i];
      if (q[0] == 0x01) {
        ram.push_back((uint32_t{q[1]} << 16) | qx::GetBe16(&q[2]));
        EXPECT_EQ(qx::GetBe16(&q[4]), c.block) << c.what << ": the length field is the block's";
        EXPECT_EQ(q.size(), 6u + c.block) << c.what;
      } else if (q[0] == 0x21) {
        programs.emplace_back(qx::GetBe32(&q[1]) - nandAddr, qx::GetBe32(&q[5]));
      }
    }
    EXPECT_EQ(ram, c.ram) << c.what;
    EXPECT_EQ(programs, c.programs) << c.what;
    if (c.size == 4097) {
      const Bytes& block2 = reqs[first + 1];
      EXPECT_EQ(block2[6], img[4096]);
      EXPECT_EQ(std::count(block2.begin() + 7, block2.end(), 0), 4095) << "the rest of the block is zero";
    }
    EXPECT_TRUE(window.RiseWithoutGap()) << c.what;
    window.Pump();
    EXPECT_EQ(window.texts, (std::vector<std::string>{"FLASHING " + name})) << c.what;
    EXPECT_FALSE(log.Has("RETRY")) << c.what;
  }
}

TEST_F(DloadCommTest, BlockWriteRetriesABlockTwice) {
  // Each failed attempt is three refused tries of the exchange.
  programmer.Refuse("01", 6, 1);
  const Bytes img = Pattern(3 * 4096);
  SetImage(IMAGE_DBL, img);
  log.Mark();
  ASSERT_TRUE(dl.NandFlashWrite(IMAGE_DBL));
  const std::string l = log.Since();
  const size_t r1 = l.find(">> RETRY(1)"), r2 = l.find(">> RETRY(2)"),
               burn = l.find("[COM41] >> DBL BURNING ...");
  ASSERT_NE(r1, std::string::npos);
  ASSERT_NE(r2, std::string::npos);
  ASSERT_NE(burn, std::string::npos);
  EXPECT_LT(r1, r2);
  EXPECT_LT(r2, burn);
  EXPECT_EQ(dltest::TempLog::Count(l, "  Debug Log Start"), 2);
  EXPECT_NE(l.find("  TargetAddr : 0x00001000"), std::string::npos);
  EXPECT_EQ(programmer.nand[g_ImageType[IMAGE_DBL].dwNandAddr].data, img);
}

TEST_F(DloadCommTest, BlockWriteFailures) {
  programmer.Refuse("01", 9, 2);
  programmer.Refuse("21", 3);
  SetImage(IMAGE_DBL, Pattern(5 * 4096));
  log.Mark();
  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_DBL)) << "third block refused three times";
  EXPECT_EQ(dltest::TempLog::Count(log.Since(), "  Ram Writing"), 3);
  EXPECT_TRUE(log.Has("  TargetAddr : 0x00002000"));
  EXPECT_FALSE(log.Has("BURNING"));
  log.Mark();
  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_DBL)) << "program step refused";
  EXPECT_TRUE(log.Has("  Flash Programming"));
  EXPECT_TRUE(log.Has("  NandAddr   : 0x00000001, Size : 16384"));

  const int sent = phone->Frames();
  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_EFS_GANG_APPS)) << "not a block-written type";
  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_OSBL)) << "not loaded";
  EXPECT_EQ(phone->Frames(), sent);
  hdlc.SetAbort();
  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_DBL)) << "aborted";
}

// ---- RAM download ------------------------------------------------------------------------------------

TEST_F(DloadCommTest, RamDownload) {
  const struct {
    const char* what;
    size_t size;
    bool second;                      // Dl_Init_2nd instead of Dl_Init
    std::vector<const char*> blocks;  // offset and length of each 50 02
  } cases[] = {
      {"20000 bytes: blocks of 8192, 8192, 3616",
       20000,
       false,
       {"00000000 0020", "00200000 0020", "00400000 200E"}},
      {"16384 bytes: two blocks", 16384, true, {"00000000 0020", "00200000 0020"}},
      {"one byte", 1, false, {"00000000 0100"}},
  };
  window.Attach(out);
  const Bytes header = Pattern(400, 5);
  SetImage(IMAGE_AMSS_MODEM_HEADER, header);
  for (const auto& c : cases) {
    const Bytes img = Pattern(c.size, static_cast<uint32_t>(c.size));
    SetImage(IMAGE_AMSS, img);
    ASSERT_TRUE(c.second ? dl.Dl_Init_2nd(IMAGE_AMSS) : dl.Dl_Init()) << c.what;
    Bytes head = c.second ? Hex("50 0C 00000000") : Hex("50 01");
    head.resize(head.size() + 4);
    qx::PutLe32(&head[head.size() - 4], static_cast<uint32_t>(c.size));
    EXPECT_TRUE(Starts(LastRequest(), head)) << c.what;
    EXPECT_EQ(LastRequest().size(), c.second ? 522u : 518u) << c.what;
    Bytes padded = header;
    padded.resize(512, 0);
    EXPECT_EQ(programmer.ramHeader, padded) << c.what;
    window.Clear();
    log.Mark();
    const size_t first = Requests().size();
    ASSERT_TRUE(dl.Dl_Write(IMAGE_AMSS)) << c.what;
    const auto reqs = Requests();
    ASSERT_EQ(reqs.size() - first, c.blocks.size()) << c.what;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_TRUE(Starts(reqs[first + i], Cat(Hex("50 02"), Hex(c.blocks[i])))) << c.what << " block " << i;
      EXPECT_EQ(reqs[first + i].size(), 8200u) << c.what;
    }
    EXPECT_TRUE(log.Has("      dwRemainLen = " + std::to_string(c.size))) << c.what;
    EXPECT_TRUE(log.Has("[COM41] AMSS RAM WRITING END ...")) << c.what;
    EXPECT_TRUE(c.size < 8192 || window.RiseWithoutGap()) << c.what;
    window.Pump();
    EXPECT_EQ(window.texts, (std::vector<std::string>{"Write RAM (AMSS)..."})) << c.what;
    ASSERT_TRUE(dl.Dl_Program()) << c.what;
    EXPECT_EQ(LastRequest(), Hex("50 04"));
    EXPECT_EQ(programmer.nand[0xFFFFFFFF].data, img) << c.what;
  }
  // WINCE: form 2 and no header.
  const Bytes wince = Pattern(9000, 9);
  SetImage(IMAGE_WINCE, wince);
  ASSERT_TRUE(dl.Dl_Init_2nd(IMAGE_WINCE));
  EXPECT_TRUE(Starts(LastRequest(), Hex("50 0C 02000000 28230000")));
  EXPECT_EQ(programmer.ramHeader, Bytes(512, 0));
  ASSERT_TRUE(dl.Dl_Write(IMAGE_WINCE));
  ASSERT_TRUE(dl.Dl_Program());
  EXPECT_EQ(programmer.nand[0xFFFFFFFF].data, wince);

  // A header longer than the request's field: only its first 512 bytes go.
  SetImage(IMAGE_AMSS_MODEM_HEADER, Pattern(700, 6));
  ASSERT_TRUE(dl.Dl_Init());
  Bytes first512 = Pattern(700, 6);
  first512.resize(512);
  EXPECT_EQ(programmer.ramHeader, first512);

  const int sent = phone->Frames();
  log.Mark();
  EXPECT_FALSE(dl.Dl_Init_2nd(IMAGE_MODULE));
  EXPECT_EQ(log.Since().find(">>"), std::string::npos);
  EXPECT_TRUE(log.Has("[COM41] MODULE RAM INIT 2nd"));
  EXPECT_EQ(phone->Frames(), sent) << "type 5 sends nothing";
}

TEST_F(DloadCommTest, RamDownloadRefusals) {
  // The phone's region holds 10000 bytes: a 9000-byte image fits, a 20000-byte one does not.
  programmer.ziRegion = 10000;
  const Call init = [](CDloadExComm& d) { return d.Dl_Init(); };
  const Call init2nd = [](CDloadExComm& d) { return d.Dl_Init_2nd(IMAGE_AMSS); };
  const Call write = [](CDloadExComm& d) { return d.Dl_Write(IMAGE_AMSS); };
  const Call program = [](CDloadExComm& d) { return d.Dl_Program(); };
  const Call steps[] = {init, write};
  const struct {
    const char* what;
    size_t size;    // of the AMSS image
    size_t before;  // how many of `steps` pass first
    const char* match;
    const char* answer;  // the phone's next answer to `match`; null: its own
    Call call;
    const char* line;
    bool thenPasses = false;  // the same call passes once the phone answers as usual
  } cases[] = {
      {"the phone's region is smaller than the image", 20000, 0, nullptr, nullptr, init,
       "[COM41] Dl_Init - ZI_REGION Error(0)"},
      {"the region too small, second form", 20000, 0, nullptr, nullptr, init2nd,
       "[COM41] Dl_Init - ZI_REGION Error(10000<20000)"},
      {"an error number", 20000, 0, "500C", "50 0C 00000100 00 05000000", init2nd,
       "[COM41] Dl_Init - ErrNo(5)"},
      {"an answer without its error number", 20000, 0, "500C", "50 0C 00000100 00 050000", init2nd,
       "[COM41] Dl_Init - answer of 10 bytes is too short"},
      {"a block refused", 9000, 1, "5002", "50 02 4D000000", write,
       "[COM41] Dl_Write - ErrNo(77), Addr(0x00000000), Len(0x00002000)", true},
      {"the program refused", 9000, 2, "5004", "50 04 0A 05000000", program, "[COM41] Nand Error : 10"},
      {"an image not loaded", 9000, 1, nullptr, nullptr,
       [](CDloadExComm& d) { return d.Dl_Write(IMAGE_OSBL); }, "[COM41] OSBL RAM WRITING - no image data"},
  };
  for (const auto& c : cases) {
    programmer.rules.clear();
    SetImage(IMAGE_AMSS, Pattern(c.size));
    for (size_t i = 0; i < c.before; ++i) ASSERT_TRUE(steps[i](dl)) << c.what << ", step " << i;
    if (c.match) programmer.Rule(c.match, 1, {Hex(c.answer)});
    log.Mark();
    EXPECT_FALSE(c.call(dl)) << c.what;
    EXPECT_TRUE(log.Has(c.line)) << c.what;
    if (c.thenPasses) {
      EXPECT_TRUE(c.call(dl)) << c.what;
    }
  }
}

// ---- pipelined write ---------------------------------------------------------------------------------

class DloadPipeTest : public DloadCommTest {
 protected:
  // Reads the parameters, so that the second form goes with the raw framing of its phone.
  void Form(bool bNew) {
    programmer.packetParam = bNew ? 0x4200 : 0x4000;
    ASSERT_TRUE(dl.GetParameters());
  }
  bool Write(bool bNew, int type = IMAGE_AMSS) {
    return bNew ? dl.Dl_AsyncOptimizeWrite_New(type) : dl.Dl_AsyncOptimizeWrite(type);
  }
};

TEST_F(DloadPipeTest, TheProgrammerHoldsTheImageWhateverItsStep) {
  const struct {
    const char* what;
    bool bNew;
    size_t size;
    uint32_t ackStep;
  } cases[] = {
      {"first form, 40000 bytes, a record per window", false, 40000, 15},
      {"first form, one packet and one byte", false, 16385, 15},
      {"first form, a multiple of the packet", false, 20 * 16384, 15},
      {"first form, a record per packet", false, 33 * 16384 + 5, 1},
      {"first form, step 5", false, 31 * 16384 + 100, 5},
      {"second form, 40000 bytes", true, 40000, 25},
      {"second form, one packet and one byte", true, 16385, 25},
      {"second form, a multiple of the packet", true, 50 * 16384, 25},
      {"second form, a record per packet", true, 53 * 16384 + 1, 1},
      {"second form, step 5", true, 26 * 16384, 5},
      // Steps that divide neither window, the phone's default among them.
      {"first form, step 7", false, 40 * 16384 + 9, 7},
      {"first form, step 10", false, 31 * 16384, 10},
      {"first form, step 14", false, 30 * 16384 + 1, 14},
      {"second form, step 7", true, 40 * 16384 + 9, 7},
      {"second form, step 10", true, 51 * 16384, 10},
      {"second form, step 24", true, 60 * 16384 + 3, 24},
      {"first form, 10000 bytes", false, 10000, 7},
      {"second form, 10000 bytes", true, 10000, 7},
  };
  window.Attach(out);
  for (const auto& c : cases) {
    Form(c.bNew);
    programmer.ackStep = c.ackStep;
    const Bytes img = Pattern(c.size, static_cast<uint32_t>(c.size));
    SetImage(IMAGE_AMSS, img);
    window.Clear();
    log.Mark();
    ASSERT_TRUE(Write(c.bNew)) << c.what;
    EXPECT_TRUE(hdlc.ControlsClear()) << c.what;
    EXPECT_EQ(programmer.pipeImage, img) << c.what;
    EXPECT_TRUE(programmer.pipeFinal) << c.what << ": the last packet was kind 2";
    EXPECT_EQ(programmer.pipeErrors, 0) << c.what;
    EXPECT_TRUE(window.RiseWithoutGap()) << c.what;
    window.Pump();
    EXPECT_EQ(window.texts, (std::vector<std::string>{"AMSS WRITING"})) << c.what;
    // An image of at most one packet goes as a first and a final packet.
    const size_t packets = c.size <= 16384 ? 2 : (c.size + 16383) / 16384;
    EXPECT_FALSE(log.Has("RX Timeout")) << c.what << ": every wait found a record";
    EXPECT_TRUE(log.Has("Tx packet : Last packet sequence : " + std::to_string(packets - 1))) << c.what;
    EXPECT_EQ(dltest::TempLog::Count(log.Since(), "Dl_AsyncWrite_New : Addr"), c.bNew ? 0 : int(packets))
        << c.what;
  }
}

TEST_F(DloadPipeTest, AWriteEndingDuringADrain) {
  // Records come one per packet; the one of the waited packet (the W-th) is late, so the window drains,
  // and the rest fits one packet, which must carry only the image's last bytes.
  for (bool bNew : {false, true}) {
    const int W = bNew ? 25 : 15;
    Form(bNew);
    programmer.ackStep = 1;
    programmer.rules.clear();
    programmer.Change(
        "5010", W - 1, 1, [](const Frames& f) { return f; }, 3000);
    const Bytes img = Pattern(static_cast<size_t>(W) * 16384 + 1000, 21);
    SetImage(IMAGE_EFS_GANG, img);
    log.Mark();
    ASSERT_TRUE(Write(bNew, IMAGE_EFS_GANG)) << bNew;
    EXPECT_EQ(programmer.pipeImage, img) << bNew;
    EXPECT_TRUE(log.Has("Tx packet : Last packet sequence : " + std::to_string(W))) << bNew;
    EXPECT_EQ(programmer.pipeErrors, 0) << "no packet carried bytes past the image";
    EXPECT_TRUE(hdlc.ControlsClear());
  }
}

// A record's sequence number shown as another.
std::function<Frames(const Frames&)> Renumber(std::function<uint32_t(uint32_t)> as) {
  return [as](const Frames& f) {
    Frames out = f;
    for (Bytes& r : out) qx::PutLe32(&r[2], as(qx::GetLe32(&r[2])));
    return out;
  };
}

Frames Drop(const Frames&) { return {}; }

TEST_F(DloadPipeTest, AcknowledgementFaults) {
  // On the second form (window 25) unless said; the phone's step is 7 unless said: records 6, 13, 20,
  // 27, 34 and the final 39 of 40 packets. `skip` counts the 50 10 packets before the one hit.
  const struct {
    const char* what;
    int skip, count;
    std::function<Frames(const Frames&)> change;
    bool ok;
    const char* line;
    bool bNew = true;
    uint32_t ackStep = 7;
    uint32_t packetDelayMs = 0;
  } cases[] = {
      // The waited packet's record is lost and nothing else is on its way, so the exchange sends
      // packet 24 again and the phone answers the repeat.
      {"record lost, packet stored: the exchange's retry gets it", 24, 1, Drop, true, "[COM41] RX TIMEOUT",
       true, 25},
      {"a record lost between waits: nothing says packets 21..27 were stored", 27, 1, Drop, false,
       "[COM41] Dl_AsyncOptimizeWrite_New() - Lost packet seq : 27, Recieved packet seq : 34"},
      {"slow programmer", 0, 0, nullptr, true, "Tx packet : Last packet sequence : 39", true, 7, 300},
      {"lost packet", 5, 1, [](const Frames&) { return Frames{AckRecord(5, 3, 48)}; }, false,
       "Dl_AsyncOptimizeWrite_New - Packet is lost! : Sent packet(5), Lost packet(3)"},
      {"lost packet, first form", 14, 1, [](const Frames&) { return Frames{AckRecord(14, 3, 48)}; }, false,
       "Dl_AsyncOptimizeWrite - Packet is lost! : Sent packet(14), Lost packet(3)", false},
      {"write error with a NAND error number", 2, 1,
       [](const Frames&) { return Frames{AckRecord(2, 3, 33, 0x22)}; }, false,
       "Dl_AsyncOptimizeWrite_New - ErrNo(33), Addr(0x00060000), NandErrNo(0x22)"},
      {"misnumbered record", 27, 1, Renumber([](uint32_t s) { return s + 1; }), false,
       "[COM41] Dl_AsyncOptimizeWrite_New() - Lost packet seq : 27, Recieved packet seq : 28"},
      // Record 27 numbered 1 does not cover packets 21..27.
      {"a record with sequence 1", 27, 1, Renumber([](uint32_t) { return 1u; }), false,
       "[COM41] Dl_AsyncOptimizeWrite_New() - Lost packet seq : 27, Recieved packet seq : 1"},
      {"a record that never comes", 24, 0, Drop, false, "nResult==END_COMM || m_bRxOK == FALSE"},
  };
  for (const auto& c : cases) {
    Form(c.bNew);
    programmer.rules.clear();
    programmer.ackStep = c.ackStep;
    programmer.packetDelayMs = c.packetDelayMs;
    if (c.change) programmer.Change("5010", c.skip, c.count, c.change);
    const Bytes img = Pattern(40 * 16384 - 3, 17);
    SetImage(IMAGE_AMSS, img);
    log.Mark();
    EXPECT_EQ(Write(c.bNew), c.ok) << c.what << "\n" << log.Since().substr(0, 4000);
    EXPECT_TRUE(log.Has(c.line)) << c.what << "\n" << log.Since().substr(0, 4000);
    EXPECT_TRUE(hdlc.ControlsClear()) << c.what;
    if (c.ok) {
      EXPECT_EQ(programmer.pipeImage, img) << c.what;
    }
  }
}

Frames Same(const Frames& f) { return f; }

// A phone that is only slow answers every send of a request, so when a wait runs out and the exchange
// sends the request again, a second answer follows, in order, ahead of the answer to what the host sends
// next. Neither the announcement after a write nor the write after an announcement may take it for its
// own answer, and nothing may be sent twice because of it.
TEST_F(DloadPipeTest, TheSecondAnswerToARequestSentAgainIsNoAnswerToTheNext) {
  // Virtual milliseconds after the send: past the 70 s wait of the write and the announcement, so that
  // the exchange sends again; then a little later still, each in a wait of its own.
  constexpr uint32_t kLate = 70000 + 500;
  constexpr uint32_t kAfterLate = 530;
  constexpr uint32_t kAfterStray = 60;
  constexpr int kAmssPackets = 19;  // records 6, 13 and the final 18 at the phone's step 7
  const struct {
    const char* what;
    std::function<void(CProgrammer&)> slow;
    int announcements;
    const char* line;
  } cases[] = {
      {"the final packet's records after the time-out: the record for its repeat is late for the "
       "announcement",
       [](CProgrammer& p) {
         // The first record holds back the others, so the wait on the final packet runs out.
         p.Change("5010", 6, 1, Same, kLate);
         // Counted without packet 6: the repeat of the final packet.
         p.Change("5010", kAmssPackets - 1, 1, Same, kAfterLate);
         p.Change("3109", 0, 0, Same, kAfterStray);
       },
       1, "[COM41] DLOAD MODE : Req(49) -> late acknowledgement record of packet 18 dropped"},
      {"the announcement's answer after the time-out: the answer to its repeat is late for the write",
       [](CProgrammer& p) {
         p.Change("3109", 0, 1, Same, kLate);
         p.Change("3109", 0, 1, Same, kAfterLate);
       },
       2, "Dl_AsyncOptimizeWrite_New - answer 0 is a late acknowledgement of an earlier request, dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    programmer = CProgrammer{};
    Form(true);
    c.slow(programmer);
    const Bytes amss = Pattern(kAmssPackets * 16384 - 1000, 5);
    const Bytes efs = Pattern(8 * 16384 - 5, 6);
    SetImage(IMAGE_AMSS, amss);
    SetImage(IMAGE_EFS_GANG, efs);
    log.Mark();
    const int announcedBefore = CountOf({0x31, 0x09});
    ASSERT_TRUE(Write(true, IMAGE_AMSS)) << log.Since().substr(0, 4000);
    EXPECT_EQ(programmer.pipeImage, amss);
    ASSERT_TRUE(dl.NandFlashInitWithoutFile(IMAGE_EFS_GANG));
    ASSERT_TRUE(Write(true, IMAGE_EFS_GANG)) << log.Since().substr(0, 4000);
    EXPECT_EQ(programmer.pipeImage, efs);
    EXPECT_EQ(programmer.pipeErrors, 0);
    EXPECT_EQ(CountOf({0x31, 0x09}) - announcedBefore, c.announcements);
    EXPECT_TRUE(log.Has(c.line)) << log.Since().substr(0, 4000);
    EXPECT_TRUE(log.Has("[COM41] RX TIMEOUT")) << "the case sent a request again";
    EXPECT_TRUE(hdlc.ControlsClear());
  }
}

}  // namespace
