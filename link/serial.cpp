#include "link/serial.h"

#include <algorithm>
#include <chrono>

#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/settings.h"
#include "portbox/pebble_comm.h"

int g_nTransportMode = 2;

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

void CSerial::UseTransport(std::unique_ptr<qx::ILinkTransport> pTransport) {
  m_pTransport = std::move(pTransport);
  m_bFixedTransport = m_pTransport != nullptr;
}

qx::ILinkTransport& CSerial::Transport() {
  if (!m_pTransport) m_pTransport = qx::MakeTransport(g_nTransportMode);
  // The box link is keyed by the COM number, which the owner may change between opens.
  if (m_pTransport->Kind() == qx::TransportKind::kPortBox)
    static_cast<qx::CPortBoxTransport&>(*m_pTransport).SetPort(m_nPortNum);
  return *m_pTransport;
}

qx::CDeviceTransport* CSerial::Device() {
  const auto kind = Transport().Kind();
  if (kind != qx::TransportKind::kDevice && kind != qx::TransportKind::kDevicePurging) return nullptr;
  return static_cast<qx::CDeviceTransport*>(m_pTransport.get());
}

int CSerial::Open(uint8_t nPort) {
  // An open port changes nothing, not even the number it goes by: its reads and writes stay on the port
  // it opened.
  if (m_bOpenFlag) nPort = static_cast<uint8_t>(m_nPortNum);
  m_nPortNum = nPort;
  // The transport is chosen here, from the mode the host set; an open device keeps its own.
  if (!m_bFixedTransport && !m_bOpenFlag &&
      (!m_pTransport || m_pTransport->Kind() != qx::TransportKindOf(g_nTransportMode)))
    m_pTransport = qx::MakeTransport(g_nTransportMode);
  qx::ILinkTransport& t = Transport();
  if (!t.HasDevice()) {
    if (!t.Open(nPort, {})) return 0;
    m_bOpenFlag = 1;
    return 1;
  }
  if (m_bOpenFlag) return 1;
  return OpenPort() ? 1 : 0;
}

int CSerial::OpenPort() {
  if (m_bOpenFlag) return 0;
  qx::ILinkTransport& t = Transport();
  qx::CDeviceTransport* dev = Device();
  int err = 0;
  if (dev ? !dev->OpenRaw(m_nPortNum, &err) : !t.Open(m_nPortNum, {})) {
    m_hCommPort = COMM_HANDLE_INVALID;
    m_bOpenFlag = 0;
    Trace(GetLogFile(), "[COM%d] OpenPort %s failed (errno %d)", m_nPortNum,
          ComDevicePath(m_nPortNum).c_str(), err);
    return 0;
  }
  m_hCommPort = dev ? dev->Handle() : COMM_HANDLE_NULL;
  m_bOpenFlag = 1;
  if (dev && !SetupPort(115200, 8, NOPARITY, ONESTOPBIT)) {
    m_bOpenFlag = 0;
    dev->Close();
    m_hCommPort = COMM_HANDLE_NULL;
    return 0;
  }
  SetDTR(true);
  Purge();
  return 1;
}

int CSerial::SetupPort(uint32_t dwBaud, uint8_t nBits, uint8_t nParity, uint8_t nStop) {
  qx::CDeviceTransport* dev = Device();
  if (!dev || dev->Handle() < 0) return 0;
  m_dcb.BaudRate = dwBaud;
  m_dcb.ByteSize = nBits;
  m_dcb.Parity = nParity;
  m_dcb.StopBits = nStop;
  m_dcb.fDtrControl = 1;
  m_dcb.fRtsControl = 1;
  // Windows parity codes: 1 odd, 2 even; stop bits: 2 = two.
  return dev->Configure(dwBaud, nBits, nParity, nStop) ? 1 : 0;
}

