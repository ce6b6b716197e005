// A station of many ports in one host, through the real processes (qxflash, the plug-in, qxphone):
//
// 1. Waiting: the host's CPU while N ports wait with phones present, at time scale 1. The phones are on
//    their ports before the host starts and stay there (nobody re-seats them), so every port keeps
//    testing once a second whether its phone has gone. The host's CPU time (all its threads, from
//    /proc/<pid>/task/*/schedstat) is read over a window after the ports settled; the sizes take turns
//    (1, 16, 64, 128, 1, 16, ...) for --rounds rounds and each size reports the median per round with the
//    least and the largest. Target: at most 0.1 ms of CPU per second per port, and flat from 1 to 128.
// 2. Flashing: --flash ports of one host flashing as many emulated phones at time scale 0.02 with the
//    tests' small firmware (0.56 MB) and an unlimited link, the phones in --emulators qxphone processes;
//    every phone must end OK and pass the emulator's verdict. Reported: the time, the host's peak
//    resident set, threads and descriptors (also per port), each emulator process's peak memory, and the
//    machine's load average before and after.
//
//   bench_station_scale [--idle 1,16,64,128] [--rounds 5] [--window-s 10] [--flash 128] [--emulators 2]
//                       [--skip-idle] [--skip-flash]
// One host takes up to 215 ports (COM41 to COM255) in the COM transport.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "support/child_process.h"
#include "tests/host/e2e_harness.h"

namespace {

using qxbench::Median;

namespace fs = std::filesystem;
using qxtest::ChildProcess;

// CPU time of every thread of a process so far, in ms.
double ProcessCpuMs(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double run = 0;
    if (f >> run) ns += run;
  }
  return ns / 1e6;
}

long StatusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  return -1;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Idle {
  bool ok = false;
  double cpuMsPerS = 0;
  int threads = 0;
  int fds = 0;
  std::string problem;
};

// One host takes every port of the COM transport (COM41 to COM255).
constexpr int kMostPorts = 215;

