// The dashboard's model and HTTP server in process, fed the way the station feeds its observers.
#include "host/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/host_os.h"
#include "host/http_server.h"
#include "host/options.h"
#include "platform/settings.h"
#include "support/http_client.h"
#include "support/pattern.h"

namespace {

using namespace qxhost;
using qxtest::ConnectFrom;
using qxtest::Get;
using qxtest::Post;
using qxtest::RawRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// Upper bound for the waits, not a delay: the polling loops return as soon as their condition
// holds.
constexpr int kLimitMs = 30000;

// Stands in for the station and records what the server asks of it. The calls come from server
// threads while the test reads the results, hence the lock and the atomic counter.
class CountingControl final : public IStationControl {
 public:
  // The port is recorded before its range is checked, so a refused port shows up in StoppedPorts
  // as well: stopping 2 and then 99 leaves {2, 99}.
  bool StopPort(int port) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stoppedPorts.push_back(port);
    return port >= 1 && port <= 4;
  }
  // Succeeds just for a port that StopPort was called with before; the entry stays in the list
  // afterwards.
  bool ResumePort(int port) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::find(m_stoppedPorts.begin(), m_stoppedPorts.end(), port) != m_stoppedPorts.end();
  }
  void StopAll() override { ++stopAll; }
  // Written on a server thread; the reply that follows orders it only through the socket, which the
  // thread checker does not see.
  std::vector<int> StoppedPorts() {
    // The copy is made while the guard is still held, so the caller gets a list that no server
    // thread can change.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stoppedPorts;
  }
  std::atomic<int> stopAll{0};

 private:
  std::mutex m_lock;
  std::vector<int> m_stoppedPorts;
};

// A history that knows one phone for one container digest. The digest "abc" is the one TestRun
// gives its container, so a dashboard built from TestRun gets a hit for that IMEI and no other.
class FixedHistory final : public IResultsHistory {
 public:
  bool FlashedOkBefore(const std::string& imei, const std::string&, const std::string& digest) override {
    return imei == "350000000000001" && digest == "abc";
  }
  std::vector<ResultRow> Latest(size_t) override { return {}; }
};

// Builds a port's status the way the station reports it, with the COM number derived from the
// port: port 1 is COM41. The IMEI also serves as the identity.
PortStatus Status(int port, const std::string& phase, const std::string& state, int progress = -1,
                  const std::string& imei = "") {
  PortStatus s;
  s.port = port;
  s.com = port + kComOffset;
  s.phase = phase;
  s.state = state;
  s.progress = progress;
  s.imei = imei;
  s.identity = imei;
  s.stepStartMs = MonotonicMs();
  return s;
}

// Builds a finished phone's row. A failed row carries code 6 and its error text, an OK row code 0
// and no text. Container and station are left unset, for the dashboard to fill in.
ResultRow Row(int port, const std::string& imei, bool ok, int64_t durationMs,
              const std::string& mode = "flash") {
  ResultRow r;
  r.port = port;
  r.com = port + kComOffset;
  r.phone = 1;
  r.imei = imei;
  r.ok = ok;
  r.result = ok ? "OK" : "FAILED";
  r.text = ok ? "" : "-.ERROR 6 : OPEN PORT";
  r.resultCode = ok ? 0 : 6;
  r.durationMs = durationMs;
  r.mode = mode;
  return r;
}

// Polls the model until pred holds (the publisher works in turns of its own).
template <typename Pred>
bool Eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: the condition may have become true during the final sleep.
  return pred();
}

// Gives null while the dashboard does not list the port. Indexing that null by a key yields null
// again, which equals neither true nor false, so a condition inside Eventually just keeps polling
// instead of throwing.
nlohmann::json PortOf(Dashboard& dashboard, int port) {
  for (auto& p : dashboard.PortsJson())
    if (p["port"] == port) return p;
  return nullptr;
}

// Prometheus' own checker, when installed (Debian's prometheus package), has nothing to say of text.
void ExpectPromtoolTakes(const std::string& text) {
#ifdef PROMTOOL
  if (access(PROMTOOL, X_OK) != 0) return;
  char path[] = "/tmp/qxflash-metrics.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string command = std::string(PROMTOOL) + " check metrics < " + path + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  int status = pclose(pipe);
  unlink(path);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "") << said;
#else
  (void)text;
#endif
}

// The run most tests share: 4 ports with 2 phones each, so 8 phones are asked for, and a container
// of 1000 bytes with digest "abc". The summary, history and metrics tests rely on these values.
DashboardRun TestRun(bool control = false) {
  DashboardRun run;
  run.title = "qxflash QX512A  COM41-COM44";
  run.station = "line-3";
  run.hasContainer = true;
  run.container = {"fw.dz", "QX512A", 4, "abc", 1000, {}};
  run.phonesPerPort = 2;
  run.portCount = 4;
  run.control = control;
  return run;
}

