// The download-mode command sets against the handset emulator's phone on a pseudo-terminal: every
// command's answer, refusal and silence, the block write, the RAM download and both pipelined forms,
// with the emulator's NAND compared byte for byte with the image.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "dload/dload_comm.h"
#include "emulator/phone.h"
#include "emulator/station.h"
#include "link/hdlc_comm.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/dload/dload_test_support.h"

namespace {

namespace emu = qx::emu;
using dltest::Bytes;
using dltest::Pattern;
using dltest::SetImage;

// The number is also spelled out in the expected log texts as "[COM41]", so a change here means
// changing those strings too. The phone and the host port both take it from here, and the default
// factory information and IMEI are computed from it.
constexpr int kCom = 41;

// Each test gets its own phone, host port and command object, while the image table, time scale
// and settings are global and have to be put back in TearDown. A test normally adds fault rules,
// calls Start, then Session, loads images with SetImage and runs the commands. It judges the
// result from three sides: the return value, the host's log and the phone's model.
class DloadEmulatorTest : public ::testing::Test {
 protected:
  // The image table is reset here as well as in TearDown, so a test that expects "not loaded" does
  // not depend on what ran before it.
  void SetUp() override {
    g_nTransportMode = 1;
    qx::SetTimeScale(0.01);
    ResetImageTable();
  }
  void TearDown() override {
    // The host lets go of the port before the phone behind it stops. The phone pointer is still
    // null in a test that ended before Start made one.
    hdlc.Close();
    if (phone) phone->Stop();
    qx::SetTimeScale(1.0);
    // The settings outlive the fixture. The refusal and silence test lowers this minimum to 200,
    // and without this line the later tests would run with the short time-out.
    qx::GetSettings().Set("min_protocol_timeout_ms", "500");
    ResetImageTable();
  }
  // Starts the phone in download mode; `configure` changes its model before it comes up.
  void Start(const std::function<void(emu::CPhoneModel&)>& configure = {}, emu::LinkModel link = {}) {
    emu::PhoneOptions o;
    o.comPort = kCom;
    o.startMode = emu::PhoneMode::Download;
    o.scenario = scenario;
    o.link = link;
    phone = std::make_unique<emu::CEmuPhone>(o);
    if (configure) {
      // The lock ends with this block, so it is released again before the phone is started below.
      // The model is filled in first because the phone has to come up with these values.
      auto lock = phone->Model().Lock();
      configure(phone->Model());
    }
    std::string err;
    ASSERT_TRUE(phone->Start(&err)) << err;
    // The port can be opened only once the phone has started, as the phone provides the other end
    // of it. The command object is given the open link and the message output that a test may
    // attach its window to.
    ASSERT_EQ(hdlc.Open(kCom), 1);
    dl.Init(&hdlc, &out, nullptr);
    hdlc.SetCommMode(COMM_MODE_DLOAD);
  }
  // The phone shares this scenario object, so a rule works whether it is added before Start or
  // while the phone runs. A line that does not parse fails the test with the parser's message,
  // where it would otherwise show up as a fault that did not happen.
  void Rule(const std::string& line) {
    std::string err;
    ASSERT_TRUE(scenario->Parse(line, &err)) << err;
  }
  // What the phone operations do before any image: parameters, security mode, partition table.
  void Session() {
    // A phone with its original boot loader takes programmer commands only after the unlock.
    ASSERT_TRUE(dl.DloadUnlock(qx::GetSettings().SecurityCode()));
    ASSERT_TRUE(dl.GetParameters());
    ASSERT_TRUE(dl.SetTrustedMode(1));
    // The table stays loaded after Session, and the forced partition command in the refusal test
    // sends this same image again.
    SetImage(IMAGE_PARTITION_TBL, Pattern(512, 7));
    ASSERT_TRUE(dl.NandFlashInitWithFile(IMAGE_PARTITION_TBL, 0));
  }
  // The function runs under the model's lock, and the plain auto return type hands back a copy.
  // The caller can therefore compare the result after the lock is gone. Pass values out this way
  // and not pointers or references into the model, which the phone may change at once.
  template <class F>
  auto WithModel(F&& f) {
    auto lock = phone->Model().Lock();
    return f(phone->Model());
  }
  // An image the phone does not know gives empty data, so a comparison with a non-empty pattern
  // fails cleanly and the lookup adds no entry to the model.
  Bytes Nand(const std::string& name) {
    return WithModel([&](emu::CPhoneModel& m) {
      auto it = m.nand.find(name);
      return it == m.nand.end() ? Bytes{} : it->second.data;
    });
  }
  uint32_t NandAddr(const std::string& name) {
    // The count is checked first because the index operator would create an entry for an unknown
    // name. Such a name gives address 0.
    return WithModel([&](emu::CPhoneModel& m) { return m.nand.count(name) ? m.nand[name].nandAddr : 0u; });
  }
  std::vector<std::string> PhoneErrors() {
    return WithModel([](emu::CPhoneModel& m) {
      std::vector<std::string> v;
      for (const auto& e : m.errors) v.push_back(e.text);
      return v;
    });
  }
  // The pipelining controls; the frame count of the last wait too after a pipelined write.
  bool ControlsClear(bool bFrames = true) const {
    // With bFrames false the frame count is left out, since a plain command may leave the count of
    // its last wait behind. The sequence number and the three flags must be zero after every kind
    // of command.
    return hdlc.m_nTxSeq == 0 && (!bFrames || hdlc.m_nRxFrames == 0) && hdlc.m_bNoWait == 0 &&
           hdlc.m_bNoSend == 0 && hdlc.m_bSkipDummy == 0;
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the phone and
  // the link that use it. For the same reason the command object, declared last, goes before the
  // link it points to.
  dltest::TempLog log;  // also the device folder
  // It exists before Start so that rules can be prepared early. Tests that start several phones in
  // a loop replace it, which drops leftover rules and their counts.
  std::shared_ptr<emu::CScenario> scenario = std::make_shared<emu::CScenario>();
  std::unique_ptr<emu::CEmuPhone> phone;
  CHdlcComm hdlc;
  CMsgOutput out;
  dltest::HostWindow window;
  CDloadExComm dl;
};

// The checks run in one session on purpose: the unlock is tried with the right and then a wrong
// code, and the parameters are read twice with different phone values, so the second read must
// replace what the first one stored.
TEST_F(DloadEmulatorTest, IdentityUnlockAndParameters) {
  Start([](emu::CPhoneModel& m) {
    m.params.dwPacketParam = 0x4200;
    m.params.byParam = 9;
    // The flag byte is spread over the array by bit number: 0x42 has bits 1 and 6 set, which gives
    // {0, 1, 0, 0, 0, 0, 1} below. With 0xFF every entry becomes 1 except number 5, which stays 0.
    m.params.byFlags = 0x42;
    m.dloadCommMode = 2;
  });
  std::string model;
  ASSERT_TRUE(dl.GetEmergencyModelName(model));
  EXPECT_EQ(model, "BS_QX512A/BL1.00");
  EXPECT_TRUE(log.Has("[COM41]   BS_QX512A/BL1.00"));

  EXPECT_TRUE(dl.DloadUnlock(qx::GetSettings().SecurityCode()));
  EXPECT_TRUE(WithModel([](auto& m) { return m.dloadUnlocked; }));
  log.Mark();
  EXPECT_FALSE(dl.DloadUnlock({1, 2, 3, 4, 5, 6, 7, 8})) << "a refusal is not taken as unlocked";
  EXPECT_TRUE(log.Has("[COM41] >> DloadUnlock FAILED]"));
  EXPECT_TRUE(log.Has("[ DLOAD ERROR ] : NAK_BAD_SEC_CODE"));

  ASSERT_TRUE(dl.GetParameters());
  EXPECT_EQ(dl.m_bParamValid, 1);
  EXPECT_EQ(dl.m_byParam, 9);
  EXPECT_EQ(dl.m_dwPacketParam, 0x4200u);
  // The packet parameter decides the frame mode: 0x4200 switches the link to mode 2, and the later
  // 0x4000 must bring it back to 1.
  EXPECT_EQ(hdlc.m_nFrameMode, 2);
  EXPECT_EQ(dl.m_abParamFlag, (std::array<uint8_t, 7>{0, 1, 0, 0, 0, 0, 1}));
  // Every later request goes out raw; the phone still understands them.
  int32_t mode = -1;
  ASSERT_TRUE(dl.GetCommMode(mode));
  EXPECT_EQ(mode, 2);
  EXPECT_TRUE(log.Has("[GetCommMode] Communication mode : 2"));

  // Another phone: no raw frames, the first pipelined form, all flags but 5.
  WithModel([](auto& m) {
    m.params.dwPacketParam = 0x4000;
    m.params.byFlags = 0xFF;
  });
  ASSERT_TRUE(dl.GetParameters());
  EXPECT_EQ(hdlc.m_nFrameMode, 1);
  EXPECT_EQ(dl.m_abParamFlag, (std::array<uint8_t, 7>{1, 1, 1, 1, 1, 0, 1}));

  std::string imei;
  EXPECT_EQ(dl.GetFactoryInfoDload(0, imei), emu::DefaultFactoryInfo(kCom));
  EXPECT_EQ(imei, emu::DefaultImei(kCom));
  EXPECT_TRUE(log.Has("[COM41] Info : " + emu::DefaultFactoryInfo(kCom)));
  // Another selector answered valid: no factory information to parse, no IMEI taken.
  EXPECT_EQ(dl.GetFactoryInfoDload(1, imei), "DLOAD_UNDEFINED_2");
  // The string still held the real IMEI from the call before, so this shows that the second call
  // overwrote it and did not merely leave it alone.
  EXPECT_EQ(imei, "NOT_ACTIVE______");
}

// The order of the steps matters: the boot chain is checked while it is still on, the image
// commands follow, and the reset comes last because it closes the host's port. Session is not
// used, as the test needs a phone without a partition table and an image table without one.
TEST_F(DloadEmulatorTest, BootChainAndProgrammerCommands) {
  Start([](emu::CPhoneModel& m) {
    m.bcplOn = true;
    m.config.partitionNeedsForce = true;
  });
  ASSERT_TRUE(dl.DloadUnlock(qx::GetSettings().SecurityCode()));
  log.Mark();
  // Without an OSBL image the command gives up and the phone's state stays on, as the next check
  // shows. Once the image is loaded the same call switches it off.
  EXPECT_FALSE(dl.ExecuteBCPE()) << "no OSBL image";
  EXPECT_TRUE(log.Has("[COM41] BCPE OEMSBL Version = NULL ..."));
  EXPECT_TRUE(dl.CheckBCPLStatus());
  EXPECT_TRUE(log.Has("[COM41] >> BCPL On ..."));
  SetImage(IMAGE_OSBL, Pattern(3000));
  EXPECT_TRUE(dl.ExecuteBCPE());
  EXPECT_TRUE(log.Has("[COM41] >> Unlocked BCPL ..."));
  EXPECT_FALSE(dl.CheckBCPLStatus());
  EXPECT_TRUE(log.Has("[COM41] >> BCPL Off ..."));

  ASSERT_TRUE(dl.GetParameters());
  window.Attach(out);
  // Mode 2 is refused and must leave no text in the window: the list compared below holds just the
  // two texts of the accepted modes, in the order of the calls.
  EXPECT_FALSE(dl.SetTrustedMode(2));
  EXPECT_TRUE(dl.SetTrustedMode(0));
  EXPECT_TRUE(dl.SetTrustedMode(1));
  EXPECT_EQ(WithModel([](auto& m) { return m.trustedMode; }), 1);
  window.Pump();
  EXPECT_EQ(window.texts, (std::vector<std::string>{"NON-TRUSTED MODE", "TRUSTED MODE"}));

  // The partition table: refused unforced by this phone, taken forced.
  EXPECT_FALSE(dl.NandFlashInitWithFile(IMAGE_PARTITION_TBL, 0)) << "not loaded";
  const Bytes table = Pattern(300, 3);
  SetImage(IMAGE_PARTITION_TBL, table);
  log.Mark();
  EXPECT_FALSE(dl.NandFlashInitWithFile(IMAGE_PARTITION_TBL, 0));
  EXPECT_TRUE(log.Has("[COM41]   FAIL"));
  EXPECT_TRUE(log.Has("[ JNAND ERROR ] : ERR_PARTI_NOMATCH"));
  ASSERT_TRUE(dl.NandFlashInitWithFile(IMAGE_PARTITION_TBL, 1));
  // The image of 300 bytes travels in a field of 512, so the phone has to end up with the 300
  // bytes followed by 212 zeros.
  Bytes padded = table;
  padded.resize(512, 0);
  EXPECT_EQ(WithModel([](auto& m) { return m.partitionTable; }), padded);

  // Header images announce their image; one longer than the request's field is never sent.
  SetImage(IMAGE_AMSS_MODEM_HEADER, Pattern(512, 4));
  ASSERT_TRUE(dl.NandFlashInitWithFile(IMAGE_AMSS_MODEM_HEADER, 0));
  EXPECT_EQ(Nand("AMSS MODEM HEADER"), Pattern(512, 4));
  SetImage(IMAGE_MASTER_ROM, Pattern(257));
  // The count is taken before the two calls the host refuses by itself. If it is unchanged
  // afterwards, neither of them made the phone record an error.
  const size_t errorsBefore = PhoneErrors().size();
  log.Mark();
  EXPECT_FALSE(dl.NandFlashInitWithFile(IMAGE_MASTER_ROM, 0));
  EXPECT_TRUE(
      log.Has("NandFlashInitWithFile(MASTER ROM) - image of 257 bytes does not fit the 256-byte field"));
  EXPECT_FALSE(dl.NandFlashInitWithFile(IMAGE_AMSS, 0)) << "no header image type";
  EXPECT_EQ(PhoneErrors().size(), errorsBefore);

  // The phone is asked which image it now expects, and the answer must be the name in the host's
  // table. The two loops cover different requests: AMSS is refused by the first kind and accepted
  // by the second, while EFS GANG is accepted by both.
  for (int type : {IMAGE_EFS_GANG, IMAGE_FLEXIBLE_LOGO, IMAGE_PBL, IMAGE_QCSBL_HEADER, IMAGE_QCSBL,
                   IMAGE_H3G_FLEX, IMAGE_APPS, IMAGE_EFS_GANG_APPS}) {
    EXPECT_TRUE(dl.NandFlashInitWithoutFile(type)) << g_ImageType[type].pszName;
    EXPECT_EQ(WithModel([](auto& m) { return m.currentImage; }), g_ImageType[type].pszName);
  }
  EXPECT_FALSE(dl.NandFlashInitWithoutFile(IMAGE_AMSS));
  for (int type : {IMAGE_AMSS, IMAGE_DBL, IMAGE_FSBL, IMAGE_OSBL, IMAGE_EFS_GANG}) {
    EXPECT_TRUE(dl.NandFlashImageInit(type)) << g_ImageType[type].pszName;
    EXPECT_EQ(WithModel([](auto& m) { return m.currentImage; }), g_ImageType[type].pszName);
  }
  EXPECT_FALSE(dl.NandFlashImageInit(IMAGE_PARTITION_TBL));

  EXPECT_TRUE(dl.NandFlashFinalize());
  // The texts of the trusted mode calls are still in the list and would spoil the exact comparison
  // after the erase.
  window.Clear();
  EXPECT_TRUE(dl.EraseEfs());
  window.Pump();
  EXPECT_EQ(window.texts, (std::vector<std::string>{"ERASE EFS ..."}));
  EXPECT_EQ(WithModel([](auto& m) { return m.efsErases; }), 1u);
  EXPECT_TRUE(dl.DloadReset());
  EXPECT_FALSE(hdlc.GetOpenFlag());
  EXPECT_EQ(WithModel([](auto& m) { return m.dloadResets; }), 1u);
}

// Every command, refused by the phone and then unanswered.
struct SCommandCase {
  const char* name;
  // Hexadecimal digits compared with the start of the request, so "01" hits the block write but
  // not a request that begins with 5001.
  const char* match;  // request prefix the fault hits
  std::function<bool(CDloadExComm&)> call;
  // The rules must last for all tries of one call: a command with 3 attempts needs 3 * 3 = 9
  // refusals, because with fewer a later attempt would get through and the call would succeed.
  int attempts = 1;  // the command's own attempts, each of three tries of the exchange
};

// Each entry turns its command's result into a bool, true for success. DloadUnlock has no entry
// because it returns true on silence, which would break the second half of the loop; it has its
// own test below.
const SCommandCase kCommands[] = {
    {"GetEmergencyModelName", "0C",
     [](CDloadExComm& d) {
       std::string s;
       return d.GetEmergencyModelName(s);
     }},
    {"SetTrustedMode", "48", [](CDloadExComm& d) { return d.SetTrustedMode(1); }},
    {"NandFlashInitWithFile", "40",
     [](CDloadExComm& d) { return d.NandFlashInitWithFile(IMAGE_PARTITION_TBL, 1); }},
    {"NandFlashInitWithoutFile", "41", [](CDloadExComm& d) { return d.NandFlashInitWithoutFile(IMAGE_PBL); }},
    {"NandFlashImageInit", "31", [](CDloadExComm& d) { return d.NandFlashImageInit(IMAGE_AMSS); }},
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
       // This command returns a text and not a bool, so its failure text is turned into false
       // here.
       std::string imei;
       return d.GetFactoryInfoDload(0, imei) != "DLOAD_READ_FAIL";
     },
     3},
    {"Dl_AsyncOptimizeWrite_New", "5010",
     [](CDloadExComm& d) { return d.Dl_AsyncOptimizeWrite_New(IMAGE_AMSS); }},
};

