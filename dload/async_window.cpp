#include "dload/async_window.h"

#include <algorithm>

#include "dload/dload_packets.h"
#include "platform/bytes.h"

std::optional<ST_ACK_RECORD> DecodeAckRecord(std::span<const uint8_t> payload) {
  if (payload.size() != ACK_RECORD_LEN || payload[0] != DLOAD_QXK_CMD ||
      payload[1] != DLOAD_QXK_SUB_ASYNC_WRITE_CMD)
    return std::nullopt;
  ST_ACK_RECORD r;
  r.dwSeq = qx::GetLe32(payload.data() + 2);
  r.dwStep = qx::GetLe32(payload.data() + 6);
  r.dwErr = qx::GetLe32(payload.data() + 10);
  r.byNandErr = payload[14];
  return r;
}

CAsyncWindow::CAsyncWindow(uint32_t dwImageSize, uint32_t dwPacketLen, uint32_t nWindow)
    : m_dwSize(dwImageSize),
      m_dwPacketLen(std::max<uint32_t>(dwPacketLen, 1)),
      m_nWindow(std::max<uint32_t>(nWindow, 1)) {
  if (m_dwSize < 2) {
    m_fault.kind = EFault::TooSmall;
    return;
  }
  if (m_dwSize <= m_dwPacketLen) {
    m_nPackets = 2;
    // An odd byte goes to the first packet: 5 bytes give 3 and 2. A nonzero m_dwFirstLen also
    // tells PacketOffset and PacketLen that the image is split this way.
    m_dwFirstLen = m_dwSize - m_dwSize / 2;
  } else {
    // Rounds up, in 64 bits so that the sum cannot wrap: 40000 bytes in packets of 16384 give 3
    // packets, the last with 7232 bytes.
    m_nPackets = static_cast<uint32_t>((uint64_t{m_dwSize} + m_dwPacketLen - 1) / m_dwPacketLen);
  }
}

uint32_t CAsyncWindow::PacketOffset(int64_t seq) const {
  if (m_dwFirstLen) return seq == 0 ? 0 : m_dwFirstLen;
  return static_cast<uint32_t>(seq * m_dwPacketLen);
}

uint32_t CAsyncWindow::PacketLen(int64_t seq) const {
  if (m_dwFirstLen) return seq == 0 ? m_dwFirstLen : m_dwSize - m_dwFirstLen;
  return std::min(m_dwPacketLen, m_dwSize - PacketOffset(seq));
}

CAsyncWindow::EStep CAsyncWindow::Next() const {
  // The fault is tested first because TooSmall leaves both counts at 0, which the next test would
  // take for Done.
  if (m_fault.kind != EFault::None) return EStep::Failed;
  if (m_nAcked == m_nPackets) return EStep::Done;
  if (m_nSent < m_nPackets && m_nSent - m_nAcked < m_nWindow) return EStep::Send;
  return EStep::Wait;
}

ST_ASYNC_PACKET CAsyncWindow::Packet() const {
  ST_ASYNC_PACKET p;
  p.dwSeq = static_cast<uint32_t>(m_nSent);
  p.dwOffset = PacketOffset(m_nSent);
  p.dwLen = PacketLen(m_nSent);
  const bool bFinal = m_nSent + 1 == m_nPackets;
  p.dwKind = bFinal ? ASYNC_KIND_FINAL : m_nSent ? ASYNC_KIND_NEXT : ASYNC_KIND_FIRST;
  // With a window of 15 and nothing acknowledged, packet 14 is the first to wait, since 14 + 1 - 0
  // reaches 15.
  p.bWait = bFinal || m_nSent + 1 - m_nAcked >= m_nWindow;
  return p;
}

void CAsyncWindow::OnSent() {
  if (m_nSent < m_nPackets) ++m_nSent;
}

void CAsyncWindow::Fail(EFault kind, const ST_ACK_RECORD& r, int64_t expected) {
  if (m_fault.kind != EFault::None) return;
  m_fault.kind = kind;
  m_fault.record = r;
  m_fault.nExpected = expected;
}

uint32_t CAsyncWindow::OnAnswer(std::span<const ST_ACK_RECORD> records) {
  if (m_fault.kind != EFault::None) return 0;
  int64_t newly = 0;
  for (const ST_ACK_RECORD& r : records) {
    if (r.dwErr == ACK_ERR_PACKET_LOST) {
      Fail(EFault::PacketLost, r, 0);
      return static_cast<uint32_t>(newly);
    }
    if (r.dwErr != 0) {
      Fail(EFault::WriteError, r, 0);
      return static_cast<uint32_t>(newly);
    }
    const int64_t v = r.dwSeq;
    const int64_t last = m_nAcked - 1;
    // The phone's answer to the exchange's repeat of a packet it had already acknowledged.
    if (m_nAcked > 0 && v == last && (r.dwStep == m_dwLastStep || r.dwStep == 0)) continue;
    if (v >= m_nSent) {
      Fail(EFault::Unsent, r, m_nSent - 1);
      return static_cast<uint32_t>(newly);
    }
    // With packets 0 to 4 acknowledged, last is 4, so a record for packet 9 must carry step 5;
    // m_nAcked then becomes 10.
    if (v <= last || r.dwStep != v - last) {
      Fail(EFault::Sequence, r, last + r.dwStep);
      return static_cast<uint32_t>(newly);
    }
    newly += r.dwStep;
    m_nAcked = v + 1;
    m_dwLastStep = r.dwStep;
  }
  if (newly == 0) {
    // An answer without records is idle too. The 65th idle answer in a row is the fault.
    if (++m_nIdle > kMaxIdleAnswers && m_nAcked < m_nPackets) Fail(EFault::Idle, ST_ACK_RECORD{}, m_nIdle);
  } else {
    m_nIdle = 0;
  }
  return static_cast<uint32_t>(newly);
}
