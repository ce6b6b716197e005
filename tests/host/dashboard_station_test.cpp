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
#include <thread>

#include "support/child_process.h"
#include "support/files.h"
#include "support/headless_browser.h"
#include "support/http_client.h"
#include "support/pattern.h"
#include "tests/host/test_container.h"

namespace {

using qxtest::ChildProcess;
using qxtest::ConnectFrom;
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
    m_dir = m_tmp.Path().string();
    m_dz = m_dir + "/firmware.dz";
    ASSERT_TRUE(qxtest::WriteSmallContainer(m_dz));
  }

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
    const std::vector<std::string> match =
        qxtest::Pattern(R"(dashboard at http://127\.0\.0\.1:(\d+)/)").Groups(child->Err());
    if (match.empty()) return 0;
    return std::stoi(match[1]);
  }

  qxtest::TempDir m_tmp{"qxflash-dashboard-test"};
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
    // 200 browsers are many machines: the server bounds the streams of one client address.
    int fd = ConnectFrom("127.0.0." + std::to_string(2 + i / 50), port);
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
  EXPECT_EQ(qxtest::Pattern(R"(COM\d+ phone \d: OK)").Count(result.out), static_cast<size_t>(kPhones));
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

  auto progressAbove = [&](double value) {
    return "[1,2,4].every(p => { const t = document.querySelector('.tile[data-port=\"' + p + '\"]');"
           " return t && Number(t.dataset.progress) > " +
           std::to_string(value) + "; })";
  };
  ASSERT_TRUE(browser.WaitUntil(progressAbove(0), kLimitMs, drain)) << "tiles never showed progress";
  // The failed phone: its tile and the attention bar say what to do, in words and with a shape.
  ASSERT_TRUE(
      browser.WaitUntil(tile(3) + " && " + tile(3) + ".dataset.action === 'CHECK CABLE'", kLimitMs, drain));
  nlohmann::json failed = browser.Evaluate(
      "[" + tile(3) + ".querySelector('.act').textContent, " + tile(3) +
          ".querySelector('.fault').textContent, " + tile(3) +
          ".querySelector('.ic').dataset.icon, [...document.querySelectorAll('#attention .chip')]"
          ".map(c => c.dataset.port + ' ' + c.dataset.action).join(',')]",
      error);
  ASSERT_TRUE(failed.is_array()) << error;
  EXPECT_EQ(failed[0], "CHECK CABLE");
  EXPECT_THAT(failed[1].get<std::string>(), HasSubstr("error 6 OPEN PORT"));
  EXPECT_EQ(failed[2], "i-check");
  EXPECT_EQ(failed[3], "3 CHECK CABLE");
  nlohmann::json shown = browser.Evaluate(tile(1) + ".dataset.progress", error);
  double before = std::stod(shown.get<std::string>());

  Touch("a");
  ASSERT_TRUE(browser.WaitUntil(progressAbove(before), kLimitMs, drain)) << "progress did not rise";
  Touch("b");
  std::string allOk =
      "[1,2,4].every(p => { const t = document.querySelector('.tile[data-port=\"' + p + '\"]');"
      " return t.classList.contains('k-ok') && t.querySelector('.act').textContent === 'OK'"
      " && t.querySelector('.mark').dataset.code === '0'"
      " && t.querySelector('.id').textContent.includes('3500000000' + (40 + p) + '1'); })";
  EXPECT_TRUE(browser.WaitUntil(allOk, kLimitMs, drain)) << "not every phone showed OK with its IMEI";
  EXPECT_TRUE(browser.WaitUntil("document.getElementById('results').rows.length === 4", kLimitMs, drain));
  nlohmann::json header = browser.Evaluate(
      "[document.getElementById('ok').textContent, document.getElementById('failed').textContent, "
      "document.title]",
      error);
  EXPECT_EQ(header[0], "3") << error;
  EXPECT_EQ(header[1], "1") << error;
  EXPECT_THAT(header[2].get<std::string>(), ::testing::StartsWith("(1) ")) << error;
  // Still failed: the port's last phone failed, whatever the others did since.
  EXPECT_TRUE(browser.WaitUntil(tile(3) + ".classList.contains('k-check')", 1000));

  std::string shot = std::string(SCREENSHOT_DIR) + "/dashboard.png";
  EXPECT_TRUE(browser.Screenshot(shot, error)) << error;
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
  browser.Close();

  station->Signal(SIGINT);
  qxtest::ChildResult result = station->Finish(kLimitMs);
  EXPECT_EQ(result.exitCode, 1) << result.err;  // a phone failed
}

