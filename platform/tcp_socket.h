// IPv4 TCP sockets for the port box link. All socket calls live in tcp_socket.cpp. Failures give the
// Windows Sockets error number that matches the errno value (ECONNRESET -> 10054 ...), which is what the
// box link's result codes are defined on. Sockets are blocking, but every receive here is either
// preceded by a readiness wait or done with MSG_DONTWAIT, and sends never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

// Windows Sockets error numbers used by the box link.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSANOTINITIALISED = 10093;

// A new TCP socket, or -1 with *pErr.
int TcpCreate(int* pErr);
void TcpClose(int s);
// Binds to addr ("0.0.0.0" for all addresses) and port with SO_REUSEADDR. False with *pErr.
bool TcpBind(int s, const std::string& addr, uint16_t port, int* pErr);
bool TcpListen(int s, int backlog, int* pErr);
// 1 readable (or a pending connection on a listening socket), 0 time-out, -1 error with *pErr; *pExcept
// is set when the socket reports an error or hang-up condition without data. timeoutMs is real time.
int TcpWaitReadable(int s, int timeoutMs, int* pErr, bool* pExcept);
// Accepts a pending connection; the peer's dotted IPv4 address in *pPeer. -1 with *pErr.
int TcpAccept(int s, std::string* pPeer, int* pErr);
// Bytes sent (possibly fewer than n), or -1 with *pErr.
long TcpSend(int s, const void* p, size_t n, int* pErr);
// Bytes received (0: the peer closed), or -1 with *pErr. Never blocks.
long TcpRecv(int s, void* p, size_t n, bool peek, int* pErr);
// Bytes queued for reading, or -1 with *pErr.
long TcpQueued(int s, int* pErr);
// Bounds blocking sends: a send that cannot go on for timeoutMs real milliseconds fails with 10035.
void TcpSetSendTimeout(int s, int timeoutMs);
// Connects to addr:port within timeoutMs real milliseconds; the socket, or -1 with *pErr.
int TcpConnect(const std::string& addr, uint16_t port, int timeoutMs, int* pErr);

}  // namespace qx
