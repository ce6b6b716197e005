#include "link/serial.h"

#include <algorithm>
#include <chrono>

#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/settings.h"
#include "portbox/pebble_comm.h"

int g_nTransportMode = 2;

namespace {

constexpr uint32_t kWriteTimeoutMs = 10000;  // the write time-out constant of the port

// Real milliseconds that nMs virtual milliseconds take, at least 1 so a wait still yields.
int RealWaitMs(uint32_t nMs) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(qx::ScaledDuration(nMs)).count();
  return static_cast<int>(std::max<int64_t>(1, d));
}

// Opens the box link of a COM number unless it is up; true when it is connected afterwards.
bool OpenBoxLink(int nPort) {
  int connected = 0;
  if (PebbleComm_IsConnected(nPort, &connected) == 0 && connected) return true;
  if (PebbleComm_Open(nPort) != 0) return false;
  // The link open returns 0 also when the box did not come; only a connected link counts as open.
  connected = 0;
  return PebbleComm_IsConnected(nPort, &connected) == 0 && connected;
}

}  // namespace

std::string ComDevicePath(int nComPort) {
  return qx::GetSettings().DeviceDir() + "/COM" + std::to_string(nComPort);
}

const char* CommErrorName(uint32_t dwErrors) {
  switch (dwErrors) {
    case 0x0001:
      return "CE_RXOVER";
    case 0x0002:
      return "CE_OVERRUN";
    case 0x0004:
      return "CE_RXPARITY";
    case 0x0008:
      return "CE_FRAME";
    case 0x0010:
      return "CE_BREAK";
    case 0x0100:
      return "CE_TXFULL";
    case 0x0200:
      return "CE_PTO";
    case 0x0400:
      return "CE_IOE";
    case 0x0800:
      return "CE_DNS";
    case 0x1000:
      return "CE_OOP";
    case 0x8000:
      return "CE_MODE";
    default:
      return "UNKNOWN CE_ERROR";
  }
}

CSerial::CSerial() = default;
CSerial::~CSerial() = default;

int CSerial::Open(uint8_t nPort) {
  m_nPortNum = nPort;
  if (g_nTransportMode == 2) {
    if (!OpenBoxLink(nPort)) return 0;
    m_bOpenFlag = 1;
    return 1;
  }
  if (m_bOpenFlag) return 1;
  return OpenPort() ? 1 : 0;
}

int CSerial::OpenPort() {
  if (m_bOpenFlag) return 0;
  int err = 0;
  const std::string path = ComDevicePath(m_nPortNum);
  const int fd = qx::SerialOpen(path, &err);
  if (fd < 0) {
    m_hCommPort = COMM_HANDLE_INVALID;
    m_bOpenFlag = 0;
    Trace(GetLogFile(), "[COM%d] OpenPort %s failed (errno %d)", m_nPortNum, path.c_str(), err);
    return 0;
  }
  m_hCommPort = fd;
  m_bOpenFlag = 1;
  for (auto& v : m_dwLastErrors) v = 0;
  qx::SerialTakeLineErrors(fd, m_dwLastErrors);
  if (!SetupPort(115200, 8, NOPARITY, ONESTOPBIT)) {
    m_bOpenFlag = 0;
    qx::SerialClose(fd);
    m_hCommPort = COMM_HANDLE_NULL;
    return 0;
  }
  SetDTR(true);
  Purge();
  return 1;
}

int CSerial::SetupPort(uint32_t dwBaud, uint8_t nBits, uint8_t nParity, uint8_t nStop) {
  if (m_hCommPort < 0) return 0;
  m_dcb.BaudRate = dwBaud;
  m_dcb.ByteSize = nBits;
  m_dcb.Parity = nParity;
  m_dcb.StopBits = nStop;
  m_dcb.fDtrControl = 1;
  m_dcb.fRtsControl = 1;
  // Windows parity codes: 1 odd, 2 even; stop bits: 2 = two.
  return qx::SerialConfigure(m_hCommPort, dwBaud, nBits, nParity, nStop) ? 1 : 0;
}

