// The real qxflash executable against the scripted fake plug-in (fake_plugin.cpp).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/child_process.h"
#include "support/files.h"
#include "support/pattern.h"
#include "tests/host/fake_station_fixture.h"
#include "tests/host/test_container.h"

namespace {

using qxtest::ChildProcess;
using qxtest::ChildResult;
using qxtest::kOutputLimitMs;
using qxtest::RunChild;

// Splits on newlines and drops blank lines, so line counts such as the three CSV rows of the
// identify test ignore them. The order of the text is kept, and the tests of call order rely on
// it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Matches whole lines: a logged call has to be given with its arguments, as in "SetParameter 1 2".
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives the position of the first line that starts with prefix, or -1 when none does. A number at
// the end of the prefix is not closed off: "NewDll 1" also finds "NewDll 12", so keep to one-digit
// ports where calls are checked per port.
ptrdiff_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<ptrdiff_t>(i);
  return -1;
}

// Runs with the call log switched on and no fixed options. The tests read back what a run left in
// its folder: the fake's calls and the results file. Both stay there between runs of one test, so
// a test with several runs has to mind when it reads them.
class Host : public qxtest::FakeStationTest {
 protected:
  Host() : FakeStationTest("qxflash-host-test", {}, true) {}

  // Reads the log afresh at each call, so it can be polled while qxflash is still running. If no
  // plug-in call was logged, the file does not exist and the list is empty, which is how a test
  // shows that the plug-in was not used.
  std::vector<std::string> Calls() const {
    std::ifstream in(m_calls);
    std::stringstream text;
    text << in.rdbuf();
    return Lines(text.str());
  }
  // One JSON value per line. A malformed or empty line makes parse throw, which fails the test; a
  // missing file gives an empty list.
  std::vector<nlohmann::json> Results() const {
    std::ifstream in(m_results);
    std::vector<nlohmann::json> records;
    std::string line;
    while (std::getline(in, line)) records.push_back(nlohmann::json::parse(line));
    return records;
  }
  // Each record's result and error text, in the order of the results file.
  using Outcomes = std::vector<std::pair<std::string, std::string>>;
  // Suited to runs with one port: with more, the order of the records depends on which phone
  // finishes first.
  Outcomes ResultOutcomes() const {
    Outcomes out;
    for (const auto& rec : Results()) out.emplace_back(rec.at("result"), rec.at("error"));
    return out;
  }
  // The instances were made, used and deleted on one thread, and no sent message was left unhandled.
  void ExpectCleanEnd(const std::vector<int>& ports) const {
    std::vector<std::string> calls = Calls();
    for (int port : ports) {
      EXPECT_GE(IndexOf(calls, "NewDll " + std::to_string(port)), 0) << port;
      EXPECT_GE(IndexOf(calls, "DeleteDll " + std::to_string(port)), 0) << port;
    }
    // The fake writes these two lines itself: the first when NewDll, DeleteDll or PumpMessages
    // runs on another thread than the first NewDll, the second when a sent notification was not
    // delivered within its 60-second limit.
    EXPECT_EQ(IndexOf(calls, "WRONG THREAD"), -1);
    EXPECT_EQ(IndexOf(calls, "SEND NOT HANDLED"), -1);
  }
};

