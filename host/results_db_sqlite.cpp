// The results database in an embedded SQLite file, in WAL mode with a synced commit per row.
#include <sqlite3.h>

#include "host/results_db.h"

namespace qxhost {

namespace {

// How long a write waits for another program's lock before the row is left to a later attempt.
constexpr int kBusyTimeoutMs = 2000;

// Owns one prepared statement and finalizes it at scope end. Check Ok, then Bind, then Step;
// Columns is valid only while the last Step returned SQLITE_ROW.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    // Only the first statement in the text is compiled; the null last argument drops the pointer
    // to the remainder.
    m_rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr);
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLite accepts empty SQL with SQLITE_OK but gives no statement, hence the second test.
  bool Ok() const { return m_rc == SQLITE_OK && m_stmt != nullptr; }
  int Code() const { return m_rc; }
  // Values are bound as text to $1, $2, ... in order; SQLite converts them by the column's affinity.
  bool Bind(const std::vector<std::string>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      std::string name = "$" + std::to_string(i + 1);
      // SQLite treats "$1" as a name and numbers names by first appearance. In "a = $2 AND b = $1"
      // the name $2 has index 1, so binding by position would swap the values.
      int index = sqlite3_bind_parameter_index(m_stmt, name.c_str());
      // A value without its placeholder is an error; a placeholder without a value stays NULL.
      if (index == 0) return false;
      // SQLITE_TRANSIENT makes SQLite copy the text. FlashedOkBefore binds a temporary vector that
      // is gone before Step.
      if (sqlite3_bind_text(m_stmt, index, values[i].data(), static_cast<int>(values[i].size()),
                            SQLITE_TRANSIENT) != SQLITE_OK)
        return false;
    }
    return true;
  }
  // Keeps the code so that Query can tell after its loop why the rows ended.
  int Step() { return m_rc = sqlite3_step(m_stmt); }
  std::vector<std::string> Columns() const {
    std::vector<std::string> out;
    int count = sqlite3_column_count(m_stmt);
    for (int i = 0; i < count; ++i) {
      // The text is fetched before its size because this call may convert the value, and the byte
      // count must be that of the converted text. NULL becomes an empty string.
      const unsigned char* text = sqlite3_column_text(m_stmt, i);
      int size = sqlite3_column_bytes(m_stmt, i);
      out.emplace_back(text != nullptr ? std::string(reinterpret_cast<const char*>(text), size) : "");
    }
    return out;
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc = SQLITE_OK;
};

// Keeps one handle, opened by Open or by the first call that finds none. A failed Insert closes it
// so that the next call reopens the file; failed queries keep it.
class SqliteBackend final : public ResultsBackend {
 public:
  SqliteBackend(std::string path, bool readOnly) : m_path(std::move(path)), m_readOnly(readOnly) {}
  ~SqliteBackend() override { Close(); }

  bool Open(std::string& error) override {
    Close();
    if (m_readOnly) return OpenForReading(error);
    if (sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // SQLite usually provides a handle even when opening fails. It holds the reason, so it is
      // read before Close.
      error = Explain(sqlite3_errcode(m_db));
      Close();
      return false;
    }
    // With extended codes off, SQLite reports primary codes, the ones the switch in Explain
    // compares with.
    sqlite3_extended_result_codes(m_db, 0);
    // Set before the first statement, since switching to WAL may already meet another program's
    // lock.
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // WAL: readers (`qxflash results`, the dashboard) never block the station's writes. FULL: the
    // commit is on the disk when the row is reported stored, not only in the operating system.
    std::string mode;
    if (!Run("PRAGMA journal_mode=WAL", {}, &mode) || !Run("PRAGMA synchronous=FULL", {}) ||
        !Migrate(error)) {
      if (error.empty()) error = Explain(sqlite3_errcode(m_db));
      Close();
      return false;
    }
    if (mode != "wal") {
      error = "cannot switch " + m_path + " to WAL mode (journal mode " + mode + ")";
      Close();
      return false;
    }
    return true;
  }

  bool Insert(const StoredRow& row, std::string& error) override {
    if (m_db == nullptr && !Open(error)) return false;
    // One statement in autocommit is its own transaction.
    if (!Run(results_sql::kInsert, results_sql::InsertParameters(row))) {
      error = Explain(sqlite3_errcode(m_db));
      Close();
      return false;
    }
    return true;
  }

  bool Query(const ResultsFilter& filter, std::vector<StoredRow>& rows, std::string& error) override {
    if (m_db == nullptr && !Open(error)) return false;
    std::vector<std::string> parameters;
    // Select fills parameters here, before Bind reads them.
    Statement statement(m_db, results_sql::Select(filter, parameters));
    if (!statement.Ok() || !statement.Bind(parameters)) return Fail(error);
    rows.clear();
    while (statement.Step() == SQLITE_ROW) {
      StoredRow row;
      // Rows already converted stay in rows when a later one is refused.
      if (!results_sql::RowFromColumns(statement.Columns(), row)) {
        error = "a row of " + m_path + " holds a value that is not a number where one belongs";
        return false;
      }
      rows.push_back(std::move(row));
    }
    // The loop ends on any code but SQLITE_ROW. Only SQLITE_DONE means that the result is
    // complete.
    return statement.Code() == SQLITE_DONE || Fail(error);
  }

