// Tree removal and EFS image upload against the handset emulator's phone on a pseudo-terminal; the
// phone's file system is compared with the image afterwards.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "efs/efs_ex_diag.h"
#include "efs/efs_image_writer.h"
#include "emulator/phone.h"
#include "emulator/scenario.h"
#include "link/test_support.h"
#include "platform/clock.h"
#include "platform/message_sink.h"
#include "plugin/host_params.h"
#include "support/exchange.h"
#include "support/files.h"

namespace {

namespace emu = qx::emu;
using qxtest::Bytes;

// i * 31 alone repeats every 256 bytes, so i >> 8 is added to make neighbouring blocks differ.
// Data(9000, 5) has 5 at offset 0 but 21 at offset 4096, where 31 * 4096 wraps to 0 and the shift
// adds 16; a chunk stored at the wrong offset therefore shows in a comparison.
Bytes Data(size_t n, uint8_t seed) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  return d;
}

class EfsEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nTransportMode = 1;
    qx::SetTimeScale(0.01);
  }
  void TearDown() override {
    if (hdlc) hdlc->Close();
    if (phone) phone->Stop();
    qx::SetTimeScale(1.0);
  }
  // Starts the phone with these fault rules (one a line).
  void Start(const std::string& faults = "") {
    emu::PhoneOptions o;
    o.comPort = 41;
    o.deviceDir = station.Dir().string();
    if (!faults.empty()) {
      scenario = std::make_shared<emu::CScenario>();
      std::string err;
      ASSERT_TRUE(scenario->Parse(faults, &err)) << err;
      o.scenario = scenario;
    }
    phone = std::make_unique<emu::CEmuPhone>(o);
    std::string err;
    ASSERT_TRUE(phone->Start(&err)) << err;
    // A fresh exchange: its abort request, once raised, is never cleared.
    hdlc = std::make_unique<qxtest::Exchange>();
    ASSERT_EQ(hdlc->Open(41), 1);
    out.SetTargetEx(&sink, 0x8001, 10, 41);
    efs.Attach(hdlc->Comm(), &out);
  }
  // The phone's entries at and below a path (as the phone stores them), with file contents.
  std::map<std::string, std::pair<bool, Bytes>> Tree(const std::string& below) {
    auto lock = phone->Model().Lock();
    std::map<std::string, std::pair<bool, Bytes>> t;
    for (const auto& [p, n] : phone->Model().efs.nodes)
      if (p.rfind(below, 0) == 0) t[p] = {n.isDir, n.data};
    return t;
  }
  void AddDir(const std::string& p) {
    auto lock = phone->Model().Lock();
    phone->Model().efs.nodes[p] = emu::EfsNode{true, {}, 0040777, 0, 0, 0};
  }
  void AddFile(const std::string& p, Bytes data) {
    auto lock = phone->Model().Lock();
    phone->Model().efs.nodes[p] = emu::EfsNode{false, std::move(data), 0100644, 0, 0, 0};
  }
  uint32_t Hits(size_t rule) { return scenario->Rules().at(rule).hit; }
  // Progress positions posted so far.
  std::vector<intptr_t> Progress() {
    qx::PumpThreadMessages(0);
    return positions;
  }

  qxtest::TempStation station;
  std::shared_ptr<emu::CScenario> scenario;
  std::unique_ptr<emu::CEmuPhone> phone;
  std::unique_ptr<qxtest::Exchange> hdlc;
  std::vector<intptr_t> positions;
  qx::MessageSink sink{[this](const qx::Message& m) {
    if (m.msg == 0x8001 && m.wParam == 205) positions.push_back(m.lParam);
    return intptr_t{1};
  }};
  CMsgOutput out;
  CEfsExDiag efs;
};

TEST_F(EfsEmulatorTest, ListsATreeDirectoriesFirst) {
  Start();
  AddDir("QXAPP/Pxo/Games");
  AddFile("QXAPP/Pxo/Games/t.mod", Data(77, 1));
  AddFile("QXAPP/Pxo/Alpha", Data(5, 2));
  CArray<FileArrayType> list;
  ASSERT_TRUE(efs.ListTree(list, "/QXAPP/", ""));
  std::vector<std::string> got;
  for (const FileArrayType& e : list)
    got.push_back(std::to_string(e.nEntryType) + " " + e.strEfsDir + e.strName + " " +
                  std::to_string(e.nSize) + " [" + e.strLocalDir + "]");
  // Each directory comes before its own contents, but siblings are ordered by name, so the file
  // Alpha precedes the directory Games. The bracketed field is the parent's path relative to
  // /QXAPP/ with backslashes, empty for Pxo itself. Pxo and setting.cfg are there from the phone's
  // start.
  const std::vector<std::string> want = {
      "1 /QXAPP/Pxo 0 []", "0 /QXAPP/Pxo/Alpha 5 [Pxo\\]", "1 /QXAPP/Pxo/Games 0 [Pxo\\]",
      "0 /QXAPP/Pxo/Games/t.mod 77 [Pxo\\Games\\]", "0 /QXAPP/Pxo/setting.cfg 16 [Pxo\\]"};
  EXPECT_EQ(got, want);
}

