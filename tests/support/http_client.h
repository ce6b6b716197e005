// A plain HTTP/1.1 client on loopback sockets for the dashboard tests: one request per connection, and
// raw connections for event streams and misbehaving clients.
#pragma once

#include <string>

namespace qxtest {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

// Connected socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// The same from another loopback address (127.0.0.2 is another client on this host); with wait false the
// socket does not block and may still be connecting.
int ConnectFrom(const std::string& from, int port, bool wait = true);
// Sends all of text; false when the peer closed.
bool SendAll(int fd, const std::string& text);
// Reads until the peer closes or limitMs passed.
std::string ReadToEnd(int fd, int limitMs);
// Reads until what was read holds text (after from), the peer closes or limitMs passed.
std::string ReadUntil(int fd, const std::string& text, int limitMs, const std::string& from = "");
// Sends a raw request and reads the whole answer.
HttpReply RawRequest(int port, const std::string& request, int limitMs = 30000);
HttpReply Get(int port, const std::string& path, const std::string& headers = "");
HttpReply Post(int port, const std::string& path, const std::string& headers = "");
// The body of a chunked answer, decoded (what an event stream sent before it ended).
std::string Unchunk(const std::string& body);

}  // namespace qxtest
