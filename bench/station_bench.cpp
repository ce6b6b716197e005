// Station benchmarks through the real processes (qxflash, the plug-in, qxphone) with the demo firmware:
//
// 1. Scaling: 16 phones flashed at once against one phone alone, with every wait scaled away (a tiny
//    time scale) and an unlimited link, so that moving the data dominates. Target: the aggregate rate is
//    at least 0.8 x min(16, cores / 2) x the single phone's.
// 2. Phones per hour per station at time scale 1 with the emulator's link model at 1.2 MB/s: one phone
//    is timed at two time scales; its time is R + s x V (R: what does not scale, the work of the
//    processes; V: what the clock scales, the specified waits, the link model's transfer, the phone's own
//    delays), so the time at scale 1 is R + V.
//
//   bench_station [--phones 16] [--emulator-per-phone] [--skip-scaling] [--skip-rate]
// (other arguments, such as the benchmark runner's, are ignored)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "container/dz_writer.h"
#include "tests/host/e2e_harness.h"

namespace {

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

// Per phone: from its identification to its final report, from the host's notification times.
Timing Measure(const StationRun& run, int expectPhones, double cpuSeconds) {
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
    if ((code == 5 || code == 16) && !start.count(com)) start[com] = ms;
    if (code == 4 || (code == 2 && n.value("text", "") == "OK") || code == 3) end[com] = ms;
  }
  int ok = 0;
  for (const auto& [com, outcomes] : run.outcomes)
    for (const auto& o : outcomes) ok += o.ok ? 1 : 0;
  t.phones = static_cast<int>(start.size());
  if (ok != expectPhones || static_cast<int>(end.size()) != expectPhones) {
    t.problem =
        std::to_string(ok) + " of " + std::to_string(expectPhones) + " phones OK (" + run.host.err + ")";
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

Timing Run(StationSpec spec, int phones) {
  const double cpu0 = CpuSecondsOfChildren();
  StationRun run = RunStation(spec);
  const Timing t = Measure(run, phones, CpuSecondsOfChildren() - cpu0);
  if (t.ok) qxtest::RemoveWorkDir(run);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int phones = 16;
  bool perPhone = false, scaling = true, rate = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--phones") && i + 1 < argc)
      phones = std::max(1, std::min(16, std::atoi(argv[++i])));
    if (!std::strcmp(argv[i], "--emulator-per-phone")) perPhone = true;
    if (!std::strcmp(argv[i], "--skip-scaling")) scaling = false;
    if (!std::strcmp(argv[i], "--skip-rate")) rate = false;
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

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
  std::printf("station bench: demo firmware %.1f MB, %u cores\n", bytes / 1e6, cores);

  int status = 0;
  if (scaling) {
    StationSpec spec;
    spec.firmware = dz;
    spec.timeScale = 0.0001;
    spec.emulatorPerPhone = perPhone;
    spec.hostPorts = "1";
    const Timing one = Run(spec, 1);
    spec.hostPorts = "1-" + std::to_string(phones);
    const Timing many = Run(spec, phones);
    if (!one.ok || !many.ok) {
      std::printf("scaling: run failed: %s%s\n", one.problem.c_str(), many.problem.c_str());
      status = 1;
    } else {
      const double single = bytes / (one.wallMs / 1000.0);
      const double aggregate = bytes * phones / (many.wallMs / 1000.0);
      const double target = 0.8 * std::min<double>(phones, cores / 2.0) * single;
      std::printf(
          "scaling: 1 phone %.2f s, %.1f MB/s; %d phones %.2f s (%.2f s per phone), %.1f MB/s aggregate\n",
          one.wallMs / 1000, single / 1e6, phones, many.wallMs / 1000, many.sumPhoneMs / phones / 1000,
          aggregate / 1e6);
      std::printf("scaling: %.2f x the single phone, target %.2f x (0.8 x min(%d, %u / 2)): %s\n",
                  aggregate / single, target / single, phones, cores,
                  aggregate >= target ? "met" : "NOT met");
      std::printf("scaling: CPU of the processes %.1f s in %.1f s wall = %.1f of %u cores busy (%s)\n",
                  many.cpuSeconds, many.wallMs / 1000, many.cpuSeconds / (many.wallMs / 1000), cores,
                  perPhone ? "one emulator process per phone" : "one emulator process");
      if (aggregate < target) status = 1;
    }
  }
  if (rate) {
    // Two time scales, one phone, the link model of a full-speed USB phone.
    StationSpec spec;
    spec.firmware = dz;
    spec.hostPorts = "1";
    spec.phoneArgs = {"--link-rate", "1200000", "--latency", "1"};
    const double s1 = 0.02, s2 = 0.05;
    spec.timeScale = s1;
    const Timing a = Run(spec, 1);
    spec.timeScale = s2;
    const Timing b = Run(spec, 1);
    if (!a.ok || !b.ok) {
      std::printf("rate: run failed: %s%s\n", a.problem.c_str(), b.problem.c_str());
      status = 1;
    } else {
      const double v = (b.wallMs - a.wallMs) / (s2 - s1) / 1000.0;  // scaled part at scale 1, s
      const double r = a.wallMs / 1000.0 - s1 * v;                  // unscaled part, s
      const double waits = 40 + 100;  // switch to download mode (COM transport), restart after the reset
      const double transfer = bytes / 1.2e6;
      const double phone = r + v;
      std::printf("rate: one phone %.2f s at scale %.2f, %.2f s at scale %.2f\n", a.wallMs / 1000, s1,
                  b.wallMs / 1000, s2);
      std::printf(
          "rate: at scale 1 a phone takes %.1f s = %.1f s that scales (%.0f s specified waits, %.1f s "
          "transfer at 1.2 MB/s, %.1f s the phone's delays and protocol) + %.1f s that does not\n",
          phone, v, waits, transfer, v - waits - transfer, r);
      std::printf("rate: %.1f phones per hour per port, %.0f per hour per station of 16 ports\n",
                  3600 / phone, 16 * 3600 / phone);
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