TEST_F(EfsEmulatorTest, RemovesATreeLeafFirstWithAndWithoutTheSkipOption) {
  Start();
  AddDir("QXAPP/Pxo/Games");
  AddFile("QXAPP/Pxo/Games/t.mod", Data(77, 1));
  AddDir("QXAPP/Media");
  AddDir("QXAPP/Media/Images");
  AddDir("QXAPP/Media/Images/Sub");
  AddFile("QXAPP/Media/Images/Sub/a.jpg", Data(10, 3));
  AddFile("QXAPP/Media/b.mp3", Data(10, 4));

  ASSERT_TRUE(efs.RemoveSubDirectory("/QXAPP/", 1));
  std::vector<std::string> left;
  for (const auto& [p, n] : Tree("QXAPP")) left.push_back(p);
  // Five of the nine entries go: b.mp3, t.mod, Games, setting.cfg and Pxo. Option 1 spares what is
  // under Media/Images, and Media stays with it because it is not empty.
  const std::vector<std::string> kept = {"QXAPP", "QXAPP/Media", "QXAPP/Media/Images",
                                         "QXAPP/Media/Images/Sub", "QXAPP/Media/Images/Sub/a.jpg"};
  EXPECT_EQ(left, kept);
  EXPECT_NE(station.Log().find("Skip Remove : /QXAPP/Media/Images/Sub/a.jpg"), std::string::npos);
  // Nine entries listed: the bar reaches 100 % one step per entry at most.
  const auto bar = Progress();
  ASSERT_FALSE(bar.empty());
  EXPECT_EQ(bar.front(), 0);

  // Option 0 removes the four entries spared above. A directory that does not exist counts as
  // success, as the call on /NoSuchDir/ shows.
  ASSERT_TRUE(efs.RemoveSubDirectory("/QXAPP/", 0));
  EXPECT_EQ(Tree("QXAPP").size(), 1u) << "the directory itself stays";
  EXPECT_TRUE(efs.RemoveSubDirectory("/NoSuchDir/", 0));
  EXPECT_NE(station.Log().find("[COM41] RemoveSubDirectory: /QXAPP/"), std::string::npos);
}

// Each listed directory comes before what it holds, but /QXAPP/Media is not listed, so a test that
// writes Images must add it first. The sizes cover the chunking cases for 4096-byte writes: 3
// bytes take one write, 9000 take 4096 + 4096 + 808, 4096 take exactly one with no empty write
// after it, and 0 take none.
std::vector<SEfs2Object> UploadObjects() {
  return {
      {EFS2_OBJ_DIR, "/QXAPP", {}},
      {EFS2_OBJ_DIR, "/QXAPP/Pxo", {}},
      {EFS2_OBJ_FILE, "/QXAPP/Pxo/setting.cfg", {'n', 'e', 'w'}},  // replaces a longer file
      {EFS2_OBJ_DIR, "/QXAPP/Pxo/New", {}},
      {EFS2_OBJ_DIR, "/QXAPP/Pxo/New/Deep", {}},
      {EFS2_OBJ_FILE, "/QXAPP/Pxo/New/Deep/big.mod", Data(9000, 5)},
      {EFS2_OBJ_FILE, "/QXAPP/Pxo/New/empty.cfg", {}},
      {EFS2_OBJ_FILE, "/QXAPP/Pxo/New/exact.bin", Data(4096, 6)},
      {EFS2_OBJ_DIR, "/QXAPP/Media/Images", {}},
      {EFS2_OBJ_FILE, "/QXAPP/Media/Images/skip.jpg", Data(10, 7)},
  };
}

Bytes Image(const std::vector<SEfs2Object>& objects) {
  Bytes b;
  std::string error;
  EXPECT_TRUE(BuildEfs2Image(objects, SEfs2WriterOptions{}, b, error)) << error;
  return b;
}

