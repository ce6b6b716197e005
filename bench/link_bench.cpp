// Framing throughput beside memcpy, and one request/response exchange over a pseudo-terminal against an
// echoing peer beside the bare pseudo-terminal round trip of the same bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/async.h"
#include "link/hdlc_comm.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/settings.h"

namespace {

// The copy, encode and decode benchmarks all work on this many payload bytes per iteration, so
// their bytes-per-second figures compare directly.
constexpr size_t kPayload = 16 * 1024;

// clean: no byte needs escaping; otherwise uniformly random bytes (about 1 in 128 is 7D or 7E).
std::vector<uint8_t> Payload(bool clean) {
  // The fixed seed gives every benchmark the same byte sequence. The clean variant differs only
  // where a 7D or 7E became 55, so both variants have the same length.
  std::mt19937 rng(1);
  std::vector<uint8_t> p(kPayload);
  for (auto& b : p) {
    b = static_cast<uint8_t>(rng());
    if (clean && (b == 0x7D || b == 0x7E)) b = 0x55;
  }
  return p;
}

void BM_Memcpy(benchmark::State& state) {
  const auto src = Payload(false);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // These two calls make the copied bytes count as used; without them the compiler could drop
    // the copy, since nothing reads dst.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy);

void BM_Encode(benchmark::State& state) {
  const auto p = Payload(state.range(0) != 0);
  CAsync a;
  for (auto _ : state) {
    a.ComputeTxCRC(p.data(), static_cast<int>(p.size()), 1, 0);
    benchmark::DoNotOptimize(a.m_nTxLen);
  }
  // The rate counts payload bytes before framing, so the extra bytes that escaping adds show up as
  // a lower figure rather than as more work done.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_Encode)->Arg(1)->Arg(0)->ArgName("clean");

void BM_Decode(benchmark::State& state) {
  const auto p = Payload(state.range(0) != 0);
  CAsync tx, rx;
  // The frame is built once, outside the timed loop. One receiver then takes it again and again,
  // so each pass relies on the previous frame having been completed; a single call must return
  // RX_GOOD for the whole frame.
  tx.ComputeTxCRC(p.data(), static_cast<int>(p.size()), 1, 0);
  for (auto _ : state) {
    size_t used = 0;
    if (rx.FeedRx(tx.m_pTxBuf, static_cast<size_t>(tx.m_nTxLen), &used) != CAsync::RX_GOOD) {
      state.SkipWithError("frame did not decode");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(0)->ArgName("clean");

// The phone side: echoes every byte back as it arrives.
class EchoPeer {
 public:
  // Points the device_dir setting at a new folder and links COM41 there to the pseudo-terminal's
  // slave side, so a peer must exist before a benchmark opens the port. The thread starts last
  // because it uses m_fd at once.
  EchoPeer() {
    m_dir = std::filesystem::temp_directory_path() / ("qxbench-" + std::to_string(qx::RealMs()));
    std::filesystem::create_directories(m_dir);
    qx::GetSettings().Set("device_dir", m_dir.string());
    std::string slave;
    m_fd = qx::PtyOpenMaster(&slave);
    std::filesystem::create_symlink(slave, m_dir / "COM41");
    m_thread = std::thread([this] {
      uint8_t buf[4096];
      while (m_run) {
        // The 50 ms limit lets the loop look at m_run again when no data comes, which bounds how
        // long the destructor waits in join.
        if (qx::SerialWaitReadable(m_fd, 50) != qx::PollStatus::kReadable) continue;
        const auto r = qx::SerialRead(m_fd, buf, sizeof buf);
        if (r.status == qx::IoStatus::kOk && r.n) qx::SerialWrite(m_fd, buf, r.n, 1000);
      }
    });
  }
  ~EchoPeer() {
    // The thread has to end before the descriptor is closed, or it could still poll or read it.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    m_run = false;
    m_thread.join();
    qx::SerialClose(m_fd);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

 private:
  std::filesystem::path m_dir;
  int m_fd = -1;
  std::atomic<bool> m_run{true};
  std::thread m_thread;
};

// A DIAG version request's frame and an answer of the same length, echoed.
const std::vector<uint8_t> kRequest = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

void BM_PtyRoundTripBare(benchmark::State& state) {
  EchoPeer peer;
  int err = 0;
  const int fd = qx::SerialOpen(qx::GetSettings().DeviceDir() + "/COM41", &err);
  qx::SerialConfigure(fd, 115200, 8, 0, 0);
  CAsync a;
  // Framing happens once, before the loop, so the timing covers only the transport.
  a.ComputeTxCRC(kRequest.data(), static_cast<int>(kRequest.size()), 1, 0);
  uint8_t buf[256];
  for (auto _ : state) {
    qx::SerialWrite(fd, a.m_pTxBuf, static_cast<size_t>(a.m_nTxLen), 1000);
    size_t got = 0;
    // The echo may arrive in several pieces, so reads are added up until the whole frame length is
    // back.
    while (got < static_cast<size_t>(a.m_nTxLen)) {
      if (qx::SerialWaitReadable(fd, 1000) != qx::PollStatus::kReadable) break;
      got += qx::SerialRead(fd, buf, sizeof buf).n;
    }
  }
  qx::SerialClose(fd);
}
// Wall-clock time is needed because most of a round trip is spent waiting for the peer's thread,
// which this thread's CPU time would miss.
BENCHMARK(BM_PtyRoundTripBare)->UseRealTime();

void BM_PtyExchange(benchmark::State& state) {
  g_nTransportMode = 1;
  // Declared before comm, so it is destroyed after it and the echo thread outlives the port's
  // user.
  EchoPeer peer;
  CHdlcComm comm;
  comm.Open(41);
  ST_PACKET* pkt = comm.GetPacket();
  std::memcpy(pkt->pReq, kRequest.data(), kRequest.size());
  for (auto _ : state) {
    // The echoed request is itself a well-formed frame, so it serves as the answer; any result
    // other than 1 ends the run with an error.
    if (comm.AsyncTxRx(pkt->pReq, pkt->pRsp, static_cast<int>(kRequest.size()), 3000, 1, 0, 0) != 1) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  comm.Close();
}
BENCHMARK(BM_PtyExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
