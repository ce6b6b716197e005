// The controller's procedures against emulated phones: every mode's main path, and the faults of the
// road reaching the dialog as the right result code, without a hang, a crash or a reported success.
#include "control/controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "control/phone_ctrl.h"
#include "diag/nv_diag.h"
#include "tests/control/station_fixture.h"

namespace {

using qx::emu::PhoneMode;
using qxtest::CSeen;
using qxtest::CTestFirmware;
using qxtest::RunPumping;
using qxtest::SStationSetup;
using qxtest::StationTest;

class ControllerTest : public StationTest {
 protected:
  // The phone holds exactly the firmware of the image table.
  void ExpectFlashed(std::initializer_list<int> types) {
    auto lock = Phone().Model().Lock();
    for (int nType : types) {
      const char* pszName = g_ImageType[nType].pszName;
      auto it = Phone().Model().nand.find(pszName);
      ASSERT_NE(it, Phone().Model().nand.end()) << pszName << " not written";
      EXPECT_EQ(it->second.data, CTestFirmware::Bytes(nType)) << pszName;
      EXPECT_TRUE(it->second.Complete()) << pszName;
    }
  }
  // What this process holds open, by kind and target: sockets are left out (the emulated box's own
  // connection attempts come and go), pseudo-terminal slaves count by kind (a phone that comes up again
  // gets a new number).
  static std::string FdList() {
    std::string s;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      // An empty target: closed while the list was read (the emulator's threads run on).
      if (ec || target.empty() || target.rfind("socket:", 0) == 0 || target.rfind("/proc/", 0) == 0) continue;
      if (target.rfind("/dev/pts/", 0) == 0) target = "/dev/pts/N";
      s += target + "\n";
    }
    return s;
  }
  std::string ProtocolErrors() {
    auto lock = Phone().Model().Lock();
    std::string s;
    for (const auto& e : Phone().Model().errors) s += e.text + "\n";
    return s;
  }
};

struct SRoadCase {
  const char* name;
  bool box;
  int hostType;
};

void PrintTo(const SRoadCase& c, std::ostream* os) { *os << c.name; }

class ControllerRoadTest : public ControllerTest, public ::testing::WithParamInterface<SRoadCase> {};

