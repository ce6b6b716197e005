/*
 * Power-cycles a phone port by writing one 4-byte command to a relay on a serial port.
 * ResetControlPort builds the command, opens the port with retries, purges stale input, writes and
 * closes, so the relay is held for one command at a time. CComMngr owns the descriptor, and its
 * destructor closes a port that is still open.
 */
#include "portbox/control_port.h"

#include <string>

#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/settings.h"

namespace {
constexpr uint32_t kWriteTimeoutMs = 10000;
constexpr int kOpenAttempts = 4;
constexpr uint32_t kOpenRetryMs = 2000;
}  // namespace

std::array<uint8_t, 4> BuildControlPortCommand(int nComPort) {
  // COM41 gives 1 and COM55 gives 15; COM56 leaves remainder 0, which becomes 16 because the relay
  // counts from 1.
  int n = (nComPort - 40) % 16;
  if (n == 0) n = 16;
  return {0xF3, 0xEA, static_cast<uint8_t>(n), 0xF4};
}

CComMngr::CComMngr() = default;

CComMngr::~CComMngr() { Close(); }

BOOL CComMngr::Open(uint8_t nComPort) {
  // An open object keeps its port and does not compare nComPort; call Close before switching to
  // another.
  if (m_bOpen) return 1;
  const std::string path = qx::GetSettings().DeviceDir() + "/COM" + std::to_string(nComPort);
  int err = 0;
  const int fd = qx::SerialOpen(path, &err);
  if (fd < 0) return 0;
  if (!qx::SerialConfigure(fd, m_dwBaud, 8, 0, 0) || !qx::SerialSetDtr(fd, true)) {
    // m_bOpen is still 0 here, so Close would skip this descriptor and it would leak.
    qx::SerialClose(fd);
    return 0;
  }
  qx::SerialFlush(fd, true, false);
  m_hPort = fd;
  m_nComPort = nComPort;
  m_bOpen = 1;
  m_bError = 0;
  return 1;
}

void CComMngr::Close() {
  if (!m_bOpen) return;
  // DTR and the flush need a live descriptor, so both come before the close.
  qx::SerialSetDtr(m_hPort, false);
  qx::SerialFlush(m_hPort, true, false);
  qx::SerialClose(m_hPort);
  m_hPort = -1;
  m_bOpen = 0;
}

void CComMngr::PurgeRx() {
  if (m_bOpen) qx::SerialFlush(m_hPort, true, false);
}

BOOL CComMngr::Write(const uint8_t* pData, int n) {
  if (!m_bOpen || n < 0) return 0;
  const qx::IoResult r = qx::SerialWrite(m_hPort, pData, static_cast<size_t>(n), kWriteTimeoutMs);
  if (r.status == qx::IoStatus::kOk) return 1;
  if (r.status == qx::IoStatus::kGone) {
    // A vanished device closes the port, so IsOpen turns false; other write failures leave it open
    // and set m_bError.
    Close();
    return 0;
  }
  m_bError = 1;
  return 0;
}

BOOL ResetControlPort(int c, int nControlCom) {
  const auto cmd = BuildControlPortCommand(c);
  CComMngr port;
  // Four attempts with three pauses: up to 6 s of waiting, plus the time the opens take.
  for (int i = 0; i < kOpenAttempts && !port.Open(static_cast<uint8_t>(nControlCom)); ++i) {
    // Another port instance may hold the relay right now.
    if (i + 1 < kOpenAttempts) qx::Sleep(kOpenRetryMs);
  }
  if (!port.IsOpen()) {
    Trace(GetLogFile(), "[COM%d] Control port COM%d does not open", c, nControlCom);
    port.Close();
    return 0;
  }
  port.PurgeRx();
  if (!port.IsOpen()) {
    port.Close();
    return 0;
  }
  const BOOL ok = port.Write(cmd.data(), static_cast<int>(cmd.size()));
  port.Close();
  return ok;
}
