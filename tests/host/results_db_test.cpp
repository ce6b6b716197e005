// The results database through the real qxflash (with the scripted fake plug-in) and the store itself.
#include "host/results_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/files.h"
#include "support/http_client.h"
#include "tests/host/fake_station_fixture.h"
#include "tests/host/test_container.h"

namespace {

using qxtest::ChildProcess;
using qxtest::ChildResult;
using qxtest::kOutputLimitMs;
using qxtest::RunChild;

using Table = std::vector<std::vector<std::string>>;

// The rows of a query on an SQLite file, every value as text; fails the test on an error.
Table SqliteQuery(const std::string& path, const std::string& sql) {
  Table out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

using qxtest::ReadFile;

size_t CountLines(const std::string& path) {
  std::string text = ReadFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ResultsDb : public qxtest::FakeStationTest {
 protected:
  ResultsDb() : FakeStationTest("qxflash-results-test", {"--station", "line1-st3", "--plain"}, false) {}
};

TEST_F(ResultsDb, EveryPhoneOfASixteenPortRunIsOneRow) {
  ChildResult r = RunChild(QXFLASH_EXE, Args({"--ports", "1-16", "--phones", "3"}), Env("ok,fail,evil"));
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.err;  // a phone failed

  std::string digest;
  std::string error;
  digest = qxhost::FileSha256(m_dz, error);
  ASSERT_EQ(digest.size(), 64u) << error;
  Table rows =
      SqliteQuery(m_db,
                  "SELECT station, port, com, phone, factory_info, imei, container_name, container_digest, "
                  "result, result_code, result_text, mode, row_id, run_id, started_at <= ended_at, "
                  "duration_ms >= 0 FROM phone_results ORDER BY port, phone");
  ASSERT_EQ(rows.size(), 48u);
  std::set<std::string> rowIds;
  std::set<std::string> runIds;
  for (const auto& row : rows) {
    int port = std::stoi(row[1]);
    int phone = std::stoi(row[3]);
    std::string com = std::to_string(port + 40);
    EXPECT_EQ(row[0], "line1-st3");
    EXPECT_EQ(row[2], com);
    EXPECT_EQ(row[4], "FACTORY " + com + " #" + std::to_string(phone));
    EXPECT_EQ(row[5], "3500000000" + com + std::to_string(phone));
    EXPECT_EQ(row[6], "firmware.dz");
    EXPECT_EQ(row[7], digest);
    EXPECT_EQ(row[8], phone == 2 ? "FAILED" : "OK");
    EXPECT_EQ(row[9], phone == 2 ? "6" : "0");
    EXPECT_EQ(row[10], phone == 2 ? "-.ERROR 6 : OPEN PORT" : "");
    EXPECT_EQ(row[11], "flash");
    EXPECT_EQ(row[14], "1");
    EXPECT_EQ(row[15], "1");
    rowIds.insert(row[12]);
    runIds.insert(row[13]);
  }
  EXPECT_EQ(rowIds.size(), 48u);
  EXPECT_EQ(runIds.size(), 1u);
  EXPECT_EQ(CountLines(m_results), 48u);
  EXPECT_EQ(SqliteQuery(m_db, "PRAGMA journal_mode")[0][0], "wal");
  EXPECT_EQ(SqliteQuery(m_db, "SELECT version FROM qx_schema")[0][0],
            std::to_string(qxhost::kResultsSchemaVersion));
  // Every row stored: the spool is empty again.
  EXPECT_EQ(ReadFile(m_db + ".spool"), "");

  // The query command over the same file.
  struct Case {
    const char* desc;
    std::vector<std::string> args;
    size_t lines;  // with the header line
    const char* present;
    const char* absent;
  } cases[] = {
      {"latest", {"--latest", "5"}, 6, "line1-st3", nullptr},
      {"by IMEI", {"--imei", "3500000000452", "--csv"}, 2, "'-.ERROR 6 : OPEN PORT", "3500000000451"},
      {"failures", {"--failures", "--latest", "0"}, 17, "FAILED", " OK "},
      {"nothing before", {"--until", "2000-01-01"}, 1, nullptr, "COM4"},
      {"all since", {"--since", "2000-01-01 00:00", "--latest", "0"}, 49, "COM56", nullptr},
      {"by serial", {"--serial", "FACTORY 42 #2", "--csv"}, 2, "3500000000422", "3500000000421"},
      {"since a duration", {"--since", "2h", "--latest", "0"}, 49, "COM56", nullptr},
      {"since today", {"--since", "today", "--latest", "0"}, 49, "COM56", nullptr},
      {"until a day ago", {"--until", "1d12h"}, 1, nullptr, "COM4"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"results", "--results-db", m_db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult q = RunChild(QXFLASH_EXE, args, {});
    EXPECT_EQ(q.exitCode, 0) << c.desc << "\n" << q.err;
    EXPECT_EQ(std::count(q.out.begin(), q.out.end(), '\n'), static_cast<ptrdiff_t>(c.lines)) << c.desc << "\n"
                                                                                             << q.out;
    if (c.present != nullptr) {
      EXPECT_NE(q.out.find(c.present), std::string::npos) << c.desc << "\n" << q.out;
    }
    if (c.absent != nullptr) {
      EXPECT_EQ(q.out.find(c.absent), std::string::npos) << c.desc << "\n" << q.out;
    }
  }
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--since", "yesterday"},
                                                               {"--until", "2026-13-01T25"},
                                                               {"--latest", "-1"},
                                                               {"--since", "2x"},
                                                               {"--since", "h"},
                                                               {"--since", "5"}}) {
    std::vector<std::string> args = {"results", "--results-db", m_db};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(RunChild(QXFLASH_EXE, args, {}).exitCode, 2) << bad[0];
  }
  ChildResult missing = RunChild(QXFLASH_EXE, {"results", "--results-db", m_dir + "/none.sqlite"}, {});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("no results database"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/none.sqlite"));
}

// The query's table keeps its columns in line whatever the COM numbers, and shows an unread identity as
// such.
TEST_F(ResultsDb, QueryTableColumnsLineUpForAnyComNumber) {
  ChildResult r = RunChild(QXFLASH_EXE, Args({"--ports", "59-60,215", "--phones", "1"}), Env("ok"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(RunChild(QXFLASH_EXE, Args({"--ports", "1", "--phones", "1"}), Env("unreadable")).exitCode, 0);
  ChildResult q = RunChild(QXFLASH_EXE, {"results", "--results-db", m_db}, {});
  ASSERT_EQ(q.exitCode, 0) << q.err;
  std::vector<std::string> lines;
  std::stringstream in(q.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << q.out;
  const size_t imeiAt = lines[0].find("IMEI");
  const size_t serialAt = lines[0].find("serial");
  const size_t resultAt = lines[0].find("result");
  ASSERT_NE(imeiAt, std::string::npos) << q.out;
  ASSERT_NE(serialAt, std::string::npos) << q.out;
  std::set<std::string> coms;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool unread = line.find("COM41 ") != std::string::npos;
    const std::string imei = unread ? "(not read)" : "35000000";
    const std::string serial = unread ? "(not read)" : "FACTORY ";
    EXPECT_EQ(line.find(imei, imeiAt - 1), imeiAt) << q.out;
    EXPECT_EQ(line.find(serial, imeiAt + imei.size()), serialAt) << q.out;
    EXPECT_EQ(line.find("OK", serialAt), resultAt) << q.out;
    coms.insert(line.substr(line.find("COM"), line.find(' ', line.find("COM")) - line.find("COM")));
  }
  EXPECT_EQ(coms, (std::set<std::string>{"COM41", "COM99", "COM100", "COM255"}));
}

// The phone is reported done only after its row is stored: a host killed right then keeps the row. A
// database that another program holds locked gets the row from the spool once it is free again.
TEST_F(ResultsDb, KilledHostKeepsTheRowOfTheFinishedPhone) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked database" : "free database");
    std::filesystem::remove(m_db);
    sqlite3* holder = nullptr;
    if (locked) {
      // A database with the schema, held in a write transaction by "another program".
      ASSERT_EQ(RunChild(QXFLASH_EXE, Args({"--ports", "1", "--phones", "1"}), Env("ok")).exitCode, 0);
      ASSERT_EQ(sqlite3_open(m_db.c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ChildProcess child(QXFLASH_EXE, Args({"--ports", "1", "--wait-timeout", "off"}), Env("ok"));
    ASSERT_TRUE(child.WaitForOutput("COM41 phone 1: OK", kOutputLimitMs));
    child.Signal(SIGKILL);
    ChildResult r = child.Finish(kOutputLimitMs);
    EXPECT_EQ(r.exitCode, -1);
    if (locked) {
      EXPECT_NE(r.err.find("is locked by another program"), std::string::npos) << r.err;
      EXPECT_EQ(CountLines(m_db + ".spool"), 1u);
      ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(holder);
      EXPECT_EQ(SqliteQuery(m_db, "SELECT count(*) FROM phone_results")[0][0], "1");
      // The next run sends the spooled row first; a phone never came, so the port times out (status 1).
      ChildResult next = RunChild(QXFLASH_EXE, Args({"--ports", "1", "--wait-timeout", "end"}), Env(""));
      EXPECT_EQ(next.exitCode, 1) << next.err;
      EXPECT_NE(next.err.find("1 result row(s) of an earlier run"), std::string::npos) << next.err;
    }
    Table rows = SqliteQuery(m_db, "SELECT com, phone, result FROM phone_results ORDER BY ended_at");
    ASSERT_EQ(rows.size(), locked ? 2u : 1u);
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"41", "1", "OK"}));
    EXPECT_EQ(ReadFile(m_db + ".spool"), "");
  }
}

// A database file that cannot be used is reported at the start; the station still flashes, the
// JSON-lines records are all written and the rows wait in the spool. The file itself is left as it was.
TEST_F(ResultsDb, UnusableDatabaseFileIsReportedAndLosesNoRecord) {
  // Root writes read-only files anyway: the station then runs as an unprivileged user.
  bool root = geteuid() == 0;
  struct Case {
    const char* desc;
    const char* message;
  } cases[] = {
      {"corrupt", "is damaged or not a results database"},
      {"read-only", "is read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    std::filesystem::remove(m_db);
    std::filesystem::remove(m_db + ".spool");
    std::filesystem::remove(m_results);
    std::string program = QXFLASH_EXE;
    std::vector<std::string> args = Args({"--ports", "1-2", "--phones", "2"});
    if (std::string(c.desc) == "corrupt") {
      std::ofstream(m_db) << std::string(4096, 'x');
    } else {
      ASSERT_EQ(RunChild(QXFLASH_EXE, Args({"--ports", "1", "--phones", "1", "--no-results-db"}), Env("ok"))
                    .exitCode,
                0);
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(m_db.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE; CREATE TABLE t (x)", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
      chmod(m_db.c_str(), 0444);
      std::filesystem::remove(m_results);
      if (root) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "read-only case needs setpriv as root";
        chmod(m_dir.c_str(), 0777);
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        program = "/usr/bin/setpriv";
        ChildResult probe = RunChild(
            program, {"--reuid=65534", "--regid=65534", "--clear-groups", QXFLASH_EXE, "--help"}, {});
        if (probe.exitCode != 0)
          GTEST_SKIP() << "the unprivileged user cannot run qxflash from this build folder";
      }
    }
    std::string before = ReadFile(m_db);
    ChildResult r = RunChild(program, args, Env("ok,fail"));
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;  // the failed phone, not the database
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kept in " + m_db + ".spool"), std::string::npos) << r.err;
    EXPECT_EQ(CountLines(m_results), 4u) << r.err;
    EXPECT_EQ(CountLines(m_db + ".spool"), 4u) << r.err;
    EXPECT_EQ(ReadFile(m_db), before);
    EXPECT_NE(r.out.find("COM42 phone 2: FAILED"), std::string::npos) << r.out;
  }
}

// An identity the plug-in could not read is stored empty with a flag, never as the placeholder it gave,
// nor as the IMEI it left from the port's phone before; one it gives after the download completes the
// row. Unread phones are not one phone to the queries.
TEST_F(ResultsDb, PlaceholderIdentitiesAreStoredAsUnread) {
  ChildResult r = RunChild(QXFLASH_EXE, Args({"--ports", "1", "--phones", "5"}),
                           Env("ok,unreadable,unreadable-info,stale-imei,late-imei"));
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(SqliteQuery(m_db,
                        "SELECT phone, result, factory_info, serial_unread, imei, imei_unread, identity "
                        "FROM phone_results ORDER BY phone"),
            (Table{{"1", "OK", "FACTORY 41 #1", "0", "3500000000411", "0", "ID-41-1"},
                   {"2", "OK", "", "1", "", "1", ""},
                   {"3", "OK", "", "1", "", "1", ""},
                   {"4", "OK", "FACTORY 41 #4", "0", "", "1", "ID-41-4"},
                   {"5", "OK", "FACTORY 41 #5", "0", "3500000000415", "0", "ID-41-5"}}));
  std::vector<std::string> records;
  {
    std::ifstream in(m_results);
    for (std::string line; std::getline(in, line);) records.push_back(line);
  }
  ASSERT_EQ(records.size(), 5u);
  nlohmann::json second = nlohmann::json::parse(records[1]);
  EXPECT_EQ(second.at("serial"), "");
  EXPECT_EQ(second.at("imei"), "");
  EXPECT_EQ(second.at("serial_unread"), true);
  EXPECT_EQ(second.at("imei_unread"), true);
  EXPECT_NE(r.out.find("COM41 phone 2: OK, serial not read IMEI not read"), std::string::npos) << r.out;

  ChildResult all = RunChild(QXFLASH_EXE, {"results", "--results-db", m_db}, {});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(all.out.find("NOT_ACTIVE"), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("READ_FAIL"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("(not read)"), std::string::npos) << all.out;

  std::string error;
  std::string digest = qxhost::FileSha256(m_dz, error);
  qxhost::ResultsStore store(qxhost::MakeSqliteBackend(m_db, false), m_dir + "/probe.spool");
  ASSERT_TRUE(store.Start(error)) << error;
  EXPECT_FALSE(store.FlashedOkBefore("", "", digest));
  EXPECT_TRUE(store.FlashedOkBefore("", "FACTORY 41 #4", digest));
  EXPECT_TRUE(store.FlashedOkBefore("3500000000415", "", digest));
  EXPECT_FALSE(store.FlashedOkBefore("3500000000414", "", digest));
  EXPECT_EQ(store.Stop(1000), 0u);
}

// A small file system of its own, mounted for the test and always unmounted again. Mounting needs
// privileges that a CI container may lack: then Mounted() is false.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& dir, const std::string& size) : m_dir(dir) {
    std::filesystem::create_directory(dir);
    ChildResult r = RunChild("/bin/mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir}, {});
    m_mounted = r.exitCode == 0;
    m_why = r.err;
  }
  ~ScopedTmpfs() {
    if (m_mounted) RunChild("/bin/umount", {m_dir}, {});
    std::filesystem::remove_all(m_dir);
  }
  bool Mounted() const { return m_mounted; }
  const std::string& Why() const { return m_why; }
  // Writes a filler file until the file system refuses more.
  void Fill() const {
    std::FILE* f = std::fopen((m_dir + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  // A file keeps the rest of its last block when the disk is full: line feeds take it.
  static void TopUp(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    for (int i = 0; i < 65536 && write(fd, "\n", 1) == 1; ++i) {
    }
    close(fd);
  }
  void Free() const { std::filesystem::remove(m_dir + "/filler"); }

 private:
  std::string m_dir;
  bool m_mounted = false;
  std::string m_why;
};

// A row that cannot be made durable is never reported as kept: a full disk at the start stops the
// station before any phone; a disk that fills during the run (the database away, so the spool is the
// only place) stops the port after the phone in hand, which is reported with the failure, the exit
// status says so, and every message about the rows is true of the files.
TEST_F(ResultsDb, FullDiskStopsThePortAndClaimsNoRowThatIsNotKept) {
  const std::string mount = m_dir + "/small";
  ScopedTmpfs disk(mount, "256k");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Why();

  // Database and spool on a full file system.
  disk.Fill();
  ChildResult full =
      RunChild(QXFLASH_EXE,
               {"--plugin", FAKE_PLUGIN, "--dz", m_dz, "--results", m_results, "--results-db",
                mount + "/r.sqlite", "--station", "line1-st3", "--plain", "--ports", "1-2", "--phones", "2"},
               Env("ok,ok"));
  ASSERT_FALSE(full.timedOut) << full.err;
  EXPECT_EQ(full.exitCode, 1) << full.out << full.err;
  EXPECT_NE(full.err.find("cannot write the results spool " + mount + "/r.sqlite.spool: No space left"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(full.out.find("phone 1"), std::string::npos) << full.out;
  disk.Free();

  // The spool alone keeps the rows (the database file is damaged); the disk fills while phone 2 is on
  // its way.
  std::ofstream(m_db) << std::string(4096, 'x');
  const std::string spool = mount + "/r.spool";
  const std::string gate = m_dir + "/gate";
  ChildProcess child(QXFLASH_EXE, Args({"--results-spool", spool, "--ports", "1", "--phones", "3"}),
                     Env("ok,ok,ok", {"FAKE_QX_GATE=" + gate}));
  ASSERT_TRUE(child.WaitForOutput("COM41 phone 1: OK", kOutputLimitMs)) << child.Out() << child.Err();
  disk.Fill();
  // Blank lines, which a start skips, take the room left in the spool's last block.
  ScopedTmpfs::TopUp(spool);
  std::ofstream(gate) << "go";
  ChildResult r = child.Finish(kOutputLimitMs);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("COM41 phone 2: OK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("RESULT NOT STORED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("COM41 stopped: the result of phone 2 could not be stored"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("phone 3"), std::string::npos) << r.out;
  std::string spooled = ReadFile(spool);
  EXPECT_EQ(std::count(spooled.begin(), spooled.end(), '{'), 1) << spooled;
  EXPECT_NE(r.err.find("1 result row(s) are not in the database yet; they are kept in " + spool),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("1 result row(s) could not be stored, neither in the database nor in " + spool +
                       ": COM41 phone 2 (OK)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("memory only"), std::string::npos) << r.err;
  EXPECT_EQ(CountLines(m_results), 2u);

  // With room again and a usable database, the next run delivers the spooled row of phone 1.
  disk.Free();
  std::filesystem::remove(m_db);
  ChildResult next =
      RunChild(QXFLASH_EXE, Args({"--results-spool", spool, "--ports", "1", "--phones", "1"}), Env("ok"));
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(SqliteQuery(m_db, "SELECT count(DISTINCT run_id), count(*) FROM phone_results"),
            (Table{{"2", "2"}}));
  EXPECT_EQ(ReadFile(spool), "");

  // The spool fills while the database works: the database keeps the rows, the port goes on, and the
  // operator is told the spool failed.
  std::filesystem::remove(gate);
  ChildProcess again(QXFLASH_EXE, Args({"--results-spool", spool, "--ports", "1", "--phones", "3"}),
                     Env("ok,ok,ok", {"FAKE_QX_GATE=" + gate}));
  ASSERT_TRUE(again.WaitForOutput("COM41 phone 1: OK", kOutputLimitMs)) << again.Out() << again.Err();
  disk.Fill();
  ScopedTmpfs::TopUp(spool);
  std::ofstream(gate) << "go";
  ChildResult fine = again.Finish(kOutputLimitMs);
  ASSERT_FALSE(fine.timedOut) << fine.err;
  EXPECT_EQ(fine.exitCode, 0) << fine.out << fine.err;
  EXPECT_NE(fine.out.find("COM41 phone 3: OK"), std::string::npos) << fine.out;
  EXPECT_EQ(fine.out.find("RESULT NOT STORED"), std::string::npos) << fine.out;
  EXPECT_NE(fine.err.find("cannot write the results spool " + spool), std::string::npos) << fine.err;
  EXPECT_NE(fine.err.find("the row of COM41 phone 2 is in the database"), std::string::npos) << fine.err;
  EXPECT_EQ(SqliteQuery(m_db, "SELECT count(DISTINCT run_id), count(*) FROM phone_results"),
            (Table{{"3", "5"}}));
}

// The dashboard's "flashed before" comes from the database: a phone flashed OK by an earlier run is
// marked while it is being flashed again; another is not.
TEST_F(ResultsDb, DashboardMarksPhonesTheDatabaseHoldsAsFlashed) {
#ifndef QXDZ_EXE
  GTEST_SKIP() << "needs qxdz for a real container";
#else
  ASSERT_EQ(RunChild(QXDZ_EXE, {"demo", m_dz + ".new"}, {}).exitCode, 0);
  std::filesystem::rename(m_dz + ".new", m_dz);
  ASSERT_EQ(RunChild(QXFLASH_EXE, Args({"--ports", "1", "--phones", "1"}), Env("ok")).exitCode, 0);
  std::string gate = m_dir + "/gate";
  ChildProcess child(QXFLASH_EXE, Args({"--ports", "1-2", "--phones", "1", "--http", "0"}),
                     Env("ok", {"FAKE_QX_HOLD=50:" + gate}));
  const std::string announce = "dashboard at http://127.0.0.1:";
  ASSERT_TRUE(child.WaitForError(announce, kOutputLimitMs)) << child.Err();
  int port = std::atoi(child.Err().c_str() + child.Err().find(announce) + announce.size());
  ASSERT_GT(port, 0) << child.Err();
  nlohmann::json ports;
  auto marks = [&](int number) -> nlohmann::json {
    for (const auto& p : ports)
      if (p.value("port", 0) == number) return p;
    return nullptr;
  };
  bool seen = false;
  for (int turn = 0; turn < 600 && !seen; ++turn) {
    qxtest::HttpReply reply = qxtest::Get(port, "/api/ports");
    nlohmann::json doc = nlohmann::json::parse(reply.body, nullptr, false);
    if (!doc.is_discarded()) ports = doc["ports"];
    seen = marks(1).is_object() && marks(1).value("flashedBefore", false) && marks(2).is_object() &&
           marks(2).value("imei", "") == "3500000000421";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << ports.dump();
  EXPECT_FALSE(marks(2).value("flashedBefore", true)) << ports.dump();
  std::ofstream(gate) << "go";
  ChildResult r = child.Finish(kOutputLimitMs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
#endif
}

// Sixteen emulated phones flashed by the real plug-in: one row each. The phones are on the bus before the
// station starts, so each counts as the previous phone of its port; a power cycle through the relay once
// every port waits takes it off the bus long enough for the port to see it leave and come back.
TEST_F(ResultsDb, SixteenPhonesFlashedByTheRealPluginAreSixteenRows) {
#if !defined(QXPHONE_EXE)
  GTEST_SKIP() << "needs qxphone and the plug-in";
#else
  // Seventeen processes' worth of threads share the machine; under a sanitizer on two cores the
  // phones' and the plug-in's waits need the clock run slower to keep their margin.
#if defined(QX_SANITIZED)
  const std::string scale = "0.2";
#else
  const std::string scale = "0.05";
#endif
  ASSERT_TRUE(qxtest::WriteFlashContainer(m_dz + ".new", 4));
  std::filesystem::rename(m_dz + ".new", m_dz);
  std::string devices = m_dir + "/dev";
  std::filesystem::create_directory(devices);
  // The station's floor under the protocol's waits (see tests/host/CMakeLists.txt): sixteen downloads on a
  // busy machine, and none waits for a time-out.
  std::vector<std::string> env = {"QXFLASH_DEVICE_DIR=" + devices,
                                  "QXFLASH_LOG_VIEWER=", "QXFLASH_LOG_FILE=" + m_dir + "/plugin_log.txt",
                                  std::string("QXFLASH_MIN_PROTOCOL_TIMEOUT_MS=") + STATION_FLOOR_MS};
  ChildProcess phones(QXPHONE_EXE,
                      {"--ports", "41-56", "--relay", "--device-dir", devices, "--time-scale", scale, "--set",
                       "power-cycle-ms=20000"},
                      env);
  // Said once every phone's port and the relay's are in the folder.
  ASSERT_TRUE(phones.WaitForOutput("qxphone: 16 phone(s) up", kOutputLimitMs))
      << phones.Out() << phones.Err();
  ASSERT_TRUE(std::filesystem::exists(devices + "/COM56"));
  ASSERT_TRUE(std::filesystem::exists(devices + "/COM103"));

  ChildProcess station(
      QXFLASH_EXE,
      {"--dz", m_dz, "--ports", "1-16", "--phones", "1", "--wait-timeout", "off", "--plain", "--time-scale",
       scale, "--results", m_results, "--results-db", m_db, "--station", "line1-st3"},
      env);
  // Each port must have seen its phone before the power cycle: one that comes back before its port first
  // looks is a phone already on the port, which nobody takes away here.
  ASSERT_TRUE(station.WaitForError("every port waits for its phone", kOutputLimitMs)) << station.Err();
  int relay = open((devices + "/COM103").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(relay, 0);
  for (unsigned char port = 1; port <= 16; ++port) {
    const unsigned char command[4] = {0xF3, 0xEA, port, 0xF4};
    ASSERT_EQ(write(relay, command, sizeof command), 4);
  }
  // Sixteen downloads at this clock can take minutes under ThreadSanitizer on two busy cores.
#if defined(QX_SANITIZED)
  const int limitMs = 10 * kOutputLimitMs;
#else
  const int limitMs = 4 * kOutputLimitMs;
#endif
  ChildResult r = station.Finish(limitMs);
  close(relay);
  phones.Signal(SIGTERM);
  phones.Finish(kOutputLimitMs);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  std::string error;
  std::string digest = qxhost::FileSha256(m_dz, error);
  Table rows = SqliteQuery(m_db,
                           "SELECT com, result, container_name, container_digest, station, factory_info "
                           "FROM phone_results ORDER BY com");
  ASSERT_EQ(rows.size(), 16u) << r.out;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(41 + i));
    EXPECT_EQ(rows[i][1], "OK") << rows[i][0];
    EXPECT_EQ(rows[i][2], "firmware.dz");
    EXPECT_EQ(rows[i][3], digest);
    EXPECT_EQ(rows[i][4], "line1-st3");
    EXPECT_EQ(rows[i][5], "QXA512KR2612000" + rows[i][0]);
  }
  EXPECT_EQ(CountLines(m_results), 16u);
#endif
}

TEST(ResultsBackend, ServerAddressIsShownWithoutItsPassword) {
  struct Case {
    const char* address;
    const char* shown;
  } cases[] = {
      {"postgresql://line3:s3cret@db.factory/results", "postgresql://line3:***@db.factory/results"},
      {"postgres://db/results?user=a&password=s3cret&sslmode=require",
       "postgres://db/results?user=a&password=***&sslmode=require"},
      {"postgresql://line3@db/results?password=s3cret", "postgresql://line3@db/results?password=***"},
      {"postgresql:///results?host=/tmp/sock", "postgresql:///results?host=/tmp/sock"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(qxhost::IsPostgresAddress(c.address)) << c.address;
    EXPECT_EQ(qxhost::MakeResultsBackend(c.address, true)->Describe(), c.shown);
  }
  EXPECT_FALSE(qxhost::IsPostgresAddress("postgresql.sqlite"));
}

TEST(ResultsStore, MigratesAVersionOneFileAndStoresAReplayedRowOnce) {
  const qxtest::TempDir tmp("qxflash-store-test");
  const std::string dir = tmp.Path().string();
  std::string db = dir + "/r.sqlite";
  std::string spool = dir + "/r.spool";
  {
    // A file as the first schema left it, with one row.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    std::string sql =
        "CREATE TABLE qx_schema (id INTEGER PRIMARY KEY, version INTEGER NOT NULL);"
        "INSERT INTO qx_schema VALUES (1, 1);";
    for (const std::string& step : qxhost::results_sql::MigrationStep(1)) sql += step + ";";
    sql +=
        "INSERT INTO phone_results VALUES ('old', 's', 1, 41, 1, 'f', '351', 'i', 'c.dz', 'd', "
        "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:01.000Z', 1000, 0, 'OK', '', 'flash');"
        // A row with the placeholders that earlier runs stored as identities.
        "INSERT INTO phone_results VALUES ('ph', 's', 1, 41, 1, 'DLOAD_READ_FAIL', 'NOT_ACTIVE______', "
        "'DLOAD_READ_FAIL', 'c.dz', 'd', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:01.000Z', 1000, 0, "
        "'OK', '', 'flash')";
    ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    sqlite3_close(handle);
  }
  auto makeRow = [](const std::string& id, const std::string& imei, const std::string& ended) {
    qxhost::StoredRow row;
    row.rowId = id;
    row.runId = "run";
    row.station = "s";
    row.port = 2;
    row.com = 42;
    row.phone = 1;
    row.imei = imei;
    row.containerName = "c.dz";
    row.containerDigest = "d";
    EXPECT_TRUE(qxhost::ParseUtc(ended, row.endMs)) << ended;
    row.startMs = row.endMs - 1000;
    row.ok = true;
    row.result = "OK";
    row.mode = "flash";
    return row;
  };
  // The spool of a run that was killed after the database stored its first row: that row comes again.
  {
    std::ofstream out(spool);
    qxhost::StoredRow again = makeRow("old", "351", "2026-01-01T00:00:01.000Z");
    again.phone = 1;
    again.port = 1;
    again.com = 41;
    out << qxhost::RowToJson(again).dump() << "\n"
        << qxhost::RowToJson(makeRow("r2", "x'); DROP TABLE phone_results; --", "2026-01-02T00:00:00.000Z"))
               .dump()
        << "\n{\"row_id\": \"cut sho";
  }
  {
    qxhost::ResultsStore store(qxhost::MakeSqliteBackend(db, false), spool);
    std::string error;
    ASSERT_TRUE(store.Start(error)) << error;
    EXPECT_TRUE(store.Record(makeRow("r3", "352", "2026-01-03T00:00:00.000Z"), 5000, error)) << error;
    EXPECT_EQ(store.Pending(), 0u);
    EXPECT_TRUE(store.FlashedOkBefore("351", "", "d"));
    EXPECT_FALSE(store.FlashedOkBefore("351", "", "other"));
    EXPECT_TRUE(store.FlashedOkBefore("", "f", "d"));
    EXPECT_FALSE(store.FlashedOkBefore("", "DLOAD_READ_FAIL", "d"));
    std::vector<qxhost::ResultRow> latest = store.Latest(2);
    ASSERT_EQ(latest.size(), 2u);
    EXPECT_EQ(latest[0].imei, "352");
    EXPECT_EQ(latest[0].endMs - latest[0].startMs, 1000);
    EXPECT_TRUE(latest[0].ok);
    EXPECT_EQ(latest[1].imei, "x'); DROP TABLE phone_results; --");
    EXPECT_EQ(store.Stop(5000), 0u);
    std::vector<std::string> notes = store.TakeMessages();
    std::string all;
    for (const auto& n : notes) all += n + "\n";
    EXPECT_NE(all.find("1 damaged line(s)"), std::string::npos) << all;
    EXPECT_NE(all.find("2 result row(s) of an earlier run"), std::string::npos) << all;
  }
  EXPECT_EQ(SqliteQuery(db, "SELECT version FROM qx_schema")[0][0], "3");
  EXPECT_EQ(
      SqliteQuery(db,
                  "SELECT row_id, run_id, serial_unread, imei_unread FROM phone_results ORDER BY "
                  "ended_at"),
      (Table{{"ph", "", "1", "1"}, {"old", "", "0", "0"}, {"r2", "run", "0", "0"}, {"r3", "run", "0", "0"}}));
  EXPECT_EQ(ReadFile(spool), "");

  // A file of a newer qxflash is left alone; the rows wait in the spool, also behind a line that a
  // crash cut short.
  std::ofstream(spool) << "{\"row_id\": \"cut";
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, "UPDATE qx_schema SET version = 99", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(handle);
    qxhost::ResultsStore store(qxhost::MakeSqliteBackend(db, false), spool);
    std::string error;
    ASSERT_TRUE(store.Start(error)) << error;
    // The database refuses it, but the spool keeps it.
    EXPECT_TRUE(store.Record(makeRow("r4", "353", "2026-01-04T00:00:00.000Z"), 100, error)) << error;
    // The queued row counts for the dashboard while the database cannot take it.
    EXPECT_TRUE(store.FlashedOkBefore("353", "", "d"));
    ASSERT_EQ(store.Latest(5).size(), 1u);
    EXPECT_EQ(store.Stop(100), 1u);
    std::string all;
    for (const auto& n : store.TakeMessages()) all += n + "\n";
    EXPECT_NE(all.find("newer than this qxflash knows"), std::string::npos) << all;
  }
  EXPECT_EQ(SqliteQuery(db, "SELECT count(*) FROM phone_results")[0][0], "4");
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, "UPDATE qx_schema SET version = 3", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    qxhost::ResultsStore store(qxhost::MakeSqliteBackend(db, false), spool);
    std::string error;
    ASSERT_TRUE(store.Start(error)) << error;
    EXPECT_EQ(store.Stop(5000), 0u);
  }
  EXPECT_EQ(SqliteQuery(db, "SELECT row_id FROM phone_results WHERE imei = '353'"), (Table{{"r4"}}));

  // One spool, one station.
  {
    qxhost::ResultsStore first(qxhost::MakeSqliteBackend(db, false), spool);
    qxhost::ResultsStore second(qxhost::MakeSqliteBackend(db, false), spool);
    std::string error;
    ASSERT_TRUE(first.Start(error)) << error;
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(error.find("in use by another qxflash"), std::string::npos) << error;
  }
}

}  // namespace
