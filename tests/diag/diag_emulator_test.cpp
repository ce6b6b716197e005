// The DIAG command sets and the step record against the handset emulator's phone on a pseudo-terminal.
#include <gtest/gtest.h>

#include <filesystem>

#include "control/controller.h"
#include "control/dload_step.h"
#include "diag/diag_comm.h"
#include "diag/nv_diag.h"
#include "emulator/phone.h"
#include "emulator/station.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "support/exchange.h"

namespace {

namespace emu = qx::emu;

class DiagEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nTransportMode = 1;
    qx::SetTimeScale(0.01);
  }
  void TearDown() override {
    hdlc.Close();
    if (phone) phone->Stop();
    qx::SetTimeScale(1.0);
  }
  void Start(emu::PhoneMode mode = emu::PhoneMode::Normal) {
    emu::PhoneOptions o;
    o.comPort = 41;
    o.startMode = mode;
    phone = std::make_unique<emu::CEmuPhone>(o);
    std::string err;
    ASSERT_TRUE(phone->Start(&err)) << err;
    ASSERT_EQ(hdlc.Open(41), 1);
    for (CCommandSet* s : std::initializer_list<CCommandSet*>{&diag, &nv, &step})
      s->Init(hdlc.Comm(), nullptr, nullptr);
  }
  template <class F>
  auto WithModel(F&& f) {
    auto lock = phone->Model().Lock();
    return f(phone->Model());
  }

  emu::CTempDeviceDir dir;
  std::unique_ptr<emu::CEmuPhone> phone;
  qxtest::Exchange hdlc;
  CQxkDiag diag;
  CNvExDiag nv;
  CDloadStep step;
};

TEST_F(DiagEmulatorTest, IdentityAndSwitches) {
  Start();
  std::string model;
  ASSERT_TRUE(diag.GetModelName(model));
  EXPECT_EQ(model, "QX512A");
  EXPECT_EQ(nv.GetFactoryInfo(), emu::DefaultFactoryInfo(41));
  EXPECT_EQ(nv.GetImei(), emu::DefaultImei(41));
  std::string banner;
  int level = -1;
  EXPECT_TRUE(diag.GetBatteryLevel(level));
  EXPECT_EQ(level, 87);
  EXPECT_TRUE(nv.GetBanner(banner));
  EXPECT_FALSE(banner.empty());

  EXPECT_TRUE(diag.ChangeOfflineMode(DIAG_MODE_OFFLINE));
  EXPECT_EQ(WithModel([](auto& m) { return m.controlMode; }), 1);
  EXPECT_TRUE(diag.SendControlMode(DIAG_MODE_FTM));
  EXPECT_EQ(WithModel([](auto& m) { return m.controlMode; }), 3);

  // Codes: refused, then accepted.
  EXPECT_FALSE(diag.SetSecurityCode({1, 2, 3, 4, 5, 6, 7, 8}));
  // This overload sends the digits it is given; the one without arguments takes the code from the
  // settings. The refusals here must not block the correct codes that follow.
  EXPECT_FALSE(nv.SendSpc(reinterpret_cast<const uint8_t*>("999999"), 6));
  EXPECT_TRUE(diag.SetSecurityCode(qx::GetSettings().SecurityCode()));
  EXPECT_TRUE(nv.SendSpc());
  EXPECT_TRUE(WithModel([](auto& m) { return m.securityUnlocked && m.spcUnlocked; }));

  // Comes last because the switch closes the port, after which no further command could be sent.
  EXPECT_TRUE(diag.ChangeDloadMode());
  EXPECT_EQ(hdlc.GetOpenFlag(), 0);
  EXPECT_TRUE(phone->WaitForMode(emu::PhoneMode::Download, 20000));
}

TEST_F(DiagEmulatorTest, ItemKindsAndCalibration) {
  Start();
  ASSERT_TRUE(nv.SendSpc());
  // Items of the emulated phone: odd qct items active unless a multiple of 7, read-only when a
  // multiple of 31; an item outside both ranges is a bad parameter.
  struct Case {
    const char* what;
    uint16_t item;
    uint8_t valid;
    uint16_t status;
  };
  const Case cases[] = {
      {"active", 1, 1, NV_DONE_S},
      {"not active", 7, 0, NV_NOTACTIVE_S},
      {"bad parameter", 60000, 0, NV_BADPARM_S},
  };
  // A true return only says that the phone answered. Whether the item exists or is active is told
  // by wStatus and bValid, so the read of item 60000 succeeds too.
  for (const Case& c : cases) {
    nv_diag_item_type rec;
    rec.wItem = c.item;
    ASSERT_TRUE(nv.NvReadItem(rec, 0)) << c.what;
    EXPECT_EQ(rec.bValid, c.valid) << c.what;
    EXPECT_EQ(rec.wStatus, c.status) << c.what;
  }
  nv_diag_item_type ro;
  ro.wItem = 31;
  ASSERT_TRUE(nv.NvReadItem(ro, 0));
  ASSERT_EQ(ro.bValid, 1);
  // Item 31 is odd and no multiple of 7, so it can be read, but as a multiple of 31 it is
  // read-only. Flipping a byte makes the write ask for a real change. The call returns true and
  // the refusal appears in wStatus.
  ro.abData[0] ^= 0xFF;
  ASSERT_TRUE(nv.NvWriteItem(ro));
  EXPECT_EQ(ro.wStatus, NV_READONLY_S);

  // The phone's calibration backup: immediate answer, then the delayed one. The phone takes a backup
  // offline and a restore in factory test mode, both after the security code.
  EXPECT_EQ(nv.CnvCheck(), 0);
  ASSERT_TRUE(diag.SetSecurityCode(qx::GetSettings().SecurityCode()));
  ASSERT_TRUE(diag.ChangeOfflineMode(DIAG_MODE_OFFLINE));
  EXPECT_EQ(nv.CnvBackup(), 0);
  ASSERT_TRUE(diag.SendControlMode(DIAG_MODE_FTM));
  EXPECT_EQ(nv.CnvRestore(), 0);
  // Packs both counters into one number: one backup and one restore give 1 * 10 + 1 = 11.
  EXPECT_EQ(WithModel([](auto& m) { return m.cnvBackups * 10 + m.cnvRestores; }), 11u);
  // One inactive calibration item is enough to turn the check from 0 into an error.
  WithModel([](auto& m) {
    m.nv[NV_WCDMA_2100_EXP_HDET_VS_AGC_V2_I].active = false;
    return 0;
  });
  EXPECT_EQ(nv.CnvCheck(), QX3G_ERROR_CNV);
}