TEST_F(EfsEmulatorTest, UploadLeavesThePhonesTreeEqualToTheImage) {
  Start("late-answer delay=0 match=4B130500 count=0\n");  // counts the writes
  AddDir("QXAPP/Media");
  const Bytes img = Image(UploadObjects());
  ASSERT_TRUE(efs.PutMergeFile(img.data(), static_cast<uint32_t>(img.size()), 1));
  EXPECT_EQ(efs.GetWriteSize(), 4096);
  EXPECT_EQ(Hits(0), 3u + 1u + 1u) << "9000 bytes in 4096-byte writes, then 3 and 4096 bytes";

  std::map<std::string, std::pair<bool, Bytes>> want;
  // Equality over the whole subtree also catches leftovers: the old setting.cfg had 16 bytes and
  // the new one has 3, so an overwrite without truncation would differ.
  for (const SEfs2Object& o : UploadObjects())
    if (o.strPath.rfind("/QXAPP/Pxo", 0) == 0)
      want[o.strPath.substr(1)] = {o.dwType != EFS2_OBJ_FILE, o.data};
  EXPECT_EQ(Tree("QXAPP/Pxo"), want);
  EXPECT_TRUE(Tree("QXAPP/Media/Images").empty()) << "skipped";
  EXPECT_NE(station.Log().find("Skip Write : /QXAPP/Media/Images/skip.jpg"), std::string::npos);
  const auto bar = Progress();
  ASSERT_EQ(bar.size(), 9u) << "the first post, then one per object written (eight of ten)";
  EXPECT_EQ(bar.back(), 8);

  // Without the skip option the same image goes in whole, directories that now exist included.
  ASSERT_TRUE(efs.PutMergeFile(img.data(), static_cast<uint32_t>(img.size()), 0));
  EXPECT_EQ(Tree("QXAPP/Media/Images/skip.jpg").at("QXAPP/Media/Images/skip.jpg").second, Data(10, 7));
  EXPECT_EQ(Tree("QXAPP/Pxo"), want);
}

TEST_F(EfsEmulatorTest, PhoneWithoutTheProbeGets1024ByteWrites) {
  Start("late-answer delay=0 match=4B130500 count=0\n");
  {
    auto lock = phone->Model().Lock();
    std::string err;
    ASSERT_TRUE(emu::ApplyPhoneSetting(phone->Model(), "efs-write-probe=0", &err)) << err;
  }
  const std::vector<SEfs2Object> objects = {{EFS2_OBJ_FILE, "/QXAPP/Pxo/big.mod", Data(9000, 5)}};
  const Bytes img = Image(objects);
  ASSERT_TRUE(efs.PutMergeFile(img.data(), static_cast<uint32_t>(img.size()), 0));
  EXPECT_EQ(efs.GetWriteSize(), 1024);
  // Eight writes carry 8192 bytes and the ninth the last 808.
  EXPECT_EQ(Hits(0), 9u);
  EXPECT_EQ(Tree("QXAPP/Pxo/big.mod").at("QXAPP/Pxo/big.mod").second, Data(9000, 5));
}

TEST_F(EfsEmulatorTest, ChunkWithBrokenAnswersIsRepeatedUpToTheBound) {
  // Each exchange tries three times; an answer that never arrives intact loses the whole exchange.
  for (const int lostExchanges : {kPutBufferMaxRepeats, kPutBufferMaxRepeats + 1}) {
    // gtest runs SetUp and TearDown once per test, so each round runs them by hand to stop the
    // previous phone before Start builds another. gtest's own TearDown then stops the last one.
    TearDown();
    SetUp();
    Start("bad-fcs match=4B130500 count=" + std::to_string(3 * lostExchanges) + "\n");
    const Bytes d = Data(5000, 9);
    // With exactly kPutBufferMaxRepeats exchanges lost, the next one gets through; one more loss
    // ends the upload. The phone may already have stored a chunk whose answer was damaged, so the
    // comparison below also shows that a repeat does not store it twice.
    const bool ok = efs.PutBuffer("/QXAPP/Pxo/r.bin", d.data(), 5000);
    EXPECT_EQ(ok, lostExchanges == kPutBufferMaxRepeats) << lostExchanges;
    EXPECT_EQ(Hits(0), static_cast<uint32_t>(3 * lostExchanges)) << lostExchanges;
    if (ok) {
      EXPECT_EQ(Tree("QXAPP/Pxo/r.bin").at("QXAPP/Pxo/r.bin").second, d);
    }
  }
}

