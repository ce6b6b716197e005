// Stations writing their results into a real PostgreSQL server: started for the test in a temporary
// folder, listening on a Unix socket only, run as an unprivileged user when the test runs as root.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "tests/host/test_container.h"

namespace {

using qxtest::ChildProcess;
using qxtest::ChildResult;
using qxtest::kOutputLimitMs;
using qxtest::RunChild;

constexpr int kServerLimitMs = 120000;
// Must stay equal to the 65534 in the setpriv arguments of Run: the folder is given to this id,
// and the server then runs under it.
constexpr uid_t kNobody = 65534;

// initdb and pg_ctl of Debian's postgresql package live in a versioned folder outside the PATH.
std::string PostgresBinDir() {
  // Candidates are compared as text, so .../16/bin wins over .../15/bin. A folder counts only when
  // both programs can be executed. If the base folder is missing, ec takes the error, the loop has
  // no entries and the empty result makes Start skip.
  std::string best;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string bin = entry.path().string() + "/bin";
    if (access((bin + "/initdb").c_str(), X_OK) == 0 && access((bin + "/pg_ctl").c_str(), X_OK) == 0 &&
        (best.empty() || bin > best))
      best = bin;
  }
  return best;
}

// Owns one throwaway server and its folder. Start fills m_bin, m_dir and m_root in that order, and
// Run, Address and the destructor depend on them. Down and Up may then be called in turn, as the
// data folder survives a stop.
class PostgresServer {
 public:
  // Empty skipReason: the server is up.
  bool Start(std::string& skipReason) {
    m_bin = PostgresBinDir();
    if (m_bin.empty()) {
      skipReason = "no PostgreSQL server programs (install the postgresql package: scripts/install-deps.sh)";
      return false;
    }
    // mkdtemp writes the final name into this array, so it cannot be a string literal. The path is
    // short because the socket lies in this folder and Unix socket paths are limited to about a
    // hundred bytes.
    char pattern[] = "/tmp/qxpg.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      skipReason = "no temporary folder";
      return false;
    }
    m_dir = pattern;
    m_root = geteuid() == 0;
    // mkdtemp makes the folder accessible to its owner only, so without the chown the server's
    // user could not enter it.
    if (m_root) {
      // The server refuses to run as root.
      if (access("/usr/bin/setpriv", X_OK) != 0 || chown(m_dir.c_str(), kNobody, kNobody) != 0) {
        skipReason =
            "running as root, and the server cannot be started as the user nobody (setpriv missing?)";
        return false;
      }
    }
    // With trust no password is asked, which is why Address carries none; the user name must match
    // the one there. UTF8 makes the server reject text that is not valid in that encoding.
    ChildResult init = Run(m_bin + "/initdb", {"-D", m_dir + "/data", "-U", "qxflash", "--auth=trust",
                                               "--no-sync", "-E", "UTF8"});
    if (init.exitCode != 0) {
      skipReason = "initdb failed: " + init.err;
      return false;
    }
    {
      // Appended after initdb has written the file and before the first start; for a repeated
      // setting the last entry wins. An empty listen_addresses turns TCP off.
      std::ofstream conf(m_dir + "/data/postgresql.conf", std::ios::app);
      conf << "listen_addresses = ''\nunix_socket_directories = '" << m_dir << "'\nfsync = off\n";
    }
    std::string error;
    if (!Up(error)) {
      skipReason = error;
      return false;
    }
    return true;
  }

  bool Up(std::string& error) {
    // With -w the call returns once the server accepts connections. The 60 seconds of pg_ctl end
    // before kServerLimitMs does, so a slow start is reported by pg_ctl itself.
    ChildResult r = Run(m_bin + "/pg_ctl",
                        {"-D", m_dir + "/data", "-l", m_dir + "/server.log", "-w", "-t", "60", "start"});
    if (r.exitCode != 0) error = "pg_ctl start failed: " + r.err + r.out;
    return r.exitCode == 0;
  }
  bool Down() {
    // Fast mode disconnects the clients instead of waiting for them, so a station that holds a
    // connection open does not block the stop.
    return Run(m_bin + "/pg_ctl", {"-D", m_dir + "/data", "-m", "fast", "-w", "stop"}).exitCode == 0;
  }

  ~PostgresServer() {
    // m_dir is empty when Start ended before making the folder. Otherwise the server is stopped
    // first, since it works on files inside the folder; the result is ignored because Start may
    // have failed before the server ran.
    if (!m_dir.empty()) {
      Down();
      std::filesystem::remove_all(m_dir);
    }
  }

  // The host after the @ is left empty and given as a parameter: libpq takes a host that begins
  // with a slash as the folder of the Unix socket.
  std::string Address() const { return "postgresql://qxflash@/postgres?host=" + m_dir; }
  const std::string& Dir() const { return m_dir; }

  // The first value of the query's first row, or "ERROR ..." when it fails.
  std::string Value(const std::string& sql) const {
    // Each call opens its own connection, so it also works after a restart, and a stopped server
    // yields an "ERROR" text rather than a failed test.
    PGconn* conn = PQconnectdb(Address().c_str());
    std::string value;
    if (PQstatus(conn) != CONNECTION_OK) {
      value = std::string("ERROR ") + PQerrorMessage(conn);
    } else {
      PGresult* result = PQexec(conn, sql.c_str());
      // The text of PQgetvalue belongs to the result, so it is copied into value before PQclear. A
      // query without rows also gives "ERROR ".
      value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                  ? PQgetvalue(result, 0, 0)
                  : std::string("ERROR ") + PQresultErrorMessage(result);
      PQclear(result);
    }
    PQfinish(conn);
    return value;
  }

 private:
  ChildResult Run(const std::string& program, std::vector<std::string> args) {
    // The program becomes an argument itself: setpriv drops the ids and groups, env changes the
    // folder, then the program runs with its own arguments behind it.
    if (m_root) {
      // From the server's own folder: the test's working folder may be closed to that user.
      args.insert(args.begin(),
                  {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-C", m_dir, program});
      return RunChild("/usr/bin/setpriv", args, {"LC_ALL=C"}, kServerLimitMs);
    }
    return RunChild(program, args, {"LC_ALL=C"}, kServerLimitMs);
  }

  std::string m_bin;
  std::string m_dir;
  bool m_root = false;
};

size_t CountNonEmptyLines(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.empty() ? 0 : 1;
  return n;
}

// Each test gets a fresh server, so the row counts start from zero.
class ResultsPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    // GTEST_SKIP returns from SetUp and the test body is not run, so a machine without PostgreSQL
    // does not fail.
    if (!m_server.Start(skip)) GTEST_SKIP() << "PostgreSQL test skipped: " << skip;
    m_dz = m_server.Dir() + "/firmware.dz";
    ASSERT_TRUE(qxtest::WriteSmallContainer(m_dz));
  }

  std::vector<std::string> Args(const std::string& station, const std::vector<std::string>& more) const {
    // Stations share the database but have their own results and spool files, named after the
    // station.
    std::string base = m_server.Dir() + "/" + station;
    std::vector<std::string> args = {"--plugin",
                                     FAKE_PLUGIN,
                                     "--dz",
                                     m_dz,
                                     "--results",
                                     base + ".jsonl",
                                     "--plain",
                                     "--results-db",
                                     m_server.Address(),
                                     "--results-spool",
                                     base + ".spool",
                                     "--station",
                                     station};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  PostgresServer m_server;
  std::string m_dz;
};

