#include "diag/command_set.h"

#include <cstring>

#include "diag/diag_answer.h"
#include "link/hdlc_comm.h"
#include "platform/bytes.h"

void CCommandSet::Init(CHdlcComm* pHdlc, CMsgOutput* pMsgOutput, CWnd* pHostWnd) {
  m_pHdlc = pHdlc;
  m_pMsgOutput = pMsgOutput;
  if (m_pMsgOutput) m_pMsgOutput->SetTarget(pHostWnd, 0, 0);
  m_pPacket = m_pHdlc ? m_pHdlc->GetPacket() : nullptr;
  // Bound here and not in a constructor, so that a derived class's override is the one that runs.
  if (m_pHdlc) BindAnswerChecks();
}

void CCommandSet::BindAnswerChecks() { m_pHdlc->SetAnswerCheck(COMM_MODE_DIAG, &CheckDiagAnswer); }

bool CCommandSet::Send(int nLen, int nTimeoutMs, int bDiagFraming) {
  if (!m_pHdlc || !m_pPacket) return false;
  return m_pHdlc->AsyncTxRx(m_pPacket->pReq, m_pPacket->pRsp, nLen, nTimeoutMs, bDiagFraming, 0, 0) == 1;
}

uint8_t* CCommandSet::Request(size_t n) {
  std::memset(m_pPacket->pReq, 0, n);
  return m_pPacket->pReq;
}

std::span<uint8_t> CCommandSet::RequestBuffer() const {
  if (!m_pPacket) return {};
  return {m_pPacket->pReq, HDLC_BUF_SIZE};
}

std::span<const uint8_t> CCommandSet::Rsp() const {
  if (!m_pHdlc) return {};
  return m_pHdlc->Framer().RxPayload();
}

bool CCommandSet::RspU8(size_t off, uint8_t& v) const {
  const auto r = Rsp();
  if (!qx::InBounds(r.size(), off, 1)) return false;
  v = r[off];
  return true;
}

bool CCommandSet::RspLe16(size_t off, uint16_t& v) const {
  const auto r = Rsp();
  if (!qx::InBounds(r.size(), off, 2)) return false;
  v = qx::GetLe16(r.data() + off);
  return true;
}

bool CCommandSet::RspLe32(size_t off, uint32_t& v) const {
  const auto r = Rsp();
  // A field at offset 4 needs a payload of at least 8 bytes; a shorter one leaves v unchanged.
  if (!qx::InBounds(r.size(), off, 4)) return false;
  v = qx::GetLe32(r.data() + off);
  return true;
}

int CCommandSet::RxState() const { return m_pHdlc ? m_pHdlc->m_RxState : RX_NOK; }

int CCommandSet::Port() const { return m_pHdlc ? m_pHdlc->GetPortNum() : 0; }

bool CCommandSet::IsOpen() const { return m_pHdlc && m_pHdlc->GetOpenFlag(); }
