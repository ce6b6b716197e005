// The phone's serial port (CSerial, the base of the command exchange) and the simpler text port CCom (the
// phone's AT command port). "\\.\COM<n>" is <device dir>/COM<n> here: a link to the tty of that port.
//
// Where the bytes go is the port's transport (link/transport.h), chosen from g_nTransportMode when the
// port opens: 2 the port box link of the COM number (no device is opened), any other value the device;
// only mode 1 purges the device's queues. A test may fix the transport (UseTransport) to an in-memory one.
//
// The port never waits on its own: Read takes what the driver has queued and returns at once. A port
// whose device went away (USB unplugged, the emulator's pseudo-terminal closed) is closed by the Read or
// Write that notices it ("@@ Cable Disconnected" lines), so the exchange above sees GetOpenFlag() == 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/transport.h"

// Host parameter type 1 (initial 2): 2 routes all port traffic through the port box link. Set by the
// plug-in's SetParameter before ports run; only read here.
extern int g_nTransportMode;

// Receives host texts of the port (the port's CMsgOutput implements it); the link layer sends only
// "Close Port" (text class 3).
class CHostTextOutput {
 public:
  virtual ~CHostTextOutput() = default;
  virtual void HostText(int nClass, const char* pszText) = 0;
};

// Device path of a COM number: <device dir>/COM<n>.
std::string ComDevicePath(int nComPort);

// Line settings last applied by SetupPort (the DCB of the original).
struct ST_LINE {
  uint32_t BaudRate = 0;
  uint8_t ByteSize = 8;
  uint8_t Parity = 0;       // NOPARITY
  uint8_t StopBits = 0;     // ONESTOPBIT
  uint8_t fDtrControl = 1;  // DTR_CONTROL_ENABLE; 2 would be handshake
  uint8_t fRtsControl = 1;
};

constexpr uint8_t NOPARITY = 0;
constexpr uint8_t ONESTOPBIT = 0;
constexpr uint8_t DTR_CONTROL_HANDSHAKE = 2;

// Values of m_hCommPort besides an open descriptor.
constexpr int COMM_HANDLE_NULL = -1;
constexpr int COMM_HANDLE_INVALID = -2;

// Name of a communication error value as Read logs it ("CE_FRAME", ..., "UNKNOWN CE_ERROR").
const char* CommErrorName(uint32_t dwErrors);

class CSerial {
 public:
  CSerial();
  virtual ~CSerial();  // releases nothing: the owner calls Close first
  CSerial(const CSerial&) = delete;
  CSerial& operator=(const CSerial&) = delete;

  // 1 open (or already open), 0 failed.
  int Open(uint8_t nPort);
  // 1 opened and configured at 115200 8N1, 0 failed (also when already open).
  int OpenPort();
  int SetupPort(uint32_t dwBaud, uint8_t nBits, uint8_t nParity, uint8_t nStop);
  // 0 done, 2 refused (DTR under handshake control).
  int SetDTR(bool bOn);
  void Close();
  // Bytes stored into pBuf (0 when nothing is queued); never blocks.
  int Read(uint8_t* pBuf, int nCapacity);
  // Nonzero when all the bytes were handed to the driver (waits at most 10 s for room); 0 when the port
  // is closed, the device went away, or the time-out cut the bytes short (what was taken stays sent).
  int Write(const uint8_t* pBuf, int nLen);
  // Transport mode 1 only: drop both queues.
  void Purge();
  // Transport mode 1 only: drop unread input.
  void Clear_Async();
  int GetOpenFlag() const { return m_bOpenFlag; }
  uint8_t GetPortNum() const { return m_nPortNum; }
  void SetPortNum(uint8_t n) { m_nPortNum = n; }
  void SetMsgOutput(CHostTextOutput* p) { m_pMsgOutput = p; }

  // Waits until the driver holds at most maxQueued bytes of earlier writes (bounded by the write
  // time-out); 0 waits until it has sent everything. False when it still held more at the time-out (the
  // count goes to *pQueued); true also when the driver cannot tell or in transport mode 2.
  bool FlushOutput(size_t maxQueued = 0, size_t* pQueued = nullptr);
  // Waits up to nMs virtual milliseconds for input (or a hang-up) on an open device; in transport mode 2,
  // or when closed, just sleeps nMs. True when the port became readable.
  bool WaitReadable(uint32_t nMs);
  // The device descriptor, or COMM_HANDLE_NULL / COMM_HANDLE_INVALID.
  int GetCommHandle() const { return m_hCommPort; }

  // Fixes the port's transport (tests: an in-memory phone); otherwise each Open chooses it from the
  // transport mode. Only while the port is closed.
  void UseTransport(std::unique_ptr<qx::ILinkTransport> pTransport);
  // The transport in use (chosen from the transport mode when none is yet).
  qx::ILinkTransport& Transport();

 protected:
  // Closes the device after a disconnect was seen; keeps the "Close Port" text and log of Close.
  void Disconnected();
  // The device transport, or null when the transport is not a COM device.
  qx::CDeviceTransport* Device();

  int m_hCommPort = COMM_HANDLE_NULL;
  uint8_t m_nPortNum = 0;
  int m_bOpenFlag = 0;
  ST_LINE m_dcb;
  CHostTextOutput* m_pMsgOutput = nullptr;
  std::unique_ptr<qx::ILinkTransport> m_pTransport;
  bool m_bFixedTransport = false;
};

// Text port of the phone's AT command port: short replies, opened at the caller's speed.
class CCom {
 public:
  CCom();
  virtual ~CCom();
  CCom(const CCom&) = delete;
  CCom& operator=(const CCom&) = delete;

  // 1 open, 0 failed.
  int Open(int nPort, uint32_t dwBaud);
  // Always 1.
  int Close();
  // 1, or 0 when the port box link refused the data or the device went away.
  int Write(const uint8_t* pBuf, int nLen);
  // Reads while input is queued (10 ms apart), storing at most nCapacity bytes; further queued bytes stay
  // queued. *pCount gets the byte count. 1, or 0 on a read error or a lost port box link. nTimeoutMs is
  // not used (as in the original design).
  int Read(uint8_t* pBuf, int* pCount, int nTimeoutMs, int nCapacity);
  int GetOpenFlag() const { return m_bOpenFlag; }
  int GetPortNum() const { return m_nPortNum; }
  // As CSerial::UseTransport.
  void UseTransport(std::unique_ptr<qx::ILinkTransport> pTransport);

 protected:
  qx::ILinkTransport& Transport();

  int m_nPortNum = 0;
  std::string m_strPortName;
  int m_bOpenFlag = 0;
  std::unique_ptr<qx::ILinkTransport> m_pTransport;
  bool m_bFixedTransport = false;
};
