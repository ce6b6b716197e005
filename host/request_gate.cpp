#include "host/request_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "host/host_os.h"
#include "host/http_server.h"

namespace qxhost {

namespace {

std::string PeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  }
  return text;
}

void CloseConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

RequestClass ClassOfRequest(std::string_view head, const std::string& controlToken) {
  const size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return RequestClass::kOther;
  const std::string_view method = line.substr(0, space);
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  const std::string_view path = target.substr(0, target.find('?'));
  if ((method == "GET" || method == "HEAD") && path == "/") return RequestClass::kPage;
  if (method == "GET" && path == "/events") return RequestClass::kPage;
  // The technician's stop and resume: a flood of other requests must not keep them from the station.
  if (method != "POST" || controlToken.empty() || lineEnd == std::string_view::npos)
    return RequestClass::kOther;
  for (size_t at = lineEnd + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || !SameName(field.substr(0, colon), "authorization")) continue;
    const std::string_view value = Trimmed(field.substr(colon + 1));
    constexpr std::string_view kBearer = "Bearer ";
    if (value.substr(0, kBearer.size()) == kBearer &&
        SameToken(std::string(value.substr(kBearer.size())), controlToken))
      return RequestClass::kPage;
    return RequestClass::kOther;
  }
  return RequestClass::kOther;
}

ServiceLine::ServiceLine(LineLimits limits, Serve serve) : m_limits(limits), m_serve(std::move(serve)) {}

ServiceLine::~ServiceLine() { Stop(); }

bool ServiceLine::Offer(HeldRequest& request) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_stop) return false;
  auto of = m_ofAddress.find(request.address);
  if (of != m_ofAddress.end() && of->second >= m_limits.perAddress) return false;
  // Only requests that no thread will take wait: a burst that finds threads idle, starting, or room for
  // new ones is never turned away.
  const size_t unserved = m_waitingCount > m_idle ? m_waitingCount - m_idle : 0;
  if (m_threads.size() >= m_limits.threads && unserved >= m_limits.waiting) return false;
  // A thread just started or woken counts as idle until it takes its request.
  if (m_waitingCount + 1 > m_idle && m_threads.size() < m_limits.threads) {
    try {
      m_threads.emplace_back([this] { Work(); });
      ++m_idle;
    } catch (const std::system_error&) {
      // The system has no thread to give now: refused, unless an idle one of ours is free to take it.
      if (m_idle <= m_waitingCount) return false;
    }
  }
  ++m_ofAddress[request.address];
  m_waiting[request.address].push_back(std::move(request));
  ++m_waitingCount;
  m_changed.notify_one();
  return true;
}

bool ServiceLine::TakeNext(HeldRequest& request) {
  if (m_waiting.empty()) return false;
  auto next = m_waiting.upper_bound(m_lastServed);
  if (next == m_waiting.end()) next = m_waiting.begin();
  request = std::move(next->second.front());
  next->second.pop_front();
  m_lastServed = next->first;
  if (next->second.empty()) m_waiting.erase(next);
  --m_waitingCount;
  return true;
}

void ServiceLine::Work() {
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    m_changed.wait(guard, [&] { return m_stop || m_waitingCount > 0; });
    --m_idle;
    HeldRequest request;
    if (m_stop || !TakeNext(request)) return;
    const int fd = request.fd;
    const std::string address = request.address;
    m_serving.insert(fd);
    guard.unlock();
    m_serve(request);
    guard.lock();
    // Out of m_serving before the descriptor is closed: Stop never touches a number reused meanwhile.
    m_serving.erase(fd);
    if (--m_ofAddress[address] == 0) m_ofAddress.erase(address);
    guard.unlock();
    CloseConnection(fd);
    guard.lock();
    ++m_idle;
  }
}

void ServiceLine::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
    for (auto& [address, requests] : m_waiting)
      for (HeldRequest& request : requests) CloseConnection(request.fd);
    m_waiting.clear();
    m_waitingCount = 0;
    // A request still arriving (a body sent slowly) would hold its thread until its time limit.
    for (int fd : m_serving) ::shutdown(fd, SHUT_RD);
    threads.swap(m_threads);
    m_changed.notify_all();
  }
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

ServiceLine::Counts ServiceLine::Load() {
  std::lock_guard<std::mutex> guard(m_lock);
  return {m_serving.size(), m_waitingCount};
}

RequestGate::RequestGate(GateLimits limits, std::string controlToken, ServiceLine::Serve serve)
    : m_limits(limits),
      m_token(std::move(controlToken)),
      m_page(limits.page, serve),
      m_other(limits.other, serve) {}

RequestGate::~RequestGate() { Stop(); }

bool RequestGate::Start(std::string& error) {
  if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("the dashboard cannot start its request reader: ") + std::strerror(errno);
    return false;
  }
  m_reader = std::thread([this] { Reader(); });
  return true;
}

void RequestGate::Admit(int fd) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_stop) {
    ::close(fd);
    return;
  }
  // One byte wakes the reader for every connection that came while it was busy.
  if (m_admitted.empty()) (void)!::write(m_wake[1], "", 1);
  m_admitted.push_back(fd);
}