// The page measured in the browser: tiles that leave the screen, the smallest COM number and action word.
constexpr const char* kFit =
    "(() => { const ts = [...document.querySelectorAll('.tile')]; const px = e => "
    "parseFloat(getComputedStyle(e).fontSize);"
    " return { tiles: ts.length, below: ts.filter(t => t.getBoundingClientRect().bottom > innerHeight + "
    "1).length,"
    " right: ts.filter(t => t.getBoundingClientRect().right > innerWidth + 1).length,"
    " com: Math.min(...ts.map(t => px(t.querySelector('.com')))), act: Math.min(...ts.map(t => "
    "px(t.querySelector('.act')))),"
    " cut: ts.filter(t => { const a = t.querySelector('.act'); return a.scrollWidth > a.clientWidth + 1; "
    "}).length,"
    " clipped: ts.filter(t => t.querySelector('.marks').getBoundingClientRect().bottom >"
    " t.getBoundingClientRect().bottom + 1).length,"
    " head: ts.filter(t => { const h = t.querySelector('.top'), p = t.querySelector('.pct2');"
    " return h.scrollWidth > h.clientWidth + 1 || p.scrollWidth > p.clientWidth + 1; }).length }; })()";

// Wall mode: 64 ports fit 1920x1080, every COM number and action word readable from across the room.
TEST_F(DashboardStation, SixtyFourPortsFitTheWallScreen) {
  if (std::string(CHROMIUM).empty() || access(CHROMIUM, X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  std::unique_ptr<ChildProcess> station;
  int port = StartStation(station, {"--ports", "1-64", "--wait-timeout", "off"},
                          {"FAKE_QX_PHONES=ok", "FAKE_QX_PHONES_5=fail", "FAKE_QX_PHONES_23=fail",
                           "FAKE_QX_HOLD=60:" + Path("go")});
  ASSERT_GT(port, 0) << station->Err();
  auto drain = [&] { station->Drain(); };
  qxtest::HeadlessBrowser browser;
  std::string error;
  ASSERT_TRUE(browser.Start(CHROMIUM, Path("profile"), error)) << error;
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port) + "/?wall", error)) << error;
  ASSERT_TRUE(browser.SetViewport(1920, 1080, error)) << error;
  ASSERT_TRUE(
      browser.WaitUntil("document.querySelectorAll('.tile[data-phase=\"downloading\"]').length === 62 &&"
                        " document.querySelectorAll('#attention .chip').length === 2",
                        kLimitMs, drain));
  nlohmann::json fit = browser.Evaluate(kFit, error);
  ASSERT_TRUE(fit.is_object()) << error;
  EXPECT_EQ(fit["tiles"], 64);
  EXPECT_EQ(fit["below"], 0) << fit.dump();
  EXPECT_EQ(fit["right"], 0) << fit.dump();
  EXPECT_GE(fit["com"].get<double>(), 28) << fit.dump();
  EXPECT_GE(fit["act"].get<double>(), 28) << fit.dump();
  EXPECT_EQ(fit["cut"], 0) << fit.dump();      // "CHECK CABLE" whole
  EXPECT_EQ(fit["clipped"], 0) << fit.dump();  // the history marks inside their tile
  EXPECT_EQ(fit["head"], 0) << fit.dump();     // COM100 and up with the progress and time left beside it
  EXPECT_TRUE(browser.Screenshot(std::string(SCREENSHOT_DIR) + "/dashboard-64-ports-1920x1080.png", error))
      << error;
  browser.Close();
  station->Signal(SIGINT);
  Touch("go");
  EXPECT_EQ(station->Finish(kLimitMs).exitCode, 1);  // two phones failed
}

