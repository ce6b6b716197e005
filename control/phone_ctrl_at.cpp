// The phone's AT command port: a bare AT must be answered with OK, then AT%FBOOT must be confirmed with
// STX <number> ETX, 1 meaning the phone accepted the boot command.
#include <cstdio>
#include <cstring>
#include <string>

#include "control/phone_ctrl.h"
#include "log/st_log_file.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kAtBaud = 115200;
// The limits are tested only before a new command is sent, so an attempt already begun runs to its
// end and the total can pass the limit by about one attempt.
constexpr uint32_t kProbeLimitMs = 60000;
constexpr uint32_t kProbeAttemptMs = 5000;
constexpr uint32_t kFbootLimitMs = 50000;
constexpr uint32_t kFbootAttemptMs = 6000;
constexpr int kProbeBufSize = 80;
constexpr int kFbootBufSize = 256;

// Unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and a
// present 0x10 give 32.
uint32_t Since(uint32_t t) { return qx::GetTickCount() - t; }

bool ContainsOk(const uint8_t* p, int n) {
  for (int i = 0; i + 1 < n; ++i) {
    // Clearing bit 5 folds lower case to upper, so "ok" (0x6F 0x6B) matches too. The scan goes by
    // length, so a zero byte ahead of the OK does not hide it.
    const char a = static_cast<char>(p[i] & 0xDF), b = static_cast<char>(p[i + 1] & 0xDF);
    if (a == 'O' && b == 'K') return true;
  }
  return false;
}

// The text between the first STX and the first ETX after it; false when either is missing.
bool FbootResultText(const uint8_t* p, int n, std::string& out) {
  const void* stx = std::memchr(p, 0x02, static_cast<size_t>(n));
  if (stx == nullptr) return false;
  const uint8_t* begin = static_cast<const uint8_t*>(stx) + 1;
  // The search starts behind the STX, so an earlier ETX is ignored, and an STX as the last byte
  // leaves a length of 0 and finds nothing. STX directly followed by ETX succeeds with empty text,
  // which ParseDecimal then rejects.
  const void* etx = std::memchr(begin, 0x03, static_cast<size_t>(p + n - begin));
  if (etx == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(begin), static_cast<const uint8_t*>(etx) - begin);
  return true;
}

// A decimal number, nothing else; the phone's answer is outside input.
bool ParseDecimal(const std::string& s, long& v) {
  // Nine digits reach 999999999 at most, which fits even a 32-bit long, so the loop cannot
  // overflow. After a false return v may hold a partial value.
  if (s.empty() || s.size() > 9) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

}  // namespace

int CPhoneCtrlClass::_OpenATCmdPort(int nPort) {
  // Counts every call, failed ones included; the number appears in the open error line.
  ++m_nAtOpenCount;
  if (m_AtPort.GetOpenFlag()) m_AtPort.Close();
  Trace(GetLogFile(), "[COM%d] >>_OpenATCmdPort() :%d", m_nPort, nPort);
  if (!m_AtPort.Open(nPort, kAtBaud)) {
    char szError[64];
    std::snprintf(szError, sizeof szError, "Open error %d %d", nPort, m_nAtOpenCount);
    Trace(GetLogFile(), "[COM%d] >>_OpenATCmdPort() error : %s", m_nPort, szError);
    return 0;
  }
  const uint32_t t0 = qx::GetTickCount();
  int nReads = 0;
  static const uint8_t kProbe[] = {'A', 'T', 0x0D};
  for (;;) {
    if (Since(t0) > kProbeLimitMs) {
      m_AtPort.Close();
      return 0;
    }
    (void)m_AtPort.Write(kProbe, sizeof kProbe);
    const uint32_t t1 = qx::GetTickCount();
    // Each pass sleeps 1100 ms in all, so one AT is followed by about five reads before it is sent
    // again.
    while (Since(t1) <= kProbeAttemptMs) {
      ++nReads;
      char szWait[32];
      std::snprintf(szWait, sizeof szWait, "Wait(%d Time)", nReads);
      qx::Sleep(1000);
      uint8_t buf[kProbeBufSize] = {};
      int n = 0;
      // One byte stays 0 so the reply can be logged as text.
      (void)m_AtPort.Read(buf, &n, 0, kProbeBufSize - 1);
      Trace(GetLogFile(), "[COM%d] >>_OpenATCmdPort() ReadCommPort : %s", m_nPort,
            reinterpret_cast<char*>(buf));
      if (ContainsOk(buf, n)) {
        Trace(GetLogFile(), "[COM%d] >>_OpenATCmdPort():%s", m_nPort, szWait);
        qx::Sleep(100);
        return 1;
      }
      qx::Sleep(100);
    }
    qx::Sleep(100);
  }
}

// Works on the port _OpenATCmdPort left open and does not open it itself.
int CPhoneCtrlClass::_CheckATCmdFBoot() {
  static const uint8_t kFboot[] = {'A', 'T', '%', 'F', 'B', 'O', 'O', 'T', 0x0D};
  const uint32_t t0 = qx::GetTickCount();
  for (;;) {
    if (Since(t0) > kFbootLimitMs) {
      Trace(GetLogFile(), "[COM%d] >>_CheckATCmdFBoot() CloseCommPort", m_nPort);
      m_AtPort.Close();
      return 0;
    }
    (void)m_AtPort.Write(kFboot, sizeof kFboot);
    const uint32_t t1 = qx::GetTickCount();
    while (Since(t1) <= kFbootAttemptMs) {
      uint8_t buf[kFbootBufSize] = {};
      int n = 0;
      // A failed read ends the whole operation at once, whereas the AT probe ignores the read
      // result and keeps trying.
      if (!m_AtPort.Read(buf, &n, 0, kFbootBufSize - 1)) {
        m_AtPort.Close();
        Trace(GetLogFile(), "[COM%d] >>_CheckATCmdFBoot() ReadCommPort close", m_nPort);
        return 0;
      }
      Trace(GetLogFile(), "[COM%d] >>_CheckATCmdFBoot() ReadCommPort : %s ", m_nPort,
            reinterpret_cast<char*>(buf));
      std::string strResult;
      if (n <= 0 || !FbootResultText(buf, n, strResult)) continue;
      Trace(GetLogFile(), "[COM%d] >>ATCmdFBoot()  : %s", m_nPort, strResult.c_str());
      long v = 0;
      // "1" and "01" both confirm. Another number, such as 0, is not final: reading goes on, and
      // the command is repeated until the limit.
      if (ParseDecimal(strResult, v) && v == 1) return 1;
    }
  }
}