// FAKE_QX_PHONES applies to both ports, so each sees an "ok" phone and then an "evil" one. The
// fake numbers COM ports as port + 40, hence COM41 and COM42.
TEST_F(Host, FlashesPhonesWithPlainLinesAndResultRecords) {
  ChildResult r =
      RunChild(QXFLASH_EXE, Args({"--ports", "1-2", "--phones", "2", "--time-scale", "0.5"}), Env("ok,evil"));
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;

  std::vector<std::string> out = Lines(r.out);
  for (const char* line :
       {"COM41 identified: ID-41-1", "COM41 status: Load Bin", "COM41 progress: 50",
        "COM41 status: Write Flash", "COM41 status: OK", "COM41 completed: 100", "COM42 progress: 100"})
    EXPECT_TRUE(Contains(out, line)) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("progress-prefix"), std::string::npos) << "noise for a person reading the lines";
  // The rogue identity's terminal controls never reach the output.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // Plain output replaces the escape byte with "?" and keeps the printable rest, "[2J", which is
  // harmless to a terminal without it.
  EXPECT_NE(r.out.find("COM42 identified: ID-42-2?[2J"), std::string::npos) << r.out;

  std::vector<nlohmann::json> records = Results();
  ASSERT_EQ(records.size(), 4u);
  // Records of the two ports may be interleaved in the file, so the expected phone number is
  // counted per port: the first record of a port must say 1, its second 2.
  int perPort[2] = {0, 0};
  for (const auto& rec : records) {
    int port = rec.at("port").get<int>();
    ASSERT_TRUE(port == 1 || port == 2) << rec;
    int phone = ++perPort[port - 1];
    std::string com = std::to_string(port + 40);
    EXPECT_EQ(rec.at("com"), port + 40);
    EXPECT_EQ(rec.at("phone"), phone);
    EXPECT_EQ(rec.at("result"), "OK") << rec;
    EXPECT_EQ(rec.at("error"), "");
    // Compares the beginning only, because the second phone's identity goes on after "ID-41-2"
    // with control characters and invalid bytes.
    EXPECT_EQ(rec.at("identity").get<std::string>().rfind("ID-" + com + "-" + std::to_string(phone), 0), 0u);
    EXPECT_EQ(rec.at("info0"), "FACTORY " + com + " #" + std::to_string(phone));
    // The fake builds this from "3500000000", the COM number and the phone number: the second
    // phone on COM41 gives "3500000000412".
    EXPECT_EQ(rec.at("info1"), "3500000000" + com + std::to_string(phone));
    // The times are compared as text, so this holds only while the format sorts in time order.
    EXPECT_LE(rec.at("start").get<std::string>(), rec.at("end").get<std::string>());
  }

  std::vector<std::string> calls = Calls();
  // Parameters must be set before the firmware is loaded, and the firmware loaded before the first
  // instance is made. Since IndexOf gives -1 for a missing call, transport >= 0 together with the
  // rising order also proves that all four calls were made.
  ptrdiff_t transport = IndexOf(calls, "SetParameter 1 1");
  ptrdiff_t hostType = IndexOf(calls, "SetParameter 20 20");
  // The fake logs the QXFLASH_TIME_SCALE it finds in its environment, so "scale=0.5" shows that
  // the --time-scale option was put there before the load.
  ptrdiff_t load = IndexOf(calls, "PreviousLoad " + m_dz + " 1 scale=0.5");
  ptrdiff_t newDll = IndexOf(calls, "NewDll");
  EXPECT_TRUE(transport >= 0 && hostType > transport && load > hostType && newDll > load) << r.err;
  EXPECT_TRUE(Contains(calls, "PreviousLoad " + m_dz + " 1 scale=0.5"));
  for (int type = 0; type <= 4; ++type)
    EXPECT_GE(IndexOf(calls, "GetDefinedData " + std::to_string(type)), 0);
  // Command 0 arms the wait limit in the fake; without it, WaitForPhone with no phones left would
  // wait for Stop.
  EXPECT_GE(IndexOf(calls, "SetWaitTimer 1 0"), 0);
  EXPECT_NE(r.err.find("model QX512A"), std::string::npos) << r.err;
  ExpectCleanEnd({1, 2});
}

TEST_F(Host, JsonLinesCarryEveryNotification) {
  ChildResult r = RunChild(QXFLASH_EXE, Args({"--ports", "3", "--phones", "1", "--json"}), Env("evil"));
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> out = Lines(r.out);
  ASSERT_FALSE(out.empty());
  bool completed = false;
  bool identified = false;
  for (const std::string& line : out) {
    nlohmann::json n = nlohmann::json::parse(line);  // invalid UTF-8 from the phone must not break a line
    EXPECT_EQ(n.at("port"), 3);
    EXPECT_EQ(n.at("com"), 43);
    EXPECT_TRUE(n.at("time").is_string());
    if (n.at("code") == 4 && n.at("value") == 100) completed = true;
    // Parsing turns the JSON escape back into the real control byte, so the raw "\x1b" is expected
    // here, unlike in plain mode. The comparison ends before the bytes that are not valid UTF-8.
    if (n.at("code") == 16) identified = n.at("text").get<std::string>().rfind("ID-43-1\x1b[2J", 0) == 0;
  }
  EXPECT_TRUE(completed) << r.out;
  EXPECT_TRUE(identified) << r.out;
  // The fake reports the identity straight from WaitForPhone, before Download has queued anything,
  // so it has to be the first line.
  EXPECT_EQ(nlohmann::json::parse(out.front()).at("code"), 16);
}