void RequestGate::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) return;
    m_stop = true;
    if (m_wake[1] >= 0) (void)!::write(m_wake[1], "", 1);
  }
  if (m_reader.joinable()) m_reader.join();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (int fd : m_admitted) ::close(fd);
    m_admitted.clear();
  }
  m_page.Stop();
  m_other.Stop();
  for (int& fd : m_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

RequestGate::Counts RequestGate::Load() {
  Counts counts;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    counts.heads = m_headCount;
    counts.cut = m_cut;
  }
  counts.page = m_page.Load();
  counts.other = m_other.Load();
  counts.refused = m_refused.load();
  return counts;
}

void RequestGate::Refuse(int fd, int status, const std::string& text) {
  std::string reason = status == 503   ? "Service Unavailable"
                       : status == 408 ? "Request Timeout"
                                       : "Request Header Fields Too Large";
  std::string body = text + "\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n";
  if (status == 503) answer += "Retry-After: " + std::to_string(m_limits.retryAfterSeconds) + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // A few hundred bytes into an empty send buffer: never blocks the reader.
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  CloseConnection(fd);
}

bool RequestGate::ReadHead(Head& head) {
  for (;;) {
    const size_t room = m_limits.maxHeadBytes - head.bytes.size();
    if (room == 0) {
      Refuse(head.fd, 431, "the request head is too large");
      return false;
    }
    const size_t had = head.bytes.size();
    head.bytes.resize(had + std::min<size_t>(room, 4096));
    const ssize_t n = ::recv(head.fd, head.bytes.data() + had, head.bytes.size() - had, 0);
    head.bytes.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      CloseConnection(head.fd);
      return false;
    }
    const size_t end = head.bytes.find("\r\n\r\n", had < 3 ? 0 : had - 3);
    if (end == std::string::npos) continue;
    HeldRequest request{head.fd, std::move(head.address), std::move(head.bytes), head.deadlineMs};
    const RequestClass cls = ClassOfRequest(std::string_view(request.bytes).substr(0, end + 2), m_token);
    ServiceLine& line = cls == RequestClass::kPage ? m_page : m_other;
    if (!line.Offer(request)) {
      ++m_refused;
      Refuse(request.fd, 503,
             cls == RequestClass::kPage ? "the dashboard is busy; try again in a moment"
                                        : "the dashboard serves its page first; try again in a moment");
    }
    return false;
  }
}

void RequestGate::Adopt(int fd, std::list<Head>& heads) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Head head{fd, PeerAddress(fd), {}, MonotonicMs() + m_limits.requestTimeoutMs};
  // Most requests arrive whole with their connection and never count as half-open.
  if (!ReadHead(head)) return;
  size_t ofAddress = 0;
  auto oldestOfAddress = heads.end();
  for (auto it = heads.begin(); it != heads.end(); ++it)
    if (it->address == head.address && ofAddress++ == 0) oldestOfAddress = it;
  // The list is in order of arrival: its front is the oldest.
  auto cut = ofAddress >= m_limits.headsPerAddress ? oldestOfAddress
             : heads.size() >= m_limits.heads      ? heads.begin()
                                                   : heads.end();
  if (cut != heads.end()) {
    // A browser told to come back does so; one whose connection just ends may show an error.
    Refuse(cut->fd, 503, "too many unfinished requests; try again in a moment");
    heads.erase(cut);
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_cut;
  }
  heads.push_back(std::move(head));
}

void RequestGate::Reader() {
  std::list<Head> heads;  // in order of arrival, so also of their time limits
  std::vector<pollfd> polls;
  std::vector<std::list<Head>::iterator> polled;
  for (;;) {
    // Emptied before the list is taken: a connection admitted in between leaves its byte for the next turn.
    char drain[64];
    while (::read(m_wake[0], drain, sizeof drain) > 0) {
    }
    std::vector<int> admitted;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stop) break;
      admitted.swap(m_admitted);
    }
    for (int fd : admitted) Adopt(fd, heads);
    const int64_t now = MonotonicMs();
    while (!heads.empty() && heads.front().deadlineMs <= now) {
      Refuse(heads.front().fd, 408, "the request did not arrive in time");
      heads.pop_front();
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_headCount = heads.size();
    }
    polls.assign(1, pollfd{m_wake[0], POLLIN, 0});
    polled.clear();
    for (auto it = heads.begin(); it != heads.end(); ++it) {
      polls.push_back({it->fd, POLLIN, 0});
      polled.push_back(it);
    }
    const int timeoutMs =
        heads.empty() ? -1 : static_cast<int>(std::max<int64_t>(1, heads.front().deadlineMs - now));
    if (::poll(polls.data(), polls.size(), timeoutMs) <= 0) continue;
    for (size_t i = 1; i < polls.size(); ++i)
      if (polls[i].revents != 0 && !ReadHead(*polled[i - 1])) heads.erase(polled[i - 1]);
  }
  for (Head& head : heads) CloseConnection(head.fd);
}

}  // namespace qxhost