TEST_F(DloadEmulatorTest, EveryCommandFailsOnRefusalAndSilence) {
  // Every silence costs the exchange's three time-outs: keep them short.
  qx::SetTimeScale(0.001);
  qx::GetSettings().Set("min_protocol_timeout_ms", "200");
  // CheckBCPLStatus returns false for a phone whose BCPL is off, even when it answers. With it on,
  // a false result can only come from the injected fault.
  Start([](emu::CPhoneModel& m) { m.bcplOn = true; });
  // Session has to finish before the first rule is added, because it sends some of the requests
  // the table refuses.
  Session();
  // The images must be loaded although nothing is meant to arrive: without them several commands
  // would return false before sending anything, and the faults would not be met.
  SetImage(IMAGE_DBL, Pattern(5000));
  SetImage(IMAGE_AMSS, Pattern(40000));
  SetImage(IMAGE_AMSS_MODEM_HEADER, Pattern(512, 2));
  SetImage(IMAGE_OSBL, Pattern(4096));
  for (const SCommandCase& c : kCommands) {
    const bool bPipe = std::string(c.match) == "5010";
    // Three refusals use up the exchange's tries; the reason reaches the log.
    const std::string count = " count=" + std::to_string(3 * c.attempts) + " match=";
    Rule("fault nak mode=dload reason=0x010A" + count + c.match);
    // Silence follows the refusals at once. The pipelined write waits only on the last packet of its
    // window: silence for all of them, also for the packets of the refused write the phone still reads
    // after the host gave up (acknowledged, they would reach the silent write).
    Rule("fault no-answer mode=dload" + (bPipe ? std::string(" count=0 match=") : count) + c.match);
    log.Mark();
    EXPECT_FALSE(c.call(dl)) << c.name << " refused";
    // The reason 0x010A is logged as its two bytes in decimal, 1 and 10. These lines prove that
    // the call failed by the phone's refusal and not by a time-out.
    EXPECT_TRUE(log.Has("DLOAD_NAK_F reason_msb = 1, reason_lsb = 10")) << c.name;
    EXPECT_TRUE(log.Has("[ JNAND ERROR ] : ERR_WRITE_FAIL")) << c.name;
    EXPECT_TRUE(ControlsClear(bPipe)) << c.name;
    log.Mark();
    EXPECT_FALSE(c.call(dl)) << c.name << " unanswered";
    // Both calls return false, so the receive state is what tells silence from refusal.
    EXPECT_EQ(hdlc.GetRxState(), RX_TIMEOUT) << c.name;
    EXPECT_TRUE(ControlsClear(bPipe)) << c.name;
  }
}

