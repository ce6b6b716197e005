// The dashboard's HTTP server: the page, the event stream, JSON and metrics, and with control enabled
// the stop actions. Every connection carries one request, which must arrive whole within a time limit
// and a size limit; the page and its stream are served first (see request_gate.h).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/dashboard.h"
#include "host/request_gate.h"
#include "host/station_observer.h"

namespace qxhost {

constexpr size_t kMaxRequestHeaderBytes = 16 * 1024;
constexpr size_t kMaxRequestBodyBytes = 4 * 1024;
// Event streams one client address may hold, of Dashboard::kMaxEventClients.
constexpr int kMaxStreamsPerAddress = 64;

// How many requests the dashboard takes at once, and from one client address.
inline GateLimits DashboardGateLimits() {
  GateLimits limits;
  limits.maxHeadBytes = kMaxRequestHeaderBytes;
  // Every stream keeps a thread; the rest serve pages, which take a moment each.
  limits.page = {Dashboard::kMaxEventClients + 32, 512, kMaxStreamsPerAddress + 64};
  // JSON, metrics and results queries (which may wait for the database) share a few threads.
  limits.other = {8, 64, 16};
  return limits;
}

struct HttpOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  bool allowRemote = false;
  bool control = false;
  std::string token;  // required with control
  int requestTimeoutMs = 10000;
  int writeTimeoutMs = 5000;
  int heartbeatMs = 15000;
  GateLimits gate = DashboardGateLimits();  // its requestTimeoutMs is the one above
};

// "[ADDR:]PORT" with ADDR an IPv4 address, "localhost" or a bracketed IPv6 address. False with error set.
[[nodiscard]] bool ParseHttpAddress(const std::string& text, std::string& address, int& port,
                                    std::string& error);
// 127.0.0.0/8 or ::1.
bool IsLoopbackAddress(const std::string& address);
// 32 random bytes as hex.
[[nodiscard]] bool NewControlToken(std::string& token, std::string& error);
// Equal texts, in a time that does not depend on where they differ.
bool SameToken(const std::string& given, const std::string& expected);

class DashboardServer {
 public:
  // control may be null (no station to stop); it is used only with options.control.
  DashboardServer(Dashboard& dashboard, IStationControl* control, HttpOptions options);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // Binds and starts serving on a thread of its own.
  [[nodiscard]] bool Start(std::string& error);
  int Port() const { return m_port; }
  // Closes the event streams and ends the server.
  void Stop();
  // What the server holds now (zero when it does not run).
  RequestGate::Counts Load();

 private:
  class Server;
  Dashboard& m_dashboard;
  IStationControl* m_control;
  HttpOptions m_options;
  std::unique_ptr<Server> m_server;
  std::thread m_thread;
  std::mutex m_streamsLock;
  std::condition_variable m_streamsChanged;
  std::map<std::string, int> m_streams;  // event streams by client address
  int m_port = 0;
};

// The page: one self-contained HTML document.
const std::string& DashboardPage();

}  // namespace qxhost
