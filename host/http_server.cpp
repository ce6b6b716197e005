#include "host/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "host/host_os.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Debian's cpp-httplib is a shared library built without ThreadSanitizer: the sanitizer sees its memory
// accesses through the interceptors but not the ordering its own code provides, and reports races between
// connections' threads inside it. Our own code keeps being checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n";
}
#endif
#endif

namespace qxhost {

namespace {

bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, std::max(0, timeoutMs));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// One request per connection, its head already read by the gate: reads of the rest stop at the byte
// budget and at the deadline, so a body that never ends holds a thread for a bounded time only. Writes
// give up after the write limit, which ends the event stream of a client that stopped reading.
class LimitedStream final : public httplib::Stream {
 public:
  LimitedStream(int fd, std::string bytes, size_t budget, int64_t deadlineMs, int writeTimeoutMs)
      : m_fd(fd),
        m_budget(budget),
        m_deadlineMs(deadlineMs),
        m_writeTimeoutMs(writeTimeoutMs),
        m_buffer(bytes.begin(), bytes.end()) {}

  bool is_readable() const override {
    return m_at < m_buffer.size() || m_requestEnded ||
           WaitFor(m_fd, POLLIN, static_cast<int>(m_deadlineMs - MonotonicMs()));
  }
  bool is_writable() const override { return WaitFor(m_fd, POLLOUT, m_writeTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (m_at == m_buffer.size()) {
      // A POST without Content-Length (curl -X POST) has an empty body; the library would read it up to
      // the end of the connection, which the client keeps open, and answer 400 at the time limit.
      if (m_requestEnded) return 0;
      ssize_t n = -1;
      do {
        if (m_budget == 0 || !is_readable()) return -1;
        m_buffer.resize(std::min<size_t>(4096, m_budget));
        // The descriptor does not block (the gate read the head from it).
        n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
      } while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      m_at = 0;
      if (n <= 0) {
        m_buffer.clear();
        return n;
      }
      m_buffer.resize(static_cast<size_t>(n));
      m_budget -= static_cast<size_t>(n);
    }
    size_t n = std::min(size, m_buffer.size() - m_at);
    std::memcpy(ptr, m_buffer.data() + m_at, n);
    if (!m_headEnded) SeeHead(ptr, n);
    m_at += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (!is_writable()) return -1;
      ssize_t n = ::send(m_fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return m_fd; }

 private:
  void Address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if ((remote ? ::getpeername(m_fd, any, &length) : ::getsockname(m_fd, any, &length)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      sockaddr_in v4;
      std::memcpy(&v4, &address, sizeof v4);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
      sockaddr_in6 v6;
      std::memcpy(&v6, &address, sizeof v6);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      port = ntohs(v6.sin6_port);
    }
    ip = text;
  }

  // Follows the request head as it is handed out; at its end, a request with no length and no chunked
  // body ends there (m_requestEnded) once the bytes read so far are used up.
  void SeeHead(const char* p, size_t n) {
    m_head.append(p, n);
    const size_t end = m_head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    m_headEnded = true;
    std::string head = m_head.substr(0, end + 2);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    m_requestEnded = head.find("\r\ncontent-length:") == std::string::npos &&
                     head.find("\r\ntransfer-encoding:") == std::string::npos;
    m_head.clear();
  }

  int m_fd;
  size_t m_budget;
  int64_t m_deadlineMs;
  int m_writeTimeoutMs;
  std::vector<char> m_buffer;
  size_t m_at = 0;
  std::string m_head;
  bool m_headEnded = false;
  bool m_requestEnded = false;
};

// The library hands every accepted connection to its task queue; ours gives it to the gate at once, on
// the accepting thread, and the gate's lines have the threads.
class ToTheGate final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

bool HostHeaderIsLoopback(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    name = close == std::string::npos ? "" : name.substr(1, close - 1);
  } else if (size_t colon = name.rfind(':'); colon != std::string::npos) {
    name = name.substr(0, colon);
  }
  return name == "localhost" || IsLoopbackAddress(name);
}

void PlainText(httplib::Response& res, int status, const std::string& text, int retryAfterSeconds = 2) {
  res.status = status;
  if (status == 503) res.set_header("Retry-After", std::to_string(retryAfterSeconds));
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool ParseHttpAddress(const std::string& text, std::string& address, int& port, std::string& error) {
  std::string portText = text;
  address = "127.0.0.1";
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) {
      error = "\"" + text + "\": an IPv6 address is written [ADDR]:PORT";
      return false;
    }
    address = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
    address = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  if (address == "localhost") address = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    error = "\"" + address + "\" is not an IP address";
    return false;
  }
  const char* end = portText.data() + portText.size();
  auto [ptr, ec] = std::from_chars(portText.data(), end, port);
  if (portText.empty() || ec != std::errc() || ptr != end || port < 0 || port > 65535) {
    error = "\"" + portText + "\" is not a TCP port number (0 to 65535)";
    return false;
  }
  return true;
}

bool NewControlToken(std::string& token, std::string& error) {
  uint8_t bytes[32];
  size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("no random bytes for the control token: ") + std::strerror(errno);
      return false;
    }
    have += static_cast<size_t>(n);
  }
  token = HexText(bytes, sizeof bytes);
  return true;
}