  bool FlashedOkBefore(const std::string& imei, const std::string& serial, const std::string& digest,
                       bool& found, std::string& error) override {
    if (m_db == nullptr && !Open(error)) return false;
    Statement statement(m_db, results_sql::kFlashedOk);
    if (!statement.Ok() || !statement.Bind({imei, serial, digest})) return Fail(error);
    int rc = statement.Step();
    found = rc == SQLITE_ROW;
    // A row and no row are both valid answers; any other code, such as SQLITE_BUSY, is a failure.
    return rc == SQLITE_ROW || rc == SQLITE_DONE || Fail(error);
  }

  std::string Describe() const override { return m_path; }

 private:
  void Close() {
    if (m_db != nullptr) sqlite3_close_v2(m_db);
    m_db = nullptr;
  }

  // Call it directly after the failing step, because the next SQLite call on the handle may
  // replace the code.
  bool Fail(std::string& error) {
    error = Explain(sqlite3_errcode(m_db));
    return false;
  }

  std::string Explain(int code) const {
    // Without a handle only the general text for the code is available.
    std::string detail = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(code);
    switch (code) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return m_path + " is locked by another program (" + detail + ")";
      case SQLITE_READONLY:
      case SQLITE_PERM:
        return m_path + " is read-only (" + detail + ")";
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT:
        return m_path + " is damaged or not a results database (" + detail + ")";
      case SQLITE_CANTOPEN:
        return "cannot open " + m_path + " (" + detail + ")";
      case SQLITE_FULL:
        return "the disk of " + m_path + " is full (" + detail + ")";
      default:
        return m_path + ": " + detail;
    }
  }

  // Queries never change the file, so they also work on a copy that cannot be written.
  bool OpenForReading(std::string& error) {
    // Without SQLITE_OPEN_CREATE a mistyped path fails instead of leaving a new empty file.
    if (sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      error = Explain(sqlite3_errcode(m_db));
      Close();
      return false;
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    std::string text;
    if (!Run("SELECT version FROM qx_schema WHERE id = 1", {}, &text)) {
      int code = sqlite3_errcode(m_db);
      // A missing qx_schema table fails with the general SQLITE_ERROR when the statement is
      // prepared, so that code is taken as a file without results.
      error = code == SQLITE_ERROR ? m_path + " holds no results" : Explain(code);
      Close();
      return false;
    }
    // Older versions are accepted, since a reader does not migrate.
    if (std::atoi(text.c_str()) > kResultsSchemaVersion) {
      error = m_path + " has schema version " + text + ", newer than this qxflash knows";
      Close();
      return false;
    }
    return true;
  }

  // Runs one statement to its end; the first column of its first row goes to firstValue.
  bool Run(const std::string& sql, const std::vector<std::string>& parameters,
           std::string* firstValue = nullptr) {
    Statement statement(m_db, sql);
    if (!statement.Ok() || !statement.Bind(parameters)) return false;
    int rc = 0;
    bool first = true;
    // Stepping goes on after the first row because the statement has finished only at SQLITE_DONE.
    // Without any row firstValue keeps its old content.
    while ((rc = statement.Step()) == SQLITE_ROW) {
      if (first && firstValue != nullptr) {
        std::vector<std::string> columns = statement.Columns();
        if (!columns.empty()) *firstValue = columns[0];
      }
      first = false;
    }
    return rc == SQLITE_DONE;
  }

  // One immediate transaction: a second station starting on the same file waits instead of
  // migrating alongside. It also shows at once whether the file can be written at all.
  bool Migrate(std::string& error) {
    // Returns with error unset; Open then explains the code, for instance a lock held longer than
    // the busy timeout.
    if (!Run("BEGIN IMMEDIATE", {})) return false;
    std::string text;
    bool ok =
        Run("CREATE TABLE IF NOT EXISTS qx_schema (id INTEGER PRIMARY KEY, version INTEGER NOT NULL)", {}) &&
        Run("SELECT version FROM qx_schema WHERE id = 1", {}, &text);
    // A table just created has no row, so text stays empty and all steps run.
    int version = text.empty() ? 0 : std::atoi(text.c_str());
    if (ok && version > kResultsSchemaVersion) {
      error = m_path + " has schema version " + text + ", newer than this qxflash knows (" +
              std::to_string(kResultsSchemaVersion) + "); use a newer qxflash or another file";
      // Ends the transaction, so the newer file is left as it was.
      Run("ROLLBACK", {});
      return false;
    }
    // From version 1 the first step run is 2; a current file skips the loop.
    for (int step = version + 1; ok && step <= kResultsSchemaVersion; ++step)
      for (const std::string& sql : results_sql::MigrationStep(step)) ok = ok && Run(sql, {});
    // Also runs for a current file and then stores the same number again.
    ok = ok && Run("INSERT INTO qx_schema (id, version) VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET "
                   "version = excluded.version",
                   {std::to_string(kResultsSchemaVersion)});
    if (ok && Run("COMMIT", {})) return true;
    // Taken before the ROLLBACK, which sets the handle's code anew.
    int code = sqlite3_errcode(m_db);
    Run("ROLLBACK", {});
    error = Explain(code);
    return false;
  }

  std::string m_path;
  bool m_readOnly;
  // Null means closed; the calls above take that as the sign to open the file.
  sqlite3* m_db = nullptr;
};

}  // namespace

// The file is not touched until Open or the first call.
std::unique_ptr<ResultsBackend> MakeSqliteBackend(const std::string& path, bool readOnly) {
  return std::make_unique<SqliteBackend>(path, readOnly);
}

}  // namespace qxhost
