// The emulator's download mode: what the pipelined write buys over the block write on a modelled link,
// and how fast the phone side takes packets.
//
// - BM_EmuDloadBlockWrite / BM_EmuDloadPipelinedWrite: 512 KiB into NAND over a pseudo-terminal phone,
//   once on an unlimited link and once on a USB full-speed one (1.2 MB/s, 1 ms turnaround). The block
//   write waits for an ACK after every 4 KiB block and every 16 KiB program step; the pipelined write
//   sends 25 raw 16914-byte packets back to back and waits only for the window's record. Bytes/s is the
//   image rate the host sees.
// - BM_EmuLinkBulk: the link model alone: 64 raw packets written back to back with no wait, then the
//   records read. link_ratio is the modelled transfer time of the bytes sent over the time taken; it must
//   stay within 0.97 to 1.0 (a model slower than its label would flatter the pipelined write).
// - BM_EmuDloadServerPacket: one pipelined packet through the server in-process (no transport): the
//   phone side's own cost per 16 KiB, which must stay far below the link's transfer time so that 16
//   phones on two cores keep up.
#include <benchmark/benchmark.h>

#include <cstring>
#include <utility>

#include "emulator/dload_protocol.h"
#include "emulator/protocol_server.h"
#include "emulator/station.h"
#include "link/async.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/settings.h"

namespace {

using namespace qx::emu::dload;
using Bytes = std::vector<uint8_t>;

constexpr size_t kImage = 512 * 1024;

class CDloadPort {
 public:
  explicit CDloadPort(const std::string& path) {
    int e = 0;
    m_fd = qx::SerialOpen(path, &e);
    if (m_fd >= 0) qx::SerialConfigure(m_fd, 115200, 8, 0, 0);
  }
  ~CDloadPort() { qx::SerialClose(m_fd); }
  bool Ok() const { return m_fd >= 0; }
  bool Send(const Bytes& req, int frameMode) {
    m_tx.ComputeTxCRC(req.data(), static_cast<int>(req.size()), 0, frameMode);
    m_sent += static_cast<size_t>(m_tx.m_nTxLen);
    return qx::SerialWrite(m_fd, m_tx.m_pTxBuf, static_cast<size_t>(m_tx.m_nTxLen), 5000).status ==
           qx::IoStatus::kOk;
  }
  // One answer frame's payload, or empty after 5 s.
  Bytes Recv() {
    const uint64_t end = qx::RealMs() + 5000;
    for (;;) {
      if (!m_pending.empty()) {
        size_t used = 0;
        const auto ev = m_rx.FeedRx(m_pending.data(), m_pending.size(), &used);
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(used));
        if (ev == CAsync::RX_GOOD) {
          auto p = m_rx.RxPayload();
          return Bytes(p.begin(), p.end());
        }
        if (ev == CAsync::RX_BAD) return {};
        continue;
      }
      if (qx::RealMs() >= end) return {};
      if (qx::SerialWaitReadable(m_fd, 50) != qx::PollStatus::kReadable) continue;
      uint8_t buf[4096];
      const qx::IoResult r = qx::SerialRead(m_fd, buf, sizeof buf);
      m_pending.insert(m_pending.end(), buf, buf + r.n);
    }
  }
  bool Xfer(const Bytes& req, int frameMode, const Bytes& want) {
    return Send(req, frameMode) && Recv() == want;
  }
  // Bytes written since the last call.
  size_t TakeSent() { return std::exchange(m_sent, 0); }
  // What a download session sets up before the programmer writes an image: trusted mode, partition table,
  // the AMSS announcement.
  bool Prepare() {
    Bytes table(4 + kHeaderImageSize, 0x11);
    table[0] = DLOAD_NAND_PARTITION_F, table[1] = 2, table[2] = 0, table[3] = 0;
    Bytes unlock{DLOAD_UNLOCK_F};
    const auto code = qx::GetSettings().SecurityCode();
    unlock.insert(unlock.end(), code.begin(), code.end());
    return Xfer(unlock, 1, Ack()) && Xfer({DLOAD_NAND_SEC_MODE, 1}, 1, Ack()) && Xfer(table, 1, Ack()) &&
           Xfer({DLOAD_NAND_IMAGE_INIT_F, 5, 0, 0, 0}, 1, Ack());
  }

