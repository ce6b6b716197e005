// Serial ports of the Windows build: "\\.\COM<n>" opened exclusive with overlapped I/O, the DCB, time-outs
// and queue sizes the phone's port is always used with. The callers hold small integer handles; each names
// a slot here that keeps the device handle and the two OVERLAPPED events of that port, so ports never share
// an event or a record. Reads take only what the driver has queued (read time-outs MAXDWORD/0/0 make a
// read return at once); a read or write that does not finish in time is cancelled and waited for, so it
// can never complete later into a buffer the caller has reused. The device gone (the USB cable pulled, or
// under Wine the pseudo-terminal's far end closed) shows as IoStatus::kGone.
#include <windows.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_port.h"

namespace qx {
namespace {

constexpr DWORD kQueueSize = 32768;
constexpr DWORD kPendingReadWaitMs = 3000;

struct Port {
  HANDLE h = INVALID_HANDLE_VALUE;
  HANDLE evRead = nullptr;
  HANDLE evWrite = nullptr;
  // Errors ClearCommError reported to a call that was not asking for them; taken by SerialTakeLineErrors.
  DWORD pendingErrors = 0;
  // Bytes the last status query found in the input queue and no read has taken yet: a read of at most
  // that many needs no status query of its own (the device cannot be gone with bytes still queued).
  DWORD knownQueued = 0;
};

std::mutex g_lock;
std::vector<std::unique_ptr<Port>> g_ports;

Port* PortOf(int fd) {
  std::lock_guard<std::mutex> g(g_lock);
  if (fd < 0 || static_cast<size_t>(fd) >= g_ports.size()) return nullptr;
  return g_ports[static_cast<size_t>(fd)].get();
}

int AddPort(std::unique_ptr<Port> p) {
  std::lock_guard<std::mutex> g(g_lock);
  for (size_t i = 0; i < g_ports.size(); ++i) {
    if (!g_ports[i]) {
      g_ports[i] = std::move(p);
      return static_cast<int>(i);
    }
  }
  g_ports.push_back(std::move(p));
  return static_cast<int>(g_ports.size() - 1);
}

// Windows' USB serial drivers fail with access denied or a general failure once the device is gone; Wine
// reports a pseudo-terminal whose far end closed as "not ready".
bool IsGoneError(DWORD e) {
  return e == ERROR_NOT_READY || e == ERROR_ACCESS_DENIED || e == ERROR_GEN_FAILURE ||
         e == ERROR_BAD_COMMAND || e == ERROR_DEVICE_NOT_CONNECTED || e == ERROR_INVALID_HANDLE ||
         e == ERROR_BROKEN_PIPE || e == ERROR_OPERATION_ABORTED || e == ERROR_DEV_NOT_EXIST;
}

int ErrnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EBUSY;
    default:
      return EIO;
  }
}

// The device name of a port: the path's last part ("Z:\tmp\dev\COM41", "COM41") as "\\.\COM41".
std::string DeviceName(const std::string& path) {
  if (path.rfind("\\\\.\\", 0) == 0) return path;
  const auto slash = path.find_last_of("\\/");
  return "\\\\.\\" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

void ClosePort(Port& p) {
  if (p.h != INVALID_HANDLE_VALUE) CloseHandle(p.h);
  if (p.evRead) CloseHandle(p.evRead);
  if (p.evWrite) CloseHandle(p.evWrite);
  p.h = INVALID_HANDLE_VALUE;
  p.evRead = p.evWrite = nullptr;
}

// The record of one operation on p's event. The event's low bit keeps a completed operation off any
// completion port; without it, Wine reports every operation that completes at once to its server as well
// (one more round trip per read and per write). ReadFile and WriteFile reset the event themselves.
OVERLAPPED Overlapped(HANDLE ev) {
  OVERLAPPED ov{};
  ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ev) | 1);
  return ov;
}

// Cancels the operation on ov and waits until the driver has let go of its record and buffer.
void CancelAndWait(Port& p, OVERLAPPED& ov, DWORD* pDone) {
  CancelIoEx(p.h, &ov);
  DWORD n = 0;
  GetOverlappedResult(p.h, &ov, &n, TRUE);
  if (pDone) *pDone = n;
}

// Queue state; false when the device refuses (gone). Errors found are kept for SerialTakeLineErrors.
bool QueueStatus(Port& p, COMSTAT* pStat) {
  DWORD errors = 0;
  if (!ClearCommError(p.h, &errors, pStat)) return false;
  p.pendingErrors |= errors;
  p.knownQueued = pStat->cbInQue;
  return true;
}

}  // namespace

