// The dashboard of the real qxflash while it flashes phones through the scripted fake plug-in: many
// event-stream clients at once, and a headless browser that watches the page.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/headless_browser.h"
#include "support/http_client.h"
#include "tests/host/test_container.h"

namespace {

using qxtest::ChildProcess;
using ::testing::HasSubstr;

constexpr int kLimitMs = 90000;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DashboardStation : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qxflash-dashboard-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_dz = m_dir + "/firmware.dz";
    ASSERT_TRUE(qxtest::WriteSmallContainer(m_dz));
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  void Touch(const std::string& name) const { std::ofstream(m_dir + "/" + name) << "go"; }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

  // Starts qxflash with the dashboard on a free port and returns that port (0: it did not start).
  int StartStation(std::unique_ptr<ChildProcess>& child, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
    std::vector<std::string> all = {"--plugin", FAKE_PLUGIN,    "--dz",
                                    m_dz,       "--plain",      "--http",
                                    "0",        "--results-db", Path("results.sqlite")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> fullEnv = {"FAKE_QX_LOG=" + Path("calls.txt"), "QXFLASH_LOG_VIEWER="};
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    child = std::make_unique<ChildProcess>(QXFLASH_EXE, all, fullEnv);
    if (!child->WaitForError("(read-only)\n", kLimitMs)) return 0;
    std::smatch match;
    std::string err = child->Err();
    if (!std::regex_search(err, match, std::regex(R"(dashboard at http://127\.0\.0\.1:(\d+)/)"))) return 0;
    return std::stoi(match[1]);
  }

  std::string m_dir;
  std::string m_dz;
};

nlohmann::json Ports(int port) {
  qxtest::HttpReply reply = qxtest::Get(port, "/api/ports");
  nlohmann::json doc = nlohmann::json::parse(reply.body, nullptr, false);
  return doc.is_object() ? doc["ports"] : nlohmann::json::array();
}

// Polls the station's JSON until pred holds for its ports.
template <typename Pred>
bool PortsReach(int port, Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred(Ports(port))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(DashboardStation, TwoHundredEventClientsGetEveryResultWhileSixteenPortsFlash) {
  constexpr int kClients = 200;
  constexpr int kPhones = 32;  // 2 on each of 16 ports
  std::unique_ptr<ChildProcess> station;
  int port = StartStation(station, {"--ports", "1-16", "--phones", "2"},
                          {"FAKE_QX_PHONES=ok,ok", "FAKE_QX_STEPS=20", "FAKE_QX_HOLD=wait:" + Path("go")});
  ASSERT_GT(port, 0) << station->Err();

  std::vector<int> clients;
  std::vector<std::string> streams(kClients);
  for (int i = 0; i < kClients; ++i) {
    int fd = qxtest::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qxtest::SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    clients.push_back(fd);
  }
  // Reads every stream until pred holds for all of them or they all ended.
  auto readAll = [&](auto pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    std::vector<bool> open(kClients, true);
    while (std::chrono::steady_clock::now() < end) {
      bool done = true;
      for (int i = 0; i < kClients; ++i) done = done && (!open[i] || pred(streams[i]));
      if (done) return;
      std::vector<pollfd> fds;
      for (int i = 0; i < kClients; ++i) fds.push_back({open[i] ? clients[i] : -1, POLLIN, 0});
      poll(fds.data(), fds.size(), 200);
      station->Drain();
      for (int i = 0; i < kClients; ++i) {
        if (!open[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[16384];
        ssize_t n = read(clients[i], buffer, sizeof buffer);
        if (n > 0)
          streams[i].append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN)
          open[i] = false;
      }
    }
  };
  readAll([](const std::string& s) { return s.find("event: snapshot") != std::string::npos; });
  for (int i = 0; i < kClients; ++i) ASSERT_THAT(streams[i], HasSubstr("event: snapshot")) << "client " << i;

  Touch("go");
  // The station ends after its phones; its dashboard then ends every stream.
  readAll([](const std::string&) { return false; });
  qxtest::ChildResult result = station->Finish(kLimitMs);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::regex okLine(R"(COM\d+ phone \d: OK)");
  EXPECT_EQ(std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), okLine),
                          std::sregex_iterator()),
            kPhones);
  for (int i = 0; i < kClients; ++i) {
    close(clients[i]);
    std::string events = qxtest::Unchunk(streams[i].substr(streams[i].find("\r\n\r\n") + 4));
    EXPECT_EQ(Count(events, "event: result\n"), static_cast<size_t>(kPhones)) << "client " << i;
    EXPECT_THAT(events, HasSubstr("\"ok\":32")) << "client " << i;
  }
}

