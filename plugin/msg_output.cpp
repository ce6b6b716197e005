/*
 * Formats texts and counts progress for the download code, then hands both to a window.
 * CorvoFunction sends texts and waits for them to be handled, while the progress methods post and
 * go on. Both need a target set first; without one, texts are formatted but not sent and progress
 * is not posted.
 */
#include "plugin/msg_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/st_log_file.h"
#include "platform/message_sink.h"
#include "plugin/result_codes.h"

CMsgOutput::CMsgOutput()
    : m_pWnd(nullptr),
      m_pProgressWnd(nullptr),
      m_nMsgId(0),
      m_nStepName(0),
      m_nMax(0),
      m_nSum(0),
      m_nPos(0),
      m_nComPort(0) {}

void CMsgOutput::HostText(int nClass, const char* pszText) {
  // The "%s" keeps percent signs inside the text from being read as format directives.
  CorvoFunction(this, nClass, "%s", pszText ? pszText : "");
}

void CMsgOutput::SetTarget(CWnd* pWnd, uint32_t nMsgId, int nStepName) {
  m_pWnd = pWnd;
  m_pProgressWnd = pWnd;
  m_nMsgId = nMsgId;
  m_nStepName = nStepName;
}

void CMsgOutput::SetTargetEx(CWnd* pWnd, uint32_t nMsgId, int nStepName, int nComPort) {
  SetTarget(pWnd, nMsgId, nStepName);
  m_nComPort = nComPort;
}

void CMsgOutput::ProgressInit(int nStep, int nMax) {
  // The counters restart before the target check, so a phase begins at zero even when nothing is
  // posted.
  m_nMax = nMax;
  m_nSum = 0;
  m_nPos = 0;
  if (m_pProgressWnd == nullptr || m_nMsgId == 0) return;
  m_pProgressWnd->Post(m_nMsgId, static_cast<uintptr_t>(nStep), 0);
  Trace(GetLogFile(), "[COM%d] ProgreassiveBar Init wParam lParam(pos)=%d - Max%d", m_nComPort, 0, nMax);
}

void CMsgOutput::ProgressStep(int nStep, int nAmount) {
  if (m_pProgressWnd == nullptr || m_nMsgId == 0) return;
  // Wrapping 32-bit sum and product, as the counts always were; done unsigned so it is defined.
  m_nSum = static_cast<int>(static_cast<uint32_t>(m_nSum) + static_cast<uint32_t>(nAmount));
  // A phase without a size has no percentage; the callers always pass at least 1.
  if (m_nMax <= 0) return;
  // With m_nMax 200 and 50 units added by the first step, nScaled is 5000 and nPercent 25, yet the
  // position posted is 1.
  const int nScaled = static_cast<int>(static_cast<uint32_t>(m_nSum) * 100u);
  const int nPercent = nScaled / m_nMax;
  if (nPercent == m_nPos) return;
  ++m_nPos;
  m_pProgressWnd->Post(m_nMsgId, static_cast<uintptr_t>(nStep), m_nPos);
  Trace(GetLogFile(), "[COM%d] %s Pos(%d)", m_nComPort, StepLogName(m_nStepName), m_nPos);
}

int CorvoFunction(CMsgOutput* pOut, int nClass, const char* pszFormat, ...) {
  if (pszFormat == nullptr) return 0;
  char szText[kMaxMsgText + 1];
  va_list args;
  va_start(args, pszFormat);
  const int n = std::vsnprintf(szText, sizeof szText, pszFormat, args);
  va_end(args);
  if (n < 0) return 0;
  // vsnprintf returns the uncut length, so the kept text is measured again: 600 characters give n
  // 600 but nLen 511.
  const int nLen = static_cast<int>(std::strlen(szText));
  if (pOut != nullptr && pOut->m_pWnd != nullptr) {
    pOut->m_pWnd->SendCopyData(static_cast<uintptr_t>(nClass), szText);
    Trace(GetLogFile(), "[COM%d] WM_COPYDATA 메시지 보냄 %d - %s", pOut->m_nComPort, nClass, szText);
  }
  return nLen;
}
