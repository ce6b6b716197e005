#include "tests/emulator/host_port.h"

#include "platform/clock.h"
#include "platform/serial_port.h"

namespace qx::emu::test {

bool CHostPort::Open(const std::string& path) {
  Close();
  int err = 0;
  m_fd = SerialOpen(path, &err);
  if (m_fd < 0) return false;
  SerialConfigure(m_fd, 115200, 8, 0, 0);
  // Half a frame left from the port before would otherwise run into the new port's first answer.
  m_pending.clear();
  m_async.ResetRx();
  return true;
}

void CHostPort::Close() {
  if (m_fd >= 0) SerialClose(m_fd);
  m_fd = -1;
}

bool CHostPort::Send(std::span<const uint8_t> payload, bool diag, int frameMode) {
  m_async.ComputeTxCRC(payload.data(), static_cast<int>(payload.size()), diag ? 1 : 0, frameMode);
  return SendBytes({m_async.m_pTxBuf, static_cast<size_t>(m_async.m_nTxLen)});
}

bool CHostPort::SendBytes(std::span<const uint8_t> bytes) {
  if (m_fd < 0) return false;
  return SerialWrite(m_fd, bytes.data(), bytes.size(), 5000).status == IoStatus::kOk;
}

CHostPort::Rx CHostPort::Recv(std::vector<uint8_t>* pOut, uint32_t realTimeoutMs) {
  const uint64_t end = RealMs() + realTimeoutMs;
  for (;;) {
    if (!m_pending.empty()) {
      size_t used = 0;
      const auto ev = m_async.FeedRx(m_pending.data(), m_pending.size(), &used);
      // Only the bytes the framer used go: when one read brings two frames, the second waits here
      // for the next Recv.
      m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(used));
      if (ev == CAsync::RX_GOOD) {
        auto p = m_async.RxPayload();
        if (pOut) pOut->assign(p.begin(), p.end());
        return Rx::kGood;
      }
      if (ev == CAsync::RX_BAD) return Rx::kBad;
    }
    if (m_fd < 0) return Rx::kGone;
    const uint64_t now = RealMs();
    if (now >= end) return Rx::kTimeout;
    // Waits in slices: with 120 ms left, at most 50, 50, then 20.
    const PollStatus ps = SerialWaitReadable(m_fd, static_cast<int>(std::min<uint64_t>(end - now, 50)));
    if (ps == PollStatus::kHangup || ps == PollStatus::kError) return Rx::kGone;
    if (ps != PollStatus::kReadable) continue;
    uint8_t buf[4096];
    const IoResult r = SerialRead(m_fd, buf, sizeof buf);
    if (r.status == IoStatus::kGone) return Rx::kGone;
    m_pending.insert(m_pending.end(), buf, buf + r.n);
  }
}

// Returns the next frame to arrive, so an unread answer to an earlier request would be taken for
// this one's.
std::vector<uint8_t> CHostPort::Xfer(std::span<const uint8_t> payload, uint32_t realTimeoutMs) {
  std::vector<uint8_t> out;
  if (!Send(payload)) return out;
  if (Recv(&out, realTimeoutMs) != Rx::kGood) out.clear();
  return out;
}

// On a time-out the text so far is returned, so callers must search it for the marker themselves.
std::string CHostPort::ReadText(const std::string& until, uint32_t realTimeoutMs) {
  std::string s;
  const uint64_t end = RealMs() + realTimeoutMs;
  while (m_fd >= 0 && RealMs() < end && s.find(until) == std::string::npos) {
    if (SerialWaitReadable(m_fd, 50) != PollStatus::kReadable) continue;
    uint8_t buf[256];
    const IoResult r = SerialRead(m_fd, buf, sizeof buf);
    if (r.status == IoStatus::kGone) break;
    s.append(reinterpret_cast<const char*>(buf), r.n);
  }
  return s;
}

}  // namespace qx::emu::test
