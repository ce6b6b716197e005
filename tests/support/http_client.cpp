#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/clock.h"

namespace qxtest {

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binds to the address from before connecting, with the local port left at 0 for the kernel to
// choose. Without wait the socket is non-blocking and stays so, and a connection still in progress
// counts as success.
int ConnectFrom(const std::string& from, int port, bool wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
       (wait || errno != EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the test
    // process.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Reads until done holds for what was read, the peer closes or limitMs passed.
std::string ReadWhileNot(int fd, int limitMs, const std::function<bool(const std::string&)>& done) {
  std::string out;
  const int64_t end = static_cast<int64_t>(qx::RealMs()) + limitMs;
  // done is asked before the first read too. On a timeout or close the partial text is returned,
  // so the caller must check what it got.
  while (!done(out)) {
    const int64_t left = end - static_cast<int64_t>(qx::RealMs());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string ReadToEnd(int fd, int limitMs) {
  return ReadWhileNot(fd, limitMs, [](const std::string&) { return false; });
}

std::string ReadUntil(int fd, const std::string& text, int limitMs, const std::string& from) {
  return ReadWhileNot(fd, limitMs, [&](const std::string& out) {
    // Only matches at or after the first from count: in "b a b", with from "a" and text "b", the
    // last b ends the reading.
    const size_t at = from.empty() ? 0 : out.find(from);
    return at != std::string::npos && out.find(text, at) != std::string::npos;
  });
}

HttpReply RawRequest(int port, const std::string& request, int limitMs) {
  HttpReply reply;
  int fd = ConnectLoopback(port);
  if (fd < 0) return reply;
  // A failed send does not stop here, as the server may have answered before taking the whole
  // request.
  SendAll(fd, request);
  std::string text = ReadToEnd(fd, limitMs);
  ::close(fd);
  size_t split = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) return reply;
  // The status code follows the nine characters of "HTTP/1.1 ".
  reply.status = std::atoi(text.c_str() + 9);
  reply.head = text.substr(0, split);
  reply.body = text.substr(split + 4);
  return reply;
}

HttpReply Get(int port, const std::string& path, const std::string& headers) {
  // Each line in headers must bring its own "\r\n", because the blank line that ends the head
  // follows directly.
  return RawRequest(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

HttpReply Post(int port, const std::string& path, const std::string& headers) {
  return RawRequest(
      port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + headers + "\r\n");
}

// For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, five bytes are taken from 3, and the next
// size line starts at 10, where 0 ends the loop. A chunk cut short is left out.
std::string Unchunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    size_t line = body.find("\r\n", at);
    if (line == std::string::npos) break;
    size_t size = std::strtoul(body.substr(at, line - at).c_str(), nullptr, 16);
    if (size == 0 || line + 2 + size > body.size()) break;
    out += body.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  return out;
}

}  // namespace qxtest
