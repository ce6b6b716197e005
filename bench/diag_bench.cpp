// A full NV backup of the fallback ranges (4573 item reads) against the emulated phone over a
// pseudo-terminal, beside 4573 bare request/response round trips of the same NV read requests on the
// same pseudo-terminal (framed by hand, written and read straight through the tty calls). Both are
// measured in the same iteration; the counter "ratio" is backup time / bare time (target: at most 2).
#include <benchmark/benchmark.h>

#include <string>

#include "diag/nv_diag.h"
#include "emulator/phone.h"
#include "emulator/station.h"
#include "link/async.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/settings.h"
#include "support/exchange.h"

namespace {

// Item numbers of a backup of the ranges, in reading order.
std::vector<uint16_t> BackupItems(const ST_NV_RANGES& r) {
  std::vector<uint16_t> items;
  for (int i = 0; i < r.qctMax; ++i) items.push_back(static_cast<uint16_t>(i));
  for (int i = r.qxkMin; i < r.qxkMax; ++i) items.push_back(static_cast<uint16_t>(i));
  return items;
}

// One request and its answer on a raw tty descriptor; false when no whole frame came within 5 s.
bool BareRoundTrip(int fd, CAsync& framer, const uint8_t* frame, size_t len) {
  if (qx::SerialWrite(fd, frame, len, 5000).status != qx::IoStatus::kOk) return false;
  framer.ResetRx();
  const qx::ProtocolDeadline deadline(5000);
  uint8_t buf[1024];
  while (!deadline.Expired()) {
    if (qx::SerialWaitReadable(fd, 10) != qx::PollStatus::kReadable) continue;
    const auto r = qx::SerialRead(fd, buf, sizeof buf);
    size_t off = 0;
    while (off < r.n) {
      size_t used = 0;
      const auto ev = framer.FeedRx(buf + off, r.n - off, &used);
      off += used;
      if (ev == CAsync::RX_GOOD) return true;
    }
  }
  return false;
}

void BM_NvBackupVsBareRoundTrip(benchmark::State& state) {
  g_nTransportMode = 1;
  qx::SetTimeScale(1.0);
  qx::GetSettings().Set("log_viewer", "");
  qx::emu::CTempDeviceDir dir;
  qx::emu::PhoneOptions o;
  o.comPort = 41;
  qx::emu::CEmuPhone phone(o);
  std::string err;
  if (!phone.Start(&err)) {
    state.SkipWithError(("phone did not start: " + err).c_str());
    return;
  }
  const std::string path = dir.Path() + "/nv_backup_41.nv2";
  const auto items = BackupItems(kFallbackNvRanges);

  // The bare requests, framed once up front.
  std::vector<std::vector<uint8_t>> frames;
  {
    CAsync framer;
    uint8_t req[NV_ITEM_PACKET_SIZE] = {DIAG_NV_READ_F};
    for (uint16_t item : items) {
      qx::PutLe16(req + 1, item);
      framer.ComputeTxCRC(req, sizeof req, 1, 0);
      frames.emplace_back(framer.m_pTxBuf, framer.m_pTxBuf + framer.m_nTxLen);
    }
  }

  double backupMs = 0, bareMs = 0;
  for (auto _ : state) {
    {
      qxtest::Exchange hdlc;
      if (hdlc.Open(41) != 1) {
        state.SkipWithError("port did not open");
        return;
      }
      CNvExDiag nv;
      nv.Init(hdlc.Comm(), nullptr, nullptr);
      const uint64_t t0 = qx::RealMs();
      const int rc = nv.BackupNv(path, kFallbackNvRanges);
      backupMs += static_cast<double>(qx::RealMs() - t0);
      hdlc.Close();
      if (rc != NV_OK) {
        state.SkipWithError("backup failed");
        return;
      }
    }
    {
      int e = 0;
      const int fd = qx::SerialOpen(phone.DevicePath(), &e);
      if (fd < 0 || !qx::SerialConfigure(fd, 115200, 8, 0, 0)) {
        state.SkipWithError("tty did not open");
        return;
      }
      CAsync framer;
      const uint64_t t0 = qx::RealMs();
      for (const auto& f : frames) {
        if (!BareRoundTrip(fd, framer, f.data(), f.size())) {
          qx::SerialClose(fd);
          state.SkipWithError("bare round trip failed");
          return;
        }
      }
      bareMs += static_cast<double>(qx::RealMs() - t0);
      qx::SerialClose(fd);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["items"] = static_cast<double>(items.size());
  state.counters["backup_ms"] = backupMs / n;
  state.counters["bare_ms"] = bareMs / n;
  state.counters["us_per_read"] = 1000.0 * backupMs / n / static_cast<double>(items.size());
  state.counters["ratio"] = bareMs > 0 ? backupMs / bareMs : 0;
  phone.Stop();
}
BENCHMARK(BM_NvBackupVsBareRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