TEST_F(EfsEmulatorTest, NoSpaceRaisesTheAbortRequest) {
  // The rule fires once, so the failing MakeDirectory at the end comes from the raised abort
  // request and not from a second fault.
  Start("fault efs-no-space count=1\n");
  const Bytes img = Image(UploadObjects());
  EXPECT_FALSE(efs.PutMergeFile(img.data(), static_cast<uint32_t>(img.size()), 0));
  EXPECT_EQ(hdlc->IsAbort(), 1);
  EXPECT_NE(station.Log().find("[ EFS2 ERROR ] EFS2_DIAG_OPEN : 5 - No space left on device"),
            std::string::npos);
  EXPECT_NE(station.Log().find("ERROR(PutMergeFile) : Upload Failed - /QXAPP/Pxo/setting.cfg"),
            std::string::npos);
  // Every later request of the port fails at once (the exchange still writes the frame, so the phone may
  // act on it; the upload loops send nothing more).
  EXPECT_FALSE(efs.MakeDirectory("/QXAPP/X"));
}

// Faults of the phone's file system in the middle of an upload, each on a fresh phone.
TEST_F(EfsEmulatorTest, PhoneFaultsDuringUpload) {
  // Lack of space ends the upload in each of its cases, but the abort request differs: a failed
  // close or make-directory raises it, a failed write does not. The size case adds 3 to the 3
  // bytes of setting.cfg, hence 6->3. In the write case skip=1 lets the single write of
  // setting.cfg pass, so the first chunk of big.mod fails.
  struct Case {
    const char* what;
    const char* faults;
    bool ok;
    bool abort;
    const char* log;  // a line the run must log, or null
  } cases[] = {
      {"short writes continue at the next offset", "efs-short-write value=1000 count=0", true, false,
       nullptr},
      {"size on the phone differs", "efs-size-skew value=3 match=4B130300 count=1", false, false,
       "[PutBuffer] /QXAPP/Pxo/setting.cfg D/L Image Size not matched (Image Size Not Match 6->3)"},
      {"no space part way through a file", "efs-no-space match=4B130500 skip=1", false, false,
       "   Error : Number        = 5 "},
      {"no space on close", "efs-no-space match=4B130300", false, true,
       "[ EFS2 ERROR ] EFS2_DIAG_CLOSE : 5 - No space left on device"},
      {"no space on make-directory", "efs-no-space match=4B130900", false, true,
       "ERROR(PutMergeFile) : MakeDirectory - /QXAPP/Pxo/New"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Start(std::string(c.faults) + "\n");
    const Bytes img = Image(UploadObjects());
    // Option 1 matters: /QXAPP/Media is not added in this test, and the skipped objects do not
    // need it.
    EXPECT_EQ(efs.PutMergeFile(img.data(), static_cast<uint32_t>(img.size()), 1), c.ok) << c.what;
    EXPECT_EQ(hdlc->IsAbort() == 1, c.abort) << c.what;
    if (c.log) {
      EXPECT_NE(station.Log().find(c.log), std::string::npos) << c.what;
    }
    if (c.ok) {
      EXPECT_EQ(Tree("QXAPP/Pxo/New/Deep/big.mod").at("QXAPP/Pxo/New/Deep/big.mod").second, Data(9000, 5));
    }
  }
  // The cases share one station and its log, so this line comes from an earlier case; the last one
  // stops at the directory New.
  EXPECT_NE(station.Log().find("ERROR(PutMergeFile) : Upload Failed - /QXAPP/Pxo/setting.cfg"),
            std::string::npos);
}

TEST_F(EfsEmulatorTest, DamagedImageSendsNothing) {
  Start("late-answer delay=0 count=0\n");  // counts every request
  Bytes img = Image(UploadObjects());
  // The last data record is now one byte short. The image is checked whole before the first
  // request, so not even the intact objects ahead of the damage are sent.
  img.pop_back();
  EXPECT_FALSE(efs.PutMergeFile(img.data(), static_cast<uint32_t>(img.size()), 0));
  EXPECT_EQ(Hits(0), 0u);
  EXPECT_NE(station.Log().find("Efs2Image Can't Open"), std::string::npos);
  // An empty image is valid and writes nothing.
  EXPECT_TRUE(efs.PutMergeFile(nullptr, 0, 0));
}

}  // namespace