TEST_F(DashboardStation, BrowserShowsProgressEveryPhoneOkAndAFailedTile) {
  if (std::string(CHROMIUM).empty() || access(CHROMIUM, X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  std::unique_ptr<ChildProcess> station;
  // Ports 1, 2 and 4 flash one phone each, held at 30 % and at 70 %; the phone on port 3 fails.
  int port = StartStation(
      station, {"--ports", "1-4", "--wait-timeout", "off"},
      {"FAKE_QX_PHONES=ok", "FAKE_QX_PHONES_3=fail", "FAKE_QX_HOLD=30:" + Path("a") + ",70:" + Path("b")});
  ASSERT_GT(port, 0) << station->Err();
  auto drain = [&] { station->Drain(); };

  qxtest::HeadlessBrowser browser;
  std::string error;
  ASSERT_TRUE(browser.Start(CHROMIUM, Path("profile"), error)) << error;
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port) + "/", error)) << error;
  auto tile = [](int p) {
    return "document.querySelector('.tile[data-port=\"" + std::to_string(p) + "\"]')";
  };
  auto progressIs = [&](int value) {
    return "[1,2,4].every(p => { const t = document.querySelector('.tile[data-port=\"' + p + '\"]');"
           " return t && t.dataset.progress === '" +
           std::to_string(value) + "'; })";
  };

  ASSERT_TRUE(browser.WaitUntil(progressIs(30), kLimitMs, drain)) << "tiles never showed 30 %";
  ASSERT_TRUE(
      browser.WaitUntil(tile(3) + " && " + tile(3) + ".classList.contains('failed')", kLimitMs, drain));
  nlohmann::json failedText = browser.Evaluate(tile(3) + ".querySelector('.last').textContent", error);
  EXPECT_EQ(failedText, "Last: FAILED -.ERROR 6 : OPEN PORT") << error;
  nlohmann::json bar = browser.Evaluate(tile(1) + ".querySelector('.fill').style.width", error);
  EXPECT_EQ(bar, "30%") << error;

  Touch("a");
  ASSERT_TRUE(browser.WaitUntil(progressIs(70), kLimitMs, drain)) << "progress did not rise to 70 %";
  Touch("b");
  std::string allOk =
      "[1,2,4].every(p => { const t = document.querySelector('.tile[data-port=\"' + p + '\"]');"
      " return t.classList.contains('ok') && t.querySelector('.last').textContent === 'Last: OK'"
      " && t.querySelector('.id').textContent.includes('3500000000' + (40 + p) + '1'); })";
  EXPECT_TRUE(browser.WaitUntil(allOk, kLimitMs, drain)) << "not every phone showed OK with its IMEI";
  EXPECT_TRUE(browser.WaitUntil("document.getElementById('results').rows.length === 4", kLimitMs, drain));
  nlohmann::json header = browser.Evaluate(
      "[document.getElementById('ok').textContent, document.getElementById('failed').textContent]", error);
  EXPECT_EQ(header, nlohmann::json::array({"3", "1"})) << error;
  // Still failed: the port's last phone failed, whatever the others did since.
  EXPECT_TRUE(browser.WaitUntil(tile(3) + ".classList.contains('failed')", 1000));

  std::string shot = std::string(SCREENSHOT_DIR) + "/dashboard.png";
  EXPECT_TRUE(browser.Screenshot(shot, error)) << error;
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
  browser.Close();

  station->Signal(SIGINT);
  qxtest::ChildResult result = station->Finish(kLimitMs);
  EXPECT_EQ(result.exitCode, 1) << result.err;  // a phone failed
}

