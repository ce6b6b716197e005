// Does a crowd of dashboard clients slow the ports down? Runs qxflash with its dashboard, 16 ports of
// scripted phones, once without and once with N event-stream clients that read everything, several times
// each, and compares the ports' flashing time (the sum of the phones' durations in the results file).
//
//   bench_dashboard [--clients N] [--runs R] [--phones P] [--steps S] [--step-us U]
// Exit status 1 when the clients cost more than 10 %.
//
// Does the page stay usable under abuse from the station's network? With --abuse, every run flashes
// while honest browsers on 127.0.0.1 load the page and open its event stream again and again, in three
// cases: quiet; 400 requests from 127.0.0.2 that never end (reopened as the server cuts them); 1000
// connections at once from ten other addresses (127.0.1.1-10), each a whole request for the page, the
// stream, metrics or JSON, made again as soon as it is answered. It prints the share of the honest
// requests that succeed and their latency (median, 99th percentile), what the crowd got, and the ports'
// flashing time. --before QXFLASH runs an older build too, alternating with this one.
//
//   bench_dashboard --abuse [--before QXFLASH] [--runs R] [--seconds S] [--phones P]
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "platform/clock.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "tests/host/test_container.h"

namespace {

struct Config {
  int clients = 200;
  int runs = 3;
  int phones = 4;
  int steps = 100;
  int stepUs = 2000;
};

int64_t ParseTime(const std::string& text) {
  // "2026-12-18T18:38:36.123Z"
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) < 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// A station held before its first phone, with its dashboard on a free port.
struct Station {
  std::unique_ptr<qxtest::ChildProcess> child;
  int port = 0;
  std::string results;
  std::string gate;
};

bool StartStation(const std::string& exe, const Config& config, const std::string& dir, Station& station) {
  station.results = dir + "/results.jsonl";
  station.gate = dir + "/go";
  std::filesystem::remove(station.results);
  std::filesystem::remove(station.gate);
  std::string phones;
  for (int i = 0; i < config.phones; ++i) phones += i == 0 ? "ok" : ",ok";
  station.child = std::make_unique<qxtest::ChildProcess>(
      exe,
      std::vector<std::string>{"--plugin", FAKE_PLUGIN, "--dz", dir + "/firmware.dz", "--ports", "1-16",
                               "--phones", std::to_string(config.phones), "--plain", "--results",
                               station.results, "--http", "0", "--no-results-db"},
      std::vector<std::string>{"QXFLASH_CONFIG=/dev/null", "FAKE_QX_PHONES=" + phones,
                               "FAKE_QX_STEPS=" + std::to_string(config.steps),
                               "FAKE_QX_STEP_US=" + std::to_string(config.stepUs),
                               "FAKE_QX_HOLD=wait:" + station.gate});
  if (!station.child->WaitForError("(read-only)\n", 60000)) return false;
  std::smatch match;
  std::string err = station.child->Err();
  if (!std::regex_search(err, match, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) return false;
  station.port = std::stoi(match[1]);
  return true;
}

void ReleaseStation(const Station& station) { std::ofstream(station.gate) << "go"; }

// Waits for the station's end; the sum of the phones' flashing times in ms, or -1.
double FinishStation(Station& station) {
  qxtest::ChildResult result = station.child->Finish(600000);
  if (result.exitCode != 0) return -1;
  double total = 0;
  std::ifstream in(station.results);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || record["result"] != "OK") return -1;
    total += static_cast<double>(ParseTime(record["end"]) - ParseTime(record["start"]));
  }
  return total;
}

// One run; returns the sum of the phones' flashing times in ms, or -1.
double RunOnce(const Config& config, int clients, const std::string& dir) {
  Station station;
  if (!StartStation(QXFLASH_EXE, config, dir, station)) return -1;
  const int port = station.port;

  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = qxtest::ConnectLoopback(port);
    if (fd < 0 || !qxtest::SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return -1;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
  }
  // The clients read everything, as browsers do, until the station ends their streams.
  std::thread reader([&fds] {
    std::vector<bool> open(fds.size(), true);
    size_t left = fds.size();
    while (left > 0) {
      std::vector<pollfd> p;
      for (size_t i = 0; i < fds.size(); ++i) p.push_back({open[i] ? fds[i] : -1, POLLIN, 0});
      if (poll(p.data(), p.size(), 60000) <= 0) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!open[i] || p[i].revents == 0) continue;
        char buffer[65536];
        ssize_t n = read(fds[i], buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          open[i] = false;
          --left;
        }
      }
    }
  });
  ReleaseStation(station);
  double total = FinishStation(station);
  reader.join();
  for (int fd : fds) close(fd);
  return total;
}

