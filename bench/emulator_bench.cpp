// The handset emulator under station load, and its link model.
//
// - BM_Station16RoundTrip: 16 phones, 16 host threads at once, each sending DIAG requests back to back on
//   its own port. The counters give the worst and the mean round trip; the plug-in's shortest DIAG
//   time-out is 200 ms (and its waits never expire before 500 ms real), so the worst case must stay far
//   below that on a loaded machine.
// - BM_LinkModelStopAndWait: 4 KiB EFS2 writes, each waiting for its answer, over a modelled USB
//   full-speed link (1.2 MB/s, 1 ms turnaround) against an unlimited one: what a stop-and-wait protocol
//   gets out of a realistic link, the figure pipelining is measured against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "emulator/station.h"
#include "link/async.h"
#include "platform/clock.h"
#include "platform/serial_port.h"

namespace {

// One host port: frames a request, waits for one answer frame (bounded).
class CBenchPort {
 public:
  explicit CBenchPort(const std::string& path) {
    int e = 0;
    m_fd = qx::SerialOpen(path, &e);
    if (m_fd >= 0) qx::SerialConfigure(m_fd, 115200, 8, 0, 0);
  }
  ~CBenchPort() { qx::SerialClose(m_fd); }
  bool Ok() const { return m_fd >= 0; }
  bool Xfer(const std::vector<uint8_t>& req) {
    m_async.ComputeTxCRC(req.data(), static_cast<int>(req.size()), 1, 0);
    if (qx::SerialWrite(m_fd, m_async.m_pTxBuf, static_cast<size_t>(m_async.m_nTxLen), 5000).status !=
        qx::IoStatus::kOk)
      return false;
    const uint64_t end = qx::RealMs() + 5000;
    uint8_t buf[4096];
    while (qx::RealMs() < end) {
      if (qx::SerialWaitReadable(m_fd, 50) != qx::PollStatus::kReadable) continue;
      const qx::IoResult r = qx::SerialRead(m_fd, buf, sizeof buf);
      size_t off = 0;
      while (off < r.n) {
        size_t used = 0;
        const auto ev = m_async.FeedRx(buf + off, r.n - off, &used);
        off += used;
        if (ev == CAsync::RX_GOOD) return true;
        if (ev == CAsync::RX_BAD) return false;
      }
    }
    return false;
  }

 private:
  int m_fd = -1;
  CAsync m_async;
};

void BM_Station16RoundTrip(benchmark::State& state) {
  qx::emu::CTempDeviceDir dir;
  qx::emu::StationOptions opt;
  for (int c = 41; c <= 56; ++c) opt.ports.push_back(c);
  qx::emu::CStation st(opt);
  std::string err;
  if (!st.Start(&err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  constexpr int kPerThread = 50;
  double worst = 0, sum = 0;
  uint64_t count = 0, failures = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<double> worstOf(16, 0), sumOf(16, 0);
    std::atomic<uint64_t> fails{0};
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] {
        CBenchPort port(dir.Path() + "/COM" + std::to_string(41 + i));
        if (!port.Ok()) {
          fails += kPerThread;
          return;
        }
        const std::vector<uint8_t> reqs[] = {{0x00}, {0x4B, 0xFC, 0x04, 0x00}, {0x4B, 0xFB, 0x01, 0x00}};
        for (int k = 0; k < kPerThread; ++k) {
          const auto t0 = std::chrono::steady_clock::now();
          if (!port.Xfer(reqs[k % 3])) ++fails;
          const double ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          worstOf[static_cast<size_t>(i)] = std::max(worstOf[static_cast<size_t>(i)], ms);
          sumOf[static_cast<size_t>(i)] += ms;
        }
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 16; ++i) {
      worst = std::max(worst, worstOf[static_cast<size_t>(i)]);
      sum += sumOf[static_cast<size_t>(i)];
    }
    count += 16 * kPerThread;
    failures += fails;
  }
  state.counters["worst_ms"] = worst;
  state.counters["mean_ms"] = count ? sum / static_cast<double>(count) : 0;
  state.counters["failed"] = static_cast<double>(failures);
  state.SetItemsProcessed(static_cast<int64_t>(count));
  st.Stop();
}
BENCHMARK(BM_Station16RoundTrip)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_LinkModelStopAndWait(benchmark::State& state) {
  qx::emu::CTempDeviceDir dir;
  qx::emu::PhoneOptions po;
  po.comPort = 41;
  if (state.range(0)) po.link = {1200000, 1};
  qx::emu::CEmuPhone phone(po);
  std::string err;
  if (!phone.Start(&err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  CBenchPort port(phone.DevicePath());
  // Open a file once, then write 4 KiB blocks at growing offsets (wrapping so the file system never
  // fills).
  std::vector<uint8_t> open = {0x4B, 0x13, 0x02, 0x00, 0x41, 0, 0, 0, 1, 0, 0, 0, 'b', '.', 'b', 'i', 'n', 0};
  if (!port.Xfer(open)) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> w(12 + 4096, 0x33);
  w[0] = 0x4B, w[1] = 0x13, w[2] = 0x05, w[3] = 0x00;
  w[4] = 3, w[5] = w[6] = w[7] = 0;  // first descriptor the phone hands out
  uint32_t off = 0;
  for (auto _ : state) {
    w[8] = static_cast<uint8_t>(off), w[9] = static_cast<uint8_t>(off >> 8),
    w[10] = static_cast<uint8_t>(off >> 16);
    w[11] = 0;
    if (!port.Xfer(w)) {
      state.SkipWithError("write failed");
      return;
    }
    off = (off + 4096) % (1u << 20);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
  phone.Stop();
}
BENCHMARK(BM_LinkModelStopAndWait)->Arg(0)->Arg(1)->ArgNames({"usb_fs_link"})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
