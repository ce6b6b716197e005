// Loading one 200 MB image (partly compressible, enciphered) through LoadImages, against the three costs
// no loader can avoid, measured in the same run on the same bytes: RC4 over the stored bytes, inflating
// the gzip stream, MD5 over the image. Counters: the load time as a multiple of their sum (target 1.3 at
// most) and the peak resident memory during the load as a multiple of the image size (target 2.2).
#include <benchmark/benchmark.h>
#include <nettle/arcfour.h>
#include <nettle/md5.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "container/dz_archive.h"
#include "container/dz_writer.h"
#include "container/image_table.h"
#include "platform/file.h"
#include "platform/module_path.h"

namespace {

constexpr uint32_t kImageSize = 200u * 1000 * 1000;

// Resident set and its high-water mark, in bytes (Linux /proc).
uint64_t ProcStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::stoull(line.substr(n + 1)) * 1024;
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Fixture {
  std::string path;
  uint32_t storedOffset = 0;
  uint32_t storedSize = 0;

  Fixture() {
    path = qx::TempDirectory() + "/bench-container-" + std::to_string(::getpid()) + ".dz";
    dz::SWriterOptions o;
    o.nVersion = 1;
    o.strPassPhrase = "kOalAsTeW";
    dz::CDZWriter w(o);
    if (!w.Write(path, {dz::DemoImage(IMAGE_AMSS, "amss.mbn", kImageSize, 3)})) std::abort();
    C3GDZ dz;
    if (!dz.Open(path)) std::abort();
    CDZArchive a(&dz);
    dz::ST_SUB_HEADER h;
    if (!a.SeekSubHeader(dz.GetOffsets().front().dwOffset, &h)) std::abort();
    storedOffset = dz.GetOffsets().front().dwOffset + 196;
    storedSize = h.dwStoredSize;
  }
  // The stored bytes of the one sub file, enciphered.
  std::vector<uint8_t> Stored() const {
    std::vector<uint8_t> b(storedSize);
    std::ifstream in(path, std::ios::binary);
    in.seekg(storedOffset);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
  }
  ~Fixture() { qx::RemoveFile(path); }
};

void BM_LoadImage200MB(benchmark::State& state) {
  static Fixture f;
  double load = 0, rc4 = 0, inflateS = 0, md5 = 0, peak = 0, rise = 0;
  for (auto _ : state) {
    // The three unavoidable costs, each on its own; their buffers are gone before the load starts.
    {
      std::vector<uint8_t> work = f.Stored();
      std::vector<uint8_t> image(kImageSize);
      {
        uint8_t key[16];
        md5_ctx m;
        md5_init(&m);
        md5_update(&m, 9, reinterpret_cast<const uint8_t*>("kOalAsTeW"));
        md5_digest(&m, 16, key);
        arcfour_ctx ctx;
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t off = 0; off < work.size(); off += 0x4000) {
          arcfour_set_key(&ctx, 16, key);
          arcfour_crypt(&ctx, std::min<size_t>(0x4000, work.size() - off), work.data() + off,
                        work.data() + off);
        }
        rc4 += Seconds(t0);
      }
      {
        z_stream zs{};
        inflateInit2(&zs, 31);
        zs.next_in = work.data();
        zs.avail_in = static_cast<uInt>(work.size());
        zs.next_out = image.data();
        zs.avail_out = static_cast<uInt>(image.size());
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = inflate(&zs, Z_FINISH);
        inflateS += Seconds(t0);
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) state.SkipWithError("inflate failed");
      }
      {
        md5_ctx m;
        md5_init(&m);
        const auto t0 = std::chrono::steady_clock::now();
        md5_update(&m, image.size(), image.data());
        uint8_t d[16];
        md5_digest(&m, 16, d);
        md5 += Seconds(t0);
        benchmark::DoNotOptimize(d);
      }
    }

    ResetImageTable();
    const uint64_t before = ProcStatus("VmRSS:");
    ResetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    if (!SetImagePaths(f.path.c_str(), 1u << IMAGE_AMSS) ||
        LoadImages(f.path.c_str(), 1u << IMAGE_AMSS) != 1 || g_ImageTable[IMAGE_AMSS].dwSize != kImageSize)
      state.SkipWithError("load failed");
    load += Seconds(t0);
    const uint64_t hwm = ProcStatus("VmHWM:");
    peak += static_cast<double>(hwm) / kImageSize;
    rise += static_cast<double>(hwm - before) / kImageSize;
    ResetImageTable();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_s"] = load / n;
  state.counters["rc4_s"] = rc4 / n;
  state.counters["inflate_s"] = inflateS / n;
  state.counters["md5_s"] = md5 / n;
  state.counters["load_vs_costs"] = load / (rc4 + inflateS + md5);
  state.counters["peak_rss_vs_image"] = peak / n;
  state.counters["rss_rise_vs_image"] = rise / n;
  state.counters["stored_MB"] = static_cast<double>(f.storedSize) / 1e6;
}
BENCHMARK(BM_LoadImage200MB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