TEST_F(ResultsPostgres, TwoStationsWriteIntoOneServerAtOnce) {
  // "evil": an identification text with bytes that are not UTF-8, which the server would refuse.
  std::vector<std::string> env = {"FAKE_QX_PHONES=ok,fail,evil", "QXFLASH_LOG_VIEWER="};
  ChildProcess a(QXFLASH_EXE, Args("station-a", {"--ports", "1-8", "--phones", "3"}), env);
  ChildProcess b(QXFLASH_EXE, Args("station-b", {"--ports", "1-8", "--phones", "3"}), env);
  ChildResult ra = a.Finish(kOutputLimitMs);
  ChildResult rb = b.Finish(kOutputLimitMs);
  ASSERT_FALSE(ra.timedOut || rb.timedOut);
  EXPECT_EQ(ra.exitCode, 1) << ra.err;  // the failed phones
  EXPECT_EQ(rb.exitCode, 1) << rb.err;
  for (const ChildResult* r : {&ra, &rb}) {
    EXPECT_EQ(r->err.find("results database"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("NOTICE"), std::string::npos) << r->err;
  }
  EXPECT_EQ(m_server.Value("SELECT count(*) FROM phone_results"), "48");
  EXPECT_EQ(m_server.Value("SELECT count(DISTINCT row_id) FROM phone_results"), "48");
  EXPECT_EQ(m_server.Value("SELECT count(DISTINCT (station, port, phone)) FROM phone_results"), "48");
  EXPECT_EQ(
      m_server.Value("SELECT count(*) FROM phone_results WHERE station = 'station-b' AND result = 'FAILED' "
                     "AND result_code = 6"),
      "8");
  EXPECT_EQ(m_server.Value("SELECT version FROM qx_schema"), "3");
  EXPECT_EQ(m_server.Value(
                "SELECT identity FROM phone_results WHERE station = 'station-a' AND port = 1 AND phone = 3"),
            "ID-41-3\x1b[2J\xef\xbf\xbd\xef\xbf\xbd\n");
  EXPECT_EQ(CountNonEmptyLines(m_server.Dir() + "/station-a.spool"), 0u);

  ChildResult q = RunChild(
      QXFLASH_EXE,
      {"results", "--results-db", m_server.Address(), "--station", "station-a", "--failures", "--csv"}, {});
  EXPECT_EQ(q.exitCode, 0) << q.err;
  EXPECT_EQ(std::count(q.out.begin(), q.out.end(), '\n'), 9) << q.out;
}

TEST_F(ResultsPostgres, RowsOfAStoppedServerArriveOnceWhenItIsBack) {
  std::string gate = m_server.Dir() + "/gate";
  ChildProcess station(QXFLASH_EXE, Args("station-c", {"--ports", "1-2", "--wait-timeout", "off"}),
                       {"FAKE_QX_PHONES=ok,ok,ok", "FAKE_QX_GATE=" + gate, "QXFLASH_LOG_VIEWER="});
  ASSERT_TRUE(station.WaitForOutput("COM41 phone 1: OK", kOutputLimitMs));
  ASSERT_TRUE(station.WaitForOutput("COM42 phone 1: OK", kOutputLimitMs));
  EXPECT_EQ(m_server.Value("SELECT count(*) FROM phone_results"), "2");

  ASSERT_TRUE(m_server.Down());
  std::ofstream(gate) << "go";
  ASSERT_TRUE(station.WaitForOutput("COM41 phone 3: OK", kOutputLimitMs));
  ASSERT_TRUE(station.WaitForOutput("COM42 phone 3: OK", kOutputLimitMs));
  // Reported done while the server was away: the rows are in the spool.
  EXPECT_EQ(CountNonEmptyLines(m_server.Dir() + "/station-c.spool"), 4u);

  std::string error;
  ASSERT_TRUE(m_server.Up(error)) << error;
  // The writer retries at most every few seconds; wait for its rows, bounded.
  std::string count;
  for (int i = 0; i < 600 && (count = m_server.Value("SELECT count(*) FROM phone_results")) != "6"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count, "6");
  station.Signal(SIGINT);
  ChildResult r = station.Finish(kOutputLimitMs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("rows are kept in"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is back"), std::string::npos) << r.err;
  EXPECT_EQ(m_server.Value("SELECT count(DISTINCT row_id) FROM phone_results"), "6");
  EXPECT_EQ(m_server.Value("SELECT count(DISTINCT (port, phone)) FROM phone_results"), "6");
  EXPECT_EQ(CountNonEmptyLines(m_server.Dir() + "/station-c.spool"), 0u);
}

}  // namespace
