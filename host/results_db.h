// The results database: one row per finished phone, in an embedded SQLite file or a PostgreSQL server
// that a line's stations share. Every row is first appended to a local spool file and synced, and only
// then handed to a writer thread that inserts it; the spool is emptied once the database has every row.
// A station killed at any moment, or a database that is away for a while, therefore loses no row, and a
// row sent twice (a retry after an unclear commit, a replay after a crash) is stored once: each row
// carries a unique id and the insert ignores an id that is already there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/results_query.h"

namespace qxhost {

// Newest schema this host writes; a database with a higher version was made by a newer qxflash and is
// left alone.
constexpr int kResultsSchemaVersion = 3;

// A finished phone as the database keeps it.
struct StoredRow : ResultRow {
  std::string rowId;     // UUID, unique over every station
  std::string runId;     // UUID of the station run that flashed the phone
  std::string identity;  // the identification text of the plug-in
};

nlohmann::ordered_json RowToJson(const StoredRow& row);
// False when a field is missing or has the wrong type.
bool RowFromJson(const nlohmann::json& json, StoredRow& row);
// Milliseconds since 1970 of "2026-12-18T10:07:36.123Z" (as FormatUtc writes it); false otherwise.
bool ParseUtc(const std::string& text, int64_t& ms);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);
// A random (version 4) UUID.
std::string NewUuid();

// What every row of a station run shares.
struct ResultsContext {
  std::string station;
  std::string runId;
  std::string containerName;
  std::string containerDigest;
  std::string mode;
};

// SHA-256 of a file as lower-case hex; empty with error when it cannot be read.
std::string FileSha256(const std::string& path, std::string& error);

// What `qxflash results` asks for.
struct ResultsFilter {
  int latest = 50;  // 0: no limit
  std::string imei;
  std::string serial;  // the factory information
  std::string since;   // ISO time, inclusive; empty: no bound
  std::string until;   // ISO time, exclusive
  bool failuresOnly = false;
  std::string station;
};

// One database. All SQL goes through bound parameters; no text of a phone is ever part of a statement.
class ResultsBackend {
 public:
  virtual ~ResultsBackend() = default;
  // Connects (or opens the file), creates or migrates the schema and checks that rows can be written.
  [[nodiscard]] virtual bool Open(std::string& error) = 0;
  // Inserts the row in its own transaction; true when it is stored (also when it was there already).
  // false with error on any failure; the connection is dropped and reopened on the next call.
  [[nodiscard]] virtual bool Insert(const StoredRow& row, std::string& error) = 0;
  // Rows that match, newest first.
  [[nodiscard]] virtual bool Query(const ResultsFilter& filter, std::vector<StoredRow>& rows,
                                   std::string& error) = 0;
  // Whether a phone with this IMEI or this serial (an empty one matches nothing) was flashed OK with
  // the container of this digest.
  [[nodiscard]] virtual bool FlashedOkBefore(const std::string& imei, const std::string& serial,
                                             const std::string& digest, bool& found, std::string& error) = 0;
  // Where the rows go, for messages (a PostgreSQL address without its password).
  virtual std::string Describe() const = 0;
};

// Shared by the backends: both speak the same SQL with $1-style parameters.
namespace results_sql {
// Statements that bring the schema from version n - 1 to version n, for n = 1 .. kResultsSchemaVersion.
const std::vector<std::string>& MigrationStep(int version);
extern const char* const kInsert;     // 20 parameters, in the order of InsertParameters
extern const char* const kFlashedOk;  // $1 IMEI, $2 serial, $3 digest
extern const char* const kColumns;    // the selected columns, in the order RowFromColumns reads them
std::vector<std::string> InsertParameters(const StoredRow& row);
// The query and its parameter values for a filter.
std::string Select(const ResultsFilter& filter, std::vector<std::string>& parameters);
// One row from the text of each column of kColumns (NULL as empty); false on a non-number.
bool RowFromColumns(const std::vector<std::string>& columns, StoredRow& row);
}  // namespace results_sql