// The three unanswered tries use up the exchange. The call then logs the time-out but returns
// true, unlike a refusal, which returns false in the first test. Callers therefore cannot take
// true as proof that the phone answered.
TEST_F(DloadEmulatorTest, SilentUnlockCountsAsUnlocked) {
  Rule("fault no-answer mode=dload count=3 match=0B");
  Start();
  log.Mark();
  EXPECT_TRUE(dl.DloadUnlock(qx::GetSettings().SecurityCode()));
  EXPECT_TRUE(log.Has("[COM41] >> DloadUnlock FAILED TIMEOUT]"));
}

TEST_F(DloadEmulatorTest, GetParametersFailureClearsTheBlock) {
  Rule("fault no-answer mode=dload count=3 match=5000");
  Start();
  // Values of an earlier phone are planted in the block first. If the failed read left them in
  // place, a caller would go on with another phone's frame mode and flags.
  dl.m_bParamValid = 1;
  dl.m_dwPacketParam = 0x4200;
  dl.m_abParamFlag.fill(1);
  log.Mark();
  EXPECT_FALSE(dl.GetParameters());
  EXPECT_TRUE(log.Has("  FAIL"));
  EXPECT_EQ(dl.m_bParamValid, 0);
  EXPECT_EQ(dl.m_dwPacketParam, 0u);
  EXPECT_EQ(dl.m_abParamFlag, (std::array<uint8_t, 7>{}));
}