#if defined(REAL_PLUGIN) && defined(QXPHONE_EXE) && defined(QXDZ_EXE)
// Sixteen emulated phones flashed by the real plug-in, some of them faulty, watched through the page's
// own DOM: the attention bar lists exactly the ports that need a person with the right action words, the
// whole-phone progress only rises, the page fits the screens of a line, "ended" covers a station that
// exited, and after a restart only the new station's ports are shown.
TEST_F(DashboardStation, BrowserWatchesSixteenRealPhonesWithFaults) {
  if (std::string(CHROMIUM).empty() || access(CHROMIUM, X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  // The demo's firmware, a phone's full size: each download lasts long enough for a browser on a busy
  // machine to see every port's progress rise. (With the small firmware of the other station tests a
  // starved browser saw too few samples; a slow emulated link would make the phones slower than the
  // host's own answer waits.)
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
  // No wait limit: at this clock its 40 s are 2 s, which sixteen phones coming up on a busy machine can
  // outlast; a phone that comes just after a port's wait ran out counts as the one before, and nobody
  // takes it away here.
  auto startStation = [&](const std::string& ports, const std::string& http) {
    return std::make_unique<ChildProcess>(
        QXFLASH_EXE,
        std::vector<std::string>{"--plugin", REAL_PLUGIN, "--dz", dz, "--ports", ports, "--plain",
                                 "--host-type", "20", "--wait-timeout", "off", "--http", http,
                                 "--http-control", "--results-db", Path("results.sqlite")},
        env);
  };
  auto station = startStation("1-16", "0");
  ASSERT_TRUE(station->WaitForError("(with control)\n", kLimitMs)) << station->Err();
  std::string err = station->Err();
  const std::vector<std::string> match =
      qxtest::Pattern(R"(dashboard at (http://127\.0\.0\.1:(\d+)/)#token=([0-9a-f]{64}))").Groups(err);
  ASSERT_FALSE(match.empty()) << err;
  const std::string url = match[1];
  const std::string httpPort = match[2];
  const std::string token = match[3];
  auto drain = [&] { station->Drain(); };

  qxtest::HeadlessBrowser browser;
  std::string error;
  ASSERT_TRUE(browser.Start(CHROMIUM, Path("profile"), error)) << error;
  ASSERT_TRUE(browser.Open(url + "#token=" + token, error)) << error;
  ASSERT_TRUE(browser.SetViewport(1920, 1080, error)) << error;
  ASSERT_TRUE(browser.WaitUntil("document.querySelectorAll('.tile').length === 16", kLimitMs, drain));
  // The token went into the tab's session and out of the address.
  nlohmann::json where = browser.Evaluate("[location.href, sessionStorage.getItem('qxToken')]", error);
  EXPECT_EQ(where[0], url) << error;
  EXPECT_EQ(where[1], token) << error;

  // The phones come once every port waits (a phone already on a port counts as the one before, and
  // nobody takes it away here); four of them are faulty.
  ASSERT_TRUE(station->WaitForError("every port waits for its phone", kLimitMs)) << station->Err();
  struct Fault {
    int com;
    const char* rule;
    int code;
    const char* action;
  } faults[] = {
      {43, "write-error mode=dload match=21 count=0", 1010, "RETRY"},
      {46, "refuse-partition mode=dload count=0", 1002, "RETRY"},
      {50, "never-return mode=dload match=0A", 7, "CHECK CABLE"},
      {55, "diag-error match=46 reason=0x47 count=0", 508, "SET ASIDE"},
  };
  std::vector<std::string> phoneArgs = {"--ports", "41-56"};
  for (const Fault& f : faults)
    phoneArgs.insert(phoneArgs.end(), {"--fault", std::string(f.rule) + " com=" + std::to_string(f.com)});
  ChildProcess phones(QXPHONE_EXE, phoneArgs, env);

  // Every tile's state as the page shows it, read until each port has a result.
  const std::string read =
      "[...document.querySelectorAll('.tile')].map(t => [Number(t.dataset.port), t.dataset.phase, "
      "Number(t.dataset.progress), t.querySelectorAll('.mark').length])";
  std::map<int, std::vector<double>> seen;
  bool midShot = false;
  // Sixteen whole downloads at once (under a sanitizer at a slower clock) with the browser watching.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kLimitMs);
  nlohmann::json tiles;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end)
        << "not every port showed a result; the tiles: " << tiles.dump()
        << "\nthe ports: " << qxtest::Get(std::stoi(httpPort), "/api/ports").body << "\nthe station:\n"
        << station->Err();
    station->Drain();
    phones.Drain();
    tiles = browser.Evaluate(read, error);
    ASSERT_TRUE(tiles.is_array()) << error;
    int finished = 0;
    int flashing = 0;
    for (const nlohmann::json& t : tiles) {
      if (t[3].get<int>() > 0) ++finished;
      if (t[1] == "downloading" && t[3].get<int>() == 0) {
        seen[t[0].get<int>()].push_back(t[2].get<double>());
        ++flashing;
      }
    }
    if (!midShot && flashing >= 8 && finished >= 1) {
      midShot = browser.Screenshot(std::string(SCREENSHOT_DIR) + "/dashboard-16-ports-flashing-1920x1080.png",
                                   error);
    }
    if (finished == 16) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  for (auto& [p, values] : seen) {
    SCOPED_TRACE("COM" + std::to_string(40 + p));
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << ::testing::PrintToString(values);
  }
  // The bar moved on most ports during the download (the faulty ones may stop early).
  int rising = 0;
  for (auto& [p, values] : seen) rising += values.size() >= 2 && values.back() > values.front() ? 1 : 0;
  EXPECT_GE(rising, 8) << "the whole-phone progress hardly moved";

  // What needs a person now: every OK phone is still on its port (REMOVE), every faulty one its own word.
  std::map<int, std::string> expected;
  for (int com = 41; com <= 56; ++com) expected[com - 40] = "REMOVE";
  for (const Fault& f : faults) expected[f.com - 40] = f.action;
  std::string bar =
      "[...document.querySelectorAll('#attention .chip')].sort((a, b) => a.dataset.port - b.dataset.port)"
      ".map(c => c.dataset.port + '=' + c.dataset.action).join(',')";
  std::string want;
  for (auto& [p, action] : expected) want += (want.empty() ? "" : ",") + std::to_string(p) + "=" + action;
  EXPECT_TRUE(browser.WaitUntil(bar + " === '" + want + "'", kLimitMs, drain))
      << browser.Evaluate(bar, error) << " instead of " << want;
  nlohmann::json results =
      nlohmann::json::parse(qxtest::Get(std::stoi(httpPort), "/api/results").body, nullptr, false);
  ASSERT_TRUE(results.is_array());
  ASSERT_EQ(results.size(), 16u);
  for (const nlohmann::json& row : results) {
    int p = row["port"];
    SCOPED_TRACE("COM" + std::to_string(40 + p));
    EXPECT_EQ(row["imei"].get<std::string>().size(), 15u);
    std::string tile = "document.querySelector('.tile[data-port=\"" + std::to_string(p) + "\"]')";
    nlohmann::json shown = browser.Evaluate(
        "[" + tile + ".querySelector('.act').textContent, " + tile + ".querySelector('.id').textContent, " +
            tile + ".querySelector('.fault').textContent, " + tile + ".querySelector('.ic').dataset.icon]",
        error);
    ASSERT_TRUE(shown.is_array()) << error;
    EXPECT_EQ(shown[0], expected[p]);
    EXPECT_THAT(shown[1].get<std::string>(), HasSubstr(row["imei"].get<std::string>()));
    int code = row["code"];
    if (expected[p] == "REMOVE") {
      EXPECT_EQ(row["ok"], true) << row.dump();
      EXPECT_EQ(shown[2], "");
      EXPECT_EQ(shown[3], "i-remove");
    } else {
      auto fault =
          std::find_if(std::begin(faults), std::end(faults), [&](const Fault& f) { return f.com == 40 + p; });
      EXPECT_EQ(code, fault->code) << row.dump();
      EXPECT_THAT(shown[2].get<std::string>(), HasSubstr("error " + std::to_string(code) + " "));
      EXPECT_NE(shown[3], "i-remove");
    }
  }
  nlohmann::json title = browser.Evaluate("document.title", error);
  EXPECT_THAT(title.get<std::string>(), ::testing::StartsWith("(16) "));
  EXPECT_TRUE(browser.Screenshot(std::string(SCREENSHOT_DIR) + "/dashboard-16-ports-1920x1080.png", error))
      << error;
  // The same screen as a deuteranope sees it (the Machado, Oliveira and Fernandes matrix): OK and failed
  // must still differ, by their shape and word.
  nlohmann::json simulated = browser.Evaluate(
      "(() => { const s = document.createElementNS('http://www.w3.org/2000/svg', 'svg');"
      " s.innerHTML = '<filter id=\"deut\"><feColorMatrix type=\"matrix\" values=\"0.367 0.861 -0.228 0 0 "
      "0.280 0.673 0.047 0 0 -0.012 0.043 0.969 0 0 0 0 0 1 0\"/></filter>';"
      " s.setAttribute('width', '0'); s.setAttribute('height', '0'); document.body.append(s);"
      " document.documentElement.style.filter = 'url(#deut)'; return true; })()",
      error);
  EXPECT_EQ(simulated, true) << error;
  EXPECT_TRUE(browser.Screenshot(std::string(SCREENSHOT_DIR) + "/dashboard-16-ports-deuteranopia.png", error))
      << error;
  nlohmann::json plain =
      browser.Evaluate("(() => { document.documentElement.style.filter = ''; return true; })()", error);
  EXPECT_EQ(plain, true) << error;
  // The screens of a line: 16 ports fit the smaller laptop screen too; on a phone the tiles scroll.
  ASSERT_TRUE(browser.SetViewport(1366, 768, error)) << error;
  ASSERT_TRUE(browser.WaitUntil(std::string(kFit) + ".below === 0", kLimitMs))
      << browser.Evaluate(kFit, error);
  nlohmann::json fit = browser.Evaluate(kFit, error);
  EXPECT_EQ(fit["right"], 0) << fit.dump();
  EXPECT_TRUE(browser.Screenshot(std::string(SCREENSHOT_DIR) + "/dashboard-16-ports-1366x768.png", error))
      << error;
  ASSERT_TRUE(browser.SetViewport(400, 800, error)) << error;
  ASSERT_TRUE(browser.WaitUntil(std::string(kFit) + ".right === 0", kLimitMs))
      << browser.Evaluate(kFit, error);
  EXPECT_TRUE(browser.Screenshot(std::string(SCREENSHOT_DIR) + "/dashboard-16-ports-400x800.png", error))
      << error;
  ASSERT_TRUE(browser.SetViewport(1920, 1080, error)) << error;

  // The station exits: the page covers its tiles with "ended" at once.
  station->Signal(SIGINT);
  EXPECT_TRUE(
      browser.WaitUntil("document.getElementById('cover').dataset.state === 'ended'", kLimitMs, drain))
      << browser.Evaluate(
             "[document.getElementById('cover').dataset.state, document.getElementById('conn').textContent]",
             error);
  qxtest::ChildResult result = station->Finish(kLimitMs);
  EXPECT_EQ(result.exitCode, 1) << result.err;  // faulty phones failed
  for (const Fault& f : faults)
    EXPECT_THAT(result.err, HasSubstr("failed  COM" + std::to_string(f.com) + "  IMEI ")) << result.err;
  EXPECT_THAT(result.err, HasSubstr("exit status 1: 4 phones failed"));
  EXPECT_TRUE(browser.Screenshot(std::string(SCREENSHOT_DIR) + "/dashboard-station-ended.png", error))
      << error;

  // A new station on the same address with four ports: the page shows those four only, uncovered.
  station = startStation("1-4", httpPort);
  ASSERT_TRUE(station->WaitForError("(with control)\n", kLimitMs)) << station->Err();
  EXPECT_TRUE(browser.WaitUntil(
      "document.getElementById('cover').hidden && [...document.querySelectorAll('.tile')].map(t => "
      "t.dataset.port).join() === '1,2,3,4'",
      kLimitMs, drain))
      << browser.Evaluate("[...document.querySelectorAll('.tile')].map(t => t.dataset.port).join()", error);
  // The phones still on the ports from before must leave first.
  EXPECT_TRUE(browser.WaitUntil(bar + " === '1=REMOVE,2=REMOVE,3=REMOVE,4=REMOVE'", kLimitMs, drain))
      << browser.Evaluate(bar, error);
  browser.Close();
  station->Signal(SIGINT);
  result = station->Finish(kLimitMs);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  phones.Signal(SIGTERM);
  phones.Finish(kLimitMs);
}
#endif

}  // namespace
