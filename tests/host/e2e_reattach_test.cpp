// End to end with fast re-attach: qxflash --fast-reattach reaches the plug-in, whose waits for the
// phones' switch and restart end when each phone is back, and the whole station still flashes every
// phone exactly. How much time that saves is measured by the benchmark, not here.
#include <gtest/gtest.h>

#include "tests/host/e2e_harness.h"

namespace qxtest {
namespace {

TEST(StationFastReattach, SixteenPhonesAllFlashedExactly) {
  StationSpec spec;
  spec.hostPorts = "1-16";
  spec.hostArgs = {"--fast-reattach"};
  // Phones back 3 s after the switch and 20 s after the reset, each up to 2 s later than that; the
  // plain waits (40 s and 100 s) take 7 s of real time at this scale.
  spec.timeScale = 0.05;
  spec.phoneArgs = {"--set", "dload-switch-ms=3000",   "--set", "reset-ms=20000",
                    "--set", "reattach-jitter-ms=2000"};
  const StationRun run = RunStation(spec);
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.host.timedOut) << run.host.err;
  EXPECT_EQ(run.host.exitCode, 0) << run.host.err;
  EXPECT_EQ(run.phones.exitCode, 0) << "the verdict: "
                                    << run.report.value("verdict", nlohmann::json()).dump(1);
  ASSERT_EQ(run.results.size(), 16u);
  for (int com = 41; com <= 56; ++com) {
    SCOPED_TRACE("COM" + std::to_string(com));
    EXPECT_EQ(run.orderProblems.at(com), "");
    ASSERT_EQ(run.outcomes.at(com).size(), 1u);
    EXPECT_TRUE(run.outcomes.at(com)[0].ok) << run.outcomes.at(com)[0].text;
    EXPECT_EQ(run.Verdict(com, 0).value("ok", false), true) << run.Verdict(com, 0).dump();
    const auto phones = run.Phones(com);
    ASSERT_FALSE(phones.empty());
    EXPECT_EQ(phones[0]["errors"].size(), 0u) << phones[0]["errors"].dump(1);
    // The option reached the plug-in, and each of its waits (the switch's and the restart's) ended with
    // the phone back, not at its bound: the log says so for each wait.
    const std::string tag = "[COM" + std::to_string(com) + "] ";
    auto count = [&](const std::string& what) {
      int n = 0;
      for (size_t at = run.pluginLog.find(tag + what); at != std::string::npos;
           at = run.pluginLog.find(tag + what, at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(count("waiting up to "), 2);
    EXPECT_EQ(count("back after "), 2);
  }
  if (!::testing::Test::HasFailure()) RemoveWorkDir(run);
}

}  // namespace
}  // namespace qxtest
