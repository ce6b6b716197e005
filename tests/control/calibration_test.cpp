// A phone's calibration through the phone-software download: a phone leaves the controller either
// flashed with its own calibration, or untouched and ready for a retry, never with its firmware written
// and its calibration neither backed up nor intact. Checked against emulated phones, on the emulator's
// report of each phone.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "control/controller.h"
#include "control/phone_ctrl.h"
#include "diag/nv_diag.h"
#include "tests/control/calibration_fixture.h"

namespace {

using qxtest::CalibrationTest;
using qxtest::CSeen;
using qxtest::SPhoneState;

struct SCalCase {
  const char* name;
  std::string scenario;
  std::vector<std::string> phoneSettings;
  int nFirst;   // result code of the first run
  bool bRetry;  // the first run left the phone untouched: a second run flashes it
};

void PrintTo(const SCalCase& c, std::ostream* os) { *os << c.name; }

class CalibrationFaultTest : public CalibrationTest, public ::testing::WithParamInterface<SCalCase> {};

// A calibration check the phone did not answer stops the run before the switch with its own code; the
// phone keeps everything and the next run flashes it with its calibration. Items reported invalid once
// are asked again; an earlier run's backup (the mark) lets the run go on.
TEST_P(CalibrationFaultTest, NoPhoneIsFlashedWithoutItsCalibration) {
  const SCalCase& c = GetParam();
  StartStation({.scenario = c.scenario, .phoneSettings = c.phoneSettings});
  CSeen seen;
  int nCode = 0;
  const int r = Run(seen, Param(&seen.sink), 0, &nCode);
  EXPECT_EQ(nCode, c.nFirst);
  EXPECT_EQ(r, c.nFirst == 0 ? 1 : 0);
  SPhoneState s = State();
  EXPECT_EQ(s.Lost(), "") << s.report.dump();
  if (c.nFirst == 0) {
    EXPECT_TRUE(s.verdictOk) << s.problems;
    return;
  }
  EXPECT_FALSE(seen.Has("step 4 0")) << "no download switch";
  EXPECT_FALSE(s.touched);
  EXPECT_TRUE(s.intact);
  EXPECT_EQ(s.report["cnv"]["backups"], 0);
  EXPECT_EQ(s.report["mode"], "normal");
  if (!c.bRetry) return;
  CSeen again;
  EXPECT_EQ(Run(again, Param(&again.sink)), 1);
  s = State();
  EXPECT_TRUE(s.verdictOk) << s.problems;
}

const SCalCase kCalCases[] = {
    // Three lost answers to the read of item 2010: all tries of the one read.
    {"Item2010Unanswered", "no-answer mode=diag match=26DA07 count=3", {}, QX3G_ERROR_CNV_NOT_TAKEN, true},
    // A DIAG error (bad command) on each read the check requires: requests 6 to 10 of the run.
    {"DiagErrorOnItem114", "diag-error mode=diag match=267200", {}, QX3G_ERROR_CNV_NOT_TAKEN, true},
    {"DiagErrorOnItem569", "diag-error mode=diag match=263902", {}, QX3G_ERROR_CNV_NOT_TAKEN, true},
    {"DiagErrorOnItem2010", "diag-error mode=diag match=26DA07", {}, QX3G_ERROR_CNV_NOT_TAKEN, true},
    {"DiagErrorOnItem5059", "diag-error mode=diag match=26C313", {}, QX3G_ERROR_CNV_NOT_TAKEN, true},
    {"DiagErrorOnItem5459", "diag-error mode=diag match=265315", {}, QX3G_ERROR_CNV_NOT_TAKEN, true},
    // An answer held back (75 s on a station) holds back those of the retries too. Here each scaled wait
    // keeps its real-time floor (0.5 s), so the delay outlasts three floored waits.
    {"LateAnswerOnItem5059",
     "late-answer mode=diag match=26C313 delay=200000",
     {},
     QX3G_ERROR_CNV_NOT_TAKEN,
     true},
    {"Item569NotActiveOnce", "nv-inactive item=569 count=1", {}, 0, false},
    {"Item2010BadParameterOnce", "diag-error mode=diag match=26DA07 reason=0x14", {}, 0, false},
    // Both answers of the first CNV backup try unreadable: a retry may meet an earlier try's delayed
    // answer, which the delayed-response id tells apart.
    {"BadFcsOnBothCnvBackupAnswers", "bad-fcs mode=diag match=80370000", {}, 0, false},
    // The calibration backup of an earlier run is on the phone: the restore brings it back.
    {"UnansweredWithTheMarkOfAnEarlierBackup",
     "no-answer mode=diag match=26DA07 count=3",
     {"mark=1"},
     0,
     false},
};

INSTANTIATE_TEST_SUITE_P(Faults, CalibrationFaultTest, ::testing::ValuesIn(kCalCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Items the phone holds as invalid (asked twice) are passed over as the download always did: no backup,
// and the restore at the end has nothing to bring back.
TEST_F(CalibrationTest, InvalidItemsAreFlashedWithoutABackup) {
  StartStation({});
  {
    auto lock = Phone().Model().Lock();
    Phone().Model().nv[qx::emu::NV_WCDMA_2100_EXP_HDET_VS_AGC_V2_I].active = false;
  }
  CSeen seen;
  int nCode = 0;
  EXPECT_EQ(Run(seen, Param(&seen.sink), 0, &nCode), 0);
  EXPECT_EQ(nCode, QX3G_ERROR_CNV);
  EXPECT_FALSE(seen.Has("text 3 BACKUP CNV"));
  EXPECT_TRUE(State().touched);
}

}  // namespace