unsigned AffinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// N ports of one host waiting with their phones present (one qxphone process), the host's CPU over the
// window.
Idle MeasureIdle(int ports, double windowS) {
  Idle r;
  char tmpl[] = "/tmp/qx-scale-bench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    r.problem = "no work folder";
    return r;
  }
  const std::string work = tmpl;
  const std::string dev = work + "/dev";
  fs::create_directories(dev);
  const std::vector<std::string> env = {"QXFLASH_CONFIG=/dev/null", "QXFLASH_DEVICE_DIR=" + dev,
                                        "QXFLASH_TIME_SCALE=1",
                                        "QXFLASH_LOG_VIEWER=", "QXFLASH_LOG_FILE=" + work + "/qx.log"};
  ChildProcess phones(QXPHONE_EXE, std::vector<std::string>{"--ports", "41-" + std::to_string(40 + ports)},
                      env);
  // Every phone's port is published before the host looks.
  for (int i = 0; i < 600; ++i) {
    int present = 0;
    for (int com = 41; com <= 40 + ports; ++com)
      present += fs::exists(dev + "/COM" + std::to_string(com)) ? 1 : 0;
    if (present == ports) break;
    phones.Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ChildProcess host(
      QXFLASH_EXE,
      std::vector<std::string>{"--plugin", QX_PLUGIN, "--dz", qxtest::TestFirmware(), "--ports",
                               "1-" + std::to_string(ports), "--phones", "1", "--plain", "--results",
                               work + "/results.jsonl", "--results-db", work + "/results.sqlite",
                               "--transport", "1", "--time-scale", "1", "--wait-timeout", "off"},
      env);
  if (!host.WaitForError("loaded", 60000)) r.problem = "the host did not load the firmware: " + host.Err();
  if (r.problem.empty()) {
    // The ports start, find their phones present and settle into the once-a-second test.
    const auto until = [&](double sec) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
      while (std::chrono::steady_clock::now() < end) {
        host.Poll(20);
        phones.Drain();
      }
    };
    until(5.0);
    const double c0 = ProcessCpuMs(host.Pid());
    const auto t0 = std::chrono::steady_clock::now();
    until(windowS);
    const double c1 = ProcessCpuMs(host.Pid());
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpuMsPerS = (c1 - c0) / sec;
    r.threads = qxtest::CountThreads(host.Pid());
    r.fds = qxtest::CountFds(host.Pid());
    r.ok = c1 > 0;
  }
  host.Signal(SIGTERM);
  host.Finish(20000);
  phones.Signal(SIGTERM);
  phones.Finish(20000);
  std::error_code ec;
  fs::remove_all(work, ec);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1, 16, 64, 128};
  int rounds = 5, flash = 128, emulators = 2;
  double windowS = 10;
  bool idle = true, flashing = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--idle") && i + 1 < argc) {
      sizes.clear();
      std::stringstream in(argv[++i]);
      for (std::string item; std::getline(in, item, ',');)
        sizes.push_back(std::clamp(std::stoi(item), 1, kMostPorts));
    }
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--window-s") && i + 1 < argc) windowS = std::max(1.0, std::atof(argv[++i]));
    if (!std::strcmp(argv[i], "--flash") && i + 1 < argc)
      flash = std::clamp(std::atoi(argv[++i]), 1, kMostPorts);
    if (!std::strcmp(argv[i], "--emulators") && i + 1 < argc) emulators = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--skip-idle")) idle = false;
    if (!std::strcmp(argv[i], "--skip-flash")) flashing = false;
  }
  std::printf("station scale bench: %u cores this process may use (affinity), load average %s\n",
              AffinityCores(), LoadAverage().c_str());
  int status = 0;
  if (idle) {
    std::printf("waiting ports with phones present, time scale 1, %.0f s windows, %d rounds\n", windowS,
                rounds);
    std::map<int, std::vector<double>> cpu;
    std::map<int, Idle> last;
    for (int r = 0; r < rounds; ++r) {
      for (int n : sizes) {
        const Idle m = MeasureIdle(n, windowS);
        if (!m.ok) {
          std::printf("  %d ports: failed: %s\n", n, m.problem.c_str());
          status = 1;
          continue;
        }
        cpu[n].push_back(m.cpuMsPerS / n);
        last[n] = m;
        std::printf("  round %d, %3d ports: host %.2f ms CPU per s (%.4f per port), load average %s\n", r + 1,
                    n, m.cpuMsPerS, m.cpuMsPerS / n, LoadAverage().c_str());
        std::fflush(stdout);
      }
    }
    // Each further port's share: what the host costs beyond the smallest station, per port added (flat
    // when a waiting port costs the same at any size).
    const int least = *std::min_element(sizes.begin(), sizes.end());
    const double leastMs = cpu[least].empty() ? 0 : Median(cpu[least]) * least;
    std::printf("  %5s  %30s  %16s  %8s  %5s\n", "ports", "ms/s per port: median [min, max]",
                "per added port", "threads", "fds");
    for (int n : sizes) {
      if (cpu[n].empty()) continue;
      char added[32] = "-";
      if (n > least && !cpu[least].empty())
        std::snprintf(added, sizeof added, "%.4f", (Median(cpu[n]) * n - leastMs) / (n - least));
      std::printf("  %5d  %30s  %16s  %8d  %5d\n", n, qxbench::Spread(cpu[n], "%.4f").c_str(), added,
                  last[n].threads, last[n].fds);
      if (Median(cpu[n]) > 0.1) status = 1;
    }
    std::printf("  load average after: %s\n", LoadAverage().c_str());
  }
  if (flashing) {
    long hostRss = 0;
    int hostThreads = 0, hostFds = 0;
    std::map<size_t, long> emuRss;
    std::printf(
        "\nflashing %d phones on %d ports of one host at time scale 0.02 (small firmware, unlimited link, %d "
        "qxphone process%s), load average %s\n",
        flash, flash, emulators, emulators == 1 ? "" : "es", LoadAverage().c_str());
    std::fflush(stdout);
    qxtest::StationSpec spec;
    spec.hostPorts = "1-" + std::to_string(flash);
    spec.timeScale = 0.02;
    spec.emulatorProcesses = emulators;
    spec.limitMs = 1800000;
    spec.sample = [&](pid_t pid, size_t) {
      hostRss = std::max(hostRss, StatusKiB(pid, "VmRSS"));
      hostThreads = std::max(hostThreads, qxtest::CountThreads(pid));
      hostFds = std::max(hostFds, qxtest::CountFds(pid));
    };
    spec.sampleEmulators = [&](const std::vector<pid_t>& pids) {
      for (size_t i = 0; i < pids.size(); ++i) emuRss[i] = std::max(emuRss[i], StatusKiB(pids[i], "VmRSS"));
    };
    const auto t0 = std::chrono::steady_clock::now();
    qxtest::StationRun run = qxtest::RunStation(spec);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int ok = 0, verified = 0;
    if (!run.error.empty()) std::printf("  FAIL: %s\n", run.error.c_str());
    for (int com = 41; run.error.empty() && com < 41 + flash; ++com) {
      const auto it = run.outcomes.find(com);
      if (it != run.outcomes.end() && it->second.size() == 1 && it->second[0].ok)
        ++ok;
      else if (it != run.outcomes.end() && !it->second.empty())
        std::printf("  COM%d: %s\n", com, it->second[0].text.c_str());
      else
        std::printf("  COM%d: no outcome\n", com);
      for (const auto& p : run.ServedPhones(com)) {
        const nlohmann::json v = p.is_object() ? run.Verdict(com, p.value("serial", -1)) : nlohmann::json();
        if (v.is_object() && v.value("ok", false))
          ++verified;
        else
          std::printf("  COM%d: verdict %s\n", com, v.dump().c_str());
      }
    }
    std::printf(
        "  host (exit %d, emulators exit %d): peak RSS %.1f MiB (%.3f MiB per port), %d threads (%.2f per "
        "port), %d fds (%.2f per port)\n",
        run.host.exitCode, run.phones.exitCode, hostRss / 1024.0, hostRss / 1024.0 / flash, hostThreads,
        static_cast<double>(hostThreads) / flash, hostFds, static_cast<double>(hostFds) / flash);
    for (const auto& [i, kib] : emuRss)
      std::printf("  qxphone process %zu of %d: peak RSS %.1f MiB\n", i + 1, emulators, kib / 1024.0);
    std::printf("  %s: %d of %d phones OK, %d verified, in %.1f s; load average after: %s\n",
                ok == flash && verified == flash ? "ok" : "FAIL", ok, flash, verified, s,
                LoadAverage().c_str());
    if (ok != flash || verified != flash)
      status = 1;
    else
      qxtest::RemoveWorkDir(run);
  }
  return status;
}