// ---- block write -------------------------------------------------------------------------------------

struct SBlockCase {
  const char* what;
  int type;
  size_t size;
  // Compared with the write operations the phone counted for the image. The size per program is
  // 0x4000, or 0x4200 for MASTER ROM: 2 * 0x4200 + 4225 bytes make two full programs and a third
  // of 4225 bytes, which is one block of 4224 and one byte.
  uint32_t programs;  // program requests the phone saw
};

TEST_F(DloadEmulatorTest, BlockWriteLandsAtTheImageAddress) {
  const SBlockCase cases[] = {
      {"4097 bytes: a block of 1 byte and 4095 zeros, one program of 4097", IMAGE_DBL, 4097, 1},
      {"0x8000 bytes: two programs of 0x4000", IMAGE_AMSS, 0x8000, 2},
      {"MASTER ROM: 4224-byte blocks, programs of 0x4200", IMAGE_MASTER_ROM, 2 * 0x4200 + 4225, 3},
      {"one byte", IMAGE_FSBL, 1, 1},
  };
  Start();
  Session();
  window.Attach(out);
  for (const SBlockCase& c : cases) {
    const Bytes img = Pattern(c.size, static_cast<uint32_t>(c.size));
    SetImage(c.type, img);
    const std::string name = g_ImageType[c.type].pszName;
    // The header request takes at most 256 bytes, so a short image is loaded just to announce
    // MASTER ROM, and the full one takes its place before the write. Loading the full image first
    // would make the announcement fail.
    if (c.type == IMAGE_MASTER_ROM) {
      SetImage(IMAGE_MASTER_ROM, Pattern(256));
      ASSERT_TRUE(dl.NandFlashInitWithFile(IMAGE_MASTER_ROM, 0));
      SetImage(IMAGE_MASTER_ROM, img);
    } else {
      ASSERT_TRUE(dl.NandFlashImageInit(c.type)) << c.what;
    }
    window.Clear();
    log.Mark();
    ASSERT_TRUE(dl.NandFlashWrite(c.type)) << c.what;
    // The comparison with the NAND follows the finalize step, which a block write needs as a
    // separate command.
    ASSERT_TRUE(dl.NandFlashFinalize());
    EXPECT_EQ(Nand(name), img) << c.what;
    EXPECT_EQ(NandAddr(name), g_ImageType[c.type].dwNandAddr) << c.what;
    EXPECT_EQ(WithModel([&](auto& m) { return m.nand[name].writeOps; }), c.programs) << c.what;
    EXPECT_TRUE(window.RiseWithoutGap()) << c.what;
    window.Pump();
    EXPECT_EQ(window.texts, (std::vector<std::string>{"FLASHING " + name})) << c.what;
    EXPECT_FALSE(log.Has("RETRY")) << c.what;
  }
  EXPECT_EQ(PhoneErrors(), std::vector<std::string>{});
}

