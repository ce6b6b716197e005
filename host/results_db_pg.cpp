// The results database on a PostgreSQL server that the stations of a line share, through libpq.
#include <libpq-fe.h>

#include "host/results_db.h"

namespace qxhost {

namespace {

// Bounds of a connection attempt and of one statement, so that a server that stopped answering holds
// the writer for seconds, not for the TCP time-out.
constexpr const char* kConnectTimeoutS = "5";
// Both limits are in milliseconds, 10 s each. As session options they hold for every statement of
// the connection, so waiting for the migration lock is bounded too.
constexpr const char* kStatementOptions = "-c statement_timeout=10000 -c lock_timeout=10000";
// Serialises the schema changes of stations that start together.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7142200514)";

// Frees the result on early returns as well. Pointers from PQgetvalue die with it, so their text
// must be copied out first.
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq ends its messages with a newline, which would break a one-line error. Null becomes an
// empty string.
std::string Trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The address as it may be shown: the password of "user:password@" and of "password=..." replaced.
std::string WithoutPassword(const std::string& address) {
  std::string out = address;
  size_t scheme = out.find("://");
  size_t at = out.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme != std::string::npos && at != std::string::npos) {
    size_t colon = out.find(':', scheme + 3);
    // A colon behind the "@" introduces the server's port, as in "u@h:5432", and stays.
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  for (size_t pos = out.find("password="); pos != std::string::npos; pos = out.find("password=", pos + 1)) {
    // Without a following "&" everything up to the end of the address is replaced.
    size_t end = out.find('&', pos);
    out.replace(pos + 9, (end == std::string::npos ? out.size() : end) - pos - 9, "***");
  }
  return out;
}

// Holds at most one connection, opened by Open or by the first call that finds none. Fail closes
// it after a failed statement, so the call that failed is not repeated here but the next one
// starts afresh.
class PostgresBackend final : public ResultsBackend {
 public:
  PostgresBackend(std::string address, bool readOnly) : m_address(std::move(address)), m_readOnly(readOnly) {}
  ~PostgresBackend() override { Close(); }

  bool Open(std::string& error) override {
    Close();
    const char* keys[] = {"dbname", "connect_timeout", "options", "application_name", nullptr};
    const char* values[] = {m_address.c_str(), kConnectTimeoutS, kStatementOptions, "qxflash", nullptr};
    // The 1 lets libpq expand dbname as a whole connection string or URI. The keys listed after it
    // override the same settings inside the address.
    m_conn = PQconnectdbParams(keys, values, 1);
    if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
      // libpq returns no handle only when memory ran out. The message belongs to the handle, so it
      // is copied before Close.
      error = "cannot connect: " + Trimmed(m_conn != nullptr ? PQerrorMessage(m_conn) : "out of memory");
      Close();
      return false;
    }
    // The server's notices ("relation ... already exists, skipping") are not for the operator.
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
    // A reader only checks the version and changes nothing; a writer brings the schema up to date
    // before its first row.
    if (!(m_readOnly ? CheckVersion(error) : Migrate(error))) {
      Close();
      return false;
    }
    return true;
  }

  bool Insert(const StoredRow& row, std::string& error) override {
    if (!Connected() && !Open(error)) return false;
    // Autocommit: the insert is its own transaction. Retried after a commit whose answer was lost, the
    // row's id is already there and nothing is inserted.
    Result result = Exec(results_sql::kInsert, results_sql::InsertParameters(row));
    // A null result counts as PGRES_FATAL_ERROR in libpq, so a lost connection takes this path
    // too.
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return Fail(result, error);
    return true;
  }

  bool Query(const ResultsFilter& filter, std::vector<StoredRow>& rows, std::string& error) override {
    if (!Connected() && !Open(error)) return false;
    std::vector<std::string> parameters;
    // Select fills parameters while it builds the SQL. Exec takes the vector by reference and
    // reads it only after Select has returned.
    Result result = Exec(results_sql::Select(filter, parameters), parameters);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return Fail(result, error);
    // Cleared only once the server has answered, so a failed statement leaves the caller's rows
    // untouched.
    rows.clear();
    int count = PQntuples(result.get());
    int columns = PQnfields(result.get());
    for (int i = 0; i < count; ++i) {
      // SQL NULL arrives here as an empty string, since PQgetvalue returns one for it.
      std::vector<std::string> values;
      for (int c = 0; c < columns; ++c)
        values.emplace_back(PQgetvalue(result.get(), i, c), PQgetlength(result.get(), i, c));
      StoredRow row;
      // A bad value is no fault of the connection, which stays open. The rows converted before it
      // remain in rows.
      if (!results_sql::RowFromColumns(values, row)) {
        error = "a row holds a value that is not a number where one belongs";
        return false;
      }
      rows.push_back(std::move(row));
    }
    return true;
  }