bool SameToken(const std::string& given, const std::string& expected) {
  // Every byte of the expected token is looked at, whatever the given one holds.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0 && !expected.empty();
}

class DashboardServer::Server final : public httplib::Server {
 public:
  explicit Server(const HttpOptions& options)
      : m_options(options),
        m_gate(GateOf(options), options.control ? options.token : "", [this](HeldRequest& r) { Serve(r); }) {
    // The library makes its task queue once it runs: from then on a stop ends it.
    new_task_queue = [this] {
      Running();
      return new ToTheGate;
    };
  }
  // The library listens with a backlog of 5: many browsers (re)connecting at once would wait for the
  // kernel's SYN retries. Listening again on the bound socket widens it.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
  [[nodiscard]] bool StartGate(std::string& error) { return m_gate.Start(error); }
  void StopGate() { m_gate.Stop(); }
  RequestGate::Counts Load() { return m_gate.Load(); }
  // Also when listening ended at once: nobody waits for a server that never ran.
  void Running() {
    std::lock_guard<std::mutex> guard(m_runLock);
    m_running = true;
    m_runChanged.notify_all();
  }
  void WaitRunning() {
    std::unique_lock<std::mutex> guard(m_runLock);
    m_runChanged.wait(guard, [&] { return m_running; });
  }

 private:
  static GateLimits GateOf(const HttpOptions& options) {
    GateLimits limits = options.gate;
    limits.requestTimeoutMs = options.requestTimeoutMs;
    return limits;
  }
  bool process_and_close_socket(socket_t sock) override {
    m_gate.Admit(sock);
    return true;
  }
  void Serve(HeldRequest& request) {
    const size_t budget = kMaxRequestHeaderBytes + kMaxRequestBodyBytes;
    const size_t have = std::min(request.bytes.size(), budget);
    LimitedStream stream(request.fd, std::move(request.bytes), budget - have, request.deadlineMs,
                         m_options.writeTimeoutMs);
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  }

  const HttpOptions& m_options;
  std::mutex m_runLock;
  std::condition_variable m_runChanged;
  bool m_running = false;
  RequestGate m_gate;  // last: its threads serve through this server, and end first
};

DashboardServer::DashboardServer(Dashboard& dashboard, IStationControl* control, HttpOptions options)
    : m_dashboard(dashboard), m_control(control), m_options(std::move(options)) {}

DashboardServer::~DashboardServer() { Stop(); }