int CSerial::SetDTR(bool bOn) {
  if (m_dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return 2;
  if (qx::CDeviceTransport* dev = Device()) dev->SetDtr(bOn);
  return 0;
}

void CSerial::Close() {
  qx::ILinkTransport& t = Transport();
  if (!t.HasDevice()) {
    t.Close();
    return;
  }
  if (!m_bOpenFlag) return;
  m_bOpenFlag = 0;
  SetDTR(false);
  Purge();
  t.Close();
  m_hCommPort = COMM_HANDLE_NULL;
  if (m_pMsgOutput) {
    m_pMsgOutput->HostText(3, "Close Port");
    Trace(GetLogFile(), "Close Port<<");
  }
}

void CSerial::Disconnected() { Close(); }

int CSerial::Read(uint8_t* pBuf, int nCapacity) {
  if (nCapacity <= 0) return 0;
  // The box link's receive waits by its own rule on the argument 1000; a device read never waits.
  const qx::LinkResult r = Transport().Read(pBuf, nCapacity, 1000);
  switch (r.status) {
    case qx::LinkStatus::kOk:
      return std::clamp(r.n, 0, nCapacity);
    case qx::LinkStatus::kLineError:
      // The bytes queued now are left for the next call, as the line error says they may be damaged.
      Trace(GetLogFile(), "%s", CommErrorName(static_cast<uint32_t>(r.err)));
      return 0;
    case qx::LinkStatus::kGone:
      Trace(GetLogFile(), "@@ Cable Disconnected - Reading");
      qx::Sleep(2000);
      Disconnected();
      return 0;
    case qx::LinkStatus::kFailed:
    case qx::LinkStatus::kTimeout:
    case qx::LinkStatus::kLinkDown:
      break;
  }
  return 0;
}

int CSerial::Write(const uint8_t* pBuf, int nLen) {
  const qx::LinkResult r = Transport().Write(pBuf, nLen);
  if (r.status == qx::LinkStatus::kOk) return 1;
  if (r.status == qx::LinkStatus::kGone) {
    Trace(GetLogFile(), "@@ Cable Disconnected - Writing : %d", r.err);
    Disconnected();
  }
  return 0;
}

void CSerial::Purge() {
  qx::ILinkTransport& t = Transport();
  // Also while Close runs (the open flag is already clear then): a closed device refuses by itself.
  if (qx::PurgesQueues(t)) t.Purge(true, true);
}

void CSerial::Clear_Async() {
  qx::ILinkTransport& t = Transport();
  if (!qx::PurgesQueues(t)) return;
  if (!m_bOpenFlag) {
    Trace(GetLogFile(), " Clear_Async m_hCommPort NULL");
    return;
  }
  if (!t.Purge(true, false)) Trace(GetLogFile(), " Clear_Async PurgeComm error");
}

bool CSerial::FlushOutput(size_t maxQueued, size_t* pQueued) {
  if (pQueued) *pQueued = 0;
  if (!m_bOpenFlag) return true;
  const qx::LinkResult r = Transport().FlushOutput(maxQueued);
  if (pQueued) *pQueued = static_cast<size_t>(std::max(0, r.n));
  return r.status == qx::LinkStatus::kOk;
}

bool CSerial::WaitReadable(uint32_t nMs) {
  qx::ILinkTransport& t = Transport();
  if (!t.HasDevice() || !m_bOpenFlag) {
    qx::Sleep(nMs);
    return false;
  }
  return t.WaitReadable(nMs);
}

// ---- CCom ----

CCom::CCom() = default;
CCom::~CCom() = default;

void CCom::UseTransport(std::unique_ptr<qx::ILinkTransport> pTransport) {
  m_pTransport = std::move(pTransport);
  m_bFixedTransport = m_pTransport != nullptr;
}

qx::ILinkTransport& CCom::Transport() {
  if (!m_pTransport) m_pTransport = qx::MakeTransport(g_nTransportMode);
  if (m_pTransport->Kind() == qx::TransportKind::kPortBox)
    static_cast<qx::CPortBoxTransport&>(*m_pTransport).SetPort(m_nPortNum);
  return *m_pTransport;
}

int CCom::Open(int nPort, uint32_t dwBaud) {
  if (!m_bFixedTransport && !m_bOpenFlag) m_pTransport = qx::MakeTransport(g_nTransportMode);
  qx::ILinkTransport& t = Transport();
  if (t.HasDevice()) {
    m_nPortNum = nPort;
    m_strPortName = ComDevicePath(nPort);
  }
  if (!t.Open(nPort, {dwBaud, true})) return 0;
  m_nPortNum = nPort;
  // The AT port starts from empty queues whatever the transport mode.
  t.Purge(true, true);
  m_bOpenFlag = 1;
  return 1;
}

int CCom::Close() {
  qx::ILinkTransport& t = Transport();
  if (t.HasDevice()) t.Purge(true, true);
  t.Close();
  m_bOpenFlag = 0;
  m_nPortNum = 0;
  return 1;
}

int CCom::Write(const uint8_t* pBuf, int nLen) {
  const qx::LinkResult r = Transport().Write(pBuf, nLen);
  // A write that did not finish is not an error for the AT dialogue (its reply tells); a gone device is.
  return r.status == qx::LinkStatus::kOk || r.status == qx::LinkStatus::kTimeout ? 1 : 0;
}

int CCom::Read(uint8_t* pBuf, int* pCount, int nTimeoutMs, int nCapacity) {
  (void)nTimeoutMs;
  *pCount = 0;
  if (nCapacity <= 0) return 1;
  const qx::LinkResult r = Transport().ReadReply(pBuf, nCapacity);
  if (r.status == qx::LinkStatus::kLinkDown) return 0;
  *pCount = r.n;
  return r.status == qx::LinkStatus::kOk ? 1 : 0;
}
