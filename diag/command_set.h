// What every command set of a port shares: the port's exchange, its buffer pair and its message output,
// all owned elsewhere and bound by Init. The helpers here send the request that the command wrote into
// pReq and give bounds-checked access to the answer, so that no parser reads past the received frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "plugin/msg_output.h"

// The exchange is only referred to here, so that a change of its header rebuilds the code that uses it,
// not every user of a command set.
class CHdlcComm;
struct ST_PACKET;

class CCommandSet {
 public:
  CCommandSet() = default;
  virtual ~CCommandSet() = default;
  CCommandSet(const CCommandSet&) = delete;
  CCommandSet& operator=(const CCommandSet&) = delete;

  // Stores the references and gives the message output the host window (texts only, no progress).
  void Init(CHdlcComm* pHdlc, CMsgOutput* pMsgOutput, CWnd* pHostWnd);

  CHdlcComm* Hdlc() const { return m_pHdlc; }

 protected:
  // Gives the exchange the answer checks of this command set's modes (Init calls it): DIAG here.
  virtual void BindAnswerChecks();

  // Sends nLen bytes of the request buffer; true when the exchange reports an answer to it.
  [[nodiscard]] bool Send(int nLen, int nTimeoutMs, int bDiagFraming);
  [[nodiscard]] bool SendDiag(int nLen, int nTimeoutMs) { return Send(nLen, nTimeoutMs, 1); }
  // Clears the first n bytes of the request buffer and returns it.
  uint8_t* Request(size_t n);
  // The whole request buffer, for a command set's encoders; empty without a bound exchange.
  std::span<uint8_t> RequestBuffer() const;
  // Payload of the last received frame, FCS excluded (empty when none is bound).
  std::span<const uint8_t> Rsp() const;
  // Reads of answer fields: false when the field is not inside the received payload.
  bool RspU8(size_t off, uint8_t& v) const;
  bool RspLe16(size_t off, uint16_t& v) const;
  bool RspLe32(size_t off, uint32_t& v) const;
  // The exchange's receive state of the last request (RX_NOK when none is bound).
  int RxState() const;
  // COM number for log lines.
  int Port() const;
  bool IsOpen() const;

  CHdlcComm* m_pHdlc = nullptr;
  CMsgOutput* m_pMsgOutput = nullptr;
  ST_PACKET* m_pPacket = nullptr;
};