int SerialOpen(const std::string& path, int* pErr) {
  const std::string name = DeviceName(path);
  auto p = std::make_unique<Port>();
  p->h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (p->h == INVALID_HANDLE_VALUE) {
    if (pErr) *pErr = ErrnoOf(GetLastError());
    return -1;
  }
  p->evRead = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  p->evWrite = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  COMMTIMEOUTS to{};
  to.ReadIntervalTimeout = MAXDWORD;
  to.ReadTotalTimeoutMultiplier = 0;
  to.ReadTotalTimeoutConstant = 0;
  to.WriteTotalTimeoutMultiplier = 0;
  to.WriteTotalTimeoutConstant = 10000;
  if (!p->evRead || !p->evWrite || !SetCommTimeouts(p->h, &to)) {
    if (pErr) *pErr = ErrnoOf(GetLastError());
    ClosePort(*p);
    return -1;
  }
  // Queue sizes and the event mask are advice to the driver; one that ignores them still works.
  SetupComm(p->h, kQueueSize, kQueueSize);
  SetCommMask(p->h, EV_RXFLAG);
  return AddPort(std::move(p));
}

void SerialClose(int fd) {
  std::unique_ptr<Port> p;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (fd < 0 || static_cast<size_t>(fd) >= g_ports.size()) return;
    p = std::move(g_ports[static_cast<size_t>(fd)]);
  }
  if (p) ClosePort(*p);
}

bool SerialConfigure(int fd, uint32_t baud, int dataBits, int parity, int stopBits) {
  Port* p = PortOf(fd);
  if (!p) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(p->h, &dcb)) return false;
  dcb.BaudRate = baud;
  dcb.ByteSize = static_cast<BYTE>(dataBits);
  dcb.Parity = static_cast<BYTE>(parity);
  dcb.StopBits = static_cast<BYTE>(stopBits);
  dcb.fBinary = TRUE;
  dcb.fParity = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fAbortOnError = TRUE;
  dcb.XonLim = 100;
  dcb.XoffLim = 100;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return SetCommState(p->h, &dcb) != 0;
}

namespace {

// Modem lines: a driver without them (Wine's pseudo-terminal ports) refuses with "not supported" or
// "invalid parameter", which is no failure of the port; any other refusal is.
bool ModemLine(int fd, DWORD fn) {
  Port* p = PortOf(fd);
  if (!p) return false;
  if (EscapeCommFunction(p->h, fn)) return true;
  const DWORD e = GetLastError();
  return e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_PARAMETER || e == ERROR_INVALID_FUNCTION ||
         e == ERROR_NOT_READY || e == ERROR_GEN_FAILURE;
}

}  // namespace

bool SerialSetDtr(int fd, bool on) { return ModemLine(fd, on ? SETDTR : CLRDTR); }
bool SerialSetRts(int fd, bool on) { return ModemLine(fd, on ? SETRTS : CLRRTS); }

int SerialQueued(int fd) {
  Port* p = PortOf(fd);
  COMSTAT st{};
  if (!p || !QueueStatus(*p, &st)) return -1;
  return static_cast<int>(st.cbInQue);
}

namespace {

// The port of a read or write; none (and r an error) for a handle that names no open port.
Port* PortOrError(int fd, IoResult* r) {
  Port* p = PortOf(fd);
  if (!p) {
    r->status = IoStatus::kError;
    r->err = EBADF;
  }
  return p;
}

}  // namespace

IoResult SerialRead(int fd, uint8_t* buf, size_t n) {
  IoResult r;
  Port* p = PortOrError(fd, &r);
  if (!p || n == 0) return r;
  const DWORD want = n > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(n);
  // A device that is gone answers the status query with an error at once; a read would only pend. Bytes
  // the caller's own status query just counted need no second one.
  if (want > p->knownQueued) {
    COMSTAT st{};
    if (!QueueStatus(*p, &st)) {
      const DWORD e = GetLastError();
      r.err = EIO;
      r.status = IsGoneError(e) ? IoStatus::kGone : IoStatus::kError;
      return r;
    }
  }
  OVERLAPPED ov = Overlapped(p->evRead);
  DWORD got = 0;
  if (ReadFile(p->h, buf, want, &got, &ov)) {
    p->knownQueued = got < p->knownQueued ? p->knownQueued - got : 0;
    r.n = got;
    return r;
  }
  p->knownQueued = 0;
  const DWORD e = GetLastError();
  if (e == ERROR_IO_PENDING) {
    if (WaitForSingleObject(p->evRead, kPendingReadWaitMs) != WAIT_OBJECT_0) {
      // Cancelled and waited for: bytes it still moved are the caller's.
      CancelAndWait(*p, ov, &got);
      r.n = got;
      return r;
    }
    if (!GetOverlappedResult(p->h, &ov, &got, FALSE)) {
      r.err = EIO;
      r.status = IsGoneError(GetLastError()) ? IoStatus::kGone : IoStatus::kError;
      return r;
    }
    r.n = got;
    return r;
  }
  r.err = EIO;
  r.status = IsGoneError(e) ? IoStatus::kGone : IoStatus::kError;
  return r;
}