TEST_F(DloadEmulatorTest, BlockWriteRetriesABlockTwice) {
  // Each failed attempt is three refused tries of the exchange.
  Rule("fault nak mode=dload reason=0x010A count=6 skip=1 match=01");
  Start();
  Session();
  const Bytes img = Pattern(3 * 4096);
  SetImage(IMAGE_DBL, img);
  ASSERT_TRUE(dl.NandFlashImageInit(IMAGE_DBL));
  log.Mark();
  ASSERT_TRUE(dl.NandFlashWrite(IMAGE_DBL));
  const std::string l = log.Since();
  const size_t r1 = l.find(">> RETRY(1)"), r2 = l.find(">> RETRY(2)"),
               burn = l.find("[COM41] >> DBL BURNING ...");
  ASSERT_NE(r1, std::string::npos);
  ASSERT_NE(r2, std::string::npos);
  ASSERT_NE(burn, std::string::npos);
  // Both retries must come before the burning line, as the blocks are first collected in the
  // phone's RAM. All 3 * 4096 = 12288 bytes fit one program of 16384.
  EXPECT_LT(r1, r2);
  EXPECT_LT(r2, burn);
  EXPECT_EQ(dltest::TempLog::Count(l, "  Debug Log Start"), 2);
  // The failed block is the second one, so its address is 1 * 4096 = 0x1000.
  EXPECT_NE(l.find("  TargetAddr : 0x00001000"), std::string::npos);
  ASSERT_TRUE(dl.NandFlashFinalize());
  EXPECT_EQ(Nand("DBL"), img);
}

TEST_F(DloadEmulatorTest, BlockWriteFailures) {
  // Two blocks pass, then 9 refusals cover all three attempts of the third, whose address is 2 *
  // 4096 = 0x2000. The second rule waits for the first program request, which the first write does
  // not reach.
  Rule("fault nak mode=dload reason=0x010A count=9 skip=2 match=01");
  Rule("fault nak mode=dload reason=0x010A count=3 match=21");
  Start();
  Session();
  SetImage(IMAGE_DBL, Pattern(5 * 4096));
  ASSERT_TRUE(dl.NandFlashImageInit(IMAGE_DBL));
  log.Mark();
  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_DBL)) << "third block refused three times";
  EXPECT_EQ(dltest::TempLog::Count(log.Since(), "  Ram Writing"), 3);
  EXPECT_TRUE(log.Has("  TargetAddr : 0x00002000"));
  EXPECT_FALSE(log.Has("BURNING"));
  // The block rule is used up by now, so this second write gets past the blocks. Four blocks of
  // 4096 fill a program of 16384, and its three refused tries end the write, with no retry as
  // there is for blocks.
  ASSERT_TRUE(dl.NandFlashImageInit(IMAGE_DBL));
  log.Mark();
  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_DBL)) << "program step refused";
  EXPECT_TRUE(log.Has("  Flash Programming"));
  EXPECT_TRUE(log.Has("  NandAddr   : 0x00000001, Size : 16384"));

  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_EFS_GANG_APPS)) << "not a block-written type";
  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_OSBL)) << "not loaded";
  // The abort comes last, on an image that is still loaded and a valid type, so that nothing else
  // explains the refusal.
  hdlc.SetAbort();
  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_DBL)) << "aborted";
}

TEST_F(DloadEmulatorTest, ImagesKeptInAFileAreReadInPieces) {
  Start();
  Session();
  const Bytes img = Pattern(5 * 16384 + 77, 11);
  const std::string path = (log.Dir() / "AMSS.img").string();
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before the table refers to it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), img.size());
  dltest::SetFileImage(IMAGE_AMSS, path, static_cast<uint32_t>(img.size()));
  // The phone is told about the image again before each of the two writes. The size of five
  // packets and 77 bytes makes the last piece a short one for both ways of writing.
  ASSERT_TRUE(dl.NandFlashImageInit(IMAGE_AMSS));
  ASSERT_TRUE(dl.Dl_AsyncOptimizeWrite_New(IMAGE_AMSS));
  EXPECT_EQ(Nand("AMSS"), img);
  ASSERT_TRUE(dl.NandFlashImageInit(IMAGE_AMSS));
  ASSERT_TRUE(dl.NandFlashWrite(IMAGE_AMSS));
  ASSERT_TRUE(dl.NandFlashFinalize());
  EXPECT_EQ(Nand("AMSS"), img);

  // A file shorter than the table says is refused before anything is sent.
  dltest::SetFileImage(IMAGE_AMSS, path, static_cast<uint32_t>(img.size() + 1));
  EXPECT_FALSE(dl.Dl_AsyncOptimizeWrite_New(IMAGE_AMSS));
  EXPECT_FALSE(dl.NandFlashWrite(IMAGE_AMSS));
  dltest::SetFileImage(IMAGE_AMSS, (log.Dir() / "missing.img").string(), 10);
  EXPECT_FALSE(dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS));
  EXPECT_TRUE(ControlsClear());
}

