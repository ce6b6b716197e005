// Station benchmarks through the real processes (qxflash, the plug-in, qxphone):
//
// 1. Scaling: 16 phones flashed at once against one phone alone, timed over the NAND writes (first to
//    last progress report) with the waits scaled down (time scale 0.01), the demo firmware and an
//    unlimited link, so that moving the data dominates. Target: the aggregate rate is at least
//    0.8 x min(16, cores / 2) x the single phone's, the cores being those this process may run on (its
//    CPU affinity). The two runs alternate (one, many, one, many, ...) for --pairs pairs; the ratio of
//    each pair is reported as the median with the least and the largest.
// 2. Phones per hour per port, measured directly at time scale 1 with the emulator's link model at
//    1.2 MB/s: one phone flashed with the tests' small firmware (seven images, 0.56 MB: the specified
//    waits of 40 s and 100 s decide, not the transfer), from its identification to its final report.
//
//   bench_station [--phones 16] [--pairs 3] [--emulator-per-phone] [--skip-scaling] [--skip-rate]
// (other arguments, such as the benchmark runner's, are ignored)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "container/dz_writer.h"
#include "tests/host/e2e_harness.h"

namespace {

using qxbench::Median;

using qxtest::NoteTimeMs;
using qxtest::RunStation;
using qxtest::StationRun;
using qxtest::StationSpec;

double CpuSecondsOfChildren() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  bool ok = false;
  int phones = 0;
  double firstStart = 0, lastEnd = 0;  // ms since the epoch
  double sumPhoneMs = 0;
  double wallMs = 0;  // first start to last end
  double cpuSeconds = 0;
  std::string problem;
};

// Per phone: from its identification to its final report, from the host's notification times; with
// `transferOnly`, from its first to its last progress report (the NAND writes, without the waits).
Timing Measure(const StationRun& run, int expectPhones, double cpuSeconds, bool transferOnly) {
  Timing t;
  t.cpuSeconds = cpuSeconds;
  if (!run.error.empty()) {
    t.problem = run.error;
    return t;
  }
  std::map<int, double> start, end;
  for (const auto& n : run.notes) {
    const int com = n.value("com", 0), code = n.value("code", 0);
    const double ms = static_cast<double>(NoteTimeMs(n));
    if (transferOnly) {
      if (code == 1) {
        if (!start.count(com)) start[com] = ms;
        end[com] = ms;
      }
      continue;
    }
    if ((code == 5 || code == 16) && !start.count(com)) start[com] = ms;
    if (code == 4 || (code == 2 && n.value("text", "") == "OK") || code == 3) end[com] = ms;
  }
  int ok = 0;
  for (const auto& [com, outcomes] : run.outcomes)
    for (const auto& o : outcomes) ok += o.ok ? 1 : 0;
  t.phones = static_cast<int>(start.size());
  if (ok != expectPhones || static_cast<int>(end.size()) != expectPhones) {
    t.problem = std::to_string(ok) + " of " + std::to_string(expectPhones) + " phones OK (host exit " +
                std::to_string(run.host.exitCode) + (run.host.timedOut ? " killed" : "") + "; " +
                run.host.err + "; emulator: " + run.phones.err + ")";
    return t;
  }
  t.firstStart = 1e300;
  for (const auto& [com, s] : start) {
    t.firstStart = std::min(t.firstStart, s);
    t.lastEnd = std::max(t.lastEnd, end[com]);
    t.sumPhoneMs += end[com] - s;
  }
  t.wallMs = t.lastEnd - t.firstStart;
  t.ok = true;
  return t;
}

Timing Run(StationSpec spec, int phones, bool transferOnly) {
  const double cpu0 = CpuSecondsOfChildren();
  StationRun run = RunStation(spec);
  const Timing t = Measure(run, phones, CpuSecondsOfChildren() - cpu0, transferOnly);
  if (t.ok) qxtest::RemoveWorkDir(run);
  return t;
}

// The processors this process may run on (taskset, cgroup cpusets), not the machine's count.
unsigned AffinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

