// The sender through which the download code reports texts and progress to its port instance's dialog.
// It never calls the host: texts are sent (the worker waits until the dialog has handled them), progress
// positions are posted as step messages.
#pragma once

#include <cstdint>

#include "link/serial.h"
#include "platform/printf_format.h"

namespace qx {
class MessageSink;
}

// A port instance's dialog window is its message sink.
using CWnd = qx::MessageSink;

// Texts longer than this are cut.
constexpr int kMaxMsgText = 511;

class CMsgOutput : public CHostTextOutput {
 public:
  CMsgOutput();

  // The serial port's texts ("Close Port") go out like any other.
  void HostText(int nClass, const char* pszText) override;

  // Texts and progress go to pWnd; nMsgId 0 stops progress posts, a null pWnd silences both.
  void SetTarget(CWnd* pWnd, uint32_t nMsgId, int nStepName);
  void SetTargetEx(CWnd* pWnd, uint32_t nMsgId, int nStepName, int nComPort);

  // Starts a progress phase of nMax units; posts (nStep, 0).
  void ProgressInit(int nStep, int nMax);
  // Adds nAmount units. The posted position moves by at most one per call towards the true
  // percentage, so the host sees a bar that never jumps.
  void ProgressStep(int nStep, int nAmount);

  int ComPort() const { return m_nComPort; }

 private:
  friend int CorvoFunction(CMsgOutput* pOut, int nClass, const char* pszFormat, ...);

  CWnd* m_pWnd;
  CWnd* m_pProgressWnd;
  uint32_t m_nMsgId;
  int m_nStepName;
  int m_nMax;
  int m_nSum;
  int m_nPos;
  int m_nComPort;
};

// Formats a text (printf rules, cut to 511 characters) and, when pOut has a window, sends it to the
// dialog as a copy-data text of class nClass (0 phone problem or model name, 1 port name, 3 status).
// Returns the length of the formatted text.
int CorvoFunction(CMsgOutput* pOut, int nClass, const char* pszFormat, ...) QX_PRINTF_FORMAT(3, 4);