// The port instance's download of a phone running its normal software, in both transports.
TEST_P(ControllerRoadTest, PhoneSoftwareDownloadFlashesEveryImageAndRestoresCalibration) {
  const SRoadCase& c = GetParam();
  StartStation({.box = c.box, .hostType = c.hostType});
  const std::string strFds = FdList();
  CSeen seen;
  EXPECT_EQ(Run(seen, Param(&seen.sink)), 1);
  ASSERT_TRUE(Phone().WaitForMode(PhoneMode::Normal, 10000));
  // The phone's new pseudo-terminals replace the old ones once it is up again.
  for (uint64_t end = qx::RealMs() + 5000; FdList() != strFds && qx::RealMs() < end;)
    qx::PumpThreadMessages(10);
  EXPECT_EQ(FdList(), strFds) << "the run leaves no descriptor open";

  const std::vector<std::string> steps = seen.Steps();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "step 206 0");
  EXPECT_EQ(steps.back(), "step 12 0");
  EXPECT_TRUE(seen.Has("step 4 0")) << "download switch";
  EXPECT_TRUE(seen.Has("step 8 0")) << "first reset";
  EXPECT_TRUE(seen.Has("step 205 99"));
  EXPECT_TRUE(seen.Has("text 3 BACKUP CNV"));
  EXPECT_FALSE(seen.Has("step 100 0"));
  ExpectFlashed({IMAGE_AMSS, IMAGE_EFS_GANG, IMAGE_FLEXIBLE_LOGO, IMAGE_DBL, IMAGE_FSBL, IMAGE_OSBL});
  {
    auto lock = Phone().Model().Lock();
    const auto& m = Phone().Model();
    EXPECT_EQ(m.partitionTable, CTestFirmware::Bytes(IMAGE_PARTITION_TBL));
    EXPECT_EQ(m.cnvBackups, 1u);
    EXPECT_EQ(m.cnvRestores, 1u);
    EXPECT_EQ(m.step.wAuthMark, 1) << "CNV mark";
    EXPECT_EQ(m.efsErases, 0u) << "option 0x1 is not set";
  }
  EXPECT_EQ(ProtocolErrors(), "");
  const std::string log = Log();
  EXPECT_EQ(log.find("ATCmdFBoot()  : 1") != std::string::npos, c.box && c.hostType != 21)
      << "the AT boot check runs only in the box transport with the other host type";
  if (c.box && c.hostType != 21) {
    EXPECT_NE(log.find("[COM41]ATCmdPort141"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ControllerRoadTest,
                         ::testing::Values(SRoadCase{"ComStation", false, 21},
                                           SRoadCase{"BoxStation", true, 21},
                                           SRoadCase{"BoxOtherHost", true, 20}),
                         [](const auto& i) { return std::string(i.param.name); });

// A phone found in download mode runs the download-mode procedure whatever mode was asked for; it needs
// the calibration mark an earlier run left.
TEST_F(ControllerTest, PhoneInDownloadModeNeedsTheCalibrationMark) {
  StartStation({.phoneSettings = {"mark=0"}, .startMode = PhoneMode::Download});
  CSeen seen;
  int nCode = 0;
  EXPECT_EQ(Run(seen, Param(&seen.sink), 0, &nCode), 0);
  EXPECT_EQ(nCode, QX3G_ERROR_NO_CNV_BACKUP);
  {
    auto lock = Phone().Model().Lock();
    EXPECT_TRUE(Phone().Model().nand.empty()) << "nothing is written without the mark";
  }

  {
    // The mark stands for the calibration backup the phone keeps.
    auto lock = Phone().Model().Lock();
    auto& m = Phone().Model();
    m.step.wAuthMark = 1;
    for (uint16_t item : qx::emu::kCalibrationItems) (void)m.ReadNv(item, m.cnvBackup[item]);
    m.cnvBackupValid = true;
  }
  CSeen again;
  EXPECT_EQ(Run(again, Param(&again.sink)), 1);
  EXPECT_FALSE(again.Has("step 4 0")) << "no download switch";
  EXPECT_EQ(again.Steps().back(), "step 12 0");
  ExpectFlashed({IMAGE_AMSS, IMAGE_EFS_GANG, IMAGE_DBL});
}

// A boot loader that takes the programmer's commands only after the unlock refuses a wrong code.
TEST_F(ControllerTest, DownloadModeUnlockRefused) {
  StartStation({.phoneSettings = {"boot-loader-original=1", "mark=1"}, .startMode = PhoneMode::Download});
  {
    auto lock = Phone().Model().Lock();
    Phone().Model().securityCode[7] ^= 0x01;
  }
  CSeen seen;
  int nCode = 0;
  EXPECT_EQ(Run(seen, Param(&seen.sink), 0, &nCode), 0);
  EXPECT_EQ(nCode, QX3G_ERROR_UNLOCK_CODE);
  auto lock = Phone().Model().Lock();
  EXPECT_TRUE(Phone().Model().nand.empty());
}

struct SFaultCase {
  const char* name;
  std::string scenario;
  std::vector<std::string> phoneSettings;
  std::function<void(qx::emu::CPhoneModel&)> tamper;  // changes the phone before the run
  int nDropImage = -1;
  int nExpected;
  uint32_t dwExtraOptions = 0;
};

void PrintTo(const SFaultCase& c, std::ostream* os) { *os << c.name; }

class ControllerFaultTest : public ControllerTest, public ::testing::WithParamInterface<SFaultCase> {};

TEST_P(ControllerFaultTest, ReachesTheDialogAsItsResultCode) {
  const SFaultCase& c = GetParam();
  StartStation({.scenario = c.scenario, .phoneSettings = c.phoneSettings});
  if (c.tamper) {
    auto lock = Phone().Model().Lock();
    c.tamper(Phone().Model());
  }
  if (c.nDropImage >= 0) CTestFirmware::Drop(c.nDropImage);
  CSeen seen;
  int nCode = 0;
  ST_DL_PARAM p = Param(&seen.sink);
  p.dwOption |= c.dwExtraOptions;
  EXPECT_EQ(Run(seen, p, 0, &nCode), 0);
  EXPECT_EQ(nCode, c.nExpected);
  EXPECT_EQ(seen.Count("step 100 " + std::to_string(c.nExpected)), 1);
  EXPECT_FALSE(seen.Has("step 12 0"));
}

const SFaultCase kFaults[] = {
    {"WrongModel", "", {}, [](auto& m) { m.config.model = "QX999B"; }, -1, QX3G_ERROR_COMPARE_MODEL_NAME},
    {"NoPhoneInEitherProtocol", "no-answer count=0", {}, nullptr, -1, QX3G_ERROR_EMERGENCY_MODEL},
    {"SecurityCodeRefused", "", {}, [](auto& m) { m.securityCode[0] ^= 0xFF; }, -1, QX3G_ERROR_SECURITY_CODE},
    {"OfflineRefused",
     "diag-error mode=diag match=290100 reason=0x14",
     {},
     nullptr,
     -1,
     QX3G_ERROR_CONTROL_OFFLINE},
    {"PartitionTableRefusedTwice", "refuse-partition count=0", {}, nullptr, -1, QX3G_ERROR_PARTI_TBL},
    {"MissingImage", "", {}, nullptr, IMAGE_FLEXIBLE_LOGO, QX3G_ERROR_NO_IMAGE},
    {"NandWriteFailure", "write-error mode=dload match=21 count=0", {}, nullptr, -1, QX3G_ERROR_WRITE},
    {"PipelinedWriteFailure", "write-error mode=dload match=5010", {}, nullptr, -1, QX3G_ERROR_ASYNC_WRITE},
    {"PipelinedWriteTimeOut", "no-answer mode=dload match=5010 count=0", {}, nullptr, -1, QX3G_ERROR_TIMEOUT},
    {"RamProgramTimeOut",
     "no-answer mode=dload match=5004 count=0",
     {"dload-comm-mode=1", "param-flags=2"},
     nullptr,
     -1,
     QX3G_ERROR_TIMEOUT},
    {"EfsEraseTimeOut",
     "no-answer mode=dload match=24 count=0",
     {},
     nullptr,
     -1,
     QX3G_ERROR_TIMEOUT,
     OPT_ERASE_EFS},
    {"EfsEraseRefused",
     "nak mode=dload match=24 reason=0x0001 count=0",
     {},
     nullptr,
     -1,
     QX3G_ERROR_ERASE_FILE_SYSTEM,
     OPT_ERASE_EFS},
    {"NoReturnAfterReset", "never-return mode=dload match=0A", {}, nullptr, -1, QX3G_ERROR_REOPEN_PORT},
    {"BackInDownloadModeAfterReset",
     "cable-pull mode=dload match=0A delay=1000",
     {},
     nullptr,
     -1,
     QX3G_ERROR_BOOT_MODE},
    // Its download-mode answer names the C variant (boot mode 6): still not its new software.
    {"CVariantBackInDownloadModeAfterReset",
     "cable-pull mode=dload match=0A delay=1000",
     {},
     [](auto& m) { m.config.bootVersion = "BS_QX512A/BL1.0C"; },
     -1,
     QX3G_ERROR_BOOT_MODE},
    {"CnvRestoreRefused", "diag-error mode=diag match=80370100 reason=0x14", {}, nullptr, -1, QX3G_ERROR_CNV},
};

INSTANTIATE_TEST_SUITE_P(Faults, ControllerFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ControllerTest, CablePulledDuringTheModemWriteFailsTheRun) {
  StartStation({.scenario = "cable-pull mode=dload match=5010 skip=1"});
  CSeen seen;
  int nCode = 0;
  EXPECT_EQ(Run(seen, Param(&seen.sink), 0, &nCode), 0);
  // The write's failure, or the time-out when the host was waiting for an answer as the port vanished.
  EXPECT_TRUE(nCode == QX3G_ERROR_ASYNC_WRITE || nCode == QX3G_ERROR_TIMEOUT) << nCode;
  EXPECT_FALSE(seen.Has("step 12 0"));
}

// A port that never opens is tried ten times, each failure reported unless the run is quiet.
TEST_F(ControllerTest, PortThatNeverOpens) {
  StartStation({.ports = {42}});
  for (int nQuiet : {0, 1}) {
    CSeen seen;
    EXPECT_EQ(Run(seen, Param(&seen.sink), nQuiet), 0);
    EXPECT_EQ(seen.Count("step 100 6"), nQuiet ? 0 : 10);
    EXPECT_EQ(seen.messages.size(), nQuiet ? 0u : 10u);
  }
}

TEST_F(ControllerTest, ModeTwoAndThreeWriteTheirImageBlockByBlock) {
  StartStation({.startMode = PhoneMode::Download});
  CTestFirmware::Put(IMAGE_MASTER_ROM, qxtest::TestImage(IMAGE_MASTER_ROM, 70000));
  ST_DL_PARAM p = Param(nullptr, CTRL_MODE_EFS_GANG);
  p.dwImageMask = 1u << IMAGE_EFS_GANG;
  CSeen seen;
  EXPECT_EQ(Run(seen, p), 1);
  ExpectFlashed({IMAGE_EFS_GANG});
  ASSERT_TRUE(Phone().WaitForMode(PhoneMode::Normal, 10000));

  // Mode 3 needs the phone in download mode; a normal phone is the wrong boot mode.
  p = Param(nullptr, CTRL_MODE_MASTER_ROM);
  p.dwImageMask = 1u << IMAGE_MASTER_ROM;
  CController ctrl(p);
  EXPECT_EQ(RunPumping([&] { return ctrl.RunDownload(0); }), 0);
  Phone().Unplug();
  Phone().Plug(PhoneMode::Download);
  ASSERT_TRUE(Phone().WaitForMode(PhoneMode::Download, 10000));
  EXPECT_EQ(RunPumping([&] { return ctrl.RunDownload(0); }), 1);
  ExpectFlashed({IMAGE_MASTER_ROM});
}

// The step-record procedure takes a fresh phone from step 0 to the last step, replacing its modules.
TEST_F(ControllerTest, StepRecordDownloadEndsAtTheLastStep) {
  StartStation({.phoneSettings = {"step=0", "mark=0"}});
  CSeen seen;
  const ST_DL_PARAM p = StepProcedureOverAnOldModule(seen);
  EXPECT_EQ(Run(seen, p), 1);
  EXPECT_EQ(seen.Steps().back(), "step 12 0");
  for (const char* s : {"step 1 87", "step 3 0", "step 10 0", "step 11 0"}) EXPECT_TRUE(seen.Has(s)) << s;
  ExpectFlashed({IMAGE_AMSS});
  auto lock = Phone().Model().Lock();
  const auto& m = Phone().Model();
  EXPECT_EQ(m.step.wStep, 30);
  EXPECT_TRUE(m.pdkLocked);
  EXPECT_EQ(m.efs.nodes.count("QXAPP/Pxo/old.mod"), 0u) << "the old modules are removed";
  ASSERT_EQ(m.efs.nodes.count("QXAPP/Pxo/launcher.mod"), 1u);
  EXPECT_EQ(m.efs.nodes.at("QXAPP/Pxo/launcher.mod").data.size(), 5000u);
  EXPECT_EQ(ProtocolErrors(), "");
}

// Modes 5 and 6: an NV backup into the file of the setting, and the restore of a changed item from it.
TEST_F(ControllerTest, NvBackupAndRestoreTestsUseTheFilesOfTheSettings) {
  StartStation({});
  const std::string strFile = UseNvTestFile();
  ST_DL_PARAM p = Param(nullptr, CTRL_MODE_NV_BACKUP);
  p.dwOption = OPT_NV_BACKUP;
  CSeen seen;
  EXPECT_EQ(Run(seen, p), 1);
  ASSERT_TRUE(std::filesystem::exists(strFile));
  EXPECT_GT(std::filesystem::file_size(strFile), 1000u);

  std::array<uint8_t, qx::emu::kNvDataSize> before{};
  {
    auto lock = Phone().Model().Lock();
    ASSERT_EQ(Phone().Model().ReadNv(qx::emu::NV_RF_CAL_DATE_I, before), qx::emu::NV_DONE_S);
    Phone().Model().SetNv(qx::emu::NV_RF_CAL_DATE_I, std::vector<uint8_t>(128, 0x5A));
  }
  p = Param(nullptr, CTRL_MODE_NV_RESTORE);
  p.dwOption = OPT_NV_RESTORE_FILE;
  EXPECT_EQ(Run(seen, p), 1);
  std::array<uint8_t, qx::emu::kNvDataSize> after{};
  {
    auto lock = Phone().Model().Lock();
    ASSERT_EQ(Phone().Model().ReadNv(qx::emu::NV_RF_CAL_DATE_I, after), qx::emu::NV_DONE_S);
  }
  EXPECT_EQ(after, before);

  // A restore file that is not there is the read error, not a success.
  qx::GetSettings().Set("nv_restore_test_file", m_dir.Path() + "/missing.nv2");
  EXPECT_EQ(Run(seen, p), 0);
  qx::GetSettings().Reload();
}

}  // namespace

namespace {

// In the box transport a port counts as open only once the box has connected. Then a phone that is slow
// to come back from the switch to download mode is waited for by the opens that follow the fixed wait,
// and a phone that never comes back after the reset is the reopen failure, not a silent phone.
TEST_F(ControllerTest, BoxPortOpensOnlyWithTheBoxConnected) {
  // Three times the fixed wait: only the waiting opens bridge the gap.
  StartStation({.box = true, .phoneSettings = {"dload-switch-ms=30000"}});
  CSeen seen;
  EXPECT_EQ(Run(seen, Param(&seen.sink)), 1);
  ExpectFlashed({IMAGE_AMSS});
  StopStation();

  StartStation({.box = true, .scenario = "never-return mode=dload match=0A"});
  CSeen lost;
  int nCode = 0;
  EXPECT_EQ(Run(lost, Param(&lost.sink), 0, &nCode), 0);
  EXPECT_EQ(nCode, QX3G_ERROR_REOPEN_PORT);
  EXPECT_NE(Log().find("[COM41] Final QX3G_ERROR_OPEN_PORT::Port[41]"), std::string::npos);
}

}  // namespace

namespace {

// The boot check of the box transport: a phone that never confirms the boot command fails the run with
// the open-port code, after its bounded retries.
TEST_F(ControllerTest, BootCheckThatIsNeverConfirmedFailsTheRun) {
  StartStation({.box = true, .hostType = 20, .scenario = "at-fboot-zero mode=at count=0"});
  CSeen seen;
  int nCode = 0;
  EXPECT_EQ(Run(seen, Param(&seen.sink), 0, &nCode), 0);
  EXPECT_EQ(nCode, QX3G_ERROR_OPEN_PORT);
  const std::string log = Log();
  EXPECT_NE(log.find("[COM41] >>ATCmdFBoot()  : 0"), std::string::npos);
  EXPECT_NE(log.find("[COM41] >>_CheckATCmdFBoot() CloseCommPort"), std::string::npos);
  ExpectFlashed({IMAGE_AMSS});
}

}  // namespace
