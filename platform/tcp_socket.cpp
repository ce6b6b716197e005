// The one translation unit with BSD socket calls.
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_poll.h"

namespace qx {
namespace {

// The Windows Sockets number of an errno value (unknown values give 10000 + errno, which no table names).
int WsaErrorFromErrno(int e) {
  switch (e) {
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAENOTSOCK;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EACCES:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    // An empty receive queue, a timed-out send and a connect still under way share one number,
    // 10035.
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    // Sending on a connection that is gone can fail with EPIPE; it is reported as a reset, so
    // callers have one number, 10054, to handle.
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return 10000 + e;
  }
}

// The errno value comes in as an argument, so a caller must read it before another call can change
// it. A null pErr means the caller wants no error number.
void SetErr(int* pErr, int e) {
  if (pErr) *pErr = WsaErrorFromErrno(e);
}

// inet_pton takes only dotted IPv4 text, so a host name makes this return false and is never
// looked up.
bool MakeAddr(const std::string& addr, uint16_t port, sockaddr_in* sa) {
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  return ::inet_pton(AF_INET, addr.c_str(), &sa->sin_addr) == 1;
}

}  // namespace

int TcpCreate(int* pErr) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) SetErr(pErr, errno);
  return s;
}

void TcpClose(int s) {
  if (s >= 0) ::close(s);
}

bool TcpBind(int s, const std::string& addr, uint16_t port, int* pErr) {
  // SO_REUSEADDR has to be set before bind; it lets a restarted listener take the port while old
  // connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa;
  if (!MakeAddr(addr, port, &sa)) {
    SetErr(pErr, EINVAL);
    return false;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    SetErr(pErr, errno);
    return false;
  }
  return true;
}

bool TcpListen(int s, int backlog, int* pErr) {
  if (::listen(s, backlog) != 0) {
    SetErr(pErr, errno);
    return false;
  }
  return true;
}

int TcpWaitReadable(int s, int timeoutMs, int* pErr, bool* pExcept) {
  if (pExcept) *pExcept = false;
  short rev = 0;
  const int r = posix::PollOne(s, POLLIN, timeoutMs, &rev);
  if (r < 0) {
    SetErr(pErr, errno);
    return -1;
  }
  if (r == 0) return 0;
  if (!(rev & POLLIN) && (rev & (POLLERR | POLLNVAL)) && pExcept) *pExcept = true;
  return 1;
}

int TcpAccept(int s, std::string* pPeer, int* pErr) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int c;
  do {
    c = ::accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) {
    SetErr(pErr, errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (pPeer) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    *pPeer = buf;
  }
  return c;
}

long TcpSend(int s, const void* p, size_t n, int* pErr) {
  for (;;) {
    // MSG_NOSIGNAL turns SIGPIPE into EPIPE. If the limit from TcpSetSendTimeout runs out before
    // any byte is taken, errno is EAGAIN and the caller gets 10035; after some bytes it gets the
    // short count instead.
    const ssize_t k = ::send(s, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) SetErr(pErr, errno);
    return static_cast<long>(k);
  }
}

long TcpRecv(int s, void* p, size_t n, bool peek, int* pErr) {
  for (;;) {
    // With nothing queued this fails with EAGAIN, giving -1 and 10035. A peek leaves the bytes
    // queued for the next call.
    const ssize_t k = ::recv(s, p, n, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) SetErr(pErr, errno);
    return static_cast<long>(k);
  }
}

long TcpQueued(int s, int* pErr) {
  int n = 0;
  if (::ioctl(s, FIONREAD, &n) != 0) {
    SetErr(pErr, errno);
    return -1;
  }
  return n;
}

void TcpSetSendTimeout(int s, int timeoutMs) {
  // 2500 ms becomes 2 s and 500000 microseconds. Zero sets no limit, because the kernel takes a
  // zero timeval as no time-out.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int TcpConnect(const std::string& addr, uint16_t port, int timeoutMs, int* pErr) {
  sockaddr_in sa;
  if (!MakeAddr(addr, port, &sa)) {
    SetErr(pErr, EINVAL);
    return -1;
  }
  const int s = TcpCreate(pErr);
  if (s < 0) return -1;
  const int fl = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, fl | O_NONBLOCK);
  int r = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r != 0 && errno == EINPROGRESS) {
    short rev = 0;
    if (posix::PollOne(s, POLLOUT, timeoutMs, &rev) <= 0) {
      ::close(s);
      SetErr(pErr, ETIMEDOUT);
      return -1;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      ::close(s);
      SetErr(pErr, soErr);
      return -1;
    }
    r = 0;
  }
  if (r != 0) {
    SetErr(pErr, errno);
    ::close(s);
    return -1;
  }
  ::fcntl(s, F_SETFL, fl);
  return s;
}

}  // namespace qx