 private:
  int m_fd = -1;
  CAsync m_tx, m_rx;
  Bytes m_pending;
  size_t m_sent = 0;
};

Bytes Packet(uint32_t offset, const uint8_t* p, uint32_t len, uint32_t seq, uint32_t kind) {
  Bytes r(kPipeLenNew, 0);
  r[0] = DLOAD_QXK_CMD;
  r[1] = DLOAD_QXK_SUB_ASYNC_WRITE_CMD;
  qx::PutLe32(&r[2], offset);
  qx::PutLe32(&r[6], len);
  qx::PutLe32(&r[10], seq);
  qx::PutLe32(&r[14], kind);
  std::memcpy(&r[kPipeHeaderNew], p, len);
  return r;
}

// A phone in download mode on its own device folder, with or without the USB full-speed link model.
struct BenchPhone {
  explicit BenchPhone(bool usbLink) {
    qx::emu::PhoneOptions po;
    po.comPort = 41;
    po.startMode = qx::emu::PhoneMode::Download;
    if (usbLink) po.link = {1200000, 1};
    phone = std::make_unique<qx::emu::CEmuPhone>(po);
    std::string err;
    {
      // The pipelined benchmark reads one record per window of 25 packets.
      auto g = phone->Model().Lock();
      phone->Model().config.ackStep = 25;
    }
    ok = phone->Start(&err);
    if (ok) port = std::make_unique<CDloadPort>(phone->DevicePath());
    ok = ok && port->Ok();
  }
  ~BenchPhone() {
    port.reset();
    phone->Stop();
  }
  qx::emu::CTempDeviceDir dir;
  std::unique_ptr<qx::emu::CEmuPhone> phone;
  std::unique_ptr<CDloadPort> port;
  bool ok = false;
};

