// A station of many ports on one machine, through the real processes (qxflash, the plug-in, qxphone):
//
// 1. Waiting: the host's CPU while N ports wait with phones present, at time scale 1. The phones are on
//    their ports before the host starts and stay there (nobody re-seats them), so every port keeps
//    testing once a second whether its phone has gone. The host's CPU time (all its threads, from
//    /proc/<pid>/task/*/schedstat) is read over a window after the ports settled; the sizes take turns
//    (1, 16, 64, 128, 1, 16, ...) for --rounds rounds and each size reports the median per round.
//    Target: at most 0.1 ms of CPU per second per port, and flat from 1 to 128 ports.
// 2. Flashing: a station of --flash ports flashing as many emulated phones at time scale 0.02 with the
//    tests' small firmware (0.56 MB) and an unlimited link, the phones split over --emulators qxphone
//    processes; every phone must end OK and pass the emulator's verdict. Reported: the time, the host's
//    peak resident set, threads and descriptors (also per port), each emulator process's peak memory, and
//    the machine's load average before and after.
//
//   bench_station_scale [--idle 1,16,64,128] [--rounds 3] [--window-s 10] [--flash 128] [--emulators 2]
//                       [--skip-idle] [--skip-flash]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/child_process.h"
#include "tests/host/e2e_harness.h"