IoResult SerialWrite(int fd, const uint8_t* buf, size_t n, uint32_t timeoutMs) {
  IoResult r;
  Port* p = PortOrError(fd, &r);
  if (!p || n == 0) return r;
  OVERLAPPED ov = Overlapped(p->evWrite);
  DWORD done = 0;
  if (WriteFile(p->h, buf, static_cast<DWORD>(n), &done, &ov)) {
    r.n = done;
    if (done < n) r.status = IoStatus::kTimeout;
    return r;
  }
  const DWORD e = GetLastError();
  if (e != ERROR_IO_PENDING) {
    r.err = EIO;
    r.status = IsGoneError(e) ? IoStatus::kGone : IoStatus::kError;
    return r;
  }
  ProtocolDeadline deadline(timeoutMs);
  if (WaitForSingleObject(p->evWrite, deadline.RemainingRealMs()) != WAIT_OBJECT_0) {
    CancelAndWait(*p, ov, &done);
    r.n = done;
    r.status = IoStatus::kTimeout;
    return r;
  }
  if (!GetOverlappedResult(p->h, &ov, &done, FALSE)) {
    r.n = done;
    r.err = EIO;
    r.status = IsGoneError(GetLastError()) ? IoStatus::kGone : IoStatus::kError;
    return r;
  }
  r.n = done;
  if (done < n) r.status = IoStatus::kTimeout;
  return r;
}

bool SerialFlush(int fd, bool input, bool output) {
  Port* p = PortOf(fd);
  if (!p) return false;
  DWORD flags = 0;
  if (input) {
    flags |= PURGE_RXABORT | PURGE_RXCLEAR;
    p->knownQueued = 0;
  }
  if (output) flags |= PURGE_TXABORT | PURGE_TXCLEAR;
  return flags == 0 || PurgeComm(p->h, flags) != 0;
}

IoResult SerialDrain(int fd, size_t maxQueued, uint32_t timeoutMs) {
  IoResult r;
  Port* p = PortOf(fd);
  if (!p) return r;
  ProtocolDeadline deadline(timeoutMs);
  for (;;) {
    COMSTAT st{};
    // A driver that cannot tell is not asked again.
    if (!QueueStatus(*p, &st) || st.cbOutQue <= maxQueued) return r;
    if (deadline.Expired()) {
      r.status = IoStatus::kTimeout;
      r.n = st.cbOutQue;
      return r;
    }
    ::Sleep(1);
  }
}

PollStatus SerialWaitReadable(int fd, int timeoutMs) {
  Port* p = PortOf(fd);
  if (!p) return PollStatus::kError;
  const uint64_t start = RealMs();
  for (;;) {
    COMSTAT st{};
    if (!QueueStatus(*p, &st)) return PollStatus::kHangup;
    if (st.cbInQue > 0) return PollStatus::kReadable;
    const uint64_t waited = RealMs() - start;
    if (timeoutMs >= 0 && waited >= static_cast<uint64_t>(timeoutMs)) return PollStatus::kTimeout;
    // The answer to a packet usually comes within a millisecond or two: look again at once for those
    // (giving up the processor), and only then in steps of the system's sleep.
    if (waited < 2)
      ::Sleep(0);
    else
      ::Sleep(1);
  }
}

uint32_t SerialTakeLineErrors(int fd, uint32_t last[6]) {
  Port* p = PortOf(fd);
  if (!p) return 0;
  COMSTAT st{};
  QueueStatus(*p, &st);
  const DWORD e = p->pendingErrors;
  p->pendingErrors = 0;
  // The first call only primes, as on Linux: errors from before the port was ours are not reported.
  const bool primed = last[5] != 0;
  last[5] = 1;
  return primed ? (e & (CE_RXOVER | CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK)) : 0;
}

int PtyOpenMaster(std::string*) { return -1; }

}  // namespace qx
