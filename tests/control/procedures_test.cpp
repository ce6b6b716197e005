// Results the controller's procedures must not get wrong, against emulated phones: a refused download
// switch is reported at once; the procedures the port instance does not select (modes 2 to 6) report a
// failure as a failure and touch only their own port's phone.
#include <gtest/gtest.h>

#include "control/controller.h"
#include "control/phone_ctrl.h"
#include "tests/control/station_fixture.h"

namespace {

using qx::emu::PhoneMode;
using qxtest::CSeen;
using qxtest::CTestFirmware;
using qxtest::StationTest;

class ProceduresTest : public StationTest {
 protected:
  bool NandEmpty(int nCom = 41) {
    auto lock = Phone(nCom).Model().Lock();
    return Phone(nCom).Model().nand.empty();
  }
  std::string ProtocolErrors(int nCom = 41) {
    auto lock = Phone(nCom).Model().Lock();
    std::string s;
    for (const auto& e : Phone(nCom).Model().errors) s += e.text + "\n";
    return s;
  }
};

// The phone answers DIAG_DLOAD_F with a refusal: it stays in its normal software, and the run says so
// at once instead of waiting for a download mode that never comes ("No Phone" after 40 s).
TEST_F(ProceduresTest, RefusedDownloadSwitchIsReportedAtOnce) {
  for (const char* pszRule :
       {"diag-error mode=diag match=3A reason=0x47 count=3", "diag-error mode=diag match=3A reason=0x13"}) {
    SCOPED_TRACE(pszRule);
    // On an unscaled clock the 40 s wait is 40 s whatever the machine's load, far beyond the exchanges
    // before the refusal.
    StartStation({.scenario = pszRule, .timeScale = 1.0});
    CSeen seen;
    int nCode = 0;
    const uint32_t t0 = qx::GetTickCount();
    EXPECT_EQ(Run(seen, Param(&seen.sink), 0, &nCode), 0);
    EXPECT_LT(qx::GetTickCount() - t0, 40000u) << "no wait for download mode";
    EXPECT_EQ(nCode, QX3G_ERROR_DLOAD_REFUSED);
    EXPECT_STREQ(ResultCodeText(nCode), "DLOAD SWITCH\nREFUSED");
    EXPECT_EQ(Phone().Mode(), PhoneMode::Normal);
    EXPECT_TRUE(NandEmpty());
    StopStation();
  }
}

// Mode 6 ends on a phone in its normal software: it is restarted by the DIAG mode change, not by the
// download-mode reset it does not know; a refused restart is a failed run.
TEST_F(ProceduresTest, NvRestoreProcedureRestartsThePhone) {
  StartStation({});
  UseNvTestFile();
  ST_DL_PARAM p = Param(nullptr, CTRL_MODE_NV_BACKUP);
  p.dwOption = OPT_NV_BACKUP;
  CSeen seen;
  ASSERT_EQ(Run(seen, p), 1);
  p = Param(nullptr, CTRL_MODE_NV_RESTORE);
  p.dwOption = OPT_NV_RESTORE_FILE;
  const auto switches = [this] {
    auto lock = Phone().Model().Lock();
    return Phone().Model().modeSwitches;
  };
  const uint32_t nBefore = switches();
  EXPECT_EQ(Run(seen, p), 1);
  // The restart takes the phone off the bus once the host has read its answer.
  for (const uint64_t end = qx::RealMs() + 10000; switches() == nBefore && qx::RealMs() < end;)
    qx::PumpThreadMessages(10);
  EXPECT_GT(switches(), nBefore) << "the phone restarted";
  ASSERT_TRUE(Phone().WaitForMode(PhoneMode::Normal, 10000));
  EXPECT_EQ(ProtocolErrors(), "");
  StopStation();

  StartStation({.scenario = "diag-error mode=diag match=290200 reason=0x14"});
  EXPECT_EQ(Run(seen, p), 0);
  EXPECT_NE(Log().find("[COM41] ERROR _Reset_N_Close ... the phone refused the reset"), std::string::npos);
  qx::GetSettings().Set("nv_backup_test_file", "d:\\test.nv2");
  qx::GetSettings().Set("nv_restore_test_file", "D:\\test.nv2");
}

// Modes 2 and 3 write one image: a partition table the phone takes only when forced would move the
// partitions of every image they leave as it is, so they never force it.
TEST_F(ProceduresTest, SingleImageModesNeverForceThePartitionTable) {
  StartStation({.phoneSettings = {"partition-needs-force=1"}, .startMode = PhoneMode::Download});
  ST_DL_PARAM p = Param(nullptr, CTRL_MODE_EFS_GANG);
  p.dwImageMask = 1u << IMAGE_EFS_GANG;
  CSeen seen;
  EXPECT_EQ(Run(seen, p), 0);
  EXPECT_TRUE(NandEmpty());
  auto lock = Phone().Model().Lock();
  EXPECT_FALSE(Phone().Model().partitionTableSet);
}

// An open phone port asked to open under another number stays what it is: the identity reads go to
// its own phone, and its log lines name it.
TEST_F(ProceduresTest, OpenPortKeepsItsNumber) {
  StartStation({.ports = {41, 42}});
  CController ctrl(Param(nullptr));
  ASSERT_TRUE(ctrl.OpenPort(41));
  EXPECT_TRUE(ctrl.OpenPort(42));
  EXPECT_EQ(ctrl.GetBootMode(), kBootModeDiag);
  ctrl.ClosePort();
  const std::string log = Log();
  EXPECT_NE(log.find("[COM41] >>Get Model Name"), std::string::npos);
  EXPECT_EQ(log.find("[COM42] >>Get Model Name"), std::string::npos);
}

// The step-record procedure on a station: the port listing names every phone, the last one last; the
// run stays with its own port's phone, and the module erase fails when the phone's listing cannot be
// had whole (no answer, or a listing without end) instead of reporting the old modules removed.
struct SStepCase {
  const char* name;
  std::string scenario;
  int nExpected;
};

void PrintTo(const SStepCase& c, std::ostream* os) { *os << c.name; }

class StepProcedureTest : public ProceduresTest, public ::testing::WithParamInterface<SStepCase> {};

TEST_P(StepProcedureTest, TouchesOnlyItsOwnPhoneAndItsTrueResult) {
  const SStepCase& c = GetParam();
  StartStation({.scenario = c.scenario, .phoneSettings = {"step=0", "mark=0"}, .ports = {41, 42}});
  CSeen seen;
  const ST_DL_PARAM p = StepProcedureOverAnOldModule(seen);
  int nCode = 0;
  EXPECT_EQ(Run(seen, p, 0, &nCode), c.nExpected == 0 ? 1 : 0);
  EXPECT_EQ(nCode, c.nExpected);
  {
    auto lock = Phone(42).Model().Lock();
    EXPECT_TRUE(Phone(42).Model().nand.empty()) << "the other port's phone is not written";
    EXPECT_EQ(Phone(42).Model().step.wStep, 0) << "nor its step record";
    EXPECT_EQ(Phone(42).Mode(), PhoneMode::Normal);
  }
  auto lock = Phone().Model().Lock();
  const auto& m = Phone().Model();
  if (c.nExpected == 0) {
    EXPECT_EQ(m.step.wStep, 30);
    EXPECT_EQ(m.efs.nodes.count("QXAPP/Pxo/old.mod"), 0u);
  } else {
    EXPECT_EQ(m.efs.nodes.count("QXAPP/Pxo/old.mod"), 1u) << "still there";
    EXPECT_TRUE(m.nand.empty()) << "nothing flashed after the failed erase";
  }
}

const SStepCase kStepCases[] = {
    {"OwnPortOfTwo", "", 0},
    {"ListingUnanswered", "no-answer mode=diag match=4B130C00 count=0", QX3G_ERROR_REMOVE_MODULE},
    {"ListingWithoutEnd", "efs-endless-dir", QX3G_ERROR_REMOVE_MODULE},
};

INSTANTIATE_TEST_SUITE_P(Station, StepProcedureTest, ::testing::ValuesIn(kStepCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
