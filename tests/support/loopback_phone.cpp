/*
 * Plays the phone on an in-memory line. A write by the port runs OnWrite, which feeds the bytes to
 * m_asm, records the payload of a good frame and puts the script's answer back on the line. m_asm
 * lives as long as the phone, so a frame split over two writes still completes.
 */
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

Bytes LoopbackPhone::OnWrite(std::span<const uint8_t> written) {
  size_t off = 0;
  while (off < written.size()) {
    size_t used = 0;
    const CAsync::RxEvent ev = m_asm->FeedRx(written.data() + off, written.size() - off, &used);
    off += used;
    if (ev != CAsync::RX_GOOD) continue;
    const auto p = m_asm->RxPayload();
    // Taken before the payload is stored, so the first frame has index 0.
    const int index = static_cast<int>(m_requests.size());
    m_requests.emplace_back(p.begin(), p.end());
    if (!m_script) continue;
    const Bytes answer = m_script(m_requests.back(), index);
    if (answer.empty()) continue;
    m_line->InjectAfter(m_delay ? m_delay(index) : 0, m_bRaw ? answer : Frame(answer));
  }
  // Nothing to hand back here: answers were injected above, with their own delay.
  return {};
}

}  // namespace qxtest
