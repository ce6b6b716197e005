// Phones per hour per station with and without fast re-attach, through the real processes (qxflash, the
// plug-in, qxphone) with the demo firmware, the emulator's link model at 1.2 MB/s and phones that come
// back 6 s after the switch to download mode and 25 s after the reset (plus a per-phone jitter). Both
// settings are measured in the same run, at time scale 1 unless --scale says otherwise. Target: with the
// option on at least 3 x the phones per hour with it off.
//
// Per phone the time from its identification to its final report is split into
// - waiting: from the switch to download mode, and from the 99 % progress after the reset, to the model
//   check that follows each (the host's notification times),
// - transfer: the image bytes at the link model's rate,
// - protocol: the rest.
//
//   bench_reattach [--phones 16] [--scale 1] [--jitter-ms 3000] [--only on|off] [--small-firmware]
//                  [--dump-notes]
// --small-firmware flashes the demo's images cut to a fortieth (0.6 MB instead of 25 MB): a station where
// the waits, not the transfer, decide.
// A run at scale 1 with the option off takes about three minutes; it is not part of CI.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "container/dz_writer.h"
#include "tests/host/e2e_harness.h"

namespace {

using qxtest::NoteTimeMs;
using qxtest::RunStation;
using qxtest::StationRun;
using qxtest::StationSpec;

constexpr double kLinkRate = 1.2e6;

struct PhoneTimes {
  double totalMs = 0, waitMs = 0;
};

struct Result {
  bool ok = false;
  std::string problem;
  std::vector<PhoneTimes> phones;
  double wallMs = 0;  // first identification to last final report
};

bool IsFinal(const nlohmann::json& n) {
  const int code = n.value("code", 0);
  return code == 4 || code == 3 || (code == 2 && n.value("text", "") == "OK");
}

// The switch to download mode ("Change Dload") and the 99 % progress after the reset each start a wait,
// which ends where the phone's model check after it reports the model.
bool StartsWait(const nlohmann::json& n) {
  return (n.value("code", 0) == 1 && n.value("value", 0) == 99) || n.value("text", "") == "Change Dload";
}
bool EndsWait(const nlohmann::json& n) { return n.value("code", 0) == 2 && n.value("text", "") == "QX512A"; }

Result Measure(const StationRun& run, int expect, bool dump) {
  Result r;
  if (!run.error.empty()) {
    r.problem = run.error;
    return r;
  }
  std::map<int, std::vector<nlohmann::json>> byCom;
  for (const auto& n : run.notes) byCom[n.value("com", 0)].push_back(n);
  double first = 1e300, last = 0;
  int ok = 0;
  for (const auto& [com, notes] : byCom) {
    PhoneTimes t;
    double start = -1, end = -1, waitFrom = -1;
    for (size_t i = 0; i < notes.size(); ++i) {
      const double ms = static_cast<double>(NoteTimeMs(notes[i]));
      const int code = notes[i].value("code", 0);
      if (start < 0 && (code == 5 || code == 16)) start = ms;
      if (IsFinal(notes[i])) {
        end = ms;
        ok += notes[i].value("text", "") == "OK" || code == 4 ? 1 : 0;
      }
      if (start >= 0 && end < 0 && StartsWait(notes[i])) waitFrom = ms;
      if (waitFrom >= 0 && EndsWait(notes[i])) {
        t.waitMs += ms - waitFrom;
        waitFrom = -1;
      }
      if (dump && com == byCom.begin()->first) std::printf("  %s\n", notes[i].dump().c_str());
    }
    if (start < 0 || end < 0) continue;
    t.totalMs = end - start;
    first = std::min(first, start);
    last = std::max(last, end);
    r.phones.push_back(t);
  }
  // Each phone reports OK once per its final notifications (host type 21 sends two).
  if (static_cast<int>(r.phones.size()) != expect || static_cast<int>(run.results.size()) != expect) {
    r.problem = std::to_string(run.results.size()) + " of " + std::to_string(expect) + " phones ended (" +
                run.host.err + ")";
    return r;
  }
  for (const auto& rec : run.results)
    if (rec.value("result", "") != "OK") r.problem = "a phone failed: " + rec.dump();
  r.wallMs = last - first;
  r.ok = r.problem.empty();
  (void)ok;
  return r;
}

struct Summary {
  double phoneS = 0, waitS = 0, transferS = 0, protocolS = 0, perHour = 0;
};

Summary Summarise(const Result& r, int phones, double bytes, double scale) {
  Summary s;
  for (const auto& p : r.phones) {
    s.phoneS += p.totalMs / 1000;
    s.waitS += p.waitMs / 1000;
  }
  s.phoneS /= static_cast<double>(r.phones.size());
  s.waitS /= static_cast<double>(r.phones.size());
  // The link model runs on the scaled clock like everything the phone does.
  s.transferS = bytes / kLinkRate * scale;
  s.protocolS = std::max(0.0, s.phoneS - s.waitS - s.transferS);
  // Every port serves one phone after the other: a station of `phones` ports.
  s.perHour = phones * 3600 / s.phoneS;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int phones = 16;
  double scale = 1.0;
  int jitterMs = 3000;
  std::string only;
  bool dump = false, small = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--phones") && i + 1 < argc) phones = std::clamp(std::atoi(argv[++i]), 1, 16);
    if (!std::strcmp(argv[i], "--scale") && i + 1 < argc) scale = std::atof(argv[++i]);
    if (!std::strcmp(argv[i], "--jitter-ms") && i + 1 < argc) jitterMs = std::max(0, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
    if (!std::strcmp(argv[i], "--dump-notes")) dump = true;
    if (!std::strcmp(argv[i], "--small-firmware")) small = true;
  }
  if (!(scale > 0 && scale <= 1)) scale = 1.0;

  char dir[] = "/tmp/qx-reattach-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string dz = std::string(dir) + "/demo.dz";
  dz::CDZWriter writer({});
  auto images = dz::DemoImages();
  if (small) {
    // The demo's images cut to a fortieth (the partition table stays whole), each from its own seed.
    uint32_t seed = 1;
    for (auto& img : images)
      if (img.dwSize > 4096) img = dz::DemoImage(img.nType, img.strName, img.dwSize / 40, ++seed);
  }
  if (!writer.Write(dz, images)) {
    std::fprintf(stderr, "bench_reattach: %s\n", writer.GetErrorText().c_str());
    return 1;
  }
  double bytes = 0;
  for (const auto& img : images) bytes += img.dwSize;
  std::printf(
      "reattach bench: %d phones, demo firmware %.1f MB of images, link 1.2 MB/s, time scale %g, "
      "phones back 6 s after the switch and 25 s after the reset (+ up to %d ms)\n",
      phones, bytes / 1e6, scale, jitterMs);
  std::fflush(stdout);

  StationSpec spec;
  spec.firmware = dz;
  spec.timeScale = scale;
  spec.hostPorts = "1-" + std::to_string(phones);
  spec.phoneArgs = {"--link-rate", "1200000",
                    "--latency",   "1",
                    "--set",       "dload-switch-ms=6000",
                    "--set",       "reset-ms=25000",
                    "--set",       "reattach-jitter-ms=" + std::to_string(jitterMs)};
  // A phone at scale 1 with the option off takes some 3 minutes; a hang still ends.
  spec.limitMs = static_cast<int>(std::max(60000.0, 900000 * scale));

  std::map<std::string, Summary> figures;
  int status = 0;
  for (const char* mode : {"on", "off"}) {
    if (!only.empty() && only != mode) continue;
    spec.hostArgs.clear();
    if (!std::strcmp(mode, "on")) spec.hostArgs.push_back("--fast-reattach");
    const StationRun run = RunStation(spec);
    const Result r = Measure(run, phones, dump);
    if (!r.ok) {
      std::printf("fast re-attach %s: run failed: %s (work folder %s)\n", mode, r.problem.c_str(),
                  run.workDir.c_str());
      status = 1;
      continue;
    }
    qxtest::RemoveWorkDir(run);
    const Summary s = Summarise(r, phones, bytes, scale);
    figures[mode] = s;
    std::printf(
        "fast re-attach %-3s: %.1f s per phone = %.1f s waiting + %.1f s transfer + %.1f s protocol; "
        "station run %.1f s; %.0f phones per hour per station of %d ports\n",
        mode, s.phoneS, s.waitS, s.transferS, s.protocolS, r.wallMs / 1000, s.perHour, phones);
    std::fflush(stdout);
  }
  if (figures.count("on") && figures.count("off")) {
    const double gain = figures["on"].perHour / figures["off"].perHour;
    std::printf("fast re-attach: %.2f x the phones per hour (target 3 x): %s\n", gain,
                gain >= 3 ? "met" : "NOT met");
    if (gain < 3) status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