bool IsPostgresAddress(const std::string& target);
// SQLite for a file name, PostgreSQL for "postgresql://..." or "postgres://...". readOnly: for queries
// only; the schema is neither created nor migrated.
std::unique_ptr<ResultsBackend> MakeResultsBackend(const std::string& target, bool readOnly = false);
std::unique_ptr<ResultsBackend> MakeSqliteBackend(const std::string& path, bool readOnly);
std::unique_ptr<ResultsBackend> MakePostgresBackend(const std::string& address, bool readOnly);
// Default spool of a database target: beside the SQLite file, or in the current folder for a server.
std::string DefaultSpoolPath(const std::string& target, const std::string& station);

// The spool and the writer thread; also the results history of the dashboard.
class ResultsStore final : public IResultsHistory {
 public:
  ResultsStore(std::unique_ptr<ResultsBackend> backend, std::string spoolPath);
  ~ResultsStore() override;
  ResultsStore(const ResultsStore&) = delete;
  ResultsStore& operator=(const ResultsStore&) = delete;

  // Locks and reads the spool (rows a previous run could not deliver are queued first), checks that it
  // takes a write (a full disk is found here, before any phone), opens the database and starts the
  // writer. false only when the spool cannot be used: without it no row is safe. A database that
  // cannot be opened is reported through messages and retried by the writer.
  [[nodiscard]] bool Start(std::string& error);
  // Appends the row to the spool and syncs it; then waits at most waitMs for the database to store it.
  // true when the row is durable: in the synced spool, or (when the spool could not be written) stored
  // by the database within the wait. false with error otherwise: the row is then only in memory, still
  // queued for the database. The caller reports the phone done after this returns.
  [[nodiscard]] bool Record(const StoredRow& row, int waitMs, std::string& error);
  // Stops the writer after it tried the queued rows (for at most waitMs); rows not stored stay in the
  // spool for the next run. Returns the number of rows the database did not get; lost (may be null)
  // receives those of them that are not in the spool either, which no later run can send.
  size_t Stop(int waitMs, std::vector<StoredRow>* lost = nullptr);

  const std::string& SpoolPath() const { return m_spoolPath; }
  // Latest answers with this station's rows only (a server holds the rows of a whole line); empty: all.
  void SetStation(std::string station) { m_station = std::move(station); }
  // Rows waiting for the database.
  size_t Pending() const;
  // Texts for the operator since the last call (the database went away or came back, ...).
  std::vector<std::string> TakeMessages();
  // Called (on the store's threads, under its lock: it must only wake someone) whenever a text for the
  // operator was added; null: none.
  void SetNoteHook(std::function<void()> hook);
  // The rows still queued count as well; a database that cannot be asked answers from the queue only.
  bool FlashedOkBefore(const std::string& imei, const std::string& serial,
                       const std::string& containerDigest) override;
  std::vector<ResultRow> Latest(size_t count) override;
  bool CountSince(int64_t sinceMs, int& ok, int& failed) override;

 private:
  void RunWriter();
  // Under m_lock (guard); returns when stopped, or when flushing and the queue is empty or the database
  // failed.
  void WriteQueued(std::unique_lock<std::mutex>& guard);
  bool AppendToSpool(const StoredRow& row);
  void EmptySpoolIfDelivered();
  // Under m_lock.
  void AddNote(std::string text);

  std::unique_ptr<ResultsBackend> m_backend;
  std::mutex m_backendLock;  // the writer and the readers share one connection
  std::string m_spoolPath;
  std::string m_station;
  int m_spoolFd = -1;

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<StoredRow> m_queue;
  // Rows are numbered in spool order and stored in that order: row n is in the database once
  // m_delivered >= n. When every spooled row is stored, the spool is emptied.
  uint64_t m_appended = 0;
  uint64_t m_delivered = 0;
  // Ids of queued rows that the spool could not take: only the database can still keep them.
  std::set<std::string> m_unspooled;
  bool m_stop = false;
  bool m_flushOnly = false;
  bool m_databaseDown = false;
  bool m_writerDone = false;
  std::vector<std::string> m_notes;
  std::function<void()> m_noteHook;
  std::thread m_writer;
};

}  // namespace qxhost