void BM_EmuDloadBlockWrite(benchmark::State& state) {
  BenchPhone bp(state.range(0) != 0);
  if (!bp.ok) return state.SkipWithError("phone did not start");
  const Bytes img(kImage, 0x5A);
  for (auto _ : state) {
    if (!bp.port->Prepare()) return state.SkipWithError("announce");
    uint32_t nand = 0x30000;
    for (size_t off = 0; off < img.size(); off += 0x4000) {
      for (uint32_t ram = 0; ram < 0x4000; ram += 0x1000) {
        Bytes b(kWriteHeader + 0x1000, 0);
        b[0] = DLOAD_WRITE_F;
        qx::PutBe16(&b[2], static_cast<uint16_t>(ram));
        qx::PutBe16(&b[4], 0x1000);
        std::memcpy(&b[kWriteHeader], &img[off + ram], 0x1000);
        if (!bp.port->Xfer(b, 1, Ack())) return state.SkipWithError("block");
      }
      Bytes pr(9, 0);
      pr[0] = DLOAD_NAND_PROGRAM_F;
      qx::PutBe32(&pr[1], nand);
      qx::PutBe32(&pr[5], 0x4000);
      if (!bp.port->Xfer(pr, 1, Ack())) return state.SkipWithError("program");
      nand += 0x4000;
    }
    if (!bp.port->Xfer({DLOAD_NAND_FINALIZE_F}, 1, Ack())) return state.SkipWithError("finalize");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}
BENCHMARK(BM_EmuDloadBlockWrite)->Arg(0)->Arg(1)->ArgNames({"usb_fs_link"})->Iterations(3)->UseRealTime();

void BM_EmuDloadPipelinedWrite(benchmark::State& state) {
  BenchPhone bp(state.range(0) != 0);
  if (!bp.ok) return state.SkipWithError("phone did not start");
  const Bytes img(kImage, 0x5A);
  constexpr uint32_t kPkt = 16384, kWindow = 25;
  const uint32_t packets = static_cast<uint32_t>(kImage / kPkt);
  for (auto _ : state) {
    if (!bp.port->Prepare()) return state.SkipWithError("announce");
    for (uint32_t first = 0; first < packets; first += kWindow) {
      const uint32_t last = std::min(first + kWindow, packets) - 1;
      for (uint32_t seq = first; seq <= last; ++seq) {
        const uint32_t kind = seq + 1 == packets ? PIPE_FINAL : seq ? PIPE_NEXT : PIPE_FIRST;
        if (!bp.port->Send(Packet(seq * kPkt, &img[seq * kPkt], kPkt, seq, kind), 1))
          return state.SkipWithError("packet");
      }
      const Bytes rec = bp.port->Recv();
      if (rec.size() != kPipeRecordLen || qx::GetLe32(&rec[2]) != last || qx::GetLe32(&rec[10]) != 0)
        return state.SkipWithError("record");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}
BENCHMARK(BM_EmuDloadPipelinedWrite)->Arg(0)->Arg(1)->ArgNames({"usb_fs_link"})->Iterations(3)->UseRealTime();

void BM_EmuLinkBulk(benchmark::State& state) {
  constexpr uint32_t kRate = 1200000, kPkt = 16384, kPackets = 64;
  BenchPhone bp(true);
  if (!bp.ok) return state.SkipWithError("phone did not start");
  const Bytes img(kPkt, 0x5A);
  double modelled = 0, taken = 0;
  for (auto _ : state) {
    if (!bp.port->Prepare()) return state.SkipWithError("set-up");
    bp.port->TakeSent();
    const uint64_t t0 = qx::RealMs();
    for (uint32_t seq = 0; seq < kPackets; ++seq) {
      const uint32_t kind = seq + 1 == kPackets ? PIPE_FINAL : seq ? PIPE_NEXT : PIPE_FIRST;
      if (!bp.port->Send(Packet(seq * kPkt, img.data(), kPkt, seq, kind), 1))
        return state.SkipWithError("packet");
    }
    for (;;) {
      const Bytes rec = bp.port->Recv();
      if (rec.size() != kPipeRecordLen || qx::GetLe32(&rec[10]) != 0) return state.SkipWithError("record");
      if (qx::GetLe32(&rec[2]) == kPackets - 1) break;
    }
    taken += static_cast<double>(qx::RealMs() - t0) / 1000.0;
    modelled += static_cast<double>(bp.port->TakeSent()) / kRate;
  }
  state.counters["link_ratio"] = taken > 0 ? modelled / taken : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackets * kPkt);
}
BENCHMARK(BM_EmuLinkBulk)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EmuDloadServerPacket(benchmark::State& state) {
  class CNull final : public qx::emu::IResponder {
   public:
    void Send(std::span<const uint8_t>) override {}
    void SendLater(uint32_t, std::vector<uint8_t>) override {}
    void SwitchMode(qx::emu::PhoneMode, uint32_t) override {}
    const qx::emu::FaultRule* Fault() const override { return nullptr; }
    std::optional<qx::emu::FaultRule> Condition(qx::emu::FaultKind, uint16_t) override {
      return std::nullopt;
    }
    void Error(int, std::string) override {}
    int ComPort() const override { return 41; }
  } sink;
  qx::emu::CPhoneModel model(41);
  auto server = qx::emu::CreateDloadServer(qx::emu::ServerContext{41});
  server->OnStart(model);
  const Bytes data(16384, 0x5A);
  const Bytes announce{DLOAD_NAND_IMAGE_INIT_F, 5, 0, 0, 0};
  Bytes pkt = Packet(0, data.data(), 16384, 0, PIPE_FIRST);
  uint32_t seq = 0;
  Bytes table(4 + kHeaderImageSize, 0x11);
  table[0] = DLOAD_NAND_PARTITION_F, table[1] = 2, table[2] = 0, table[3] = 0;
  server->OnFrame(model, Bytes{DLOAD_NAND_SEC_MODE, 1}, sink);
  server->OnFrame(model, table, sink);
  server->OnFrame(model, announce, sink);
  for (auto _ : state) {
    // A fresh image every 64 packets keeps the stored image at 1 MiB.
    if (seq == 64) {
      server->OnFrame(model, announce, sink);
      seq = 0;
    }
    qx::PutLe32(&pkt[2], seq * 16384);
    qx::PutLe32(&pkt[10], seq);
    qx::PutLe32(&pkt[14], seq ? PIPE_NEXT : PIPE_FIRST);
    server->OnFrame(model, pkt, sink);
    ++seq;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 16384));
}
BENCHMARK(BM_EmuDloadServerPacket);

}  // namespace

BENCHMARK_MAIN();
