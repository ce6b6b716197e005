#include "support/exchange.h"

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

Exchange::Exchange() : Exchange(std::make_unique<CHdlcComm>()) {}
Exchange::Exchange(std::unique_ptr<CHdlcComm> comm) : ExchangeView(comm.get()), m_owned(std::move(comm)) {}
Exchange::~Exchange() = default;

}  // namespace qxtest