int CSerial::SetDTR(bool bOn) {
  if (m_dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return 2;
  if (m_hCommPort >= 0) qx::SerialSetDtr(m_hCommPort, bOn);
  return 0;
}

void CSerial::Close() {
  if (g_nTransportMode == 2) {
    PebbleComm_Close(m_nPortNum);
    return;
  }
  if (!m_bOpenFlag) return;
  m_bOpenFlag = 0;
  SetDTR(false);
  Purge();
  qx::SerialClose(m_hCommPort);
  m_hCommPort = COMM_HANDLE_NULL;
  if (m_pMsgOutput) {
    m_pMsgOutput->HostText(3, "Close Port");
    Trace(GetLogFile(), "Close Port<<");
  }
}

void CSerial::Disconnected() { Close(); }

int CSerial::Read(uint8_t* pBuf, int nCapacity) {
  if (nCapacity <= 0) return 0;
  if (g_nTransportMode == 2) {
    int got = 0;
    const int r = PebbleComm_Recv(m_nPortNum, pBuf, nCapacity, &got, 1000);
    if (r == 0) return std::clamp(got, 0, nCapacity);
    if (r == PEBBLE_ERR_LINK_GONE) PebbleComm_Close(m_nPortNum);
    return 0;
  }
  if (!m_bOpenFlag || m_hCommPort < 0) return 0;
  const uint32_t errors = qx::SerialTakeLineErrors(m_hCommPort, m_dwLastErrors);
  if (errors != 0) {
    // The bytes queued now are left for the next call, as the line error says they may be damaged.
    Trace(GetLogFile(), "%s", CommErrorName(errors));
    return 0;
  }
  const int queued = qx::SerialQueued(m_hCommPort);
  qx::IoResult r;
  if (queued > 0) {
    r = qx::SerialRead(m_hCommPort, pBuf, std::min(queued, nCapacity));
  } else {
    // Nothing queued: read only when the port reports a hang-up, to tell a vanished device.
    const auto st = qx::SerialWaitReadable(m_hCommPort, 0);
    if (st == qx::PollStatus::kTimeout) return 0;
    r = qx::SerialRead(m_hCommPort, pBuf, static_cast<size_t>(nCapacity));
    if (r.status == qx::IoStatus::kOk && r.n == 0 && st == qx::PollStatus::kHangup)
      r.status = qx::IoStatus::kGone;
  }
  if (r.status == qx::IoStatus::kOk) return static_cast<int>(r.n);
  if (r.status == qx::IoStatus::kGone) {
    Trace(GetLogFile(), "@@ Cable Disconnected - Reading");
    qx::Sleep(2000);
    Disconnected();
  }
  return 0;
}

int CSerial::Write(const uint8_t* pBuf, int nLen) {
  if (g_nTransportMode == 2) {
    int sent = 0;
    return PebbleComm_Send(m_nPortNum, pBuf, nLen, &sent) == 0 ? 1 : 0;
  }
  if (!m_bOpenFlag || m_hCommPort < 0) return 0;
  if (nLen <= 0) return 1;
  const qx::IoResult r = qx::SerialWrite(m_hCommPort, pBuf, static_cast<size_t>(nLen), kWriteTimeoutMs);
  if (r.status == qx::IoStatus::kOk) return 1;
  if (r.status == qx::IoStatus::kGone) {
    Trace(GetLogFile(), "@@ Cable Disconnected - Writing : %d", r.err);
    Disconnected();
  }
  return 0;
}

void CSerial::Purge() {
  if (g_nTransportMode != 1 || m_hCommPort < 0) return;
  qx::SerialFlush(m_hCommPort, true, true);
}

void CSerial::Clear_Async() {
  if (g_nTransportMode != 1) return;
  if (m_hCommPort < 0) {
    Trace(GetLogFile(), " Clear_Async m_hCommPort NULL");
    return;
  }
  if (!qx::SerialFlush(m_hCommPort, true, false)) Trace(GetLogFile(), " Clear_Async PurgeComm error");
}

bool CSerial::FlushOutput(size_t maxQueued, size_t* pQueued) {
  if (pQueued) *pQueued = 0;
  if (g_nTransportMode == 2 || !m_bOpenFlag || m_hCommPort < 0) return true;
  const qx::IoResult r = qx::SerialDrain(m_hCommPort, maxQueued, kWriteTimeoutMs);
  if (pQueued) *pQueued = r.n;
  return r.status == qx::IoStatus::kOk;
}

bool CSerial::WaitReadable(uint32_t nMs) {
  if (g_nTransportMode == 2 || !m_bOpenFlag || m_hCommPort < 0) {
    qx::Sleep(nMs);
    return false;
  }
  return qx::SerialWaitReadable(m_hCommPort, RealWaitMs(nMs)) != qx::PollStatus::kTimeout;
}

// ---- CCom ----

CCom::CCom() = default;
CCom::~CCom() = default;

int CCom::Open(int nPort, uint32_t dwBaud) {
  if (g_nTransportMode == 2) {
    if (!OpenBoxLink(nPort)) return 0;
    m_nPortNum = nPort;
    m_bOpenFlag = 1;
    return 1;
  }
  m_nPortNum = nPort;
  m_strPortName = ComDevicePath(nPort);
  int err = 0;
  const int fd = qx::SerialOpen(m_strPortName, &err);
  if (fd < 0) return 0;
  if (!qx::SerialConfigure(fd, dwBaud, 8, NOPARITY, ONESTOPBIT) || !qx::SerialSetDtr(fd, true) ||
      !qx::SerialSetRts(fd, true)) {
    qx::SerialClose(fd);
    return 0;
  }
  qx::SerialFlush(fd, true, true);
  m_hComm = fd;
  m_bOpenFlag = 1;
  return 1;
}

int CCom::Close() {
  if (g_nTransportMode == 2) {
    PebbleComm_Close(m_nPortNum);
  } else if (m_hComm >= 0) {
    qx::SerialFlush(m_hComm, true, true);
    qx::SerialClose(m_hComm);
    m_hComm = COMM_HANDLE_NULL;
  }
  m_bOpenFlag = 0;
  m_nPortNum = 0;
  return 1;
}

int CCom::Write(const uint8_t* pBuf, int nLen) {
  if (g_nTransportMode == 2) {
    int sent = 0;
    return PebbleComm_Send(m_nPortNum, pBuf, nLen, &sent) == 0 ? 1 : 0;
  }
  if (m_hComm < 0) return 0;
  if (nLen <= 0) return 1;
  const qx::IoResult r = qx::SerialWrite(m_hComm, pBuf, static_cast<size_t>(nLen), kWriteTimeoutMs);
  // A write that did not finish is not an error for the AT dialogue (its reply tells); a gone device is.
  return r.status == qx::IoStatus::kGone ? 0 : 1;
}

int CCom::Read(uint8_t* pBuf, int* pCount, int nTimeoutMs, int nCapacity) {
  (void)nTimeoutMs;
  *pCount = 0;
  if (nCapacity <= 0) return 1;
  if (g_nTransportMode == 2) {
    const int limit = std::min(nCapacity, 80);
    int total = 0;
    for (int i = 0; i < 3 && total < limit; ++i) {
      int got = 0;
      const int r = PebbleComm_Recv(m_nPortNum, pBuf + total, limit - total, &got, 300);
      if (r == PEBBLE_ERR_LINK_GONE) {
        PebbleComm_Close(m_nPortNum);
        return 0;
      }
      if (r == 0) total += std::clamp(got, 0, limit - total);
    }
    *pCount = total;
    return 1;
  }
  if (m_hComm < 0) return 0;
  qx::Sleep(10);
  for (;;) {
    const int queued = qx::SerialQueued(m_hComm);
    if (queued < 0) return 0;
    if (queued == 0) {
      if (qx::SerialWaitReadable(m_hComm, 0) == qx::PollStatus::kHangup) return 0;
      return 1;
    }
    // A full buffer ends the read; what is still queued stays for the next one.
    if (*pCount >= nCapacity) return 1;
    const qx::IoResult r = qx::SerialRead(m_hComm, pBuf + *pCount, std::min(queued, nCapacity - *pCount));
    if (r.status != qx::IoStatus::kOk) return 0;
    *pCount += static_cast<int>(r.n);
    qx::Sleep(10);
  }
}
