// Phone operations one by one against emulated phones: the choices inside an operation that the
// controller's procedures do not show (model text forms, the forced partition table, option
// combinations, operations that must send nothing).
#include "control/phone_ctrl.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dload/dload_comm.h"
#include "support/exchange.h"
#include "tests/control/station_fixture.h"

namespace {

using qx::emu::PhoneMode;
using qxtest::CSeen;
using qxtest::RunPumping;

class PhoneCtrlTest : public qxtest::StationTest {
 protected:
  // A phone object for COM41 in controller mode nMode, its messages going to m_seen.
  void Make(int nMode, uint32_t dwOptions, uint32_t dwMask = IMAGE_MASK_HOST) {
    m_pPhone.reset();
    m_pPhone =
        std::make_unique<CPhoneCtrlClass>(nMode, &m_seen.sink, kStepMessageId, &m_nDetail, dwMask, dwOptions);
    m_pPhone->CreateObjects();
    m_pPhone->Configure(nMode, &m_seen.sink, kStepMessageId, &m_nDetail, dwMask, dwOptions, 41);
    ASSERT_EQ(Hdlc().Open(41), 1);
    // As the model check leaves it for a phone in download mode.
    if (Phone().Mode() == PhoneMode::Download) Hdlc().SetCommMode(COMM_MODE_DLOAD);
  }
  // The phone object's exchange.
  qxtest::ExchangeView Hdlc() const { return qxtest::ExchangeView(m_pPhone->Hdlc()); }
  template <class F>
  int Do(F&& f) {
    return RunPumping(std::forward<F>(f));
  }
  void TearDown() override {
    m_pPhone.reset();
    StationTest::TearDown();
  }
  CSeen m_seen;
  int m_nDetail = 0;
  std::unique_ptr<CPhoneCtrlClass> m_pPhone;
};

struct SModelCase {
  const char* name;
  const char* bootVersion;
  int nResult;
  uint8_t nBootMode;
};

void PrintTo(const SModelCase& c, std::ostream* os) { *os << c.name; }

class ModelTextTest : public PhoneCtrlTest, public ::testing::WithParamInterface<SModelCase> {};

TEST_P(ModelTextTest, DownloadModeVersionText) {
  const SModelCase& c = GetParam();
  StartStation({.phoneSettings = {}, .startMode = PhoneMode::Download});
  {
    auto lock = Phone().Model().Lock();
    Phone().Model().config.bootVersion = c.bootVersion;
  }
  Make(1, 0);
  uint8_t mode = 0;
  EXPECT_EQ(Do([&] { return m_pPhone->_CheckPhoneModel(mode); }), c.nResult);
  if (c.nResult == 0) {
    EXPECT_EQ(mode, c.nBootMode);
    EXPECT_EQ(m_pPhone->BootMode(), c.nBootMode);
    EXPECT_TRUE(m_seen.Has("text 0 QX512A"));
  }
}

const SModelCase kModelCases[] = {
    {"LowerCaseModel", "BS_qx512a/BL1.00", 0, BOOT_MODE_EMERGENCY},
    {"FinalCIsTheCVariant", "BS_QX512A/BL1.0C", 0, BOOT_MODE_EMERGENCY_C},
    {"NoSlashLeavesNoModel", "BS_QX512A", QX3G_ERROR_COMPARE_MODEL_NAME, 0},
    {"OtherModel", "BS_QX600/BL1.00", QX3G_ERROR_COMPARE_MODEL_NAME, 0},
};

INSTANTIATE_TEST_SUITE_P(Texts, ModelTextTest, ::testing::ValuesIn(kModelCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A phone whose partition table differs takes it only when forced, which the step-record mode never does.
TEST_F(PhoneCtrlTest, PartitionTableIsForcedOutsideTheStepRecordMode) {
  StartStation({.phoneSettings = {"partition-needs-force=1"}, .startMode = PhoneMode::Download});
  Make(1, 0);
  // The programmer takes commands after the unlock, as every procedure sends it first.
  ASSERT_EQ(Do([&] { return m_pPhone->_SecurityUnlock(BOOT_MODE_EMERGENCY); }), 0);
  EXPECT_EQ(Do([&] { return m_pPhone->_PreNandDownload(); }), 0);
  Make(kStepRecordMode, 0);
  ASSERT_EQ(Do([&] { return m_pPhone->_SecurityUnlock(BOOT_MODE_EMERGENCY); }), 0);
  EXPECT_EQ(Do([&] { return m_pPhone->_PreNandDownload(); }), QX3G_ERROR_PARTI_TBL);
}

TEST_F(PhoneCtrlTest, OperationsThatMustSendNothing) {
  StartStation({.startMode = PhoneMode::Download});
  Make(1, 0);
  ASSERT_EQ(Do([&] { return m_pPhone->_SecurityUnlock(BOOT_MODE_EMERGENCY); }), 0);
  ASSERT_EQ(Do([&] { return m_pPhone->_PreNandDownload(); }), 0);
  // The programmer has no announcement for this type: refused before any write.
  EXPECT_EQ(Do([&] { return m_pPhone->_FlashWrite(IMAGE_APPSBL); }), QX3G_ERROR_IMAGE_INIT);
  {
    auto lock = Phone().Model().Lock();
    EXPECT_TRUE(Phone().Model().nand.empty());
  }
  Hdlc().Close();
  m_seen.messages.clear();
  EXPECT_EQ(Do([&] { return m_pPhone->_Reset_N_Close(true); }), QX3G_ERROR_OPEN_PORT);
  EXPECT_TRUE(m_seen.messages.empty());
  EXPECT_EQ(m_nDetail, 0);
  auto lock = Phone().Model().Lock();
  EXPECT_EQ(Phone().Model().dloadResets, 0u);
}

TEST_F(PhoneCtrlTest, SilentBatteryReadPostsMinusOne) {
  StartStation({.scenario = "no-answer mode=diag match=4BFC0400 count=0"});
  Make(1, 0);
  EXPECT_EQ(Do([&] { return m_pPhone->_CheckBatteryLevel(); }), 0);
  EXPECT_TRUE(m_seen.Has("step 1 -1"));
  EXPECT_EQ(m_nDetail, 54);
  // The post's line names the step like every other step line; the level has a line of its own.
  const std::string log = Log();
  EXPECT_NE(log.find("[COM41] 메시지 보냄 TYPE_WPARAM_BATTERY_LEVEL_CHECK 1\r\n"), std::string::npos);
  EXPECT_NE(log.find("[COM41] Battery Level : -1\r\n"), std::string::npos);
}

// The NV backup option wins over the calibration backup; the calibration backup is skipped, not failed,
// when the phone's calibration does not check out.
TEST_F(PhoneCtrlTest, NvBackupOptions) {
  StartStation({});
  const std::string strFile = m_dir.Path() + "/both.nv2";
  Make(1, OPT_NV_BACKUP | OPT_CNV_BACKUP);
  EXPECT_EQ(Do([&] { return m_pPhone->_NV_Backup(strFile); }), 0);
  EXPECT_TRUE(std::filesystem::exists(strFile));
  EXPECT_TRUE(m_seen.Has("text 3 BACKUP NV"));
  EXPECT_FALSE(m_seen.Has("text 3 BACKUP CNV"));
  {
    auto lock = Phone().Model().Lock();
    EXPECT_EQ(Phone().Model().cnvBackups, 0u);
    // The calibration version item now reads inactive: the check fails.
    Phone().Model().nv.erase(qx::emu::NV_RF_CAL_VER_I);
  }
  Make(1, OPT_CNV_BACKUP);
  EXPECT_EQ(Do([&] { return m_pPhone->_NV_Backup(strFile); }), 0);
  EXPECT_FALSE(m_seen.Has("text 3 BACKUP CNV"));
  auto lock = Phone().Model().Lock();
  EXPECT_EQ(Phone().Model().cnvBackups, 0u);
  EXPECT_EQ(Phone().Model().step.wAuthMark, 0);
}

TEST_F(PhoneCtrlTest, UsbPortListingReportsEveryPhoneAndKeepsTheLast) {
  StartStation({.ports = {41, 42}});
  Make(1, 0);
  uint8_t port = 0;
  EXPECT_EQ(Do([&] { return m_pPhone->_GetUsbPort(port); }), 0);
  EXPECT_EQ(port, 42);
  EXPECT_TRUE(m_seen.Has("text 1 COM41"));
  EXPECT_TRUE(m_seen.Has("text 1 COM42"));
  EXPECT_EQ(Do([&] { return m_pPhone->_CheckUsbPort(43); }), QX3G_ERROR_NO_DEVICE);
}

}  // namespace
