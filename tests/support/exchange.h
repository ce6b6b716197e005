// A port's exchange (CHdlcComm) as the tests of the command sets hold it: only named here, built in
// exchange.cpp, so a test that drives a phone through the command sets does not compile the exchange's
// header, and an edit of that header rebuilds the exchange's own tests, not all of those. The result codes
// and modes the tests check are in link/hdlc_codes.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "link/hdlc_codes.h"

class CHdlcComm;
class CSerial;

namespace qxtest {

// An exchange owned elsewhere (by a phone controller): the calls the tests make on it.
class ExchangeView {
 public:
  explicit ExchangeView(CHdlcComm* comm) : m_comm(comm) {}

  // What the command sets are bound to (Init, Attach).
  CHdlcComm* Comm() const { return m_comm; }
  // The port under the exchange (a phone's side of the line attaches to it).
  CSerial& Port() const;

  int Open(uint8_t nPort) const;
  void Close() const;
  int GetOpenFlag() const;
  void SetCommMode(int nMode) const;
  int GetCommMode() const;
  int GetRxState() const;
  void SetAbort() const;
  int IsAbort() const;
  int FrameMode() const;
  void SetFrameMode(int nMode) const;
  // The pipelined write's controls are back at rest (sequence, no-wait, no-send, skip-dummy), and with
  // bFrames the last wait counted no frame either.
  bool ControlsClear(bool bFrames = true) const;

  // Answers in mode nMode are all taken (a test of the bytes on the line, not of the judgement).
  void AcceptEveryAnswer(int nMode) const;
  // AsyncTxRx of req from the packet's request buffer; 0 without sending when req does not fit in it.
  int Send(std::span<const uint8_t> req, int nTimeoutMs, int bDiagFraming) const;
  // The packet's answer buffer (the framer's decode buffer, FCS bytes included).
  const uint8_t* Answer() const;

 private:
  CHdlcComm* m_comm;
};

// A fresh exchange of the test's own (not open).
class Exchange : public ExchangeView {
 public:
  Exchange();
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

 private:
  explicit Exchange(std::unique_ptr<CHdlcComm> comm);
  std::unique_ptr<CHdlcComm> m_owned;
};

}  // namespace qxtest