bool DashboardServer::Start(std::string& error) {
  if (!m_options.allowRemote && !IsLoopbackAddress(m_options.address)) {
    error = "the dashboard binds to " + m_options.address +
            ", outside 127.0.0.0/8; give --http-allow-remote to serve other machines";
    return false;
  }
  if (m_options.control && m_options.token.empty()) {
    error = "the dashboard's control actions need a token";
    return false;
  }
  m_server = std::make_unique<Server>(m_options);
  Server& svr = *m_server;
  // The library's default adds SO_REUSEPORT, with which a second station on the same port also listens and
  // the kernel shares the connections between the two. SO_REUSEADDR alone only lets a restarted station
  // bind while the old connections linger.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_payload_max_length(kMaxRequestBodyBytes);
  svr.set_default_headers({{"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"X-Frame-Options", "DENY"},
                           {"Referrer-Policy", "no-referrer"}});
  bool loopbackOnly = !m_options.allowRemote;
  svr.set_pre_routing_handler([loopbackOnly](const httplib::Request& req, httplib::Response& res) {
    // A page elsewhere that points its own name at this machine (DNS rebinding) sends a foreign Host.
    if (loopbackOnly && !HostHeaderIsLoopback(req.get_header_value("Host"))) {
      PlainText(res, 403, "this dashboard answers only to a loopback host name");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) PlainText(res, res.status, "error " + std::to_string(res.status));
  });

  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    res.set_content(DashboardPage(), "text/html; charset=utf-8");
  });
  svr.Get("/api/ports", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json doc = {{"summary", m_dashboard.SummaryJson()}, {"ports", m_dashboard.PortsJson()}};
    res.set_content(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  });
  svr.Get("/api/results", [this](const httplib::Request& req, httplib::Response& res) {
    size_t count = Dashboard::kLatestResults;
    if (req.has_param("n")) {
      std::string text = req.get_param_value("n");
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
      if (ec != std::errc() || ptr != text.data() + text.size())
        return PlainText(res, 400, "n must be a number");
    }
    res.set_content(
        m_dashboard.ResultsJson(count).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        "application/json");
  });
  svr.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    const RequestGate::Counts load = Load();
    std::string text = m_dashboard.MetricsText();
    text += "# HELP qxflash_http_unfinished_requests Connections whose request is still arriving.\n";
    text += "# TYPE qxflash_http_unfinished_requests gauge\n";
    text += "qxflash_http_unfinished_requests " + std::to_string(load.heads) + "\n";
    text += "# HELP qxflash_http_cut_total Unfinished requests cut off to make room for newer ones.\n";
    text += "# TYPE qxflash_http_cut_total counter\n";
    text += "qxflash_http_cut_total " + std::to_string(load.cut) + "\n";
    text += "# HELP qxflash_http_refused_total Whole requests answered 503 because their line was full.\n";
    text += "# TYPE qxflash_http_refused_total counter\n";
    text += "qxflash_http_refused_total " + std::to_string(load.refused) + "\n";
    res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
  });
  int heartbeatMs = m_options.heartbeatMs;
  svr.Get("/events", [this, heartbeatMs](const httplib::Request& req, httplib::Response& res) {
    // One address may not take every stream: the page of each other browser still gets its own.
    {
      std::lock_guard<std::mutex> guard(m_streamsLock);
      if (m_streams[req.remote_addr] >= kMaxStreamsPerAddress)
        return PlainText(res, 503, "too many event streams from " + req.remote_addr);
      ++m_streams[req.remote_addr];
    }
    std::string address = req.remote_addr;
    auto release = [this, address] {
      std::lock_guard<std::mutex> guard(m_streamsLock);
      if (--m_streams[address] <= 0) m_streams.erase(address);
      m_streamsChanged.notify_all();
    };
    std::shared_ptr<EventClient> client = m_dashboard.Subscribe();
    if (!client) {
      release();
      // A browser that comes back while the station ends learns that it ended, rather than an error.
      if (m_dashboard.Ended()) return res.set_content(m_dashboard.EndedEvent(), "text/event-stream");
      return PlainText(res, 503, "too many event-stream clients");
    }
    res.set_chunked_content_provider(
        "text/event-stream",
        [client, heartbeatMs](size_t, httplib::DataSink& sink) {
          bool closed = false;
          std::shared_ptr<const std::string> text = client->Next(heartbeatMs, closed);
          if (closed) {
            sink.done();
            return true;
          }
          // A comment line now and then finds clients that went away without a word.
          static const std::string kBeat = ":\n\n";
          const std::string& out = text ? *text : kBeat;
          return sink.write(out.data(), out.size());
        },
        [this, client, release](bool) {
          m_dashboard.Unsubscribe(client);
          release();
        });
  });

  if (m_options.control) {
    auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
      std::string header = req.get_header_value("Authorization");
      const std::string prefix = "Bearer ";
      std::string given = header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : "";
      if (SameToken(given, m_options.token)) return true;
      res.set_header("WWW-Authenticate", "Bearer");
      PlainText(res, 401, "this action needs the control token that qxflash printed at its start");
      return false;
    };
    svr.Post("/api/stop", [this, authorized](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      if (m_control == nullptr) return PlainText(res, 503, "no station to stop");
      m_control->StopAll();
      PlainText(res, 202, "stopping every port");
    });
    svr.Post(R"(/api/ports/(\d{1,3})/stop)",
             [this, authorized](const httplib::Request& req, httplib::Response& res) {
               if (!authorized(req, res)) return;
               int port = 0;
               std::string text = req.matches[1];
               std::from_chars(text.data(), text.data() + text.size(), port);
               if (m_control == nullptr || !m_control->StopPort(port))
                 return PlainText(res, 404, "no such port");
               PlainText(res, 202, "stopping port " + text);
             });
    svr.Post(R"(/api/ports/(\d{1,3})/resume)",
             [this, authorized](const httplib::Request& req, httplib::Response& res) {
               if (!authorized(req, res)) return;
               int port = 0;
               std::string text = req.matches[1];
               std::from_chars(text.data(), text.data() + text.size(), port);
               if (m_control == nullptr || !m_control->ResumePort(port))
                 return PlainText(res, 409, "port " + text + " is not stopped (or does not exist)");
               PlainText(res, 202, "resuming port " + text);
             });
  }

  if (m_options.port == 0) {
    m_port = svr.bind_to_any_port(m_options.address);
    if (m_port <= 0) {
      error = "the dashboard cannot listen on " + m_options.address;
      return false;
    }
  } else {
    if (!svr.bind_to_port(m_options.address, m_options.port)) {
      int why = errno;
      error = "the dashboard cannot listen on " + m_options.address + " port " +
              std::to_string(m_options.port) + ": " +
              (why == EADDRINUSE ? "the address is taken (another station or program serves it)"
                                 : std::strerror(why));
      return false;
    }
    m_port = m_options.port;
  }
  svr.WidenBacklog();
  if (!svr.StartGate(error)) return false;
  m_thread = std::thread([this] {
    m_server->listen_after_bind();
    m_server->Running();
  });
  // A Stop before the server runs would not end it.
  svr.WaitRunning();
  return true;
}

RequestGate::Counts DashboardServer::Load() { return m_server ? m_server->Load() : RequestGate::Counts(); }

void DashboardServer::Stop() {
  if (!m_server) return;
  m_dashboard.Shutdown();
  // The server's stop ends every stream at once, with what its client had queued still unsent: the last
  // results and the "ended" event. Closed clients hand out their queues and end their streams by
  // themselves; give them a moment (a reader that stalls does not hold the station's exit for long).
  constexpr int kDrainMs = 2000;
  {
    std::unique_lock<std::mutex> guard(m_streamsLock);
    m_streamsChanged.wait_for(guard, std::chrono::milliseconds(kDrainMs), [&] { return m_streams.empty(); });
  }
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
  // The accepting thread has ended: no connection reaches the gate any more.
  m_server->StopGate();
  m_server.reset();
}

}  // namespace qxhost