TEST(HttpAddress, ParsesAddressAndPortAndTellsLoopback) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    int port;
    bool loopback;
  } cases[] = {
      {"8080", true, "127.0.0.1", 8080, true},
      {"127.9.8.7:0", true, "127.9.8.7", 0, true},
      {"localhost:81", true, "127.0.0.1", 81, true},
      {"0.0.0.0:80", true, "0.0.0.0", 80, false},
      {"192.168.1.20:8080", true, "192.168.1.20", 8080, false},
      {"128.0.0.1:80", true, "128.0.0.1", 80, false},
      {"[::1]:9000", true, "::1", 9000, true},
      {"[::]:9000", true, "::", 9000, false},
      {"", false, "", 0, false},
      {"80x", false, "", 0, false},
      {"1.2.3.4:", false, "", 0, false},
      {"1.2.3.4:65536", false, "", 0, false},
      {"station.example:80", false, "", 0, false},
      {"[::1]9000", false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string address;
    // Starts at -1 because 0 is a valid port: a parser that left the port untouched would be
    // noticed.
    int port = -1;
    std::string error;
    ASSERT_EQ(ParseHttpAddress(c.text, address, port, error), c.ok) << error;
    // A refused text must come with a message; what is left in address and port is then not looked
    // at.
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(IsLoopbackAddress(address), c.loopback);
  }
}

TEST(HttpAddress, RemoteBindingNeedsItsFlag) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;  // -1: runs
  } cases[] = {
      {{"--http", "0.0.0.0:8080"}, 2},
      {{"--http", "10.1.2.3:8080"}, 2},
      {{"--http", "0.0.0.0:8080", "--http-allow-remote"}, -1},
      {{"--http", "127.0.0.2:8080"}, -1},
      {{"--http", "8080", "--http-control"}, -1},
      {{"--http-allow-remote"}, 2},
      {{"--http-control"}, 2},
      {{"--http", "nowhere:1"}, 2},
  };
  for (const Case& c : cases) {
    // Every case has --identify-only in common, so the outcomes differ through the HTTP flags
    // alone.
    std::vector<std::string> words = {"qxflash", "--identify-only"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(words));
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here until
    // ParseCommandLine returns.
    for (auto& w : words) argv.push_back(w.data());
    HostOptions options;
    int exitCode = 0;
    ParseOutcome outcome = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options, exitCode);
    if (c.exitCode < 0) {
      EXPECT_EQ(outcome, ParseOutcome::Run);
    } else {
      EXPECT_EQ(outcome, ParseOutcome::Exit);
      EXPECT_EQ(exitCode, c.exitCode);
    }
  }
  // The server refuses as well, whoever builds it.
  Dashboard dashboard(TestRun(), nullptr);
  HttpOptions http;
  // The flag for remote binding is left at its default, so this address has to be turned down by
  // Start itself, without any command line involved.
  http.address = "0.0.0.0";
  DashboardServer server(dashboard, nullptr, http);
  std::string error;
  EXPECT_FALSE(server.Start(error));
  EXPECT_THAT(error, HasSubstr("--http-allow-remote"));
}

TEST(HttpAddress, ASecondServerOnATakenPortFailsToStart) {
  Dashboard dashboard(TestRun(), nullptr);
  DashboardServer first(dashboard, nullptr, HttpOptions());
  std::string error;
  ASSERT_TRUE(first.Start(error)) << error;
  HttpOptions same;
  // Uses the port the first server reports, so the clash is certain whatever port that is.
  same.port = first.Port();
  Dashboard other(TestRun(), nullptr);
  DashboardServer second(other, nullptr, same);
  // The failed start must leave no listener behind. One that stayed open on the same port could
  // swallow some connections, which the twenty requests below would show.
  EXPECT_FALSE(second.Start(error));
  EXPECT_THAT(error, HasSubstr("taken"));
  // Every request still reaches the first.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(qxtest::Get(first.Port(), "/api/ports").status, 200);
  first.Stop();
}

class Served : public ::testing::Test {
 protected:
  void Start(bool control, IResultsHistory* history = nullptr, int requestTimeoutMs = 10000,
             GateLimits gate = DashboardGateLimits()) {
    m_dashboard = std::make_unique<Dashboard>(TestRun(control), history);
    HttpOptions http;
    http.control = control;
    http.gate = gate;
    http.requestTimeoutMs = requestTimeoutMs;
    std::string error;
    if (control) {
      ASSERT_TRUE(NewControlToken(m_token, error)) << error;
    }
    http.token = m_token;
    m_server = std::make_unique<DashboardServer>(*m_dashboard, &m_control, http);
    ASSERT_TRUE(m_server->Start(error)) << error;
    m_port = m_server->Port();
  }
  void TearDown() override {
    if (m_server) m_server->Stop();
  }
  // The first event of a fresh stream: the whole state.
  std::string Snapshot() {
    int fd = qxtest::ConnectLoopback(m_port);
    qxtest::SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string text = qxtest::ReadUntil(fd, "\n\n", kLimitMs, "event: snapshot");
    ::close(fd);
    return text;
  }

  // Members are destroyed in reverse order, so the server goes before the dashboard and the
  // control it was given. Keep this order when adding members.
  CountingControl m_control;
  std::unique_ptr<Dashboard> m_dashboard;
  std::unique_ptr<DashboardServer> m_server;
  std::string m_token;
  int m_port = 0;
};

