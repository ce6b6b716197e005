/*
 * Passes the tests' calls on to a CHdlcComm through a plain pointer, so the exchange must outlive
 * the view. The methods are const because they change the exchange and not the view. Exchange adds
 * ownership: it creates the object, lends its address to the view base and keeps it until its own
 * end.
 */
#include "support/exchange.h"

#include <algorithm>

#include "link/hdlc_comm.h"

namespace qxtest {

CSerial& ExchangeView::Port() const { return *m_comm; }
int ExchangeView::Open(uint8_t nPort) const { return m_comm->Open(nPort); }
void ExchangeView::Close() const { m_comm->Close(); }
int ExchangeView::GetOpenFlag() const { return m_comm->GetOpenFlag(); }
void ExchangeView::SetCommMode(int nMode) const { m_comm->SetCommMode(nMode); }
int ExchangeView::GetCommMode() const { return m_comm->GetCommMode(); }
int ExchangeView::GetRxState() const { return m_comm->GetRxState(); }
void ExchangeView::SetAbort() const { m_comm->SetAbort(); }
int ExchangeView::IsAbort() const { return m_comm->IsAbort(); }
int ExchangeView::FrameMode() const { return m_comm->m_nFrameMode; }
void ExchangeView::SetFrameMode(int nMode) const { m_comm->m_nFrameMode = nMode; }

bool ExchangeView::ControlsClear(bool bFrames) const {
  const CHdlcComm& c = *m_comm;
  return c.m_nTxSeq == 0 && (!bFrames || c.m_nRxFrames == 0) && c.m_bNoWait == 0 && c.m_bNoSend == 0 &&
         c.m_bSkipDummy == 0;
}

void ExchangeView::AcceptEveryAnswer(int nMode) const {
  m_comm->SetAnswerCheck(
      nMode, [](CHdlcComm&, std::span<const uint8_t>, std::span<const uint8_t>, int) { return 1; });
}

int ExchangeView::Send(std::span<const uint8_t> req, int nTimeoutMs, int bDiagFraming) const {
  // An empty request is refused too. The size is checked before the copy, since std::copy writes
  // into pReq without a bound.
  if (req.empty() || req.size() > HDLC_BUF_SIZE) return 0;
  ST_PACKET* pkt = m_comm->GetPacket();
  std::copy(req.begin(), req.end(), pkt->pReq);
  return m_comm->AsyncTxRx(pkt->pReq, pkt->pRsp, static_cast<int>(req.size()), nTimeoutMs, bDiagFraming, 0,
                           0);
}

const uint8_t* ExchangeView::Answer() const { return m_comm->GetPacket()->pRsp; }

Exchange::Exchange() : Exchange(std::make_unique<CHdlcComm>()) {}
// The base is initialised before m_owned, so comm.get() is read before the move empties comm.
Exchange::Exchange(std::unique_ptr<CHdlcComm> comm) : ExchangeView(comm.get()), m_owned(std::move(comm)) {}
// Defaulted here because unique_ptr needs the complete CHdlcComm to delete it.
Exchange::~Exchange() = default;

}  // namespace qxtest