int main(int argc, char** argv) {
  int phones = 16, pairs = 3;
  bool perPhone = false, scaling = true, rate = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--phones") && i + 1 < argc)
      phones = std::max(1, std::min(16, std::atoi(argv[++i])));
    if (!std::strcmp(argv[i], "--pairs") && i + 1 < argc) pairs = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--emulator-per-phone")) perPhone = true;
    if (!std::strcmp(argv[i], "--skip-scaling")) scaling = false;
    if (!std::strcmp(argv[i], "--skip-rate")) rate = false;
  }
  const unsigned cores = AffinityCores();

  // The demo firmware, as `qxdz demo` writes it.
  char dir[] = "/tmp/qx-station-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string dz = std::string(dir) + "/demo.dz";
  dz::CDZWriter writer({});
  const auto images = dz::DemoImages();
  if (!writer.Write(dz, images)) {
    std::fprintf(stderr, "bench_station: %s\n", writer.GetErrorText().c_str());
    return 1;
  }
  double bytes = 0;
  for (const auto& img : images) bytes += img.dwSize;
  std::printf("station bench: demo firmware %.1f MB, %u cores this process may use (affinity)\n", bytes / 1e6,
              cores);

  int status = 0;
  if (scaling) {
    StationSpec spec;
    spec.firmware = dz;
    // The smallest scale at which the phones' own real-time margins (the drain before a phone drops off
    // the bus, the least gap between the two answers of a delayed command) stay below the scaled waits.
    spec.timeScale = 0.01;
    spec.emulatorPerPhone = perPhone;
    spec.verify = false;  // the tests judge the phones; here the verdict would only delay the phones' start
    std::vector<double> ratios, singles, aggregates;
    double target = 0;
    for (int p = 0; p < pairs && status == 0; ++p) {
      // One phone, then many, then many, then one: neither is always measured first.
      Timing one, many;
      for (int k = 0; k < 2; ++k) {
        const bool single = (k == 0) == (p % 2 == 0);
        spec.hostPorts = single ? "1" : "1-" + std::to_string(phones);
        (single ? one : many) = Run(spec, single ? 1 : phones, true);
      }
      if (!one.ok || !many.ok) {
        std::printf("scaling: run failed: %s%s\n", one.problem.c_str(), many.problem.c_str());
        status = 1;
        break;
      }
      const double single = bytes / (one.wallMs / 1000.0);
      const double aggregate = bytes * phones / (many.wallMs / 1000.0);
      target = 0.8 * std::min<double>(phones, cores / 2.0);
      ratios.push_back(aggregate / single);
      singles.push_back(single / 1e6);
      aggregates.push_back(aggregate / 1e6);
      std::printf(
          "scaling: pair %d: 1 phone %.2f s, %.1f MB/s; %d phones %.2f s, %.1f MB/s aggregate; %.2f x; CPU "
          "%.1f s\n",
          p + 1, one.wallMs / 1000, single / 1e6, phones, many.wallMs / 1000, aggregate / 1e6,
          aggregate / single, many.cpuSeconds);
      std::fflush(stdout);
    }
    if (!ratios.empty()) {
      const double med = Median(ratios);
      std::printf(
          "scaling: %d phones give %.2f x [%.2f, %.2f] the single phone (median of %zu pairs), target %.2f x "
          "(0.8 x min(%d, %u / 2)): %s (%s)\n",
          phones, med, *std::min_element(ratios.begin(), ratios.end()),
          *std::max_element(ratios.begin(), ratios.end()), ratios.size(), target, phones, cores,
          med >= target ? "met" : "NOT met",
          perPhone ? "one emulator process per phone" : "one emulator process");
      if (med < target) status = 1;
    }
  }
  if (rate) {
    // One phone at time scale 1 on the link model of a full-speed USB phone, the small firmware.
    StationSpec spec;
    spec.hostPorts = "1";
    spec.phoneArgs = {"--link-rate", "1200000", "--latency", "1"};
    spec.timeScale = 1.0;
    spec.limitMs = 600000;
    const Timing t = Run(spec, 1, false);
    if (!t.ok) {
      std::printf("rate: run failed: %s\n", t.problem.c_str());
      status = 1;
    } else {
      const double phone = t.wallMs / 1000.0;
      std::printf(
          "rate: one phone at time scale 1 (small firmware, 1.2 MB/s link) takes %.1f s: %.1f phones per "
          "hour "
          "per port, %.0f per hour per station of 16 ports\n",
          phone, 3600 / phone, 16 * 3600 / phone);
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