TEST_F(Served, ControlActionsExistOnlyWithControlAndNeedTheToken) {
  // Without control the action paths answer 404, as if they did not exist, rather than 401.
  Start(false);
  EXPECT_EQ(Post(m_port, "/api/stop").status, 404);
  EXPECT_EQ(Post(m_port, "/api/ports/1/stop").status, 404);
  EXPECT_EQ(m_control.stopAll, 0);
  m_server->Stop();

  Start(true);
  // The cases with one character too many and one too few make sure that the whole token is
  // compared and not just a common beginning.
  struct Case {
    const char* description;
    std::string header;
  } refused[] = {
      {"no token", ""},
      {"wrong token", "Authorization: Bearer " + std::string(64, '0') + "\r\n"},
      {"token and more", "Authorization: Bearer " + m_token + "0\r\n"},
      {"part of the token", "Authorization: Bearer " + m_token.substr(0, 63) + "\r\n"},
      {"other scheme", "Authorization: Basic " + m_token + "\r\n"},
      {"token in the query only", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.description);
    // The description also selects the path: the last case sends the correct token, but in the
    // query, where it must not count.
    std::string path =
        std::string(c.description) == "token in the query only" ? "/api/stop?token=" + m_token : "/api/stop";
    EXPECT_EQ(Post(m_port, path, c.header).status, 401);
    EXPECT_EQ(Post(m_port, "/api/ports/2/stop", c.header).status, 401);
  }
  // A status of 401 alone would not prove that nothing happened, so the control itself is asked.
  EXPECT_EQ(m_control.stopAll, 0);
  EXPECT_TRUE(m_control.StoppedPorts().empty());

  std::string auth = "Authorization: Bearer " + m_token + "\r\n";
  EXPECT_EQ(Post(m_port, "/api/ports/2/stop", auth).status, 202);
  // The token is right here; the 404 comes from StopPort, which returns false for a port above 4.
  EXPECT_EQ(Post(m_port, "/api/ports/99/stop", auth).status, 404);
  EXPECT_EQ(Get(m_port, "/api/stop", auth).status, 404);  // a link or an image cannot stop the station
  EXPECT_EQ(Post(m_port, "/api/stop", auth).status, 202);
  EXPECT_EQ(m_control.stopAll, 1);
  // Only the two authorized requests got through to the control. Port 99 is included because
  // CountingControl records before it checks.
  EXPECT_EQ(m_control.StoppedPorts(), (std::vector<int>{2, 99}));

  // Without a body (curl -X POST): taken as empty, answered at once, not after the request time limit.
  m_server->Stop();
  // The server may wait 120 s for a request but the client below waits only 60 s. A server that
  // waited for a body would therefore fail the test instead of passing late.
  Start(true, nullptr, 120000);
  auth = "Authorization: Bearer " + m_token + "\r\n";
  const qxtest::HttpReply bare =
      RawRequest(m_port, "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n", 60000);
  EXPECT_EQ(bare.status, 202);
  // m_control belongs to the fixture and outlives both servers, so the count goes on from 1.
  EXPECT_EQ(m_control.stopAll, 2);

  // The token is printed once by qxflash; the server never hands it out.
  for (const char* path : {"/", "/api/ports", "/api/results", "/metrics"})
    EXPECT_THAT(Get(m_port, path).body, Not(HasSubstr(m_token))) << path;
  EXPECT_THAT(Snapshot(), Not(HasSubstr(m_token)));
}

TEST(SameToken, ComparesWholeTexts) {
  // The cases below cover a text that is too short, one that is too long and one of equal length
  // that differs in the middle.
  EXPECT_TRUE(SameToken("abc123", "abc123"));
  EXPECT_FALSE(SameToken("abc12", "abc123"));
  EXPECT_FALSE(SameToken("abc1234", "abc123"));
  EXPECT_FALSE(SameToken("abd123", "abc123"));
  EXPECT_FALSE(SameToken("", ""));  // no token configured opens nothing
}

