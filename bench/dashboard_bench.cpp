// Does a crowd of dashboard clients slow the ports down? Runs qxflash with its dashboard, 16 ports of
// scripted phones, once without and once with N event-stream clients that read everything, several times
// each, and compares the ports' flashing time (the sum of the phones' durations in the results file).
//
//   bench_dashboard [--clients N] [--runs R] [--phones P] [--steps S] [--step-us U]
// Exit status 1 when the clients cost more than 10 %.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// One run; returns the sum of the phones' flashing times in ms, or -1.
double RunOnce(const Config& config, int clients, const std::string& dir) {
  std::string results = dir + "/results.jsonl";
  std::string gate = dir + "/go";
  std::filesystem::remove(results);
  std::filesystem::remove(gate);
  std::string phones;
  for (int i = 0; i < config.phones; ++i) phones += i == 0 ? "ok" : ",ok";
  qxtest::ChildProcess station(
      QXFLASH_EXE,
      {"--plugin", FAKE_PLUGIN, "--dz", dir + "/firmware.dz", "--ports", "1-16", "--phones",
       std::to_string(config.phones), "--plain", "--results", results, "--http", "0", "--no-results-db"},
      {"QXFLASH_CONFIG=/dev/null", "FAKE_QX_PHONES=" + phones,
       "FAKE_QX_STEPS=" + std::to_string(config.steps), "FAKE_QX_STEP_US=" + std::to_string(config.stepUs),
       "FAKE_QX_HOLD=wait:" + gate});
  if (!station.WaitForError("(read-only)\n", 60000)) return -1;
  std::smatch match;
  std::string err = station.Err();
  if (!std::regex_search(err, match, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) return -1;
  int port = std::stoi(match[1]);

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
  std::ofstream(gate) << "go";
  qxtest::ChildResult result = station.Finish(600000);
  reader.join();
  for (int fd : fds) close(fd);
  if (result.exitCode != 0) return -1;
  double total = 0;
  std::ifstream in(results);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || record["result"] != "OK") return -1;
    total += static_cast<double>(ParseTime(record["end"]) - ParseTime(record["start"]));
  }
  return total;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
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
    else {
      std::fprintf(stderr, "usage: %s [--clients N] [--runs R] [--phones P] [--steps S] [--step-us U]\n",
                   argv[0]);
      return 2;
    }
  }
  char pattern[] = "/tmp/qxflash-dashboard-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  std::string dir = pattern;
  if (!qxtest::WriteSmallContainer(dir + "/firmware.dz")) return 2;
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
  double ratio = Median(with) / Median(without);
  std::printf("median: %.0f ms without, %.0f ms with %d clients: %+.1f %%\n", Median(without), Median(with),
              config.clients, (ratio - 1) * 100);
  return ratio <= 1.10 ? 0 : 1;
}