  bool FlashedOkBefore(const std::string& imei, const std::string& serial, const std::string& digest,
                       bool& found, std::string& error) override {
    if (!Connected() && !Open(error)) return false;
    Result result = Exec(results_sql::kFlashedOk, {imei, serial, digest});
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return Fail(result, error);
    // The existence of a row is the whole answer; its columns are not read.
    found = PQntuples(result.get()) > 0;
    return true;
  }

  std::string Describe() const override { return WithoutPassword(m_address); }

 private:
  // PQstatus reports what libpq last noticed and sends nothing. A server that went away shows only
  // when a statement fails.
  bool Connected() const { return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK; }

  // May be called repeatedly. Ending the session also makes the server roll back an open
  // transaction and release its advisory lock, which Migrate relies on.
  void Close() {
    if (m_conn != nullptr) PQfinish(m_conn);
    m_conn = nullptr;
  }

  // Parameters go as text; the server converts them by the column types.
  Result Exec(const std::string& sql, const std::vector<std::string>& parameters) {
    std::vector<const char*> values;
    // The pointers refer to the caller's strings, which outlive the blocking call below.
    for (const std::string& p : parameters) values.push_back(p.c_str());
    // PQexecParams takes a single SQL command per call, so migration statements are sent one by
    // one. The last 0 asks for results as text, which the readers here expect.
    return Result(PQexecParams(m_conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0));
  }

  bool Command(const std::string& sql, std::string& error) {
    Result result = Exec(sql, {});
    // BEGIN answers COMMAND_OK, while the SELECT that takes the advisory lock answers TUPLES_OK;
    // both are success.
    ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    return Fail(result, error);
  }

  // Drops the connection after a failure: the next call connects again and so survives a restarted
  // server.
  bool Fail(const Result& result, std::string& error) {
    const char* message = result != nullptr ? PQresultErrorMessage(result.get()) : nullptr;
    // Without a result, or with one that carries no text, the reason is in the connection, which
    // must be read before Close frees it.
    error = Trimmed(message != nullptr && *message != '\0' ? message : PQerrorMessage(m_conn));
    if (error.empty()) error = "the server gave no answer";
    Close();
    return false;
  }

  bool ReadVersion(int& version, std::string& error) {
    // to_regclass gives NULL for a missing table where a plain SELECT would raise an error, so a
    // database never used reads as version 0.
    Result exists = Exec("SELECT to_regclass('qx_schema') IS NOT NULL", {});
    if (PQresultStatus(exists.get()) != PGRES_TUPLES_OK) return Fail(exists, error);
    version = 0;
    if (std::string(PQgetvalue(exists.get(), 0, 0)) != "t") return true;
    Result result = Exec("SELECT version FROM qx_schema WHERE id = 1", {});
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return Fail(result, error);
    // A table without its row also leaves version 0.
    if (PQntuples(result.get()) > 0) version = std::atoi(PQgetvalue(result.get(), 0, 0));
    return true;
  }

  bool CheckVersion(std::string& error) {
    int version = 0;
    if (!ReadVersion(version, error)) return false;
    if (version == 0) error = "the database holds no results";
    // An older schema passes: only 0 and numbers above kResultsSchemaVersion are refused.
    if (version > kResultsSchemaVersion) error = "the database's schema is newer than this qxflash knows";
    return error.empty();
  }

  bool Migrate(std::string& error) {
    int version = 0;
    // The lock lasts for a transaction, so BEGIN comes first. The version is read after the lock,
    // so a station that waited sees the steps another one has just committed.
    bool ok =
        Command("BEGIN", error) && Command(kMigrationLock, error) &&
        Command("CREATE TABLE IF NOT EXISTS qx_schema (id INTEGER PRIMARY KEY, version INTEGER NOT NULL)",
                error) &&
        ReadVersion(version, error);
    if (ok && version > kResultsSchemaVersion) {
      error = "the database has schema version " + std::to_string(version) +
              ", newer than this qxflash knows (" + std::to_string(kResultsSchemaVersion) + ")";
      // Closing takes the place of a ROLLBACK.
      Close();
      return false;
    }
    // Version 0 runs every step from 1 on; a current schema runs none. After a failure ok skips
    // the rest, and Fail has already dropped the transaction with the connection.
    for (int step = version + 1; ok && step <= kResultsSchemaVersion; ++step)
      for (const std::string& sql : results_sql::MigrationStep(step)) ok = ok && Command(sql, error);
    if (ok && version != kResultsSchemaVersion) {
      Result result = Exec(
          "INSERT INTO qx_schema (id, version) VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET version = "
          "excluded.version",
          {std::to_string(kResultsSchemaVersion)});
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) ok = Fail(result, error);
    }
    return ok && Command("COMMIT", error);
  }

  // May contain a password; messages use Describe instead.
  std::string m_address;
  bool m_readOnly;
  PGconn* m_conn = nullptr;
};

}  // namespace

// Nothing is connected yet; Open or the first call does that.
std::unique_ptr<ResultsBackend> MakePostgresBackend(const std::string& address, bool readOnly) {
  return std::make_unique<PostgresBackend>(address, readOnly);
}

}  // namespace qxhost
