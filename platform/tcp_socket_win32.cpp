// Windows Sockets 2.2 for the port box link. Socket handles are passed as int (a SOCKET fits in 32 bits
// on this 32-bit build). The socket layer is started on first use and stopped when the library unloads.
// Errors are the Windows Sockets numbers themselves.
// The header first: its constants carry the names winsock2.h defines as macros (with the same values).
// clang-format off
#include "platform/tcp_socket.h"
// clang-format on

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

namespace qx {
namespace {

class CWinsock {
 public:
  CWinsock() = default;
  ~CWinsock() {
    if (m_ok) WSACleanup();
  }
  CWinsock(const CWinsock&) = delete;
  CWinsock& operator=(const CWinsock&) = delete;
  bool Start() {
    std::call_once(m_once, [this] {
      WSADATA data{};
      m_ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return m_ok;
  }

 private:
  std::once_flag m_once;
  bool m_ok = false;
};

CWinsock& Winsock() {
  static CWinsock w;
  return w;
}

SOCKET S(int s) { return static_cast<SOCKET>(static_cast<unsigned>(s)); }

void SetErr(int* pErr, int e) {
  if (pErr) *pErr = e;
}

void SetLastErr(int* pErr) { SetErr(pErr, WSAGetLastError()); }

bool MakeAddr(const std::string& addr, uint16_t port, sockaddr_in* sa) {
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  return inet_pton(AF_INET, addr.c_str(), &sa->sin_addr) == 1;
}

// 1 ready, 0 time-out, -1 error; *pExcept set for an error condition.
int SelectOne(int s, bool write, int timeoutMs, bool* pExcept) {
  fd_set set, ex;
  FD_ZERO(&set);
  FD_ZERO(&ex);
  FD_SET(S(s), &set);
  FD_SET(S(s), &ex);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int r = select(0, write ? nullptr : &set, write ? &set : nullptr, &ex, timeoutMs < 0 ? nullptr : &tv);
  if (r > 0 && pExcept) *pExcept = FD_ISSET(S(s), &ex) && !FD_ISSET(S(s), &set);
  return r == SOCKET_ERROR ? -1 : r;
}

}  // namespace

int TcpCreate(int* pErr) {
  if (!Winsock().Start()) {
    SetErr(pErr, WSANOTINITIALISED);
    return -1;
  }
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    SetLastErr(pErr);
    return -1;
  }
  return static_cast<int>(s);
}

void TcpClose(int s) {
  if (s >= 0) closesocket(S(s));
}

bool TcpBind(int s, const std::string& addr, uint16_t port, int* pErr) {
  // Windows lets a listener bind over connections in TIME_WAIT without SO_REUSEADDR, which there would
  // also let another program take the port; exclusive use keeps it ours.
  const BOOL one = TRUE;
  setsockopt(S(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa;
  if (!MakeAddr(addr, port, &sa)) {
    SetErr(pErr, WSAEINVAL);
    return false;
  }
  if (bind(S(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    SetLastErr(pErr);
    return false;
  }
  return true;
}

bool TcpListen(int s, int backlog, int* pErr) {
  if (listen(S(s), backlog) != 0) {
    SetLastErr(pErr);
    return false;
  }
  return true;
}

int TcpWaitReadable(int s, int timeoutMs, int* pErr, bool* pExcept) {
  if (pExcept) *pExcept = false;
  const int r = SelectOne(s, false, timeoutMs, pExcept);
  if (r < 0) SetLastErr(pErr);
  return r;
}

int TcpAccept(int s, std::string* pPeer, int* pErr) {
  sockaddr_in sa{};
  int len = sizeof sa;
  const SOCKET c = accept(S(s), reinterpret_cast<sockaddr*>(&sa), &len);
  if (c == INVALID_SOCKET) {
    SetLastErr(pErr);
    return -1;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  const BOOL one = TRUE;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (pPeer) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    *pPeer = buf;
  }
  return static_cast<int>(c);
}

long TcpSend(int s, const void* p, size_t n, int* pErr) {
  const int len = n > 0x7fffffffu ? 0x7fffffff : static_cast<int>(n);
  const int k = send(S(s), static_cast<const char*>(p), len, 0);
  if (k == SOCKET_ERROR) {
    const int e = WSAGetLastError();
    // A send that hit SO_SNDTIMEO: the same number as the Linux build gives for it.
    SetErr(pErr, e == WSAETIMEDOUT ? WSAEWOULDBLOCK : e);
    return -1;
  }
  return k;
}

long TcpRecv(int s, void* p, size_t n, bool peek, int* pErr) {
  // Never blocks: only a socket that has data (or the peer's close) is read.
  bool except = false;
  const int ready = SelectOne(s, false, 0, &except);
  if (ready < 0) {
    SetLastErr(pErr);
    return -1;
  }
  if (ready == 0) {
    SetErr(pErr, WSAEWOULDBLOCK);
    return -1;
  }
  const int len = n > 0x7fffffffu ? 0x7fffffff : static_cast<int>(n);
  const int k = recv(S(s), static_cast<char*>(p), len, peek ? MSG_PEEK : 0);
  if (k == SOCKET_ERROR) {
    SetLastErr(pErr);
    return -1;
  }
  return k;
}

long TcpQueued(int s, int* pErr) {
  u_long n = 0;
  if (ioctlsocket(S(s), FIONREAD, &n) != 0) {
    SetLastErr(pErr);
    return -1;
  }
  return static_cast<long>(n);
}

void TcpSetSendTimeout(int s, int timeoutMs) {
  const DWORD ms = static_cast<DWORD>(timeoutMs);
  setsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

int TcpConnect(const std::string& addr, uint16_t port, int timeoutMs, int* pErr) {
  sockaddr_in sa;
  if (!MakeAddr(addr, port, &sa)) {
    SetErr(pErr, WSAEINVAL);
    return -1;
  }
  const int s = TcpCreate(pErr);
  if (s < 0) return -1;
  u_long nb = 1;
  ioctlsocket(S(s), FIONBIO, &nb);
  if (connect(S(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      TcpClose(s);
      SetErr(pErr, e);
      return -1;
    }
    bool except = false;
    const int r = SelectOne(s, true, timeoutMs, &except);
    int soErr = 0;
    int len = sizeof soErr;
    getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    if (r <= 0 || soErr != 0) {
      TcpClose(s);
      SetErr(pErr, r == 0 ? WSAETIMEDOUT : soErr != 0 ? soErr : WSAGetLastError());
      return -1;
    }
  }
  nb = 0;
  ioctlsocket(S(s), FIONBIO, &nb);
  return s;
}

}  // namespace qx
