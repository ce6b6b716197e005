// qxphone: emulated QX512A handsets for a station without phones. Runs until SIGINT or SIGTERM, then
// writes its report.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "emulator/station.h"
#include "emulator/verdict.h"
#include "platform/clock.h"
#include "platform/poll_set.h"
#include "platform/settings.h"
#include "platform/stop_signals.h"

namespace {

// The phones publish their ports in the folder, creating it when missing; a folder two levels away from
// an existing one is taken as a typing error rather than created.
bool DeviceDirUsable(const std::string& dir, std::string* err) {
  // One buffer serves both stat calls: first the folder itself, then, if that fails, its parent.
  // `err` is written only on the two paths that return false, so a caller may read it only then.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *err = "device folder " + dir + " is not a folder";
    return false;
  }
  // Trailing slashes go first, otherwise "/a/b/" would give "/a/b", the folder itself, as its own
  // parent. The size check keeps a lone "/" from being stripped to nothing.
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  // Three cases: no slash ("ports") means the current folder ".", a slash only in front ("/ports")
  // means the root "/", and anything else is cut at its last slash, so "/a/b" gives "/a".
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  // Nothing is created here: true only says that one missing level is acceptable, and the folder
  // is made later, when a port is published in it.
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  *err = "device folder " + dir + " does not exist, nor does " + parent;
  return false;
}
// The longest time the download host leaves a phone alone: the wait after the reset into the new software.
constexpr uint32_t kHostLongestWaitMs = 140000;
}  // namespace