// ---- RAM download ------------------------------------------------------------------------------------

TEST_F(DloadEmulatorTest, RamDownload) {
  struct {
    const char* what;
    size_t size;
    bool second;  // Dl_Init_2nd instead of Dl_Init
  } cases[] = {
      {"20000 bytes: blocks of 8192, 8192, 3616", 20000, false},
      {"16384 bytes: two blocks", 16384, true},
      {"one byte", 1, false},
  };
  Start();
  Session();
  window.Attach(out);
  const Bytes header = Pattern(400, 5);
  SetImage(IMAGE_AMSS_MODEM_HEADER, header);
  for (const auto& c : cases) {
    const Bytes img = Pattern(c.size, static_cast<uint32_t>(c.size));
    SetImage(IMAGE_AMSS, img);
    ASSERT_TRUE(c.second ? dl.Dl_Init_2nd(IMAGE_AMSS) : dl.Dl_Init()) << c.what;
    // The phone keeps a header field of 512 bytes: the 400 loaded here are followed by 112 zeros.
    Bytes padded = header;
    padded.resize(512, 0);
    EXPECT_EQ(WithModel([](auto& m) { return m.ram.header; }), padded) << c.what;
    window.Clear();
    log.Mark();
    ASSERT_TRUE(dl.Dl_Write(IMAGE_AMSS)) << c.what;
    EXPECT_TRUE(log.Has("      dwRemainLen = " + std::to_string(c.size))) << c.what;
    EXPECT_TRUE(log.Has("[COM41] AMSS RAM WRITING END ...")) << c.what;
    // The one-byte image is left out of the progress check, which needs at least one full block of
    // 8192 bytes.
    EXPECT_TRUE(c.size < 8192 || window.RiseWithoutGap()) << c.what;
    window.Pump();
    EXPECT_EQ(window.texts, (std::vector<std::string>{"Write RAM (AMSS)..."})) << c.what;
    // The image reaches the NAND only with this command; the write before it fills the phone's
    // RAM.
    ASSERT_TRUE(dl.Dl_Program()) << c.what;
    EXPECT_EQ(Nand("AMSS"), img) << c.what;
  }
  // WINCE: form 2 and no header.
  const Bytes wince = Pattern(9000, 9);
  SetImage(IMAGE_WINCE, wince);
  ASSERT_TRUE(dl.Dl_Init_2nd(IMAGE_WINCE));
  EXPECT_EQ(WithModel([](auto& m) { return m.ram.header; }), Bytes(512, 0));
  ASSERT_TRUE(dl.Dl_Write(IMAGE_WINCE));
  ASSERT_TRUE(dl.Dl_Program());
  EXPECT_EQ(Nand("WINCE"), wince);

  // A header longer than the request's field: only its first 512 bytes go.
  SetImage(IMAGE_AMSS_MODEM_HEADER, Pattern(700, 6));
  ASSERT_TRUE(dl.Dl_Init());
  Bytes first512 = Pattern(700, 6);
  first512.resize(512);
  EXPECT_EQ(WithModel([](auto& m) { return m.ram.header; }), first512);

  log.Mark();
  EXPECT_FALSE(dl.Dl_Init_2nd(IMAGE_MODULE));
  EXPECT_EQ(log.Since().find(">>"), std::string::npos);
  EXPECT_TRUE(log.Has("[COM41] MODULE RAM INIT 2nd"));
}

TEST_F(DloadEmulatorTest, RamDownloadRefusals) {
  // Both rules hit a single request. That is why the same Dl_Write fails the first time and
  // succeeds when it is repeated, leaving an image in RAM for the program step to fail on.
  Rule("fault write-error mode=dload value=77 count=1 match=5002");
  Rule("fault write-error mode=dload value=5 count=1 match=5004");
  Start([](emu::CPhoneModel& m) { m.config.ziRegionSize = 10000; });
  Session();
  SetImage(IMAGE_AMSS, Pattern(20000));
  log.Mark();
  EXPECT_FALSE(dl.Dl_Init()) << "the phone's region is smaller than the image";
  EXPECT_TRUE(log.Has("[COM41] Dl_Init - ZI_REGION Error(0)"));
  EXPECT_FALSE(dl.Dl_Init_2nd(IMAGE_AMSS));
  EXPECT_TRUE(log.Has("[COM41] Dl_Init - ZI_REGION Error(10000<20000)"));

  // 9000 bytes fit the region of 10000. They go as blocks of 8192 and 808, and the error hits the
  // first, hence address 0 and length 0x2000 in the log line.
  SetImage(IMAGE_AMSS, Pattern(9000));
  ASSERT_TRUE(dl.Dl_Init());
  log.Mark();
  EXPECT_FALSE(dl.Dl_Write(IMAGE_AMSS));
  EXPECT_TRUE(log.Has("[COM41] Dl_Write - ErrNo(77), Addr(0x00000000), Len(0x00002000)"));
  ASSERT_TRUE(dl.Dl_Write(IMAGE_AMSS));
  log.Mark();
  EXPECT_FALSE(dl.Dl_Program());
  EXPECT_TRUE(log.Has("[COM41] Nand Error : 10"));
  EXPECT_FALSE(dl.Dl_Write(IMAGE_OSBL)) << "not loaded";
}

