// The dashboard's door: every connection's request head is read here, on one thread and without a thread
// of its own, before the request gets a thread. A client that never ends its request, or sends it a byte
// at a time, costs a descriptor and its bytes only. Whole requests are sorted: the page and its event
// stream (and the control actions that carry the token) go to threads of their own, everything else to a
// few threads with a short waiting line; each line takes its clients' addresses in turn, so a flood from
// one address waits behind itself, and past a bound a request is answered "503" with a time to retry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qxhost {

enum class RequestClass {
  kPage,   // GET or HEAD "/", GET "/events", a control action with the right token
  kOther,  // JSON, metrics, results queries, anything else
};

// The class of a request from its head (request line and header lines). controlToken empty: no control.
RequestClass ClassOfRequest(std::string_view head, const std::string& controlToken);

// A request whose head arrived whole, with what was read of it so far.
struct HeldRequest {
  int fd = -1;
  std::string address;
  std::string bytes;
  int64_t deadlineMs = 0;  // monotonic: the whole request must have arrived by then
};

struct LineLimits {
  size_t threads = 1;     // requests served at once (an event stream keeps its thread while it lasts)
  size_t waiting = 1;     // requests waiting for a thread, in all
  size_t perAddress = 1;  // requests of one client address served or waiting
};

// Requests of one class: served by threads started as they are needed, up to a bound, taking the waiting
// requests one client address after the other.
class ServiceLine {
 public:
  using Serve = std::function<void(HeldRequest&)>;
  ServiceLine(LineLimits limits, Serve serve);
  ~ServiceLine();
  ServiceLine(const ServiceLine&) = delete;
  ServiceLine& operator=(const ServiceLine&) = delete;

  // False when the request is refused (the line or its address is full); the caller still owns it then.
  [[nodiscard]] bool Offer(HeldRequest& request);
  // Ends the reads of the requests being served (their writes go on), closes the waiting ones unanswered
  // and joins the threads.
  void Stop();

  struct Counts {
    size_t serving = 0;
    size_t waiting = 0;
  };
  Counts Load();

 private:
  void Work();
  // Under m_lock: the next waiting request, the addresses taken in turn.
  bool TakeNext(HeldRequest& request);

  LineLimits m_limits;
  Serve m_serve;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, std::deque<HeldRequest>> m_waiting;  // by address
  std::string m_lastServed;                                  // the address whose turn it was last
  std::map<std::string, size_t> m_ofAddress;                 // served and waiting
  std::set<int> m_serving;                                   // descriptors being served
  size_t m_waitingCount = 0;
  std::vector<std::thread> m_threads;
  size_t m_idle = 0;
  bool m_stop = false;
};

struct GateLimits {
  size_t headsPerAddress = 64;  // requests whose head is still arriving, per client address
  size_t heads = 256;           // and in all
  size_t maxHeadBytes = 16 * 1024;
  LineLimits page;
  LineLimits other;
  int requestTimeoutMs = 10000;
  int retryAfterSeconds = 2;
};

class RequestGate {
 public:
  // serve runs on a line's thread, owns the request's descriptor and closes it.
  RequestGate(GateLimits limits, std::string controlToken, ServiceLine::Serve serve);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  [[nodiscard]] bool Start(std::string& error);
  // A connection just accepted; the gate owns its descriptor from now on.
  void Admit(int fd);
  // Ends the reading of heads, then the lines (see ServiceLine::Stop).
  void Stop();

  struct Counts {
    size_t heads = 0;
    ServiceLine::Counts page;
    ServiceLine::Counts other;
    uint64_t cut = 0;      // heads cut off to make room
    uint64_t refused = 0;  // whole requests answered "503"
  };
  Counts Load();

 private:
  struct Head {
    int fd = -1;
    std::string address;
    std::string bytes;
    int64_t deadlineMs = 0;
  };
  void Reader();
  // Reads what arrived; false when the connection is done with here (handed on, refused or closed).
  bool ReadHead(Head& head);
  void Refuse(int fd, int status, const std::string& text);
  void Adopt(int fd, std::list<Head>& heads);

  GateLimits m_limits;
  std::string m_token;
  ServiceLine m_page;
  ServiceLine m_other;
  int m_wake[2] = {-1, -1};
  std::thread m_reader;

  std::mutex m_lock;  // the four below
  std::vector<int> m_admitted;
  bool m_stop = false;
  size_t m_headCount = 0;
  uint64_t m_cut = 0;
  std::atomic<uint64_t> m_refused{0};
};

}  // namespace qxhost