namespace {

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

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Idle {
  bool ok = false;
  double cpuMsPerS = 0;
  int threads = 0;
  std::string problem;
};

// N ports waiting with their phones present, the host's CPU over the window.
Idle MeasureIdle(int ports, double windowS) {
  Idle r;
  char tmpl[] = "/tmp/qx-scale-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return r;
  const std::string work = tmpl, dev = work + "/dev";
  fs::create_directories(dev);
  const std::vector<std::string> env = {"QXFLASH_CONFIG=/dev/null", "QXFLASH_DEVICE_DIR=" + dev,
                                        "QXFLASH_TIME_SCALE=1",
                                        "QXFLASH_LOG_VIEWER=", "QXFLASH_LOG_FILE=" + work + "/qx.log"};
  ChildProcess phones(QXPHONE_EXE, {"--ports", "41-" + std::to_string(40 + ports)}, env);
  // Every phone's port is published before the host looks.
  for (int i = 0; i < 600; ++i) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dev, ec))
      if (e.path().extension() == ".name") ++n;
    if (n >= 2 * ports) break;  // the phone port and its AT port
    phones.Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ChildProcess host(
      QXFLASH_EXE,
      {"--plugin", QX_PLUGIN, "--dz", qxtest::TestFirmware(), "--ports", "1-" + std::to_string(ports),
       "--phones", "1", "--plain", "--results", work + "/results.jsonl", "--results-db",
       work + "/results.sqlite", "--transport", "1", "--time-scale", "1", "--wait-timeout", "off"},
      env);
  if (!host.WaitForError("loaded", 60000)) {
    r.problem = "the host did not load the firmware: " + host.Err();
  } else {
    // The ports start, find their phones present and settle into the once-a-second test.
    const auto until = [&](double s) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
      while (std::chrono::steady_clock::now() < end) {
        host.Poll(100);
        phones.Drain();
      }
    };
    until(5.0);
    const double c0 = ProcessCpuMs(host.Pid());
    const auto t0 = std::chrono::steady_clock::now();
    until(windowS);
    const double c1 = ProcessCpuMs(host.Pid());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpuMsPerS = (c1 - c0) / s;
    r.threads = qxtest::CountThreads(host.Pid());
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
  int rounds = 3, flash = 128, emulators = 2;
  double windowS = 10;
  bool idle = true, flashing = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--idle") && i + 1 < argc) {
      sizes.clear();
      std::stringstream in(argv[++i]);
      for (std::string item; std::getline(in, item, ',');)
        sizes.push_back(std::clamp(std::stoi(item), 1, 200));
    }
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--window-s") && i + 1 < argc) windowS = std::max(1.0, std::atof(argv[++i]));
    if (!std::strcmp(argv[i], "--flash") && i + 1 < argc) flash = std::clamp(std::atoi(argv[++i]), 1, 200);
    if (!std::strcmp(argv[i], "--emulators") && i + 1 < argc) emulators = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--skip-idle")) idle = false;
    if (!std::strcmp(argv[i], "--skip-flash")) flashing = false;
  }
  int status = 0;
  if (idle) {
    std::printf("waiting ports with phones present, time scale 1, load average %s\n", LoadAverage().c_str());
    std::map<int, std::vector<double>> cpu;
    std::map<int, int> threads;
    for (int r = 0; r < rounds; ++r) {
      for (int n : sizes) {
        const Idle m = MeasureIdle(n, windowS);
        if (!m.ok) {
          std::printf("  %d ports: failed: %s\n", n, m.problem.c_str());
          status = 1;
          continue;
        }
        cpu[n].push_back(m.cpuMsPerS);
        threads[n] = m.threads;
        std::printf("  round %d, %3d ports: host %.2f ms CPU per s (%.3f per port)\n", r + 1, n, m.cpuMsPerS,
                    m.cpuMsPerS / n);
        std::fflush(stdout);
      }
    }
    std::printf("  %5s  %14s  %18s  %8s\n", "ports", "host ms/s", "ms/s per port", "threads");
    for (int n : sizes) {
      if (cpu[n].empty()) continue;
      const double med = Median(cpu[n]);
      std::printf("  %5d  %14.2f  %18.4f  %8d\n", n, med, med / n, threads[n]);
      if (med / n > 0.1) status = 1;
    }
    std::printf("  load average after: %s\n", LoadAverage().c_str());
  }
  if (flashing) {
    qxtest::StationSpec spec;
    spec.hostPorts = "1-" + std::to_string(flash);
    spec.timeScale = 0.02;
    spec.emulatorProcesses = emulators;
    spec.limitMs = 1800000;
    long hostRss = 0;
    int hostThreads = 0, hostFds = 0;
    std::map<size_t, long> emuRss;
    spec.sample = [&](pid_t pid, size_t) {
      hostRss = std::max(hostRss, StatusKiB(pid, "VmRSS"));
      hostThreads = std::max(hostThreads, qxtest::CountThreads(pid));
      hostFds = std::max(hostFds, qxtest::CountFds(pid));
    };
    spec.sampleEmulators = [&](const std::vector<pid_t>& pids) {
      for (size_t i = 0; i < pids.size(); ++i) emuRss[i] = std::max(emuRss[i], StatusKiB(pids[i], "VmRSS"));
    };
    std::printf(
        "\nflashing %d phones on %d ports at time scale 0.02 (small firmware, unlimited link, %d qxphone "
        "processes), load average %s\n",
        flash, flash, emulators, LoadAverage().c_str());
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    const qxtest::StationRun run = qxtest::RunStation(spec);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int ok = 0, verified = 0;
    for (int com = 41; com < 41 + flash; ++com) {
      const auto it = run.outcomes.find(com);
      if (it != run.outcomes.end() && it->second.size() == 1 && it->second[0].ok) ++ok;
      for (const auto& p : run.ServedPhones(com))
        if (run.Verdict(com, p.value("serial", -1)).value("ok", false)) ++verified;
    }
    std::printf("  %s: %d of %d phones OK, %d verified, in %.1f s (host exit %d, emulators exit %d)\n",
                ok == flash && verified == flash ? "ok" : "FAIL", ok, flash, verified, s, run.host.exitCode,
                run.phones.exitCode);
    if (!run.error.empty()) std::printf("  set-up: %s\n", run.error.c_str());
    std::printf(
        "  host peak: RSS %.1f MiB (%.2f MiB per port), %d threads (%.2f per port), %d fds (%.2f per port)\n",
        hostRss / 1024.0, hostRss / 1024.0 / flash, hostThreads, static_cast<double>(hostThreads) / flash,
        hostFds, static_cast<double>(hostFds) / flash);
    for (const auto& [i, kib] : emuRss)
      std::printf("  qxphone process %zu peak RSS %.1f MiB\n", i + 1, kib / 1024.0);
    std::printf("  load average after: %s\n", LoadAverage().c_str());
    if (ok != flash || verified != flash) {
      status = 1;
      std::printf("  host stderr (tail): %s\n",
                  run.host.err.substr(run.host.err.size() > 2000 ? run.host.err.size() - 2000 : 0).c_str());
    } else {
      qxtest::RemoveWorkDir(run);
    }
  }
  return status;
}