enum class Abuse { kQuiet, kHalfOpen, kCrowd };
const char* const kAbuseNames[] = {"quiet", "400 half-open", "1000 connections"};

// What the honest browsers got: per kind (page, stream), requests tried and answered, and latencies.
struct Honest {
  std::mutex lock;
  int tried[2] = {0, 0};
  int ok[2] = {0, 0};
  std::vector<double> ms[2];
};

// What the crowd got: answers by status (0: none before the connection ended).
struct CrowdAnswers {
  std::map<int, int> byStatus;
  int total = 0;
};

uint64_t Now() { return qx::RealMs(); }

// A browser on 127.0.0.1: the page, then the stream up to its first event, over and over; a request
// counts as failed when it is not answered within limitMs.
void HonestBrowser(int port, uint64_t untilMs, Honest& honest) {
  constexpr int kLimitMs = 5000;
  for (int kind = 0; Now() < untilMs; kind ^= 1) {
    const uint64_t start = Now();
    int fd = qxtest::ConnectLoopback(port);
    bool ok = false;
    if (fd >= 0) {
      qxtest::SendAll(
          fd, std::string("GET ") + (kind == 0 ? "/" : "/events") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::string text;
      const uint64_t end = start + kLimitMs;
      for (;;) {
        if (kind == 0 ? false : text.find("\n\n", text.find("event: snapshot")) != std::string::npos) break;
        const uint64_t now = Now();
        if (now >= end) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(end - now)) <= 0) break;
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
      }
      ok = kind == 0 ? text.rfind("HTTP/1.1 200", 0) == 0 && text.find("</html>") != std::string::npos
                     : text.rfind("HTTP/1.1 200", 0) == 0 &&
                           text.find("\n\n", text.find("event: snapshot")) != std::string::npos;
      close(fd);
    }
    const double ms = static_cast<double>(Now() - start);
    {
      std::lock_guard<std::mutex> guard(honest.lock);
      ++honest.tried[kind];
      if (ok) {
        ++honest.ok[kind];
        honest.ms[kind].push_back(ms);
      }
    }
    // A person reloading, not a loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// 400 requests from one address that never end; each one the server closes is opened again.
void HalfOpenFlood(int port, const std::atomic<bool>& stop) {
  constexpr int kCount = 400;
  std::vector<int> fds(kCount, -1);
  std::vector<bool> sent(kCount, false);
  while (!stop) {
    std::vector<pollfd> p;
    for (int i = 0; i < kCount; ++i) {
      if (fds[i] < 0) {
        fds[i] = qxtest::ConnectFrom("127.0.0.2", port, false);
        sent[i] = false;
      }
      p.push_back({fds[i], static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0});
    }
    if (poll(p.data(), p.size(), 50) <= 0) continue;
    for (int i = 0; i < kCount; ++i) {
      if (p[i].revents == 0) continue;
      if (!sent[i] && (p[i].revents & POLLOUT) != 0 && (p[i].revents & (POLLERR | POLLHUP)) == 0) {
        static const char kPart[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        sent[i] = send(fds[i], kPart, sizeof kPart - 1, MSG_NOSIGNAL) > 0;
        if (sent[i]) continue;
      }
      char buffer[4096];
      if (read(fds[i], buffer, sizeof buffer) <= 0 || !sent[i]) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

// 1000 connections at once from ten addresses, each a whole request that is made again once answered.
void Crowd(int port, const std::atomic<bool>& stop, CrowdAnswers& answers) {
  constexpr int kCount = 1000;
  const char* const kPaths[] = {"/events",  "/",        "/",          "/",          "/",
                                "/metrics", "/metrics", "/api/ports", "/api/ports", "/api/results"};
  struct Conn {
    int fd = -1;
    bool sent = false;
    std::string head;
  };
  std::vector<Conn> conns(kCount);
  auto end = [&](Conn& c) {
    int status = c.head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(c.head.c_str() + 9) : 0;
    ++answers.byStatus[status];
    ++answers.total;
    close(c.fd);
    c = Conn();
  };
  while (!stop) {
    std::vector<pollfd> p;
    for (int i = 0; i < kCount; ++i) {
      if (conns[i].fd < 0)
        conns[i].fd = qxtest::ConnectFrom("127.0.1." + std::to_string(1 + i % 10), port, false);
      p.push_back({conns[i].fd, static_cast<short>(conns[i].sent ? POLLIN : POLLOUT), 0});
    }
    if (poll(p.data(), p.size(), 50) <= 0) continue;
    for (int i = 0; i < kCount; ++i) {
      Conn& c = conns[i];
      if (p[i].revents == 0 || c.fd < 0) continue;
      if (!c.sent && (p[i].revents & POLLOUT) != 0 && (p[i].revents & (POLLERR | POLLHUP)) == 0) {
        std::string request = std::string("GET ") + kPaths[i % 10] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        c.sent = send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) > 0;
        if (!c.sent) end(c);
        continue;
      }
      char buffer[65536];
      ssize_t n = read(c.fd, buffer, sizeof buffer);
      if (n <= 0) {
        end(c);
        continue;
      }
      if (c.head.size() < 64) c.head.append(buffer, static_cast<size_t>(std::min<ssize_t>(n, 64)));
    }
  }
  for (Conn& c : conns)
    if (c.fd >= 0) end(c);
}

struct AbuseRun {
  double okShare[2] = {0, 0};
  double medianMs[2] = {0, 0};
  double p99Ms[2] = {0, 0};
  int tried[2] = {0, 0};
  CrowdAnswers crowd;
  double flashMs = 0;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

bool RunAbuse(const std::string& exe, const Config& config, Abuse abuse, int seconds, const std::string& dir,
              AbuseRun& out) {
  Station station;
  if (!StartStation(exe, config, dir, station)) return false;
  std::atomic<bool> stop{false};
  std::thread abuser;
  if (abuse == Abuse::kHalfOpen) abuser = std::thread([&] { HalfOpenFlood(station.port, stop); });
  if (abuse == Abuse::kCrowd) abuser = std::thread([&] { Crowd(station.port, stop, out.crowd); });
  // The abuse in full before the station starts and the browsers come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ReleaseStation(station);
  Honest honest;
  const uint64_t until = Now() + static_cast<uint64_t>(seconds) * 1000;
  std::vector<std::thread> browsers;
  for (int i = 0; i < 4; ++i) browsers.emplace_back([&] { HonestBrowser(station.port, until, honest); });
  for (auto& b : browsers) b.join();
  // The abuse goes on until the station ends: the flashing time is taken under it.
  std::thread finisher([&] { out.flashMs = FinishStation(station); });
  finisher.join();
  stop = true;
  if (abuser.joinable()) abuser.join();
  for (int kind = 0; kind < 2; ++kind) {
    out.tried[kind] = honest.tried[kind];
    out.okShare[kind] =
        honest.tried[kind] > 0 ? static_cast<double>(honest.ok[kind]) / honest.tried[kind] : 0;
    out.medianMs[kind] = qxbench::Median(honest.ms[kind]);
    out.p99Ms[kind] = Percentile(honest.ms[kind], 0.99);
  }
  return out.flashMs >= 0;
}

int MainAbuse(const Config& config, const std::string& before, int seconds, const std::string& dir) {
  struct Build {
    std::string name;
    std::string exe;
  };
  std::vector<Build> builds;
  if (!before.empty()) builds.push_back({"before", before});
  builds.push_back({"after", QXFLASH_EXE});
  // Per build and case: the runs' figures.
  std::map<std::pair<int, int>, std::vector<AbuseRun>> all;
  for (int run = 0; run < config.runs; ++run)
    for (int abuse = 0; abuse < 3; ++abuse)
      // The builds alternate, so a change in the machine's load hits both alike.
      for (size_t b = 0; b < builds.size(); ++b) {
        AbuseRun r;
        if (!RunAbuse(builds[b].exe, config, static_cast<Abuse>(abuse), seconds, dir, r)) {
          std::fprintf(stderr, "bench_dashboard: a run of %s failed\n", builds[b].name.c_str());
          return 2;
        }
        std::string crowd;
        for (auto& [status, count] : r.crowd.byStatus)
          crowd += " " + std::to_string(status) + ":" + std::to_string(count);
        std::printf(
            "run %d %-6s %-16s page %5.1f %% of %3d, %6.1f ms median %7.1f ms p99; stream %5.1f %% of %3d, "
            "%6.1f ms median %7.1f ms p99; flashing %.0f ms%s%s\n",
            run + 1, builds[b].name.c_str(), kAbuseNames[abuse], 100 * r.okShare[0], r.tried[0],
            r.medianMs[0], r.p99Ms[0], 100 * r.okShare[1], r.tried[1], r.medianMs[1], r.p99Ms[1], r.flashMs,
            crowd.empty() ? "" : "; crowd answers", crowd.c_str());
        std::fflush(stdout);
        all[{static_cast<int>(b), abuse}].push_back(r);
      }
  std::printf("\nmedian [least, largest] over %d runs\n", config.runs);
  for (int abuse = 0; abuse < 3; ++abuse)
    for (size_t b = 0; b < builds.size(); ++b) {
      const std::vector<AbuseRun>& runs = all[{static_cast<int>(b), abuse}];
      std::vector<double> share[2], median[2], p99[2], flash, refused;
      for (const AbuseRun& r : runs) {
        for (int k = 0; k < 2; ++k) {
          share[k].push_back(100 * r.okShare[k]);
          median[k].push_back(r.medianMs[k]);
          p99[k].push_back(r.p99Ms[k]);
        }
        flash.push_back(r.flashMs);
        auto busy = r.crowd.byStatus.find(503);
        refused.push_back(
            r.crowd.total > 0 && busy != r.crowd.byStatus.end() ? 100.0 * busy->second / r.crowd.total : 0);
      }
      std::printf(
          "%-6s %-16s page ok %s %%, median %s ms, p99 %s ms; stream ok %s %%, median %s ms, p99 %s ms; "
          "flashing %s ms",
          builds[b].name.c_str(), kAbuseNames[abuse], qxbench::Spread(share[0], "%.1f").c_str(),
          qxbench::Spread(median[0], "%.1f").c_str(), qxbench::Spread(p99[0], "%.1f").c_str(),
          qxbench::Spread(share[1], "%.1f").c_str(), qxbench::Spread(median[1], "%.1f").c_str(),
          qxbench::Spread(p99[1], "%.1f").c_str(), qxbench::Spread(flash, "%.0f").c_str());
      if (abuse == static_cast<int>(Abuse::kCrowd))
        std::printf("; crowd 503 %s %%", qxbench::Spread(refused, "%.1f").c_str());
      std::printf("\n");
    }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  bool abuse = false;
  std::string before;
  int seconds = 6;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--abuse") {
      abuse = true;
      --i;
      continue;
    }
    if (name == "--before" && i + 1 < argc) {
      before = argv[i + 1];
      continue;
    }
    // scripts/bench.sh hands every bench Google Benchmark's options.
    if (name.rfind("--benchmark_", 0) == 0) {
      --i;
      continue;
    }
    if (i + 1 >= argc) name = "";
    int value = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (name == "--clients")
      config.clients = value;
    else if (name == "--runs")
      config.runs = std::max(1, value);
    else if (name == "--phones")
      config.phones = std::max(1, value);
    else if (name == "--steps")
      config.steps = value;
    else if (name == "--step-us")
      config.stepUs = value;
    else if (name == "--seconds")
      seconds = std::max(1, value);
    else {
      std::fprintf(stderr,
                   "usage: %s [--clients N] [--runs R] [--phones P] [--steps S] [--step-us U]\n"
                   "       %s --abuse [--before QXFLASH] [--runs R] [--seconds S] [--phones P]\n",
                   argv[0], argv[0]);
      return 2;
    }
  }
  char pattern[] = "/tmp/qxflash-dashboard-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  std::string dir = pattern;
  if (!qxtest::WriteSmallContainer(dir + "/firmware.dz")) return 2;
  if (abuse) {
    int status = MainAbuse(config, before, seconds, dir);
    std::filesystem::remove_all(dir);
    return status;
  }
  std::vector<double> without;
  std::vector<double> with;
  // Alternating runs, so that a change in the machine's load hits both sides alike.
  for (int run = 0; run < config.runs; ++run) {
    double a = RunOnce(config, 0, dir);
    double b = RunOnce(config, config.clients, dir);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "bench_dashboard: a run failed\n");
      std::filesystem::remove_all(dir);
      return 2;
    }
    std::printf("run %d: flashing time %.0f ms without clients, %.0f ms with %d clients\n", run + 1, a, b,
                config.clients);
    without.push_back(a);
    with.push_back(b);
  }
  std::filesystem::remove_all(dir);
  double ratio = qxbench::Median(with) / qxbench::Median(without);
  std::printf("median: %.0f ms without, %.0f ms with %d clients: %+.1f %%\n", qxbench::Median(without),
              qxbench::Median(with), config.clients, (ratio - 1) * 100);
  return ratio <= 1.10 ? 0 : 1;
}
