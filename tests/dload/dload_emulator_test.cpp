// The download-mode command sets against the handset emulator's phone on a pseudo-terminal: round trips
// with the phone that was built from its own side of the protocol (identity and parameters, the boot
// chain and the programmer's commands, images kept in files written with both kinds of write), its NAND
// compared byte for byte with the image. Each command's bytes, refusals and silences, the block write,
// the RAM download and the pipelined write under every acknowledgement pattern are checked on an
// in-memory line (dload_comm_test.cpp, async_write_test.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "dload/dload_comm.h"
#include "emulator/phone.h"
#include "emulator/station.h"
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

class DloadEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nTransportMode = 1;
    qx::SetTimeScale(0.01);
    ResetImageTable();
  }
  void TearDown() override {
    hdlc.Close();
    if (phone) phone->Stop();
    qx::SetTimeScale(1.0);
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
      auto lock = phone->Model().Lock();
      configure(phone->Model());
    }
    std::string err;
    ASSERT_TRUE(phone->Start(&err)) << err;
    ASSERT_EQ(hdlc.Open(kCom), 1);
    dl.Init(hdlc.Comm(), &out, nullptr);
    hdlc.SetCommMode(COMM_MODE_DLOAD);
  }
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
    SetImage(IMAGE_PARTITION_TBL, Pattern(512, 7));
    ASSERT_TRUE(dl.NandFlashInitWithFile(IMAGE_PARTITION_TBL, 0));
  }
  template <class F>
  auto WithModel(F&& f) {
    auto lock = phone->Model().Lock();
    return f(phone->Model());
  }
  Bytes Nand(const std::string& name) {
    return WithModel([&](emu::CPhoneModel& m) {
      auto it = m.nand.find(name);
      return it == m.nand.end() ? Bytes{} : it->second.data;
    });
  }
  uint32_t NandAddr(const std::string& name) {
    return WithModel([&](emu::CPhoneModel& m) { return m.nand.count(name) ? m.nand[name].nandAddr : 0u; });
  }
  std::vector<std::string> PhoneErrors() {
    return WithModel([](emu::CPhoneModel& m) {
      std::vector<std::string> v;
      for (const auto& e : m.errors) v.push_back(e.text);
      return v;
    });
  }

  dltest::TempLog log;  // also the device folder
  std::shared_ptr<emu::CScenario> scenario = std::make_shared<emu::CScenario>();
  std::unique_ptr<emu::CEmuPhone> phone;
  qxtest::Exchange hdlc;
  CMsgOutput out;
  dltest::HostWindow window;
  CDloadExComm dl;
};

TEST_F(DloadEmulatorTest, IdentityUnlockAndParameters) {
  Start([](emu::CPhoneModel& m) {
    m.params.dwPacketParam = 0x4200;
    m.params.byParam = 9;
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
  EXPECT_EQ(hdlc.FrameMode(), 2);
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
  EXPECT_EQ(hdlc.FrameMode(), 1);
  EXPECT_EQ(dl.m_abParamFlag, (std::array<uint8_t, 7>{1, 1, 1, 1, 1, 0, 1}));

  std::string imei;
  EXPECT_EQ(dl.GetFactoryInfoDload(0, imei), emu::DefaultFactoryInfo(kCom));
  EXPECT_EQ(imei, emu::DefaultImei(kCom));
  EXPECT_TRUE(log.Has("[COM41] Info : " + emu::DefaultFactoryInfo(kCom)));
  // Another selector answered valid: no factory information to parse, no IMEI taken.
  EXPECT_EQ(dl.GetFactoryInfoDload(1, imei), "DLOAD_UNDEFINED_2");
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

TEST_F(DloadEmulatorTest, ImagesKeptInAFileAreReadInPieces) {
  Start();
  Session();
  const Bytes img = Pattern(5 * 16384 + 77, 11);
  const std::string path = (log.Dir() / "AMSS.img").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), img.size());
  dltest::SetFileImage(IMAGE_AMSS, path, static_cast<uint32_t>(img.size()));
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
  EXPECT_TRUE(hdlc.ControlsClear());
}

}  // namespace