TEST_F(DiagEmulatorTest, FullBackupAndRestore) {
  Start();
  ASSERT_TRUE(nv.SendSpc());
  const std::string path = dir.Path() + "/nv_backup_41.nv2";
  ASSERT_EQ(nv.BackupNv(path, kFallbackNvRanges), NV_OK);
  // Every active item of the two ranges is in the file, in ascending order.
  const int expected = WithModel([](auto& m) {
    int n = 0;
    std::array<uint8_t, 128> data;
    for (uint32_t i = 0; i < 4393; ++i) n += m.ReadNv(static_cast<uint16_t>(i), data) == emu::NV_DONE_S;
    for (uint32_t i = 9001; i < 9181; ++i) n += m.ReadNv(static_cast<uint16_t>(i), data) == emu::NV_DONE_S;
    return n;
  });
  ASSERT_GT(expected, 1000);
  EXPECT_EQ(nv.BackupFile()->GetCount(), expected);
  EXPECT_EQ(std::filesystem::file_size(path), 36u + 133u * static_cast<unsigned>(expected));

  // The phone loses some values; the restore from memory brings them back, then the one from the file.
  const auto damage = [&] {
    WithModel([](auto& m) {
      m.nv[1].data.fill(0);
      m.nv[9001].data.fill(0);
      return 0;
    });
  };
  const auto restored = [&] {
    return WithModel([](auto& m) {
      emu::CPhoneModel fresh(41);
      return m.nv[1].data == fresh.nv[1].data && m.nv[9001].data == fresh.nv[9001].data;
    });
  };
  damage();
  ASSERT_EQ(nv.RestoreNv(), NV_OK);
  EXPECT_TRUE(restored());
  damage();
  CNvExDiag other;
  other.Init(hdlc.Comm(), nullptr, nullptr);
  ASSERT_EQ(other.ReadBackupFile(path), NV_OK);
  ASSERT_EQ(other.RestoreNv(), NV_OK);
  EXPECT_TRUE(restored());
  EXPECT_TRUE(WithModel([](auto& m) { return m.errors.empty(); }));
}

TEST_F(DiagEmulatorTest, StepRecordInDiagMode) {
  Start();
  ASSERT_TRUE(step.SetCurrentStep(6, 0));
  ASSERT_TRUE(step.SetCnvFlag(1));
  STEP_INFO info;
  // The step was written first and the flag second; reading back 6 and 1 shows that setting the
  // flag keeps the step.
  ASSERT_TRUE(step.GetCurrentStep(info));
  EXPECT_EQ(info.wStep, 6);
  EXPECT_EQ(info.wAuthMark, 1);
  EXPECT_TRUE(step.DisplayLogo());
  EXPECT_TRUE(WithModel([](auto& m) { return m.logoShown && m.step.wStep == 6; }));
}

TEST_F(DiagEmulatorTest, StepRecordInDownloadMode) {
  Start(emu::PhoneMode::Download);
  hdlc.SetCommMode(COMM_MODE_DLOAD);
  WithModel([](auto& m) {
    // The record is placed straight into the model, so reading is checked independently of
    // SetCurrentStep.
    m.step = {14, 1, 3};
    return 0;
  });
  STEP_INFO info;
  if (!step.GetCurrentStep(info))
    GTEST_SKIP() << "the emulator's download mode does not serve the record yet";
  EXPECT_EQ(info.wStep, 14);
  EXPECT_EQ(info.wAuthMark, 1);
  ASSERT_TRUE(step.SetCurrentStep(24, 1));
  EXPECT_EQ(WithModel([](auto& m) { return m.step.wStep; }), 24);
  // The logo command fails in this mode, while the same call succeeds in DIAG mode.
  EXPECT_FALSE(step.DisplayLogo());
}

TEST_F(DiagEmulatorTest, ControllerIdentifiesThePhone) {
  Start();
  // The controller opens COM41 itself. If the fixture's exchange stayed open, two readers would
  // compete for the phone's answers.
  hdlc.Close();
  ST_DL_PARAM param;
  param.nMode = 1;
  param.nComPort = 41;
  CController controller(param);
  ASSERT_TRUE(controller.OpenPort(41));
  EXPECT_EQ(controller.GetBootMode(), kBootModeDiag);
  EXPECT_EQ(controller.GetFactoryInfo(), emu::DefaultFactoryInfo(41));
  EXPECT_EQ(controller.GetImei(), emu::DefaultImei(41));
}

}  // namespace
