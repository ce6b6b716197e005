// A station of many ports on one machine, through the real processes (qxflash, the plug-in, qxphone):
//
// 1. Waiting: the host's CPU while N ports wait with phones present, at time scale 1. The phones are on
//    their ports before the host starts and stay there (nobody re-seats them), so every port keeps
//    testing once a second whether its phone has gone. The host's CPU time (all its threads, from
//    /proc/<pid>/task/*/schedstat) is read over a window after the ports settled; the sizes take turns
//    (1, 16, 64, 128, 1, 16, ...) for --rounds rounds and each size reports the median per round.
//    Target: at most 0.1 ms of CPU per second per port, and flat from 1 to 124 ports.
// 2. Flashing: --flash ports flashing as many emulated phones at time scale 0.02 with the
//    tests' small firmware (0.56 MB) and an unlimited link, the phones of each host in --emulators qxphone
//    processes; every phone must end OK and pass the emulator's verdict. A host takes at most 62 ports
//    (COM41 to COM102), so a larger station is several hosts on the machine, at the same time. Reported: the
//    time, the host's peak resident set, threads and descriptors (also per port), each emulator process's
//    peak memory, and the machine's load average before and after.
//
//   bench_station_scale [--idle 1,16,62,124] [--rounds 3] [--window-s 10] [--flash 124] [--emulators 1]
//                       [--skip-idle] [--skip-flash]
// (sizes above 62 ports are hosts of 62 side by side)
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
  int hosts = 0;
  std::string problem;
};

// One host takes at most 62 ports (COM41 to COM102: COM103 is the relay board and COM141 up are the phones'
// AT ports); more ports are more hosts of 62 on the same machine, each with its own device folder.
constexpr int kPortsPerHost = 62;