#if defined(REAL_PLUGIN) && defined(QXPHONE_EXE) && defined(QXDZ_EXE)
TEST_F(DashboardStation, BrowserWatchesTheRealFlashOfFourEmulatedPhones) {
  if (std::string(CHROMIUM).empty() || access(CHROMIUM, X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  std::string dz = Path("demo.dz");
  qxtest::ChildResult made = qxtest::RunChild(QXDZ_EXE, {"demo", dz}, {});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::filesystem::create_directory(Path("dev"));
  // Under a sanitizer on two cores the phones and the plug-in need the clock run slower to keep
  // their margin.
#if defined(QX_SANITIZED)
  const std::string scale = "0.2";
#else
  const std::string scale = "0.05";
#endif
  std::vector<std::string> env = {"QXFLASH_DEVICE_DIR=" + Path("dev"), "QXFLASH_TIME_SCALE=" + scale,
                                  "QXFLASH_LOG_VIEWER=", "QXFLASH_LOG_FILE=" + Path("plugin_log.txt")};
  // Host type 20: the port instance reads both identities, so the tiles show the IMEI.
  auto station = std::make_unique<ChildProcess>(
      QXFLASH_EXE,
      std::vector<std::string>{"--plugin", REAL_PLUGIN, "--dz", dz, "--ports", "1-4", "--plain",
                               "--host-type", "20", "--wait-timeout", "off", "--http", "0", "--results-db",
                               Path("results.sqlite")},
      env);
  ASSERT_TRUE(station->WaitForError("(read-only)\n", kLimitMs)) << station->Err();
  std::smatch match;
  std::string err = station->Err();
  ASSERT_TRUE(std::regex_search(err, match, std::regex(R"(dashboard at http://127\.0\.0\.1:(\d+)/)")));
  int port = std::stoi(match[1]);
  auto drain = [&] { station->Drain(); };

  qxtest::HeadlessBrowser browser;
  std::string error;
  ASSERT_TRUE(browser.Start(CHROMIUM, Path("profile"), error)) << error;
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port) + "/", error)) << error;
  ASSERT_TRUE(browser.WaitUntil("document.querySelectorAll('.tile').length === 4", kLimitMs, drain));

  // The phones come once the ports wait, as an operator plugs them in; the one on COM43 fails a write.
  ChildProcess phones(
      QXPHONE_EXE, {"--ports", "41-44", "--fault", "write-error com=43 mode=dload match=5010 skip=20"}, env);

  // Every tile's progress as the page shows it, read until each port has a result.
  std::map<int, std::vector<int>> seen;
  std::string state =
      "[1,2,3,4].map(p => { const t = document.querySelector('.tile[data-port=\"' + p + '\"]');"
      " return [Number(t.dataset.progress), t.querySelector('.last').textContent]; })";
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  nlohmann::json tiles;
  while (std::chrono::steady_clock::now() < end) {
    station->Drain();
    phones.Drain();
    tiles = browser.Evaluate(state, error);
    ASSERT_TRUE(tiles.is_array()) << error;
    bool allDone = true;
    for (int i = 0; i < 4; ++i) {
      int progress = tiles[i][0];
      if (progress > 0 && progress < 100 && (seen[i + 1].empty() || seen[i + 1].back() != progress))
        seen[i + 1].push_back(progress);
      allDone = allDone && !tiles[i][1].get<std::string>().empty();
    }
    if (allDone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int p : {1, 2, 4}) {
    SCOPED_TRACE("COM" + std::to_string(40 + p));
    ASSERT_GE(seen[p].size(), 2u) << "the progress bar never moved";
    // The download runs its steps one after another, each from 0 to 100 %: the bar rose at least once.
    EXPECT_TRUE(std::adjacent_find(seen[p].begin(), seen[p].end(), std::less<int>()) != seen[p].end())
        << ::testing::PrintToString(seen[p]);
  }

  // Every phone's IMEI from the station's own results, on its tile.
  nlohmann::json results = nlohmann::json::parse(qxtest::Get(port, "/api/results").body, nullptr, false);
  ASSERT_TRUE(results.is_array());
  ASSERT_EQ(results.size(), 4u);
  for (const nlohmann::json& row : results) {
    int p = row["port"];
    SCOPED_TRACE("COM" + std::to_string(40 + p));
    std::string imei = row["imei"];
    EXPECT_EQ(imei.size(), 15u);
    std::string tile = "document.querySelector('.tile[data-port=\"" + std::to_string(p) + "\"]')";
    nlohmann::json shown =
        browser.Evaluate("[" + tile + ".className, " + tile + ".querySelector('.id').textContent, " + tile +
                             ".querySelector('.last').textContent]",
                         error);
    ASSERT_TRUE(shown.is_array()) << error;
    EXPECT_THAT(shown[1].get<std::string>(), HasSubstr(imei));
    if (p == 3) {
      EXPECT_EQ(row["ok"], false);
      EXPECT_THAT(shown[0].get<std::string>(), HasSubstr("failed"));
      EXPECT_EQ(shown[2], "Last: FAILED " + row["text"].get<std::string>());
      EXPECT_THAT(row["text"].get<std::string>(), HasSubstr("-.ERROR"));
    } else {
      EXPECT_EQ(row["ok"], true) << row.dump();
      EXPECT_THAT(shown[0].get<std::string>(), HasSubstr("ok"));
      EXPECT_EQ(shown[2], "Last: OK");
    }
  }
  nlohmann::json summary =
      nlohmann::json::parse(qxtest::Get(port, "/api/ports").body, nullptr, false)["summary"];
  EXPECT_EQ(summary["container"]["name"], "demo.dz");
  EXPECT_EQ(summary["container"]["model"], "QX512A");
  EXPECT_TRUE(
      std::regex_match(summary["container"]["digest"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(summary["ok"], 3);
  EXPECT_EQ(summary["failed"], 1);
  std::string shot = std::string(SCREENSHOT_DIR) + "/dashboard-real-flash.png";
  EXPECT_TRUE(browser.Screenshot(shot, error)) << error;
  browser.Close();

  station->Signal(SIGINT);
  qxtest::ChildResult result = station->Finish(kLimitMs);
  EXPECT_EQ(result.exitCode, 1) << result.err;  // the phone on COM43 failed
  phones.Signal(SIGTERM);
  phones.Finish(kLimitMs);
}
#endif

}  // namespace
