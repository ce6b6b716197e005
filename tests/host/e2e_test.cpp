// End to end: the real qxflash loads the real libqx512a.so and flashes the phones of a real qxphone,
// through the whole download; the emulator's report and verdict tell what the phones went through.
#include <gtest/gtest.h>

#include <fstream>

#include "portbox/test_ports.h"
#include "tests/host/e2e_checks.h"
#include "tests/host/e2e_harness.h"

namespace qxtest {
namespace {

// The work folder stays for a look after a failure.
void UseBox(StationSpec& spec) { UseBoxTransport(spec); }

struct MainCase {
  const char* name;
  int transport;
  int hostType;
  const char* ports;
  int firstCom, lastCom;
};

class Station : public ::testing::TestWithParam<MainCase> {};

// Mode 1 on every port: each phone ends OK and holds the container's images and its own calibration; the
// emulator saw the EFS erase, the CNV backup and restore, and the AT boot check exactly where the road
// has one (box transport, host type other than 21).
TEST_P(Station, FlashesEveryPhoneThroughTheWholeRoad) {
  const MainCase& c = GetParam();
  StationSpec spec;
  spec.hostPorts = c.ports;
  spec.transport = c.transport;
  spec.hostType = c.hostType;
  if (c.transport == 2) UseBox(spec);
  const StationRun run = RunStation(spec);
  KeepOnFailure keep{run};
  ASSERT_EQ(run.error, "");
  const int count = c.lastCom - c.firstCom + 1;
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  EXPECT_EQ(run.host.exitCode, 0) << Brief(run);
  EXPECT_EQ(run.phones.exitCode, 0) << "the verdict: "
                                    << run.report.value("verdict", nlohmann::json()).dump(1);

  ASSERT_EQ(run.results.size(), static_cast<size_t>(count)) << Brief(run);
  for (const auto& rec : run.results) EXPECT_EQ(rec.value("result", ""), "OK") << rec.dump();
  for (int com = c.firstCom; com <= c.lastCom; ++com) {
    SCOPED_TRACE("COM" + std::to_string(com));
    EXPECT_EQ(run.orderProblems.at(com), "");
    ASSERT_EQ(run.outcomes.at(com).size(), 1u);
    EXPECT_TRUE(run.outcomes.at(com)[0].ok) << run.outcomes.at(com)[0].text;
    const auto phones = run.ServedPhones(com);
    ASSERT_EQ(phones.size(), 1u);
    const nlohmann::json& p = phones[0];
    const int serial = p["serial"].get<int>();
    EXPECT_EQ(run.Verdict(com, serial).value("ok", false), true) << run.Verdict(com, serial).dump();
    // The port instance's options leave the erase out (no option 0x1); the EFS image replaces the file
    // system, and with it the calibration, which the CNV restore brings back.
    EXPECT_GE(p["calibration"]["fileSystemsReplaced"].get<int>(), 1);
    EXPECT_GE(p["cnv"]["backups"].get<int>(), 1);
    EXPECT_GE(p["cnv"]["restores"].get<int>(), 1);
    EXPECT_TRUE(p["calibration"]["original"].get<bool>());
    EXPECT_EQ(p["at"]["fbootDone"].get<bool>(), c.transport == 2 && c.hostType != 21);
    EXPECT_EQ(p["errors"].size(), 0u) << p["errors"].dump(1);
    for (const char* image : {"AMSS", "EFS GANG", "FLEXIBLE LOGO", "DBL", "FSBL", "OSBL"})
      EXPECT_TRUE(p["nand"].contains(image)) << image;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Station,
                         ::testing::Values(MainCase{"Com16HostType21", 1, 21, "1-16", 41, 56},
                                           MainCase{"Com16HostType20", 1, 20, "1-16", 41, 56},
                                           MainCase{"Box4HostType21", 2, 21, "1-4", 41, 44},
                                           MainCase{"Box4HostType20", 2, 20, "1-4", 41, 44}),
                         [](const auto& info) { return std::string(info.param.name); });

// A phone found in download mode runs the download-mode procedure: without the CNV mark it stops with
// 3009; with it the flash part runs to the end.
TEST(StationDownloadMode, RunsModeZeroAndNeedsTheCnvMark) {
  StationSpec spec;
  spec.hostPorts = "1-2";
  spec.phoneArgs = {"--mode", "download"};
  StationRun run = RunStation(spec);
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  for (int com : {41, 42}) {
    ASSERT_EQ(run.outcomes[com].size(), 1u) << Brief(run);
    EXPECT_EQ(run.outcomes[com][0].code, 3009) << run.outcomes[com][0].text;
    EXPECT_EQ(run.orderProblems[com], "");
  }
  EXPECT_EQ(run.host.exitCode, 1);

  RemoveWorkDir(run);
  spec.phoneArgs = {"--mode", "download", "--set", "mark=1"};
  run = RunStation(spec);
  KeepOnFailure keep{run};
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  EXPECT_EQ(run.host.exitCode, 0) << Brief(run);
  for (int com : {41, 42}) {
    ASSERT_EQ(run.outcomes[com].size(), 1u) << Brief(run);
    EXPECT_TRUE(run.outcomes[com][0].ok) << run.outcomes[com][0].text;
    EXPECT_EQ(run.Verdict(com, 0).value("ok", false), true) << run.Verdict(com, 0).dump();
  }
}

// Faults injected by the emulator, one per port on the first phone of the port: each reaches the host as
// its result code, and the port then flashes the next phone.
TEST(StationFaults, EachFaultReachesTheHostAndThePortServesTheNextPhone) {
  struct Fault {
    const char* what;
    const char* rule;  // the rule without com= and phone=
    int code;
    int orCode = 0;  // also right: the pull can find the host waiting for an answer (time-out)
  };
  const Fault faults[] = {
      {"port never opens in download mode", "unopenable mode=diag match=3A", 6},
      {"wrong model", "wrong-model match=00", 503},
      {"wrong model in download mode", "wrong-model mode=dload match=0C", 503},
      {"no phone in either protocol", "no-answer mode=diag match=00 count=0", 502},
      {"security code refused", "diag-error match=46 reason=0x47 count=0", 508},
      {"offline refused", "diag-error match=290100 reason=0x14 count=0", 506},
      {"partition table refused twice", "refuse-partition mode=dload count=0", 1002},
      {"NAND write failure", "write-error mode=dload match=21 count=0", 1010},
      {"pipelined write failure", "write-error mode=dload match=5010 count=0", 4010},
      {"pipelined write never answered", "no-answer mode=dload match=5010 count=0", 500},
      {"no return after the reset", "never-return mode=dload match=0A", 7},
      {"back from the reset in download mode", "boot-dload mode=dload match=0A", 8},
      {"cable pulled in the middle of the AMSS write", "cable-pull mode=dload match=5010 skip=3", 4010, 500},
  };
  const int n = static_cast<int>(std::size(faults));
  StationSpec spec;
  spec.hostPorts = "1-" + std::to_string(n);
  spec.phonesPerPort = 2;
  for (int i = 0; i < n; ++i)
    spec.phoneArgs.insert(
        spec.phoneArgs.end(),
        {"--fault", std::string(faults[i].rule) + " com=" + std::to_string(41 + i) + " phone=0"});
  const StationRun run = RunStation(spec);
  KeepOnFailure keep{run};
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  EXPECT_EQ(run.host.exitCode, 1) << "a phone failed";
  EXPECT_EQ(run.results.size(), static_cast<size_t>(2 * n)) << "one record per phone";
  for (int i = 0; i < n; ++i) {
    const int com = 41 + i;
    SCOPED_TRACE(std::string("COM") + std::to_string(com) + ": " + faults[i].what);
    EXPECT_EQ(run.orderProblems.at(com), "");
    const auto& outcomes = run.outcomes.at(com);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].ok);
    EXPECT_TRUE(outcomes[0].code == faults[i].code ||
                (faults[i].orCode && outcomes[0].code == faults[i].orCode))
        << outcomes[0].text;
    EXPECT_TRUE(outcomes[1].ok) << outcomes[1].text;
    EXPECT_EQ(run.Verdict(com, 1).value("ok", false), true) << run.Verdict(com, 1).dump();
  }
}

// The box transport: an AT port that never answers fails the AT boot check with 6, and the port serves
// the next phone.
TEST(StationFaults, BoxTransportAtPortThatNeverAnswers) {
  StationSpec spec;
  spec.hostPorts = "1-2";
  spec.hostType = 20;
  spec.phonesPerPort = 2;
  spec.phoneArgs = {"--fault", "no-answer mode=at count=0 com=41 phone=0"};
  UseBox(spec);
  const StationRun run = RunStation(spec);
  KeepOnFailure keep{run};
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  const auto& at = run.outcomes.at(41);
  ASSERT_EQ(at.size(), 2u) << Brief(run);
  EXPECT_EQ(at[0].code, 6) << at[0].text;
  EXPECT_TRUE(at[1].ok) << at[1].text;
  EXPECT_EQ(run.orderProblems.at(41), "");
  const auto& other = run.outcomes.at(42);
  ASSERT_EQ(other.size(), 2u) << Brief(run);
  EXPECT_TRUE(other[0].ok && other[1].ok);
}

// The box transport's recovery: a phone that is switched off when the port waits comes up through the
// first stage (the box's reset service power-cycles it) and is flashed.
TEST(StationFaults, BoxRecoveryPowerCyclesAPhoneThatIsOff) {
  StationSpec spec;
  spec.hostPorts = "1";
  spec.hostType = 21;
  spec.waitLimit = true;  // the recovery stages run only with the wait limit armed
  spec.phoneArgs = {"--start-off", "41"};
  UseBox(spec);
  const StationRun run = RunStation(spec);
  KeepOnFailure keep{run};
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  bool stage1 = false;
  for (const auto& n : run.notes) stage1 = stage1 || n.value("text", "") == "Pebble Port Reset...";
  EXPECT_TRUE(stage1) << Brief(run);
  ASSERT_EQ(run.outcomes.at(41).size(), 1u) << Brief(run);
  EXPECT_TRUE(run.outcomes.at(41)[0].ok) << run.outcomes.at(41)[0].text;
  EXPECT_EQ(run.host.exitCode, 0);
}

// The soak: 200 downloads on 8 ports, one after the other on each port, with no failure and no growth of
// the host's open descriptors, threads or memory between the first and the last 50. Not in every CI run
// (about five minutes, longer under AddressSanitizer); scripts/soak.sh runs it.
TEST(StationSoak, DISABLED_TwoHundredDownloadsOnEightPorts) {
  struct Window {
    int fds = 0, threads = 0;
    long rssKb = 0;
    int samples = 0;
  } first, last;
  auto rss = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0L;
  };
  StationSpec spec;
  spec.hostPorts = "1-8";
  spec.phonesPerPort = 25;
  spec.limitMs = 3600000;
  // A small quarantine, so that the sanitizer's own holding of freed memory is full before the first
  // window ends and does not look like growth.
  spec.env = {"ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=1"};
  spec.sample = [&](pid_t pid, size_t results) {
    Window* w = results >= 25 && results < 50 ? &first : results >= 160 && results < 200 ? &last : nullptr;
    if (!w) return;
    w->fds = std::max(w->fds, CountFds(pid));
    w->threads = std::max(w->threads, CountThreads(pid));
    w->rssKb = std::max(w->rssKb, rss(pid));
    ++w->samples;
  };
  const StationRun run = RunStation(spec);
  KeepOnFailure keep{run};
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  EXPECT_EQ(run.host.exitCode, 0) << Brief(run);
  ASSERT_EQ(run.results.size(), 200u);
  for (const auto& rec : run.results) EXPECT_EQ(rec.value("result", ""), "OK") << rec.dump();
  EXPECT_EQ(run.phones.exitCode, 0) << "the verdict";
  ASSERT_GT(first.samples, 0);
  ASSERT_GT(last.samples, 0);
  std::printf("soak: first window %d fds, %d threads, %ld kB; last window %d fds, %d threads, %ld kB\n",
              first.fds, first.threads, first.rssKb, last.fds, last.threads, last.rssKb);
  EXPECT_LE(last.fds, first.fds);
  EXPECT_LE(last.threads, first.threads);
  // Allocator noise, not growth: a leak of one buffer per download would add far more over 150 phones.
  EXPECT_LE(last.rssKb, first.rssKb + 8 * 1024);
}

}  // namespace
}  // namespace qxtest