TEST_F(Host, PhoneResultTakesTheLateNotificationsIntoAccount) {
  // "lie": Download returns 1, but the error it posted arrives only through PumpMessages afterwards.
  ChildResult r = RunChild(QXFLASH_EXE, Args({"--ports", "1", "--phones", "3"}), Env("ok,fail,lie"));
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The second phone fails with return value 0 and a posted error, the third with the posted error
  // alone. Judging by the return value of Download would record the third as OK.
  EXPECT_EQ(
      ResultOutcomes(),
      (Outcomes{{"OK", ""}, {"FAILED", "-.ERROR 6 : OPEN PORT"}, {"FAILED", "-.ERROR 1015 : NO IMAGE"}}));
  EXPECT_NE(r.out.find("COM41 phone 2: FAILED (-.ERROR 6 : OPEN PORT)"), std::string::npos) << r.out;
  ExpectCleanEnd({1});
}

TEST_F(Host, BadUsageExitsWithTwoBeforeLoadingThePlugin) {
  // These are added to the fixture's valid plug-in, firmware and results options, so the refusal
  // comes from the options listed here.
  std::vector<std::vector<std::string>> cases = {
      {"--ports", "0"},
      {"--ports", "3-1"},
      {"--ports", "1-x"},
      {"--phones", "0"},
      {"--time-scale", "0"},
      {"--wait-timeout", "maybe"},
      {"--bogus"},
      {"--transport", "2", "--ports", "17"},
      {"--json", "--plain"},
      {"--ports", "216"},                          // COM256 is no 8-bit COM number
      {"--transport", "2", "--ports", "1-16,63"},  // the relay board's COM103 has no box slot
      {"doctor", "--transport", "2", "--ports", "17"},
      {"--transport", "7"},
      {"--host-type", "5"},
      {"--time-scale", "nan"},  // ran at 1.0 without a word
      {"--time-scale", "1e-300"},
  };
  for (const auto& extra : cases) {
    ChildResult r = RunChild(QXFLASH_EXE, Args(extra), Env("ok"));
    EXPECT_EQ(r.exitCode, 2) << extra.front() << " " << extra.back() << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << extra.front();
  }
  // Settings that make the run pointless are refused at start with the reason (never the secret).
  struct SettingCase {
    std::vector<std::string> env;
    const char* reason;
  } settingCases[] = {
      {{"QXFLASH_TIME_SCALE=1e-300"}, "time_scale"},  // the 40 s wait never ended
      {{"QXFLASH_TIME_SCALE=nan"}, "time_scale"},
      {{"QXFLASH_CONFIG=" + m_dir}, "is a folder"},
      {{"QXFLASH_CONFIG=" + m_dir + "/none.conf"}, "cannot read config file"},
      {{"QXFLASH_DZ_PASS_PHRASE=short1"}, "dz_pass_phrase must be 9 ASCII letters"},
      {{"QXFLASH_DEVICE_DIR=" + m_dz}, "is not a folder"},
  };
  // The settings come through the environment, with usable options, so the check of the settings
  // has to refuse the run. The reason is looked for in the error output, and the rejected pass
  // phrase must not be repeated there.
  for (const SettingCase& c : settingCases) {
    ChildResult r = RunChild(QXFLASH_EXE, Args({"--ports", "1"}), Env("ok", c.env));
    EXPECT_EQ(r.exitCode, 2) << c.env[0] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.env[0] << "\n" << r.err;
    EXPECT_EQ(r.err.find("short1"), std::string::npos) << r.err;
  }
  // Args() would supply a firmware file that exists, so these command lines are written out in
  // full.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--plugin", FAKE_PLUGIN, "--ports", "1"},                    // no firmware
           {"--plugin", FAKE_PLUGIN, "--dz", m_dir + "/missing.dz"}}) {  // firmware not there
    ChildResult r = RunChild(QXFLASH_EXE, args, Env("ok"));
    EXPECT_EQ(r.exitCode, 2) << args.back() << "\n" << r.err;
  }
  // The log is appended to by all runs of the test, so one check here covers every refused run
  // above. It has to stay ahead of the next run, which does load the plug-in and make calls.
  EXPECT_TRUE(Calls().empty());
  ChildResult noDevices = RunChild(QXFLASH_EXE, Args({"--ports", "1", "--phones", "1"}),
                                   Env("ok", {"QXFLASH_DEVICE_DIR=" + m_dir + "/missing"}));
  EXPECT_EQ(noDevices.exitCode, 0) << "a device folder that udev has not made yet is only reported";
  EXPECT_NE(noDevices.err.find("the device folder " + m_dir + "/missing does not exist"), std::string::npos)
      << noDevices.err;

  ChildResult help = RunChild(QXFLASH_EXE, {"--help"}, {});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option :
       {"--plugin", "--transport", "--host-type", "--dz", "--ports", "--phones", "--json", "--results",
        "--identify-only", "--time-scale", "--wait-timeout", "doctor"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST_F(Host, LoadFailuresEndWithOneAndNoPort) {
  ChildResult firmware = RunChild(QXFLASH_EXE, Args({"--ports", "1"}), Env("ok", {"FAKE_QX_LOAD=fail"}));
  EXPECT_EQ(firmware.exitCode, 1);
  EXPECT_NE(firmware.err.find("could not be loaded"), std::string::npos) << firmware.err;
  // This text comes from the fake's message box: it reaches the error output only if the host
  // installed its handler before calling PreviousLoad.
  EXPECT_NE(firmware.err.find("Image Load Error"), std::string::npos) << firmware.err;
  EXPECT_EQ(IndexOf(Calls(), "NewDll"), -1);

  // The container file serves as the plug-in path: it exists but is no shared library, so it is
  // the loading itself that fails.
  ChildResult plugin = RunChild(QXFLASH_EXE, {"--plugin", m_dz, "--dz", m_dz, "--no-results-db"}, Env("ok"));
  EXPECT_EQ(plugin.exitCode, 1);
  EXPECT_NE(plugin.err.find("cannot load the plug-in"), std::string::npos) << plugin.err;
}

// The real plug-in checks its settings when it is loaded: a malformed secret is reported (without its
// value) though this run stops before any phone, so before any use of it.
// A container that loads but lacks an image of the download is refused before any port starts, with
// the missing image named.
TEST_F(Host, RefusesAContainerThatCannotCompleteTheDownload) {
  // Replaces the complete container that SetUp wrote at the same path, so Args() needs no change.
  ASSERT_TRUE(qxtest::WriteSmallContainer(m_dz, 6));
  ChildResult r = RunChild(QXFLASH_EXE, Args({"--ports", "1-2", "--phones", "1"}), Env("ok"));
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("is refused: a download cannot complete with it: no EFS GANG image"),
            std::string::npos)
      << r.err;
  // Taken before the identify run below, which appends its own NewDll and WaitForPhone lines to
  // the same log.
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(IndexOf(calls, "NewDll"), -1) << r.out;
  EXPECT_EQ(IndexOf(calls, "WaitForPhone"), -1) << r.out;
  // Identifying flashes nothing: the same container does not stop it.
  ChildResult identify =
      RunChild(QXFLASH_EXE, Args({"--ports", "1", "--phones", "1", "--identify-only"}), Env("ok"));
  EXPECT_EQ(identify.exitCode, 0) << identify.err;
}