// Options are checked in full before any phone starts, so a usage error leaves no ports behind.
// Exit status: 0 for a normal end, 1 when signals, station or report file fail, 2 for bad
// arguments or input files, 3 when a served phone fails its verdict.
int main(int argc, char** argv) {
  CLI::App app{"qxphone: emulated QX512A handsets on pseudo-terminals or behind the port box"};
  std::string ports, scenarioFile, report, deviceDir, verifyDz, startMode = "normal";
  uint32_t swapIdle = 0, swapGap = 1000;
  std::vector<std::string> faults, phoneSettings;
  bool box = false, relay = false, noModemPorts = false;
  uint32_t rate = 0, latency = 0;
  // Optional, so that an option not given can be told from one given and leaves the time_scale
  // setting in force.
  std::optional<double> timeScale;
  app.add_option("--ports", ports, "COM numbers, e.g. 41-56 or 41,43")->required();
  app.add_flag("--box", box, "play the port box: connect to the plug-in's ports c+3960 on loopback");
  app.add_flag("--relay", relay, "serve the relay controller on COM103");
  app.add_flag("--no-modem-ports", noModemPorts,
               "publish no AT command port (COM number + 100) beside the phones: for a station split over "
               "several qxphone processes on one device folder whose ports cover both COM n and COM n+100 "
               "(within one process a phone port always wins over another phone's AT port)");
  app.add_option("--scenario", scenarioFile, "fault scenario file");
  app.add_option("--fault", faults, "one fault rule (same syntax as a scenario line); repeatable");
  app.add_option("--report", report, "JSON report written at exit");
  app.add_option(
      "--set", phoneSettings,
      "phone setting NAME=VALUE for every phone; repeatable (" + qx::emu::PhoneSettingNames() + ")");
  app.add_option("--link-rate", rate, "link transfer rate in bytes per second (0: unlimited)");
  app.add_option("--latency", latency, "link turnaround latency in ms");
  app.add_option("--device-dir", deviceDir, "device folder (default: the device_dir setting)");
  app.add_option("--time-scale", timeScale, "time scale (default: the time_scale setting)");
  app.add_option("--verify-against", verifyDz,
                 "firmware container: at exit, judge whether every served phone holds exactly its images "
                 "and its own calibration (printed, and as \"verdict\" in the report; exit status 3 when a "
                 "phone fails)");
  bool forceSwapIdle = false;
  app.add_option("--swap-idle", swapIdle,
                 "operator: a phone the host served and then left alone this many ms is replaced by a new "
                 "one (0: never); must exceed the host's longest wait, " +
                     std::to_string(kHostLongestWaitMs) +
                     " ms (time-scaled like every wait); a phone in the middle of its flash stays " +
                     std::to_string(qx::emu::kMidFlashSwapIdleRealMs / 1000) + " real s at least");
  app.add_flag("--force-swap-idle", forceSwapIdle,
               "accept a --swap-idle at or below the host's longest wait (the operator may then swap a phone "
               "in the middle of its download)");
  app.add_option("--swap-gap", swapGap,
                 "operator: ms between taking a phone away and putting the next on (at least 500 real ms)");
  std::string startOff;
  app.add_option("--start-off", startOff,
                 "COM numbers whose phone starts switched off, until the box or the relay power-cycles it");
  app.add_option("--mode", startMode, "mode the phones start in: normal or download")
      ->check(CLI::IsMember({"normal", "download"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; every usage error with 2, like the checks below.
    return app.exit(e) == 0 ? 0 : 2;
  }
  qx::GetSettings().Check();

  if (timeScale) {
    // Written as a negated range so that NaN, which fails every comparison, is refused too. 0 is
    // refused, 1000 is accepted.
    if (!(*timeScale > 0 && *timeScale <= 1000)) {
      std::fprintf(stderr, "qxphone: --time-scale must be a number above 0 and at most 1000\n");
      return 2;
    }
    qx::SetTimeScale(*timeScale);
  }
  qx::emu::StationOptions opt;
  if (!qx::emu::ParsePortList(ports, opt.ports)) {
    std::fprintf(stderr, "qxphone: bad port list '%s' (COM numbers 1..255, each once, e.g. 41-56 or 41,43)\n",
                 ports.c_str());
    return 2;
  }
  std::string err;
  // Only a run with --box and without --relay skips the folder check; --box together with --relay
  // still needs the folder.
  if ((!box || relay) &&
      !DeviceDirUsable(deviceDir.empty() ? qx::GetSettings().DeviceDir() : deviceDir, &err)) {
    std::fprintf(stderr, "qxphone: %s\n", err.c_str());
    return 2;
  }
  opt.box = box;
  opt.relay = relay;
  opt.modemPorts = !noModemPorts;
  opt.deviceDir = deviceDir;
  opt.link = {rate, latency};
  // The IsMember check above has already refused any other word, so whatever is not "download"
  // here is "normal".
  opt.startMode = startMode == "download" ? qx::emu::PhoneMode::Download : qx::emu::PhoneMode::Normal;
  // Created empty here because the scenario file and the --fault rules further down are both put
  // into this one object; they must be in before the station is built from `opt`.
  opt.scenario = std::make_shared<qx::emu::CScenario>();
  opt.phoneSettings = phoneSettings;
  // The host leaves a phone alone for up to 140 s while it resets into its new software: an operator who
  // swaps sooner pulls phones in the middle of their download (502, 7 on the host).
  if (swapIdle != 0 && swapIdle <= kHostLongestWaitMs && !forceSwapIdle) {
    // The bound itself is refused: 140000 ends here, 140001 passes, and 0 skips the check because
    // it turns swapping off.
    std::fprintf(stderr,
                 "qxphone: --swap-idle %u is not above the host's longest wait for a phone (%u ms, the wait "
                 "after the reset); the operator would take phones away in the middle of a download. Give "
                 "more than %u, or add --force-swap-idle\n",
                 swapIdle, kHostLongestWaitMs, kHostLongestWaitMs);
    return 2;
  }
  opt.swapIdleMs = swapIdle;
  opt.swapGapMs = swapGap;
  if (!startOff.empty() && !qx::emu::ParsePortList(startOff, opt.startOff)) {
    std::fprintf(stderr, "qxphone: bad --start-off list '%s'\n", startOff.c_str());
    return 2;
  }
  // Filled only with --verify-against and kept until after the station has stopped, when the
  // phones are judged against it.
  qx::emu::ContainerDigests digests;
  // Read before the phones start: a container that cannot be judged against is a usage error.
  if (!verifyDz.empty() && !qx::emu::LoadContainerDigests(verifyDz, digests, &err)) {
    std::fprintf(stderr, "qxphone: %s\n", err.c_str());
    return 2;
  }
  {
    // A throwaway model takes each --set value once, only to find a bad one while it can still be
    // reported as a usage error. The station gets the strings themselves through `opt`.
    qx::emu::CPhoneModel probe;
    for (const auto& a : phoneSettings)
      if (!qx::emu::ApplyPhoneSetting(probe, a, &err)) {
        std::fprintf(stderr, "qxphone: %s\n", err.c_str());
        return 2;
      }
  }
  if (!scenarioFile.empty() && !opt.scenario->LoadFile(scenarioFile, &err)) {
    std::fprintf(stderr, "qxphone: %s\n", err.c_str());
    return 2;
  }
  for (const auto& f : faults) {
    // A new rule each round, so that a field one --fault leaves out has its default and not the
    // value of the rule before.
    qx::emu::FaultRule r;
    if (!qx::emu::ParseFaultRule(f, r, &err)) {
      std::fprintf(stderr, "qxphone: %s\n", err.c_str());
      return 2;
    }
    opt.scenario->Add(r);
  }

  // Before the phones' threads, which inherit the blocked signals.
  if (!qx::TakeStopSignals(&err)) {
    std::fprintf(stderr, "qxphone: %s\n", err.c_str());
    return 1;
  }

  qx::emu::CStation station(opt);
  if (!station.Start(&err)) {
    std::fprintf(stderr, "qxphone: %s\n", err.c_str());
    return 1;
  }
  std::printf("qxphone: %zu phone(s) up in %s\n", opt.ports.size(),
              (deviceDir.empty() ? qx::GetSettings().DeviceDir() : deviceDir).c_str());
  // Into a pipe or a file stdout is buffered in blocks; without the flush a script waiting for
  // this line would not see it while the phones run.
  std::fflush(stdout);
  // The count decides, not `ev`: a wake-up that brought no stop signal just goes round again.
  while (qx::StopSignalCount() == 0) {
    const int fd = qx::StopSignalFd();
    int ev = 0;
    qx::PollDescriptors(&fd, 1, -1, &ev);
  }
  // The report shows the phones as they are when asked to stop, before their ports go.
  nlohmann::json j = nlohmann::json::parse(station.ReportJson());
  station.Stop();
  // Stays true without --verify-against, so such a run ends with 0 whatever the phones hold.
  bool allOk = true;
  if (!verifyDz.empty()) {
    const auto verdicts = qx::emu::JudgePhones(j, digests);
    // Added to the same JSON before it is written below, so the report file carries the verdicts
    // as well.
    j["verdict"] = qx::emu::VerdictJson(verdicts);
    for (const auto& v : verdicts) {
      std::printf("qxphone: verdict %s\n", qx::emu::VerdictLine(v, digests.images.size()).c_str());
      // A phone the host never served does not count as a failure: one good phone and one unserved
      // give 0, while a single served phone that is not ok gives 3.
      allOk = allOk && (v.ok || !v.served);
    }
    std::fflush(stdout);
  }
  if (!report.empty()) {
    std::ofstream f(report);
    if (f) f << j.dump(2) << "\n";
    // Catches a file that would not open as well as a failed write, since both leave the stream in
    // a failed state. This status 1 takes precedence over a failed verdict's 3; the verdict lines
    // are already printed by then.
    if (!f) {
      std::fprintf(stderr, "qxphone: cannot write the report %s\n", report.c_str());
      return 1;
    }
  }
  return allOk ? 0 : 3;
}
