// A phone's calibration through the real station: qxflash with the plug-in and qxphone. A calibration
// check the phone did not answer never leads to a phone flashed without its calibration: on a COM
// station the phone is reported with 3010 and left untouched; in the box transport the retry after the
// box's power-cycle flashes it with its calibration.
#include <gtest/gtest.h>

#include "portbox/test_ports.h"
#include "tests/host/e2e_checks.h"
#include "tests/host/e2e_harness.h"

namespace qxtest {
namespace {

// The faults of the calibration check, one per port on the port's first phone.
struct SCalFault {
  const char* what;
  const char* rule;  // without com= and phone=
};
const SCalFault kCalFaults[] = {
    {"three lost answers to the read of item 2010", "no-answer mode=diag match=26DA07 count=3"},
    {"a DIAG error on the read of item 5059", "diag-error mode=diag match=26C313"},
    {"item 569 not active once", "nv-inactive item=569 count=1"},
};

std::vector<std::string> FaultArgs() {
  std::vector<std::string> args;
  for (size_t i = 0; i < std::size(kCalFaults); ++i)
    args.insert(args.end(),
                {"--fault", std::string(kCalFaults[i].rule) + " com=" + std::to_string(41 + i) + " phone=0"});
  return args;
}

// Whether a reported phone holds its own calibration, or a backup of it, whatever its firmware.
void ExpectCalibrationKept(const nlohmann::json& p) {
  const bool intact =
      p["calibration"]["original"].get<bool>() && !p["calibration"]["lostAtNextStart"].get<bool>();
  const bool backedUp = p["cnv"]["backupValid"].get<bool>() && p["cnv"]["backupOriginal"].get<bool>();
  EXPECT_TRUE(intact || (backedUp && p["nand"].empty())) << p.dump(1);
}

TEST(StationCalibration, UnreadCheckLeavesThePhoneUntouchedOnAComStation) {
  StationSpec spec;
  const int n = static_cast<int>(std::size(kCalFaults));
  spec.hostPorts = "1-" + std::to_string(n);
  spec.phonesPerPort = 2;
  spec.phoneArgs = FaultArgs();
  const StationRun run = RunStation(spec);
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  for (int i = 0; i < n; ++i) {
    const int com = 41 + i;
    SCOPED_TRACE(std::string("COM") + std::to_string(com) + ": " + kCalFaults[i].what);
    EXPECT_EQ(run.orderProblems.at(com), "");
    const auto& outcomes = run.outcomes.at(com);
    ASSERT_EQ(outcomes.size(), 2u) << Brief(run);
    const auto phones = run.Phones(com);
    ASSERT_GE(phones.size(), 2u);
    if (i == 2) {
      // A status seen once is asked again: the phone is flashed at once.
      EXPECT_TRUE(outcomes[0].ok) << outcomes[0].text;
      EXPECT_EQ(run.Verdict(com, 0).value("ok", false), true) << run.Verdict(com, 0).dump();
    } else {
      EXPECT_EQ(outcomes[0].code, 3010) << outcomes[0].text;
      EXPECT_TRUE(phones[0]["nand"].empty()) << "nothing written";
      EXPECT_EQ(phones[0]["cnv"]["backups"], 0);
      ExpectCalibrationKept(phones[0]);
    }
    EXPECT_TRUE(outcomes[1].ok) << outcomes[1].text;
    EXPECT_EQ(run.Verdict(com, 1).value("ok", false), true) << run.Verdict(com, 1).dump();
  }
  if (!::testing::Test::HasFailure()) RemoveWorkDir(run);
}

// The box transport runs a failed first attempt again after the box power-cycled the phone: the phone
// left untouched by the first is flashed by the second, with its calibration.
TEST(StationCalibration, BoxRetryFlashesThePhoneWithItsCalibration) {
  StationSpec spec;
  const int n = static_cast<int>(std::size(kCalFaults));
  spec.hostPorts = "1-" + std::to_string(n);
  spec.transport = 2;
  const int base = qxtest::TestPortBase();
  spec.env = {"QXFLASH_BOX_PORT_BASE=" + std::to_string(base),
              "QXFLASH_BOX_RESET_PORT=" + std::to_string(base + 17)};
  spec.phoneArgs = FaultArgs();
  spec.phoneArgs.insert(spec.phoneArgs.begin(), {"--box", "--relay"});
  const StationRun run = RunStation(spec);
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  EXPECT_EQ(run.host.exitCode, 0) << Brief(run);
  for (int i = 0; i < n; ++i) {
    const int com = 41 + i;
    SCOPED_TRACE(std::string("COM") + std::to_string(com) + ": " + kCalFaults[i].what);
    EXPECT_EQ(run.orderProblems.at(com), "");
    const auto& outcomes = run.outcomes.at(com);
    ASSERT_EQ(outcomes.size(), 1u) << Brief(run);
    EXPECT_TRUE(outcomes[0].ok) << outcomes[0].text;
    const auto phones = run.ServedPhones(com);
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(run.Verdict(com, phones[0]["serial"].get<int>()).value("ok", false), true)
        << run.Verdict(com, phones[0]["serial"].get<int>()).dump();
    EXPECT_EQ(phones[0]["cnv"]["backups"], 1) << "one backup, by the attempt that flashed it";
  }
  if (!::testing::Test::HasFailure()) RemoveWorkDir(run);
}

}  // namespace
}  // namespace qxtest