TEST_F(Host, PluginReportsMalformedSettingsWhenLoaded) {
  const std::string junk = m_dir + "/junk.dz";
  // Too short to be a container, so the load fails and the run ends with 1 without needing a
  // phone. No --plugin is given, so the fake is not the one loaded.
  std::ofstream(junk) << "DZ";
  ChildResult r =
      RunChild(QXFLASH_EXE, {"--dz", junk, "--ports", "1", "--no-results-db"},
               {"QXFLASH_CONFIG=/dev/null", "QXFLASH_LOG_VIEWER=", "QXFLASH_LOG_FILE=" + m_dir + "/log.txt",
                "QXFLASH_SPC_CODE=1234567", "QXFLASH_SECURITY_CODE=0102zz0405060708"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("could not be loaded"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("setting spc_code must be"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("setting security_code must be"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("1234567"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("0102zz"), std::string::npos) << r.err;
}

TEST_F(Host, PortsWaitAgainAfterTheWaitLimitUnlessToldToEnd) {
  // By default the plug-in's wait is armed again and again: an idle port keeps waiting, and so does one
  // whose phone was never unplugged, until Ctrl-C; the summary and the exit status agree.
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "phone never unplugged" : "no phone");
    // No phones are listed, so the fake ends an armed wait at once with a timeout and the waits
    // follow each other quickly. "X=1" is a filler that the fake does not read.
    ChildProcess child(QXFLASH_EXE, Args({"--ports", "2-3"}), Env("", {stuck ? "FAKE_QX_STUCK=1" : "X=1"}));
    std::string said = stuck
                           ? "COM42 the phone on the port was never unplugged; remove the phone (DISCONNECT "
                             "TIMEOUT); still waiting"
                           : "COM43 idle: no phone came within the wait; waiting again";
    ASSERT_TRUE(child.WaitForOutput(said, kOutputLimitMs)) << child.Out() << child.Err();
    // Still there after more waits ended: each wait is armed again (SetWaitTimer before every one).
    auto armed = [&] {
      std::vector<std::string> calls = Calls();
      return std::count_if(calls.begin(), calls.end(),
                           [](const std::string& line) { return line.rfind("SetWaitTimer", 0) == 0; });
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputLimitMs);
    while (armed() < 6 && std::chrono::steady_clock::now() < end) child.Poll(50);
    ASSERT_GE(armed(), 6);
    child.Signal(SIGINT);
    ChildResult r = child.Finish(kOutputLimitMs);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("qxflash: 0 phones, 0 OK, 0 failed; exit status 0\n"), std::string::npos) << r.err;
    size_t times = 0;
    // Counts the occurrences in the whole output, moving on one character after each hit so that
    // the search does not find the same one again.
    for (size_t at = r.out.find(said); at != std::string::npos; at = r.out.find(said, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << r.out;  // said once, not at every wait
  }
  // --wait-timeout end: the old way, a port whose wait ended gives up for the rest of the run.
  struct Case {
    std::vector<std::string> extra;
    int exitCode;
    const char* summary;  // the last line says the status and why
  } cases[] = {
      // The station stopped serving on its own: not a success, though nothing was asked (exited 0).
      {{"--ports", "1-3"}, 1, "exit status 1: COM41 timed out waiting for a phone after 0 phones"},
      {{"--ports", "1-3", "--phones", "1"},
       1,  // the phone asked for never came
       "exit status 1: COM41 timed out waiting for a phone after 0 of 1 phones; COM42"},
  };
  // Each port's first armed wait times out, and with "end" none is armed again, so the run
  // finishes without a signal.
  for (const Case& c : cases) {
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"--wait-timeout", "end"});
    ChildResult r = RunChild(QXFLASH_EXE, Args(extra), Env(""));
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find("every port timed out"), std::string::npos) << r.err;
    // The second summary stops after "COM42": it checks that the reason goes on to the next port
    // without fixing the rest of the text.
    EXPECT_NE(r.err.find(std::string("qxflash: 0 phones, 0 OK, 0 failed; ") + c.summary), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("COM43 timed out waiting for a phone: WAIT TIMEOUT"), std::string::npos) << r.out;
    ExpectCleanEnd({1, 2, 3});
  }
  ChildResult r =
      RunChild(QXFLASH_EXE, Args({"--ports", "2", "--wait-timeout", "end"}), Env("", {"FAKE_QX_STUCK=1"}));
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_NE(r.out.find("COM42 timed out: the phone on the port was never unplugged; remove the phone "
                       "(DISCONNECT TIMEOUT)"),
            std::string::npos)
      << r.out;
}

// qxflash on a real terminal of the given width; reads its live table.
class TableTerminal {
 public:
  // Starts qxflash as the child of a new pseudo-terminal that has its size from the beginning, so
  // even the first table is drawn for the wanted width. If the fork fails, m_pid is -1 and
  // Started() is false.
  TableTerminal(std::vector<std::string> args, const std::vector<std::string>& env, unsigned short cols) {
    args.insert(args.begin(), QXFLASH_EXE);
    m_size.ws_row = 50;
    m_size.ws_col = cols;
    m_pid = forkpty(&m_master, nullptr, nullptr, &m_size);
    if (m_pid == 0) {
      // putenv keeps the pointer instead of copying the text, so the strings have to live until
      // execv. They do, since the child has its own copy of env.
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv failed. _exit skips the exit handlers and buffered output that the
      // child copied from the test process, which would otherwise run or appear twice.
      _exit(127);
    }
  }
  // Cleans up after a test that stopped early. The process is killed only if Finish has not
  // collected it: after waitpid its number may belong to another process.
  ~TableTerminal() {
    if (m_master >= 0) close(m_master);
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Started() const { return m_pid > 0; }
  const std::string& Screen() const { return m_screen; }
  // Reads until the table text after `from` has a COM41 line that satisfies done; false at the end.
  bool ReadUntil(size_t from, const std::function<bool(const std::string&)>& done) {
    // The limit is a number of turns, each waiting up to 50 ms for output. The text is searched
    // before the wait, so what one turn reads is checked at the start of the next.
    for (int turns = 0; turns < kOutputLimitMs / 50; ++turns) {
      // Cursor movements become line breaks, which separates rows drawn at different places. A
      // colour sequence inside a row would cut it in the same way, so the tests that search rows
      // set NO_COLOR.
      std::string text = qxtest::Pattern("\x1b\\[[0-9;]*[A-Za-z]").Replace(m_screen.substr(from), "\n");
      std::stringstream lines(text);
      std::string line;
      while (std::getline(lines, line, '\n')) {
        // The terminal turns a newline into carriage return and newline; a leftover '\r' would
        // count towards the row's width.
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (line.rfind("COM41 ", 0) == 0 && done(line)) return true;
      }
      struct pollfd p = {m_master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buffer[4096];
        ssize_t n = read(m_master, buffer, sizeof buffer);
        // Once the child has ended and closed its side, read on the master gives an error or 0;
        // both mean that no more output will come.
        if (n <= 0) return false;
        m_screen.append(buffer, static_cast<size_t>(n));
      }
    }
    return false;
  }
  // Changes the columns alone; m_size still holds the 50 rows from the start.
  bool Resize(unsigned short cols) {
    m_size.ws_col = cols;
    return ioctl(m_master, TIOCSWINSZ, &m_size) == 0;  // the terminal sends SIGWINCH
  }
  // Reads to the end of the output; the exit status.
  int Finish() {
    // The condition is never true, so this reads until the output ends or the turns run out.
    // Without the reading, a child with much left to write could block on a full terminal buffer
    // and waitpid would not return.
    ReadUntil(m_screen.size(), [](const std::string&) { return false; });
    int status = 0;
    if (waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_reaped = true;
    // An end by signal is reported as a shell does, 128 plus the signal: SIGKILL, 9, gives 137. It
    // cannot be mistaken for exit status 0, 1 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  struct winsize m_size = {};
  int m_master = -1;
  pid_t m_pid = -1;
  bool m_reaped = false;
  std::string m_screen;
};

// The live table on a real terminal: the whole IMEI at 160 columns, and narrower lines once the terminal
// is made narrower.
TEST_F(Host, TableFitsTheTerminalAsItsWidthChanges) {
  // The fake holds back each port's second phone until this file exists. The run therefore stays
  // alive, with the first phone's result on show, while the terminal is resized.
  std::string gate = m_dir + "/gate";
  TableTerminal term(Args({"--ports", "1-2", "--phones", "2"}),
                     Env("ok,ok", {"FAKE_QX_GATE=" + gate, "QXFLASH_CONFIG=/dev/null", "NO_COLOR=1"}), 160);
  ASSERT_TRUE(term.Started());
  std::string wide;
  EXPECT_TRUE(term.ReadUntil(0, [&](const std::string& line) {
    wide = line;
    // The IMEI of the first phone on COM41 is "3500000000" + "41" + "1". The blank after it shows
    // that the column ends there.
    return line.find("3500000000411 ") != std::string::npos && line.find(" OK ") != std::string::npos;
  })) << term.Screen();
  // Rows stay one column short of the terminal: at most 159 of 160 here, and 69 of 70 after the
  // resize.
  EXPECT_LE(wide.size(), 159u) << wide;

  // Taken before the resize, so that rows drawn earlier at the old width are not searched again.
  size_t mark = term.Screen().size();
  ASSERT_TRUE(term.Resize(70));
  std::string narrow;
  EXPECT_TRUE(term.ReadUntil(mark, [&](const std::string& line) {
    narrow = line;
    return line.size() <= 69 && line.find("3500000000411") != std::string::npos;
  })) << term.Screen().substr(mark);

  std::ofstream(gate) << "go";
  EXPECT_EQ(term.Finish(), 0) << term.Screen();
}

// A phone already on the port when the station starts: the line asks the operator to remove it, and says
// "Waiting for phone" once its port is gone.
TEST_F(Host, TableAsksToRemoveAPhoneAlreadyOnThePort) {
  // qxflash looks for the port in the folder dev, which the fake ignores. The hold file keeps the
  // fake inside WaitForPhone, so no phone is identified while the test watches the row.
  const std::string dev = m_dir + "/dev", hold = m_dir + "/hold";
  std::filesystem::create_directory(dev);
  std::ofstream(m_dir + "/tty") << "";
  // The link must exist before qxflash starts, or the phone would not count as one that was there
  // at the start. It points to an ordinary file, so it resolves.
  ASSERT_EQ(symlink((m_dir + "/tty").c_str(), (dev + "/COM41").c_str()), 0);
  TableTerminal term(Args({"--ports", "1", "--phones", "1"}),
                     Env("ok", {"FAKE_QX_HOLD=wait:" + hold, "QXFLASH_DEVICE_DIR=" + dev, "NO_COLOR=1"}),
                     160);
  ASSERT_TRUE(term.Started());
  EXPECT_TRUE(term.ReadUntil(0, [](const std::string& line) {
    return line.find("REMOVE") != std::string::npos &&
           line.find("Unplug the phone that was on the port at the start") != std::string::npos;
  })) << term.Screen();
  size_t mark = term.Screen().size();
  // Removes the link and not the file behind it, which stands for unplugging the phone.
  std::filesystem::remove(dev + "/COM41");
  EXPECT_TRUE(term.ReadUntil(mark, [](const std::string& line) {
    return line.find("Waiting for phone") != std::string::npos;
  })) << term.Screen().substr(mark);
  std::ofstream(hold) << "go";
  EXPECT_EQ(term.Finish(), 0) << term.Screen();
}

// With the wait limit off the fake waits for Stop once its list is used up, so after one good
// phone per port both ports sit idle until the signal.
TEST_F(Host, CtrlCStopsWaitingPortsAndDeletesTheInstances) {
  ChildProcess child(QXFLASH_EXE, Args({"--ports", "1-2", "--wait-timeout", "off"}), Env("ok"));
  ASSERT_TRUE(child.WaitForOutput("COM41 status: Waiting until Stop", kOutputLimitMs));
  // Both ports have to be waiting before the signal is sent; a port still flashing would make the
  // expected ending uncertain.
  ASSERT_TRUE(child.WaitForOutput("COM42 status: Waiting until Stop", kOutputLimitMs));
  child.Signal(SIGINT);
  ChildResult r = child.Finish(kOutputLimitMs);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The fake says "STOP (2)" when Stop ends a wait in progress, and "STOP (1)" when the wait was
  // called after Stop.
  EXPECT_NE(r.out.find("COM41 stopped: STOP (2)"), std::string::npos) << r.out;
  std::vector<std::string> calls = Calls();
  EXPECT_GE(IndexOf(calls, "Stop 1"), 0);
  EXPECT_LT(IndexOf(calls, "Stop 2"), IndexOf(calls, "DeleteDll"));
  EXPECT_EQ(IndexOf(calls, "SetWaitTimer"), -1);
  // The one phone of each port was recorded before the signal, and stopping adds no record for the
  // idle waits.
  EXPECT_EQ(Results().size(), 2u);
  ExpectCleanEnd({1, 2});
}

TEST_F(Host, CtrlCWaitsForTheRunningDownload) {
  // "slow" holds Download until Stop and then sends a message: the host must go on pumping while it
  // waits for the worker, and still record the phone.
  ChildProcess child(QXFLASH_EXE, Args({"--ports", "1", "--phones", "1"}), Env("slow"));
  // "Load Bin" is queued at the beginning of Download, so once it is printed the worker is inside
  // the call and the signal arrives in the middle of a download.
  ASSERT_TRUE(child.WaitForOutput("COM41 status: Load Bin", kOutputLimitMs));
  child.Signal(SIGTERM);
  ChildResult r = child.Finish(kOutputLimitMs);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // This status is a sent one, issued after Stop: the worker blocks until the owner thread has
  // delivered it. A host that stopped pumping at the signal would not print it.
  EXPECT_NE(r.out.find("COM41 status: Write Flash"), std::string::npos) << r.out;
  std::vector<nlohmann::json> records = Results();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("result"), "OK");
  ExpectCleanEnd({1});
}

TEST_F(Host, IdentifyOnlyNeverFlashes) {
  // Args() is avoided because it adds --dz: identifying has to work with no firmware given.
  ChildResult r =
      RunChild(QXFLASH_EXE,
               {"--plugin", FAKE_PLUGIN, "--identify-only", "--ports", "5", "--phones", "2", "--results",
                m_results, "--results-db", m_db, "--transport", "2", "--host-type", "20"},
               Env("ok,ok"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<nlohmann::json> records = Results();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& rec : records) EXPECT_EQ(rec.at("result"), "IDENTIFIED");
  EXPECT_EQ(records[1].at("info0"), "FACTORY 45 #2");
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(IndexOf(calls, "Download"), -1);
  EXPECT_EQ(IndexOf(calls, "PreviousLoad"), -1);
  EXPECT_TRUE(Contains(calls, "SetParameter 1 2"));
  EXPECT_TRUE(Contains(calls, "SetParameter 20 20"));
  ExpectCleanEnd({5});
  // Database rows of identified phones name no container: nothing was flashed.
  ChildResult rows = RunChild(QXFLASH_EXE, {"results", "--results-db", m_db, "--csv"}, {});
  EXPECT_EQ(rows.exitCode, 0) << rows.err;
  // The header and one row for each of the two phones.
  EXPECT_EQ(Lines(rows.out).size(), 3u) << rows.out;
  EXPECT_NE(rows.out.find(",IDENTIFIED,0,,,,identify,"), std::string::npos) << rows.out;
}

TEST_F(Host, IdentifyOnlyCountsAnUnreadableIdentityAsFailed) {
  ChildResult r = RunChild(QXFLASH_EXE,
                           {"--plugin", FAKE_PLUGIN, "--identify-only", "--ports", "1", "--phones", "3",
                            "--results", m_results, "--results-db", m_db},
                           Env("ok,unreadable,unreadable-info"));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The placeholder comes by different ways: the second phone has it as the notified text, the
  // third has no text and returns it as identity string 0. Both must count as unreadable.
  EXPECT_EQ(ResultOutcomes(), (Outcomes{{"IDENTIFIED", ""},
                                        {"FAILED", "identity unreadable: DLOAD_READ_FAIL"},
                                        {"FAILED", "identity unreadable: DIAG_READ_FAIL"}}));
  // An identified phone counts as OK in the summary; the two unreadable ones make the exit status
  // 1.
  EXPECT_NE(r.err.find("3 phones, 1 OK, 2 failed"), std::string::npos) << r.err;
  ExpectCleanEnd({1});
}

TEST_F(Host, APortWhoseWaitFailsForGoodGivesUpAtOnce) {
  // The wait mode is left at its default, which waits again after a timeout, so the run ends by
  // itself only if this error is told apart from one.
  ChildResult r = RunChild(QXFLASH_EXE, Args({"--ports", "1-2", "--phones", "1"}), Env("box-taken"));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  std::vector<std::string> out = Lines(r.out);
  EXPECT_TRUE(Contains(out, "COM41 gave up: BOX PORT 4001 IN USE")) << r.out;
  EXPECT_EQ(r.out.find("timed out"), std::string::npos) << r.out;
  std::vector<std::string> calls = Calls();
  // A single call shows that the wait was not tried again on port 1.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WaitForPhone 1"), 1) << r.out;
  ExpectCleanEnd({1, 2});
}

}  // namespace