// ---- pipelined write ---------------------------------------------------------------------------------

struct SPipeCase {
  // PipeName uses this text as the test's name, so it has to be unique and may hold only letters,
  // digits and underscores.
  const char* what;
  bool bNew;  // second form
  size_t size;
  uint32_t ackStep;  // the phone's acknowledgement step
};

std::string PipeName(const ::testing::TestParamInfo<SPipeCase>& i) { return i.param.what; }

class PipelinedWriteTest : public DloadEmulatorTest, public ::testing::WithParamInterface<SPipeCase> {};

// Runs once per entry of the list below. The phone is set to the parameter value that goes with
// the form, and the image is announced before the write. No finalize command follows, because the
// final packet does that work.
TEST_P(PipelinedWriteTest, NandHoldsTheImage) {
  const SPipeCase& c = GetParam();
  Start([&](emu::CPhoneModel& m) {
    m.params.dwPacketParam = c.bNew ? 0x4200 : 0x4000;
    m.config.ackStep = c.ackStep;
  });
  Session();
  window.Attach(out);
  const Bytes img = Pattern(c.size, static_cast<uint32_t>(c.size));
  SetImage(IMAGE_AMSS, img);
  ASSERT_TRUE(dl.NandFlashImageInit(IMAGE_AMSS));
  window.Clear();
  log.Mark();
  ASSERT_TRUE(c.bNew ? dl.Dl_AsyncOptimizeWrite_New(IMAGE_AMSS) : dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS));
  EXPECT_TRUE(ControlsClear());
  EXPECT_EQ(Nand("AMSS"), img);
  EXPECT_TRUE(WithModel([](auto& m) { return m.nand["AMSS"].finalized; })) << "the last packet was kind 2";
  EXPECT_EQ(PhoneErrors(), std::vector<std::string>{});
  EXPECT_TRUE(window.RiseWithoutGap());
  window.Pump();
  EXPECT_EQ(window.texts, (std::vector<std::string>{"AMSS WRITING"}));
  // An image of at most one packet goes as a first and a final packet.
  const size_t packets = c.size <= 16384 ? 2 : (c.size + 16383) / 16384;
  EXPECT_FALSE(log.Has("RX Timeout")) << "every wait found a record";
  EXPECT_TRUE(log.Has("Tx packet : Last packet sequence : " + std::to_string(packets - 1)));
  // Only the first form writes this line, in spite of the name in it, once per packet; the second
  // form must show none.
  EXPECT_EQ(dltest::TempLog::Count(log.Since(), "Dl_AsyncWrite_New : Addr"), c.bNew ? 0 : int(packets));
}

// The windows are 15 packets for the first form and 25 for the second. Steps that do not divide
// them are the hard cases: with a step of 7 the records come for packets 6, 13 and 20, so the
// first form's waited packet 14 has none of its own. The sizes put the end of the image on, just
// after and well inside a window.
INSTANTIATE_TEST_SUITE_P(
    Forms, PipelinedWriteTest,
    ::testing::Values(SPipeCase{"first_40000_step_per_window", false, 40000, 15},
                      SPipeCase{"first_one_packet_and_one_byte", false, 16385, 15},
                      SPipeCase{"first_multiple_of_the_packet", false, 20 * 16384, 15},
                      SPipeCase{"first_record_per_packet", false, 33 * 16384 + 5, 1},
                      SPipeCase{"first_step_5", false, 31 * 16384 + 100, 5},
                      SPipeCase{"second_40000", true, 40000, 25},
                      SPipeCase{"second_one_packet_and_one_byte", true, 16385, 25},
                      SPipeCase{"second_multiple_of_the_packet", true, 50 * 16384, 25},
                      SPipeCase{"second_record_per_packet", true, 53 * 16384 + 1, 1},
                      SPipeCase{"second_step_5", true, 26 * 16384, 5},
                      // Steps that divide neither window, the phone's default among them.
                      SPipeCase{"first_step_7", false, 40 * 16384 + 9, 7},
                      SPipeCase{"first_step_10", false, 31 * 16384, 10},
                      SPipeCase{"first_step_14", false, 30 * 16384 + 1, 14},
                      SPipeCase{"second_step_7", true, 40 * 16384 + 9, 7},
                      SPipeCase{"second_step_10", true, 51 * 16384, 10},
                      SPipeCase{"second_step_24", true, 60 * 16384 + 3, 24},
                      SPipeCase{"first_10000_bytes", false, 10000, 7},
                      SPipeCase{"second_10000_bytes", true, 10000, 7}),
    PipeName);

TEST_F(DloadEmulatorTest, PipelinedWriteEndingDuringADrain) {
  // The waited packet's record comes late: the window drains, and the rest fits one packet, which must
  // carry only the image's last bytes.
  for (bool bNew : {false, true}) {
    const int W = bNew ? 25 : 15;
    // Records come one per packet; the one of the waited packet (the W-th 50 10 packet) is late.
    const std::string rule =
        "fault ack-late mode=dload delay=3000 count=1 match=5010 skip=" + std::to_string(W - 1);
    scenario = std::make_shared<emu::CScenario>();
    Rule(rule);
    Start([&](emu::CPhoneModel& m) {
      m.params.dwPacketParam = bNew ? 0x4200 : 0x4000;
      m.config.ackStep = 1;
    });
    Session();
    // A full window and 1000 bytes: packets 0 to W - 1 are full, and packet W is the final one
    // with the remaining 1000. Its number is therefore the last sequence the log must show.
    const Bytes img = Pattern(static_cast<size_t>(W) * 16384 + 1000, 21);
    SetImage(IMAGE_EFS_GANG, img);
    ASSERT_TRUE(dl.NandFlashInitWithoutFile(IMAGE_EFS_GANG));
    log.Mark();
    ASSERT_TRUE(bNew ? dl.Dl_AsyncOptimizeWrite_New(IMAGE_EFS_GANG)
                     : dl.Dl_AsyncOptimizeWrite(IMAGE_EFS_GANG));
    EXPECT_EQ(Nand("EFS GANG"), img) << bNew;
    EXPECT_TRUE(log.Has("Tx packet : Last packet sequence : " + std::to_string(W))) << bNew;
    EXPECT_EQ(PhoneErrors(), std::vector<std::string>{}) << "no packet carried bytes past the image";
    EXPECT_TRUE(ControlsClear());
    // Start builds the next phone on the same port while the old object still exists, so the old
    // one has to be stopped and the host closed at this point.
    hdlc.Close();
    phone->Stop();
  }
}