// N ports waiting with their phones present, the CPU of the host processes over the window.
Idle MeasureIdle(int ports, double windowS) {
  Idle r;
  struct Station {
    std::string work;
    std::unique_ptr<ChildProcess> phones, host;
  };
  std::vector<Station> stations;
  for (int first = 0; first < ports; first += kPortsPerHost) {
    const int n = std::min(kPortsPerHost, ports - first);
    char tmpl[] = "/tmp/qx-scale-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return r;
    Station st;
    st.work = tmpl;
    const std::string dev = st.work + "/dev";
    fs::create_directories(dev);
    const std::vector<std::string> env = {"QXFLASH_CONFIG=/dev/null", "QXFLASH_DEVICE_DIR=" + dev,
                                          "QXFLASH_TIME_SCALE=1",
                                          "QXFLASH_LOG_VIEWER=", "QXFLASH_LOG_FILE=" + st.work + "/qx.log"};
    st.phones = std::make_unique<ChildProcess>(
        QXPHONE_EXE, std::vector<std::string>{"--ports", "41-" + std::to_string(40 + n)}, env);
    // Every phone's port is published before the host looks.
    for (int i = 0; i < 600; ++i) {
      int names = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dev, ec))
        if (e.path().extension() == ".name") ++names;
      if (names >= 2 * n) break;  // the phone port and its AT port
      st.phones->Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    st.host = std::make_unique<ChildProcess>(
        QXFLASH_EXE,
        std::vector<std::string>{"--plugin", QX_PLUGIN, "--dz", qxtest::TestFirmware(), "--ports",
                                 "1-" + std::to_string(n), "--phones", "1", "--plain", "--results",
                                 st.work + "/results.jsonl", "--results-db", st.work + "/results.sqlite",
                                 "--transport", "1", "--time-scale", "1", "--wait-timeout", "off"},
        env);
    if (!st.host->WaitForError("loaded", 60000))
      r.problem = "a host did not load the firmware: " + st.host->Err();
    stations.push_back(std::move(st));
  }
  if (r.problem.empty()) {
    // The ports start, find their phones present and settle into the once-a-second test.
    const auto until = [&](double sec) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
      while (std::chrono::steady_clock::now() < end)
        for (auto& st : stations) {
          st.host->Poll(20);
          st.phones->Drain();
        }
    };
    const auto cpu = [&] {
      double ms = 0;
      for (auto& st : stations) ms += ProcessCpuMs(st.host->Pid());
      return ms;
    };
    until(5.0);
    const double c0 = cpu();
    const auto t0 = std::chrono::steady_clock::now();
    until(windowS);
    const double c1 = cpu();
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpuMsPerS = (c1 - c0) / sec;
    for (auto& st : stations) r.threads += qxtest::CountThreads(st.host->Pid());
    r.hosts = static_cast<int>(stations.size());
    r.ok = c1 > 0;
  }
  for (auto& st : stations) {
    st.host->Signal(SIGTERM);
    st.host->Finish(20000);
    st.phones->Signal(SIGTERM);
    st.phones->Finish(20000);
    std::error_code ec;
    fs::remove_all(st.work, ec);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1, 16, 62, 124};
  int rounds = 3, flash = 124, emulators = 1;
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
    // Hosts of at most 62 ports, run at the same time, each with its phones in one qxphone process
    // (--emulators per host splits them further).
    const int hosts = (flash + kPortsPerHost - 1) / kPortsPerHost;
    struct Peak {
      long rss = 0;
      int threads = 0, fds = 0;
    };
    std::mutex lock;
    std::vector<Peak> hostPeak(static_cast<size_t>(hosts));
    std::map<std::pair<int, size_t>, long> emuRss;
    std::vector<qxtest::StationRun> runs(static_cast<size_t>(hosts));
    std::vector<int> portsOf(static_cast<size_t>(hosts));
    std::printf(
        "\nflashing %d phones on %d ports (%d host%s) at time scale 0.02 (small firmware, unlimited link, %d "
        "qxphone process%s per host), load average %s\n",
        flash, flash, hosts, hosts == 1 ? "" : "s", emulators, emulators == 1 ? "" : "es",
        LoadAverage().c_str());
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int h = 0; h < hosts; ++h) {
      portsOf[static_cast<size_t>(h)] = std::min(kPortsPerHost, flash - h * kPortsPerHost);
      threads.emplace_back([&, h] {
        qxtest::StationSpec spec;
        spec.hostPorts = "1-" + std::to_string(portsOf[static_cast<size_t>(h)]);
        spec.timeScale = 0.02;
        spec.emulatorProcesses = emulators;
        spec.limitMs = 1800000;
        spec.sample = [&, h](pid_t pid, size_t) {
          const long rss = StatusKiB(pid, "VmRSS");
          const int t = qxtest::CountThreads(pid), f = qxtest::CountFds(pid);
          std::lock_guard<std::mutex> g(lock);
          Peak& p = hostPeak[static_cast<size_t>(h)];
          p.rss = std::max(p.rss, rss);
          p.threads = std::max(p.threads, t);
          p.fds = std::max(p.fds, f);
        };
        spec.sampleEmulators = [&, h](const std::vector<pid_t>& pids) {
          for (size_t i = 0; i < pids.size(); ++i) {
            const long rss = StatusKiB(pids[i], "VmRSS");
            std::lock_guard<std::mutex> g(lock);
            emuRss[{h, i}] = std::max(emuRss[{h, i}], rss);
          }
        };
        qxtest::StationRun run = qxtest::RunStation(spec);
        std::lock_guard<std::mutex> g(lock);
        runs[static_cast<size_t>(h)] = std::move(run);
      });
    }
    for (auto& t : threads) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int ok = 0, verified = 0;
    for (int h = 0; h < hosts; ++h) {
      const qxtest::StationRun& run = runs[static_cast<size_t>(h)];
      const int n = portsOf[static_cast<size_t>(h)];
      if (!run.error.empty()) {
        std::printf("  host %d: FAIL: %s\n", h + 1, run.error.c_str());
        continue;
      }
      for (int com = 41; com < 41 + n; ++com) {
        const auto it = run.outcomes.find(com);
        if (it != run.outcomes.end() && it->second.size() == 1 && it->second[0].ok)
          ++ok;
        else if (it != run.outcomes.end() && !it->second.empty())
          std::printf("  host %d COM%d: %s\n", h + 1, com, it->second[0].text.c_str());
        else
          std::printf("  host %d COM%d: no outcome\n", h + 1, com);
        for (const auto& p : run.ServedPhones(com)) {
          const nlohmann::json v = p.is_object() ? run.Verdict(com, p.value("serial", -1)) : nlohmann::json();
          if (v.is_object() && v.value("ok", false))
            ++verified;
          else
            std::printf("  host %d COM%d: verdict %s\n", h + 1, com, v.dump().c_str());
        }
      }
      const Peak& p = hostPeak[static_cast<size_t>(h)];
      std::printf(
          "  host %d (%d ports, exit %d, emulators exit %d): peak RSS %.1f MiB (%.2f MiB per port), %d "
          "threads "
          "(%.2f per port), %d fds (%.2f per port)\n",
          h + 1, n, run.host.exitCode, run.phones.exitCode, p.rss / 1024.0, p.rss / 1024.0 / n, p.threads,
          static_cast<double>(p.threads) / n, p.fds, static_cast<double>(p.fds) / n);
    }
    for (const auto& [key, kib] : emuRss)
      std::printf("  host %d: qxphone process %zu peak RSS %.1f MiB\n", key.first + 1, key.second + 1,
                  kib / 1024.0);
    std::printf("  %s: %d of %d phones OK, %d verified, in %.1f s; load average after: %s\n",
                ok == flash && verified == flash ? "ok" : "FAIL", ok, flash, verified, s,
                LoadAverage().c_str());
    if (ok != flash || verified != flash)
      status = 1;
    else
      for (const auto& run : runs) qxtest::RemoveWorkDir(run);
  }
  return status;
}