TEST_F(Served, NoResponseCarriesASecretSetting) {
  qx::Settings& settings = qx::GetSettings();
  settings.Set("security_code", "A1B2C3D4E5F60718");
  settings.Set("dz_pass_phrase", "SecretPass99");
  Start(false);
  settings.Reload();
  // Texts that a confused plug-in or phone might send back.
  m_dashboard->PortChanged(
      Status(1, "downloading", "key SecretPass99 code a1b2c3d4e5f60718", 40, "350000000000009"));
  ResultRow row = Row(1, "350000000000009", false, 1000);
  row.text = "-.ERROR 9 : A1B2C3D4E5F60718";
  m_dashboard->PhoneFinished(row);
  ASSERT_TRUE(Eventually([&] { return m_dashboard->ResultsJson(50).size() == 1; }));

  std::vector<std::string> bodies;
  for (const char* path : {"/", "/api/ports", "/api/results", "/metrics"}) {
    qxtest::HttpReply reply = Get(m_port, path);
    EXPECT_EQ(reply.status, 200) << path;
    bodies.push_back(reply.head + reply.body);
  }
  bodies.push_back(Snapshot());
  for (const std::string& body : bodies) {
    for (const char* secret : {"SecretPass99", "A1B2C3D4E5F60718", "a1b2c3d4e5f60718"})
      EXPECT_THAT(body, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(bodies[1], HasSubstr("key *** code ***"));
  EXPECT_THAT(bodies[2], HasSubstr("-.ERROR 9 : ***"));
  EXPECT_THAT(bodies[1], HasSubstr("350000000000009"));  // identities stay whole
}

TEST_F(Served, EndlessOrUnfinishedRequestsAreCutOff) {
  // A limit of 500 ms keeps the stalled request below short.
  Start(false, nullptr, 500);
  // Header lines without end: the connection is closed after a bounded amount.
  int endless = qxtest::ConnectLoopback(m_port);
  ASSERT_GE(endless, 0);
  ASSERT_TRUE(qxtest::SendAll(endless, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  size_t sent = 0;
  // Each line is 1012 bytes long: 10 for the name, 1000 of filler and 2 for the line end. The loop
  // below ends when sending fails because the server closed, or at 64 MiB.
  std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  while (sent < (64u << 20) && qxtest::SendAll(endless, line)) sent += line.size();
  // The bound is generous because bytes already in the socket buffers count as sent even though
  // the server never read them.
  EXPECT_LT(sent, 64u << 20) << "the server kept reading";
  ::close(endless);

  // A request that stops half way holds its connection until the request time limit only.
  int stalled = qxtest::ConnectLoopback(m_port);
  // The request breaks off inside the Host value, so the server never sees the end of the headers.
  ASSERT_TRUE(qxtest::SendAll(stalled, "GET /api/ports HTTP/1.1\r\nHost: 127.0."));
  std::string answer = qxtest::ReadToEnd(stalled, kLimitMs);  // ends when the server closes
  EXPECT_THAT(answer, Not(HasSubstr("200 OK")));
  ::close(stalled);

  // A body larger than any the server takes.
  qxtest::HttpReply big = RawRequest(m_port,
                                     "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                     "1000000000\r\n\r\nxxxx");
  // Which check comes first is left open: control is off, so 404 for the path is as good as 413
  // for the size. What matters is that the action is not accepted.
  EXPECT_TRUE(big.status == 0 || big.status == 413 || big.status == 404) << big.status;

  // The server still answers everyone else.
  EXPECT_EQ(Get(m_port, "/api/ports").status, 200);
}

// Abuse from the station's own network: hundreds of requests that never end, from another client and
// from the same address, and one client taking event streams. The page and a stream are still served
// to everyone at once (the half-open ones are cut oldest first; streams are bounded per address).
TEST_F(Served, HalfOpenRequestsAndGreedyStreamsLeaveThePageToEveryone) {
  // A request time limit far beyond the client's own: only cutting the half-open requests off serves the
  // others before they give up.
  Start(false, nullptr, 600000);
  std::vector<int> held;
  auto halfOpen = [&](const char* from, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ConnectFrom(from, m_port);
      ASSERT_GE(fd, 0) << from;
      ASSERT_TRUE(qxtest::SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
      held.push_back(fd);
    }
  };
  // A slow honest client on another address, its request begun before the flood.
  int slow = ConnectFrom("127.0.0.1", m_port);
  ASSERT_TRUE(qxtest::SendAll(slow, "GET /api/ports HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(Eventually([&] { return m_server->Load().heads == 1; }));
  halfOpen("127.0.0.2", 400);
  // The flood pays for itself: its own oldest are cut, down to its address's share.
  const GateLimits limits = DashboardGateLimits();
  ASSERT_TRUE(Eventually([&] { return m_server->Load().cut == 400 - limits.headsPerAddress; }));
  EXPECT_EQ(m_server->Load().heads, limits.headsPerAddress + 1);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Get(m_port, "/").status, 200) << "request " << i;
  ASSERT_TRUE(qxtest::SendAll(slow, "\r\n"));
  EXPECT_THAT(qxtest::ReadToEnd(slow, kLimitMs), HasSubstr("200 OK"));
  ::close(slow);
  halfOpen("127.0.0.1", 100);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Get(m_port, "/api/ports").status, 200) << "request " << i;

  // Streams: one address gets its share, not every stream.
  int refused = 0;
  for (int i = 0; i < kMaxStreamsPerAddress + 10; ++i) {
    int fd = ConnectFrom("127.0.0.3", m_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qxtest::SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string head = qxtest::ReadUntil(fd, "\r\n", kLimitMs);
    if (head.rfind("HTTP/1.1 503", 0) == 0) ++refused;
    held.push_back(fd);
  }
  EXPECT_EQ(refused, 10);
  EXPECT_THAT(Snapshot(), HasSubstr("event: snapshot"));
  for (int fd : held) ::close(fd);
}

// With the threads for other work taken (requests whose bodies never come), other requests are turned
// away with a time to retry, while the page, its stream and the technician's actions are still served.
TEST_F(Served, WithOtherWorkFullThePageItsStreamAndTheTokensActionsAreServed) {
  GateLimits gate = DashboardGateLimits();
  gate.other = {1, 1, 16};
  Start(true, nullptr, 600000, gate);
  std::vector<int> stalled;
  for (int i = 0; i < 2; ++i) {
    int fd = ConnectFrom("127.0.0.2", m_port);
    ASSERT_TRUE(
        qxtest::SendAll(fd, "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab"));
    stalled.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] {
    RequestGate::Counts load = m_server->Load();
    return load.other.serving == 1 && load.other.waiting == 1;
  }));
  for (const char* path : {"/metrics", "/api/ports", "/api/results", "/favicon.ico"}) {
    qxtest::HttpReply busy = Get(m_port, path);
    EXPECT_EQ(busy.status, 503) << path;
    EXPECT_THAT(busy.head, HasSubstr("Retry-After: ")) << path;
  }
  EXPECT_EQ(Post(m_port, "/api/ports/1/stop", "Authorization: Bearer wrong\r\n").status, 503);

  EXPECT_EQ(Get(m_port, "/").status, 200);
  EXPECT_EQ(Get(m_port, "/?view=wall").status, 200);
  EXPECT_THAT(Snapshot(), HasSubstr("event: snapshot"));
  EXPECT_EQ(Post(m_port, "/api/ports/3/stop", "Authorization: Bearer " + m_token + "\r\n").status, 202);
  EXPECT_EQ(m_control.StoppedPorts(), (std::vector<int>{3}));
  EXPECT_EQ(m_control.stopAll, 0);

  // The stalled requests end with their connections; other work is served again.
  for (int fd : stalled) ::close(fd);
  ASSERT_TRUE(Eventually([&] { return m_server->Load().other.serving == 0; }));
  qxtest::HttpReply metrics = Get(m_port, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.body, HasSubstr("\nqxflash_http_refused_total 5\n"));
  ExpectPromtoolTakes(metrics.body);
}

TEST(RequestClass, ThePageItsStreamAndTheTokensActionsComeFirst) {
  const std::string token(64, 'a');
  struct Case {
    const char* description;
    std::string head;
    RequestClass expected;
  } cases[] = {
      {"the page", "GET / HTTP/1.1\r\nHost: x\r\n", RequestClass::kPage},
      {"the page with a query", "GET /?view=wall HTTP/1.1\r\n", RequestClass::kPage},
      {"the page's head", "HEAD / HTTP/1.1\r\n", RequestClass::kPage},
      {"the stream", "GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n", RequestClass::kPage},
      {"the stream with a query", "GET /events?x=1 HTTP/1.1\r\n", RequestClass::kPage},
      {"metrics", "GET /metrics HTTP/1.1\r\n", RequestClass::kOther},
      {"JSON", "GET /api/ports HTTP/1.1\r\n", RequestClass::kOther},
      {"results", "GET /api/results?n=50 HTTP/1.1\r\n", RequestClass::kOther},
      {"a path that starts like the stream", "GET /eventsx HTTP/1.1\r\n", RequestClass::kOther},
      {"a path below the page", "GET //events HTTP/1.1\r\n", RequestClass::kOther},
      {"a method in small letters", "get / HTTP/1.1\r\n", RequestClass::kOther},
      {"a stream by POST", "POST /events HTTP/1.1\r\n", RequestClass::kOther},
      {"no request line", "garbage", RequestClass::kOther},
      {"an action with the token", "POST /api/stop HTTP/1.1\r\nauthorization:  Bearer " + token + "\r\n",
       RequestClass::kPage},
      {"an action with another token", "POST /api/stop HTTP/1.1\r\nAuthorization: Bearer " + token + "b\r\n",
       RequestClass::kOther},
      {"an action without a token", "POST /api/ports/1/stop HTTP/1.1\r\nHost: x\r\n", RequestClass::kOther},
      {"the token in a GET", "GET /api/ports HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n",
       RequestClass::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassOfRequest(c.head, token), c.expected) << c.description;
  // Without control no token opens the first line.
  EXPECT_EQ(ClassOfRequest("POST /api/stop HTTP/1.1\r\nAuthorization: Bearer \r\n", ""),
            RequestClass::kOther);
}

// One line takes its clients' addresses in turn and holds each to its share.
TEST(ServiceLine, TakesAddressesInTurnWithinTheirShares) {
  std::mutex lock;
  std::condition_variable changed;
  bool go = false;
  std::vector<std::string> served;
  ServiceLine line({1, 6, 5}, [&](HeldRequest& request) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return go; });
    served.push_back(request.bytes);
  });
  auto offer = [&](const std::string& address, int n) {
    HeldRequest request;
    request.address = address;
    request.bytes = address + std::to_string(n);
    return line.Offer(request);
  };
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(offer("a", i));
  EXPECT_FALSE(offer("a", 6)) << "past its address's share";
  EXPECT_TRUE(offer("b", 1));
  EXPECT_TRUE(offer("c", 1));
  EXPECT_FALSE(offer("c", 2)) << "past the waiting line";
  {
    std::lock_guard<std::mutex> guard(lock);
    go = true;
  }
  changed.notify_all();
  ASSERT_TRUE(Eventually([&] { return line.Load().serving == 0 && line.Load().waiting == 0; }));
  line.Stop();
  EXPECT_EQ(served, (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3", "a4", "a5"}));
}

TEST_F(Served, AStreamGetsTheLastResultsAndTheEndWhenTheStationStops) {
  // The loss was a race between the stream's last writes and the server's stop: several stations in a row
  // make it show.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Start(false);
    int fd = qxtest::ConnectLoopback(m_port);
    ASSERT_TRUE(qxtest::SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string text;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    // The snapshot shows that the stream is subscribed. Results reported before that could be part
    // of the snapshot instead of arriving as events, and the count below would be wrong.
    while (text.find("event: snapshot") == std::string::npos && std::chrono::steady_clock::now() < end)
      text += qxtest::ReadToEnd(fd, 20);
    ASSERT_THAT(text, HasSubstr("event: snapshot"));
    // Phones that finish just before the station ends: their results are in the publisher's last turn.
    constexpr int kPhones = 8;
    for (int i = 0; i < kPhones; ++i)
      m_dashboard->PhoneFinished(Row(1 + i % 4, "35000000000" + std::to_string(2000 + i), true, 1000));
    // Deliberately no wait for the publisher: Stop itself has to see to it that pending results
    // and the final event are written before the streams close.
    m_server->Stop();
    // Reads what is still in the socket after the stop; it returns when the server's close is
    // seen.
    text += qxtest::ReadToEnd(fd, kLimitMs);
    ::close(fd);
    int results = 0;
    for (size_t at = text.find("event: result"); at != std::string::npos;
         at = text.find("event: result", at + 1))
      ++results;
    // Equality catches a result sent twice as well as a lost one.
    EXPECT_EQ(results, kPhones);
    EXPECT_THAT(text, HasSubstr("event: ended"));
  }
}

TEST_F(Served, ForeignHostNamesAreRefusedOnLoopback) {
  Start(false);
  EXPECT_EQ(Get(m_port, "/api/ports").status, 200);
  EXPECT_EQ(RawRequest(m_port, "GET /api/ports HTTP/1.1\r\nHost: localhost:8080\r\n\r\n").status, 200);
  EXPECT_EQ(RawRequest(m_port, "GET /api/ports HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n").status, 403);
  // A request without any Host is refused in the same way as one with a foreign name.
  EXPECT_EQ(RawRequest(m_port, "GET /api/ports HTTP/1.1\r\n\r\n").status, 403);
}

TEST_F(Served, PageIsSelfContainedAndSetsTextsSafely) {
  Start(false);
  qxtest::HttpReply page = Get(m_port, "/");
  ASSERT_EQ(page.status, 200);
  // With default-src 'none' the browser loads nothing that the policy does not name explicitly.
  EXPECT_THAT(page.head, HasSubstr("Content-Security-Policy: default-src 'none'"));
  // A plain text search over the page. The first four would fetch something from elsewhere;
  // innerHTML would have the browser parse a phone's or plug-in's text as markup.
  for (const char* external : {"src=\"http", "href=\"http", "@import", "url(http", "innerHTML"})
    EXPECT_THAT(page.body, Not(HasSubstr(external)));
  EXPECT_THAT(page.body, HasSubstr("new EventSource(\"/events\")"));
}

TEST(EventClient, AClientThatFallsBehindIsClosedNotWaitedFor) {
  EventClient client;
  auto text = std::make_shared<const std::string>("event: port\ndata: {}\n\n");
  // Nobody reads from the client, so exactly kMaxQueued events fit and the next one overflows.
  for (size_t i = 0; i < EventClient::kMaxQueued; ++i) ASSERT_TRUE(client.Push(text));
  EXPECT_FALSE(client.Push(text));
  bool closed = false;
  // After the overflow even the queued events are not handed out: Next gives null and reports the
  // client as closed, so its stream can end.
  EXPECT_EQ(client.Next(0, closed), nullptr);
  EXPECT_TRUE(closed);
}

TEST(Dashboard, EventClientsAreBounded) {
  Dashboard dashboard(TestRun(), nullptr);
  // Holds on to the clients, so that a slot becomes free only through Unsubscribe.
  std::vector<std::shared_ptr<EventClient>> clients;
  for (size_t i = 0; i < Dashboard::kMaxEventClients; ++i) {
    clients.push_back(dashboard.Subscribe());
    ASSERT_NE(clients.back(), nullptr);
  }
  // At the limit Subscribe returns null, which callers have to check for.
  EXPECT_EQ(dashboard.Subscribe(), nullptr);
  dashboard.Unsubscribe(clients.back());
  EXPECT_NE(dashboard.Subscribe(), nullptr);
}

TEST(Dashboard, MarksPhonesFlashedBefore) {
  // From a results database: its answer for this container's digest.
  FixedHistory history;
  Dashboard fromDatabase(TestRun(), &history);
  // FixedHistory knows the IMEI on port 1 but not the one on port 2, while both ask about the same
  // digest.
  fromDatabase.PortChanged(Status(1, "downloading", "Load Bin", 0, "350000000000001"));
  fromDatabase.PortChanged(Status(2, "downloading", "Load Bin", 0, "350000000000002"));
  ASSERT_TRUE(Eventually([&] { return PortOf(fromDatabase, 1)["flashedBefore"] == true; }));
  EXPECT_EQ(PortOf(fromDatabase, 2)["flashedBefore"], false);

  // From this run: a phone flashed OK comes back on another port; failed and identified ones do not count.
  Dashboard thisRun(TestRun(), nullptr);
  // Only an OK result of a flash counts as flashed before. The second case fails on the result and
  // the third on the mode.
  struct Case {
    const char* imei;
    bool ok;
    const char* mode;
    bool marked;
  } cases[] = {{"350000000000011", true, "flash", true},
               {"350000000000012", false, "flash", false},
               {"350000000000013", true, "identify", false}};
  int port = 1;
  for (const Case& c : cases) {
    thisRun.PortChanged(Status(port, "downloading", "Write Flash", 50, c.imei));
    thisRun.PhoneFinished(Row(port, c.imei, c.ok, 1000, c.mode));
    // One row is added per turn, so the number of rows equals the port number. Waiting for it
    // makes sure that the phone's own result is already in when the mark is checked.
    ASSERT_TRUE(Eventually([&] { return thisRun.ResultsJson(50).size() == static_cast<size_t>(port); }));
    // The phone being flashed is not marked by its own result.
    EXPECT_EQ(PortOf(thisRun, port)["flashedBefore"], false) << c.imei;
    ++port;
  }
  // The phones come back on ports 4, 5 and 6, none of which they used before, so a mark can only
  // come from the IMEI.
  port = 4;
  for (const Case& c : cases) {
    thisRun.PortChanged(Status(port, "downloading", "Load Bin", 0, c.imei));
    // The wait matters for the unmarked cases too: a port that is not listed yet gives null, which
    // does not equal false.
    ASSERT_TRUE(Eventually([&] { return PortOf(thisRun, port)["flashedBefore"] == c.marked; })) << c.imei;
    ++port;
  }
}

TEST(Dashboard, SummaryCountsAndLatestResults) {
  Dashboard dashboard(TestRun(), nullptr);
  for (int i = 0; i < 60; ++i)
    dashboard.PhoneFinished(Row(1 + i % 4, "35000000000" + std::to_string(1000 + i), i % 10 != 3, 1000));
  // The publisher takes the rows in turns of its own: wait until it took the last one.
  ASSERT_TRUE(Eventually([&] {
    // The row with i = 59 has the IMEI ending in 1059. The size alone would not do, because the
    // list is already full before the last rows arrive.
    nlohmann::json latest = dashboard.ResultsJson(100);
    return latest.size() == Dashboard::kLatestResults && latest[0]["imei"] == "350000000001059";
  }));
  nlohmann::json results = dashboard.ResultsJson(100);
  EXPECT_EQ(results[0]["imei"], "350000000001059");  // newest first
  // Row sets neither container nor station, so both values must have been taken from the run.
  EXPECT_EQ(results[0]["container"], "fw.dz");
  EXPECT_EQ(results[0]["station"], "line-3");
  nlohmann::json summary = dashboard.SummaryJson();
  // The rows where i % 10 is 3 fail: 3, 13, 23, 33, 43 and 53. That makes 6 failed and 54 OK,
  // counted over all 60 rows and not just the latest ones kept.
  EXPECT_EQ(summary["ok"], 54);
  EXPECT_EQ(summary["failed"], 6);
  // More phones finished than the 8 asked for, so the count must stop at zero and not go negative.
  EXPECT_EQ(summary["remaining"], 0);  // 2 phones on 4 ports were asked for
  EXPECT_EQ(summary["container"]["model"], "QX512A");
  EXPECT_EQ(summary["container"]["version"], 4);
  // The rate depends on how fast the test runs, so only its sign is checked.
  EXPECT_GT(summary["phonesPerHour"].get<double>(), 0);
}

TEST(Dashboard, PhonesPerHourCountsThePhonesDoneOk) {
  // Phones that end at a minute of the run, so many OK and so many failed.
  struct SEnd {
    int minute;
    int ok, failed;
  };
  const struct {
    const char* what;
    const char* mode;
    std::vector<SEnd> ends;
    int nowMinute;
    double run, recent;  // per hour; the recent one over the last 15 minutes
  } cases[] = {
      {"failed phones are no phones done", "flash", {{10, 3, 2}, {50, 2, 4}}, 60, 5, 8},
      {"only failed phones: no rate", "flash", {{10, 0, 3}, {55, 0, 2}}, 60, 0, 0},
      {"identified phones count where identification worked", "identify", {{10, 1, 0}, {50, 2, 1}}, 60, 3, 8},
      {"a run shorter than the window", "flash", {{3, 1, 1}, {6, 1, 0}}, 6, 20, 20},
      {"the window's edge: a phone 15 minutes ago counts, one 16 minutes ago not",
       "flash",
       {{44, 1, 0}, {45, 1, 5}},
       60,
       2,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int64_t> now{5'000'000};
    const int64_t start = now;
    Dashboard dashboard(TestRun(), nullptr, SecretFilter(), [&] { return now.load(); });
    int phone = 0;
    for (const SEnd& e : c.ends) {
      now = start + e.minute * 60'000;
      for (int i = 0; i < e.ok + e.failed; ++i) {
        dashboard.PhoneFinished(
            Row(1 + phone % 4, "35000000000" + std::to_string(1000 + phone), i < e.ok, 1000, c.mode));
        ++phone;
      }
      // The rows are taken in at this minute.
      dashboard.SummaryJson();
    }
    now = start + c.nowMinute * 60'000;
    const nlohmann::json summary = dashboard.SummaryJson();
    EXPECT_DOUBLE_EQ(summary["phonesPerHour"].get<double>(), c.run);
    EXPECT_DOUBLE_EQ(summary["recentPerHour"].get<double>(), c.recent);
  }
}

TEST(Dashboard, AnIdentityThatCouldNotBeReadIsAFailedPhone) {
  Dashboard dashboard(TestRun(), nullptr);
  dashboard.PhoneFinished(Row(1, "350000000000001", true, 10, "identify"));
  dashboard.PhoneFinished(Row(2, "350000000000002", false, 10, "identify"));
  const nlohmann::json summary = dashboard.SummaryJson();
  EXPECT_EQ(summary["identified"], 1);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["ok"], 0);
  ASSERT_EQ(summary["failures"].size(), 1u);
  EXPECT_EQ(summary["failures"][0]["code"], 6);
  const std::string text = dashboard.MetricsText();
  EXPECT_THAT(text,
              HasSubstr("qxflash_phones_total{port=\"1\",result=\"identified\",result_code=\"0\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("qxflash_phones_total{port=\"2\",result=\"failed\",result_code=\"6\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("port=\"2\",result=\"identified\"")));
}

TEST(Dashboard, MetricsInPrometheusTextFormat) {
  Dashboard dashboard(TestRun(), nullptr);
  PortStatus onRoad = Status(1, "downloading", "Write Flash", 50, "350000000000001");
  onRoad.progressRatio = 0.5;
  onRoad.phoneStartMs = MonotonicMs();
  dashboard.PortChanged(onRoad);
  dashboard.PortChanged(Status(2, "remove", "Remove the phone"));
  dashboard.PortChanged(Status(3, "waiting", "Waiting for phone"));
  dashboard.PhoneFinished(
      Row(1, "350000000000001", false, 7000));  // failed at half the road: half the images
  dashboard.PhoneFinished(Row(3, "350000000000003", true, 2000));
  dashboard.PhoneFinished(Row(4, "350000000000004", true, 40000));
  dashboard.PhoneFinished(Row(4, "350000000000005", true, 10, "identify"));
  std::string text = dashboard.MetricsText();
  for (const char* line : {
           "qxflash_phones_total{port=\"1\",result=\"failed\",result_code=\"6\"} 1\n",
           "qxflash_phones_total{port=\"3\",result=\"ok\",result_code=\"0\"} 1\n",
           "qxflash_phones_total{port=\"4\",result=\"ok\",result_code=\"0\"} 1\n",
           "qxflash_phones_total{port=\"4\",result=\"identified\",result_code=\"0\"} 1\n",
           "qxflash_bytes_written_total 2500\n",
           "qxflash_download_duration_seconds_bucket{le=\"1\"} 0\n",
           "qxflash_download_duration_seconds_bucket{le=\"5\"} 1\n",
           "qxflash_download_duration_seconds_bucket{le=\"10\"} 2\n",
           "qxflash_download_duration_seconds_bucket{le=\"30\"} 2\n",
           "qxflash_download_duration_seconds_bucket{le=\"60\"} 3\n",
           "qxflash_download_duration_seconds_bucket{le=\"+Inf\"} 3\n",
           "qxflash_download_duration_seconds_sum 49\n",
           "qxflash_download_duration_seconds_count 3\n",
           // One label name for the phase, as in the JSON; removing a phone is a phase of its own.
           "qxflash_port_state{port=\"1\",com=\"COM41\",phase=\"downloading\"} 1\n",
           "qxflash_port_state{port=\"1\",com=\"COM41\",phase=\"waiting\"} 0\n",
           "qxflash_port_state{port=\"2\",com=\"COM42\",phase=\"remove\"} 1\n",
           "qxflash_port_state{port=\"2\",com=\"COM42\",phase=\"waiting\"} 0\n",
           "qxflash_port_state{port=\"3\",com=\"COM43\",phase=\"waiting\"} 1\n",
           "qxflash_port_progress_ratio{port=\"1\",com=\"COM41\"} 0.5\n",
           "qxflash_container_info{name=\"fw.dz\",model=\"QX512A\",version=\"4\",digest=\"abc\"} 1\n",
           "# TYPE qxflash_download_duration_seconds histogram\n",
       })
    EXPECT_THAT(text, HasSubstr(line));
  // Unknown progress is absent, not a made-up number.
  EXPECT_THAT(text, Not(HasSubstr("qxflash_port_progress_ratio{port=\"2\"")));
  EXPECT_THAT(text, Not(HasSubstr("percent")));
  // Every sample line is "name{labels} value"; counters are whole numbers.
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_TRUE(
        qxtest::Pattern(R"([a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? -?[0-9.e+]+)").Match(line))
        << line;
    if (line.find("_total") != std::string::npos) {
      EXPECT_TRUE(qxtest::Pattern(R"( [0-9]+$)").Search(line)) << line;
    }
  }
  ExpectPromtoolTakes(text);
}

}  // namespace
