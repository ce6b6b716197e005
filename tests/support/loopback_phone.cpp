#include "support/loopback_phone.h"

namespace qxtest {

Bytes Frame(const Bytes& payload) {
  CAsync a;
  a.ComputeTxCRC(payload.data(), static_cast<int>(payload.size()), 1, 0);
  return Bytes(a.m_pTxBuf, a.m_pTxBuf + a.m_nTxLen);
}

LoopbackPhone::LoopbackPhone(CSerial& port, bool bPurges) {
  auto line = std::make_unique<qx::CLoopbackTransport>(bPurges);
  m_line = line->SameLine();
  port.UseTransport(std::move(line));
  m_line->SetAnswer([this](std::span<const uint8_t> written) { return OnWrite(written); });
}

void LoopbackPhone::Serve(Script script, Delay delay) {
  m_script = std::move(script);
  m_delay = std::move(delay);
  m_bRaw = false;
}

void LoopbackPhone::ServeRaw(Script script, Delay delay) {
  Serve(std::move(script), std::move(delay));
  // Has to follow Serve, which clears the flag.
  m_bRaw = true;
}

void LoopbackPhone::Send(const Bytes& raw, uint32_t nMs) { m_line->InjectAfter(nMs, raw); }

std::optional<Bytes> LoopbackPhone::RawFrame(std::span<const uint8_t> w) {
  // Flags of the host's dummy write may come first; the frame itself is 7E, payload, FCS, 7E.
  size_t start = 0;
  while (start < w.size() && w[start] == HDLC_FLAG) ++start;
  if (start == 0 || w.size() - start < 3 || w.back() != HDLC_FLAG) return std::nullopt;
  const std::span<const uint8_t> body = w.subspan(start, w.size() - start - 1);
  const size_t n = body.size() - 2;
  const uint16_t fcs = qx::fcs::Compute(body.data(), n);
  if (body[n] != static_cast<uint8_t>(fcs) || body[n + 1] != static_cast<uint8_t>(fcs >> 8))
    return std::nullopt;
  return Bytes(body.begin(), body.begin() + static_cast<long>(n));
}

Bytes LoopbackPhone::OnWrite(std::span<const uint8_t> written) {
  if (m_bTakeRaw) {
    if (auto raw = RawFrame(written)) {
      OnRequest(std::move(*raw));
      return {};
    }
  }
  size_t off = 0;
  while (off < written.size()) {
    size_t used = 0;
    const CAsync::RxEvent ev = m_asm->FeedRx(written.data() + off, written.size() - off, &used);
    off += used;
    if (ev != CAsync::RX_GOOD) continue;
    const auto p = m_asm->RxPayload();
    OnRequest(Bytes(p.begin(), p.end()));
  }
  return {};
}

void LoopbackPhone::OnRequest(Bytes payload) {
  const int index = static_cast<int>(m_requests.size());
  m_requests.push_back(std::move(payload));
  if (!m_script) return;
  const Bytes answer = m_script(m_requests.back(), index);
  if (answer.empty()) return;
  m_line->InjectAfter(m_delay ? m_delay(index) : 0, m_bRaw ? answer : Frame(answer));
}

}  // namespace qxtest