// The phone's acknowledgement faults, on the second form (window 25) unless said.
struct SAckCase {
  const char* what;
  // A rule goes to the scenario before Start, while a setting changes the model and has to be
  // applied inside the configure function.
  const char* rule;  // scenario rule, or a phone setting "set NAME=VALUE"
  bool ok;
  const char* line;  // log line the outcome shows
  bool bNew = true;
  const char* setting = nullptr;  // a phone setting besides the rule
};

TEST_F(DloadEmulatorTest, PipelinedWriteUnderAcknowledgementFaults) {
  // The image has 40 packets, 0 to 39. A skip counts packets, not records: with skip=24 and the
  // default step of 7 the next record due is that of packet 27, which is the one the misnumber
  // rules change. In the write error case the fault hits packet 2, but the logged address belongs
  // to the waited packet: 24 * 0x4000 = 0x60000.
  const SAckCase cases[] = {
      // A phone with a record per window: the waited packet's record is lost and nothing else is on its
      // way, so the exchange sends packet 24 again and the phone answers the repeat.
      {"record lost, packet stored: the exchange's retry gets it",
       "fault ack-lost mode=dload match=5010 skip=24", true, "[COM41] RX TIMEOUT", true, "ack-step=25"},
      // The phone's default step of 7: records 6, 13, 20, 27, 34 and the final 39.
      {"a record lost between waits: nothing says packets 21..27 were stored",
       "fault ack-lost mode=dload match=5010 skip=27", false,
       "[COM41] Dl_AsyncOptimizeWrite_New() - Lost packet seq : 27, Recieved packet seq : 34"},
      {"slow programmer", "set packet-delay-ms=300", true, "Tx packet : Last packet sequence : 39"},
      {"lost packet", "fault lost-packet mode=dload value=3 skip=5 match=5010", false,
       "Dl_AsyncOptimizeWrite_New - Packet is lost! : Sent packet(5), Lost packet(3)"},
      {"lost packet, first form", "fault lost-packet mode=dload value=3 skip=14 match=5010", false,
       "Dl_AsyncOptimizeWrite - Packet is lost! : Sent packet(14), Lost packet(3)", false},
      {"write error with a NAND error number",
       "fault write-error mode=dload value=33 reason=0x22 skip=2 match=5010", false,
       "Dl_AsyncOptimizeWrite_New - ErrNo(33), Addr(0x00060000), NandErrNo(0x22)"},
      {"misnumbered record", "fault ack-misnumber mode=dload match=5010 skip=24", false,
       "[COM41] Dl_AsyncOptimizeWrite_New() - Lost packet seq : 27, Recieved packet seq : 28"},
      // Record 27 numbered 1 does not cover packets 21..27.
      {"a record with sequence 1", "fault ack-misnumber mode=dload value=1 match=5010 skip=24", false,
       "[COM41] Dl_AsyncOptimizeWrite_New() - Lost packet seq : 27, Recieved packet seq : 1"},
      {"a record that never comes", "fault ack-lost mode=dload count=0 skip=24 match=5010", false,
       "nResult==END_COMM || m_bRxOK == FALSE"},
  };
  for (const SAckCase& c : cases) {
    // Each case begins with an empty scenario, because a rule with count=0 does not run out and
    // would spoil the cases after it.
    scenario = std::make_shared<emu::CScenario>();
    const std::string rule = c.rule;
    if (rule.rfind("fault", 0) == 0) Rule(rule);
    Start([&](emu::CPhoneModel& m) {
      m.params.dwPacketParam = c.bNew ? 0x4200 : 0x4000;
      std::string err;
      // The four characters of "set " are cut off, which leaves the NAME=VALUE text. A setting the
      // phone does not know fails the test here.
      if (rule.rfind("set ", 0) == 0) {
        EXPECT_TRUE(emu::ApplyPhoneSetting(m, rule.substr(4), &err)) << err;
      }
      if (c.setting) {
        EXPECT_TRUE(emu::ApplyPhoneSetting(m, c.setting, &err)) << err;
      }
    });
    Session();
    const Bytes img = Pattern(40 * 16384 - 3, 17);
    SetImage(IMAGE_AMSS, img);
    ASSERT_TRUE(dl.NandFlashImageInit(IMAGE_AMSS));
    log.Mark();
    EXPECT_EQ(c.bNew ? dl.Dl_AsyncOptimizeWrite_New(IMAGE_AMSS) : dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS), c.ok)
        << c.what << "\n"
        << log.Since().substr(0, 4000) << "\n"
        << ::testing::PrintToString(PhoneErrors());
    EXPECT_TRUE(log.Has(c.line)) << c.what << "\n" << log.Since().substr(0, 4000);
    EXPECT_TRUE(ControlsClear()) << c.what;
    // After a failed write the NAND may hold some of the packets, so its content is compared only
    // where success is expected.
    if (c.ok) {
      EXPECT_EQ(Nand("AMSS"), img) << c.what;
    }
    hdlc.Close();
    phone->Stop();
  }
}

}  // namespace
