#include "host/results_db.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "host/host_os.h"
#include "host/identity.h"

namespace qxhost {

namespace {

// Pause between attempts while the database is away, growing to the longest.
constexpr int kRetryFirstMs = 250;
constexpr int kRetryLongestMs = 5000;
// Longest wait for the database to store a row that the spool could not take.
constexpr int kUnspooledWaitMs = 30000;

// The whole text must be one number: from_chars stops at the first foreign character, so "12a"
// leaves ptr before the end and is refused. Empty text is refused too.
bool ToInt64(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Parses into 64 bits first so that a number too large for int is refused instead of cut; value is
// left untouched on failure.
bool ToInt(const std::string& text, int& value) {
  int64_t wide = 0;
  if (!ToInt64(text, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  value = static_cast<int>(wide);
  return true;
}

// write may take only part of the data, so the loop goes on from the bytes already taken. On false
// a part may already be in the file, which AppendToSpool and Start have to deal with.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ParseUtc(const std::string& text, int64_t& ms) {
  // "2026-12-18T10:07:36.123Z"
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z')
    return false;
  // The example above gives the parts 2026, 12, 18, 10, 7, 36 and 123, thus tm_year 126 and tm_mon
  // 11, and the result 1797588456123.
  int parts[7] = {};
  const size_t at[7] = {0, 5, 8, 11, 14, 17, 20};
  const size_t len[7] = {4, 2, 2, 2, 2, 2, 3};
  for (int i = 0; i < 7; ++i)
    if (!ToInt(text.substr(at[i], len[i]), parts[i]) || parts[i] < 0) return false;
  std::tm tm = {};
  tm.tm_year = parts[0] - 1900;
  tm.tm_mon = parts[1] - 1;
  tm.tm_mday = parts[2];
  tm.tm_hour = parts[3];
  tm.tm_min = parts[4];
  tm.tm_sec = parts[5];
  // Second 60 is let through for a leap second; timegm carries it into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return false;
  // timegm reads the fields as UTC. mktime would apply the station's time zone and shift every
  // stored time.
  ms = static_cast<int64_t>(timegm(&tm)) * 1000 + parts[6];
  return true;
}

// The keys must match those RowFromJson reads, since a spool line written here is read back by a
// later start. The ok flag is not written: the reader derives it from the result text.
nlohmann::ordered_json RowToJson(const StoredRow& row) {
  return {{"row_id", row.rowId},
          {"run_id", row.runId},
          {"station", row.station},
          {"port", row.port},
          {"com", row.com},
          {"phone", row.phone},
          {"factory_info", row.factoryInfo},
          {"imei", row.imei},
          {"serial_unread", row.serialUnread},
          {"imei_unread", row.imeiUnread},
          {"identity", row.identity},
          {"container_name", row.containerName},
          {"container_digest", row.containerDigest},
          {"started_at", FormatUtc(row.startMs)},
          {"ended_at", FormatUtc(row.endMs)},
          {"duration_ms", row.durationMs},
          {"result_code", row.resultCode},
          {"result", row.result},
          {"result_text", row.text},
          {"mode", row.mode}};
}

// Fields read with at() are required: a missing key or a wrong type throws, and the catch turns
// that into false. The row may then be partly filled, so callers must drop it.
bool RowFromJson(const nlohmann::json& json, StoredRow& row) {
  if (!json.is_object()) return false;
  try {
    row.rowId = json.at("row_id").get<std::string>();
    row.runId = json.at("run_id").get<std::string>();
    row.station = json.at("station").get<std::string>();
    row.port = json.at("port").get<int>();
    row.com = json.at("com").get<int>();
    row.phone = json.at("phone").get<int>();
    row.factoryInfo = json.at("factory_info").get<std::string>();
    row.imei = json.at("imei").get<std::string>();
    // Absent in the spool of an older qxflash, which stored placeholders as identities.
    row.serialUnread = json.value("serial_unread", IsUnreadIdentity(row.factoryInfo));
    // The default is worked out from the text just read, so these two lines must stay after the
    // reads of both identities and before the clearing below.
    row.imeiUnread = json.value("imei_unread", IsUnreadIdentity(row.imei));
    if (row.serialUnread) row.factoryInfo.clear();
    if (row.imeiUnread) row.imei.clear();
    row.identity = json.at("identity").get<std::string>();
    row.containerName = json.at("container_name").get<std::string>();
    row.containerDigest = json.at("container_digest").get<std::string>();
    if (!ParseUtc(json.at("started_at").get<std::string>(), row.startMs) ||
        !ParseUtc(json.at("ended_at").get<std::string>(), row.endMs))
      return false;
    row.durationMs = json.at("duration_ms").get<int64_t>();
    row.resultCode = json.at("result_code").get<int>();
    row.result = json.at("result").get<std::string>();
    row.text = json.at("result_text").get<std::string>();
    row.mode = json.at("mode").get<std::string>();
    row.ok = row.result == "OK";
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // The row id is what makes a repeated insert harmless, so a row without one is not accepted.
  return !row.rowId.empty();
}

std::string NewUuid() {
  unsigned char bytes[16];
  bool random = false;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Fewer than 16 bytes counts as a failure, and the fallback below then fills the whole array
    // again.
    random = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    ::close(fd);
  }
  if (!random) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  // The two masks set the version and variant bits of a version 4 UUID: a random 0xab in byte 6
  // becomes 0x4b, and 0xff in byte 8 becomes 0xbf. The other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

std::string FileSha256(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return "";
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  // The file is hashed in pieces of at most 1 MiB, so its size does not matter for memory.
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return "";
    }
    // End of file. An empty file reaches this at once and still gets a 64-digit hash, so an empty
    // return value means only that reading failed.
    if (n == 0) break;
    sha256_update(&ctx, static_cast<size_t>(n), buffer.data());
  }
  ::close(fd);
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

namespace results_sql {

// The list index is the version a step leads to, which is why entry 0 is empty. Statements within
// a step run in list order: step 3 must add its flag columns before it updates them. A new NOT
// NULL column needs its default because the table may already hold rows.
const std::vector<std::string>& MigrationStep(int version) {
  static const std::vector<std::vector<std::string>> kSteps = {
      {},
      {"CREATE TABLE phone_results ("
       "row_id TEXT PRIMARY KEY, station TEXT NOT NULL, port INTEGER NOT NULL, com INTEGER NOT NULL, "
       "phone INTEGER NOT NULL, factory_info TEXT NOT NULL, imei TEXT NOT NULL, identity TEXT NOT NULL, "
       "container_name TEXT NOT NULL, container_digest TEXT NOT NULL, started_at TEXT NOT NULL, "
       "ended_at TEXT NOT NULL, duration_ms BIGINT NOT NULL, result_code INTEGER NOT NULL, "
       "result TEXT NOT NULL, result_text TEXT NOT NULL, mode TEXT NOT NULL)",
       "CREATE INDEX phone_results_imei ON phone_results (imei, container_digest)"},
      // The run's id groups the rows of one station run; the time index serves the range queries.
      {"ALTER TABLE phone_results ADD COLUMN run_id TEXT NOT NULL DEFAULT ''",
       "CREATE INDEX phone_results_ended ON phone_results (ended_at)"},
      // An identity the plug-in could not read is stored empty with a flag. Older rows may hold the
      // plug-in's placeholder texts: they are flagged (their text is left as it was) and so match no
      // other phone.
      {"ALTER TABLE phone_results ADD COLUMN serial_unread INTEGER NOT NULL DEFAULT 0",
       "ALTER TABLE phone_results ADD COLUMN imei_unread INTEGER NOT NULL DEFAULT 0",
       "UPDATE phone_results SET serial_unread = 1 WHERE factory_info IN ('', 'NOT_ACTIVE', "
       "'NOT_ACTIVE______', 'DIAG_READ_FAIL', 'DLOAD_READ_FAIL', 'DIAG_UNDEFINED_1', 'DIAG_UNDEFINED_2')",
       "UPDATE phone_results SET imei_unread = 1 WHERE imei IN ('', 'NOT_ACTIVE', 'NOT_ACTIVE______', "
       "'DIAG_READ_FAIL', 'DLOAD_READ_FAIL', 'DIAG_UNDEFINED_1', 'DIAG_UNDEFINED_2', '000000000000000')",
       "CREATE INDEX phone_results_serial ON phone_results (factory_info, container_digest)"},
  };
  // Raising the schema version without adding a step here stops the build; at() below throws for a
  // version outside the list.
  static_assert(kResultsSchemaVersion == 3, "add the migration step of the new version");
  return kSteps.at(static_cast<size_t>(version));
}

// Column order, placeholder numbers and InsertParameters must change together, because the values
// are bound by position alone. ON CONFLICT makes a second insert of the same row id succeed
// without a change, which the replay of the spool relies on.
const char* const kInsert =
    "INSERT INTO phone_results (row_id, run_id, station, port, com, phone, factory_info, imei, identity, "
    "container_name, container_digest, started_at, ended_at, duration_ms, result_code, result, "
    "result_text, mode, serial_unread, imei_unread) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
    "$12, $13, $14, $15, $16, $17, $18, $19, $20) ON CONFLICT (row_id) DO NOTHING";

// A flagged or empty identity matches nothing: unread phones are not one phone.
const char* const kFlashedOk =
    "SELECT 1 FROM phone_results WHERE ((imei = $1 AND imei_unread = 0 AND imei <> '') OR "
    "(factory_info = $2 AND serial_unread = 0 AND factory_info <> '')) AND container_digest = $3 AND "
    "result = 'OK' AND mode = 'flash' LIMIT 1";

// RowFromColumns picks its values by position in this list, so a column added or moved here needs
// the same change there.
const char* const kColumns =
    "row_id, run_id, station, port, com, phone, factory_info, imei, identity, container_name, "
    "container_digest, started_at, ended_at, duration_ms, result_code, result, result_text, mode, "
    "serial_unread, imei_unread";

std::vector<std::string> InsertParameters(const StoredRow& row) {
  return {row.rowId,
          row.runId,
          row.station,
          std::to_string(row.port),
          std::to_string(row.com),
          std::to_string(row.phone),
          row.factoryInfo,
          row.imei,
          row.identity,
          row.containerName,
          row.containerDigest,
          FormatUtc(row.startMs),
          FormatUtc(row.endMs),
          std::to_string(row.durationMs),
          std::to_string(row.resultCode),
          row.result,
          row.text,
          row.mode,
          row.serialUnread ? "1" : "0",
          row.imeiUnread ? "1" : "0"};
}

// Only conditions for filled fields are added. With an IMEI and latest 50 the text ends in "WHERE
// imei = $1 ORDER BY ended_at DESC, row_id DESC LIMIT $2", and parameters holds the IMEI and "50".
std::string Select(const ResultsFilter& filter, std::vector<std::string>& parameters) {
  parameters.clear();
  std::string where;
  auto add = [&](const char* condition, const std::string& value) {
    // The value is stored first, so the new size of the list is its parameter number, counted from
    // 1.
    parameters.push_back(value);
    where += where.empty() ? " WHERE " : " AND ";
    // The condition has one "?" that becomes this value's parameter number.
    std::string text = condition;
    text.replace(text.find('?'), 1, "$" + std::to_string(parameters.size()));
    where += text;
  };
  if (!filter.imei.empty()) add("imei = ?", filter.imei);
  if (!filter.serial.empty()) add("factory_info = ?", filter.serial);
  // Times are compared as text. This follows the order of time because FormatUtc writes fields of
  // fixed width from year down to millisecond; a bound must have the same layout.
  if (!filter.since.empty()) add("ended_at >= ?", filter.since);
  if (!filter.until.empty()) add("ended_at < ?", filter.until);
  if (!filter.station.empty()) add("station = ?", filter.station);
  // A fixed text with no value to bind, so it takes no parameter number. The row_id in the sort
  // below gives rows that ended in the same millisecond a fixed order.
  if (filter.failuresOnly) where += std::string(where.empty() ? " WHERE " : " AND ") + "result = 'FAILED'";
  std::string sql = std::string("SELECT ") + kColumns + " FROM phone_results" + where +
                    " ORDER BY ended_at DESC, row_id DESC";
  if (filter.latest > 0) {
    parameters.push_back(std::to_string(filter.latest));
    sql += " LIMIT $" + std::to_string(parameters.size());
  }
  return sql;
}

// Reads one row by position in kColumns. Any column that does not parse makes the result false
// with the row partly filled.
bool RowFromColumns(const std::vector<std::string>& c, StoredRow& row) {
  if (c.size() != 20) return false;
  row.rowId = c[0];
  row.runId = c[1];
  row.station = c[2];
  row.factoryInfo = c[6];
  row.imei = c[7];
  row.identity = c[8];
  row.containerName = c[9];
  row.containerDigest = c[10];
  row.result = c[15];
  row.ok = row.result == "OK";
  row.text = c[16];
  row.mode = c[17];
  int serialUnread = 0;
  int imeiUnread = 0;
  if (!ToInt(c[18], serialUnread) || !ToInt(c[19], imeiUnread)) return false;
  row.serialUnread = serialUnread != 0;
  row.imeiUnread = imeiUnread != 0;
  // A row an older qxflash stored with a placeholder shows it as unread.
  if (row.serialUnread) row.factoryInfo.clear();
  if (row.imeiUnread) row.imei.clear();
  return ParseUtc(c[11], row.startMs) && ParseUtc(c[12], row.endMs) && ToInt(c[3], row.port) &&
         ToInt(c[4], row.com) && ToInt(c[5], row.phone) && ToInt64(c[13], row.durationMs) &&
         ToInt(c[14], row.resultCode);
}

}  // namespace results_sql

// rfind with start 0 can match only at the very beginning, so this tests the prefix without
// searching the rest. Anything else is taken as an SQLite file name.
bool IsPostgresAddress(const std::string& target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::unique_ptr<ResultsBackend> MakeResultsBackend(const std::string& target, bool readOnly) {
  return IsPostgresAddress(target) ? MakePostgresBackend(target, readOnly)
                                   : MakeSqliteBackend(target, readOnly);
}

std::string DefaultSpoolPath(const std::string& target, const std::string& station) {
  if (!IsPostgresAddress(target)) return target + ".spool";
  // A server's stations each keep their own spool; the station name keeps two of them in one folder
  // apart. Characters that do not belong in a file name become '_'.
  std::string name;
  for (char c : station)
    name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
  return "qxflash-results-" + name + ".spool";
}

ResultsStore::ResultsStore(std::unique_ptr<ResultsBackend> backend, std::string spoolPath)
    : m_backend(std::move(backend)), m_spoolPath(std::move(spoolPath)) {}

void ResultsStore::SetNoteHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_noteHook = std::move(hook);
}

void ResultsStore::AddNote(std::string text) {
  m_notes.push_back(std::move(text));
  if (m_noteHook) m_noteHook();
}

// The swap empties the list under the lock, so each message is handed out once.
std::vector<std::string> ResultsStore::TakeMessages() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<std::string> notes;
  notes.swap(m_notes);
  return notes;
}

ResultsStore::~ResultsStore() {
  // The writer may truncate the spool, so it must be joined before the descriptor is closed.
  // Closing also releases the file lock.
  Stop(0);
  if (m_spoolFd >= 0) ::close(m_spoolFd);
}

bool ResultsStore::Start(std::string& error) {
  std::unique_lock<std::mutex> guard(m_lock);
  m_spoolFd = ::open(m_spoolPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (m_spoolFd < 0) {
    error = "cannot open the results spool " + m_spoolPath + ": " + std::strerror(errno);
    return false;
  }
  // A spool made just now must survive a power cut as a name too, not only its lines.
  {
    size_t slash = m_spoolPath.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : m_spoolPath.substr(0, slash);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      if (::fsync(dir) != 0) {
        // A folder that cannot be synced (some network file systems) still holds the file.
      }
      ::close(dir);
    }
  }
  // Two stations writing one spool would empty it under each other's feet.
  if (::flock(m_spoolFd, LOCK_EX | LOCK_NB) != 0) {
    error = "the results spool " + m_spoolPath + " is in use by another qxflash (" + std::strerror(errno) +
            "); give each station its own with --results-spool";
    ::close(m_spoolFd);
    m_spoolFd = -1;
    return false;
  }
  std::ifstream in(m_spoolPath);
  std::string line;
  size_t damaged = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    StoredRow row;
    nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !RowFromJson(json, row)) {
      ++damaged;
      continue;
    }
    m_queue.push_back(std::move(row));
  }
  // A line cut short by a crash in the middle of an append belongs to a phone that was never reported
  // done; its JSON-lines record is in the --results file.
  if (damaged > 0)
    AddNote("qxflash: " + std::to_string(damaged) + " damaged line(s) in the results spool " + m_spoolPath +
            " skipped");
  m_appended = m_queue.size();
  // A spool that cannot take a line (a full disk, a quota) would leave every phone of the run without
  // a durable row: better to say so before any phone is flashed. The probe is one line feed, which a
  // later start skips, taken back at once.
  struct stat probe = {};
  bool probed = ::fstat(m_spoolFd, &probe) == 0 && WriteAll(m_spoolFd, "\n") && ::fdatasync(m_spoolFd) == 0;
  int probeErrno = errno;
  if (!probed || ::ftruncate(m_spoolFd, probe.st_size) != 0) {
    error = "cannot write the results spool " + m_spoolPath + ": " +
            std::strerror(probed ? errno : probeErrno) + "; no phone is flashed without a place for its row";
    ::close(m_spoolFd);
    m_spoolFd = -1;
    m_queue.clear();
    m_notes.clear();
    return false;
  }
  if (!m_queue.empty())
    AddNote("qxflash: " + std::to_string(m_queue.size()) + " result row(s) of an earlier run found in " +
            m_spoolPath + "; they are written first");

  std::string openError;
  bool opened = false;
  {
    std::lock_guard<std::mutex> backend(m_backendLock);
    opened = m_backend->Open(openError);
  }
  if (!opened) {
    m_databaseDown = true;
    AddNote("qxflash: results database " + m_backend->Describe() + ": " + openError + "; the rows wait in " +
            m_spoolPath + " and are written when the database can be used");
  }
  m_writer = std::thread([this] { RunWriter(); });
  return true;
}

// Must be called with m_lock held, so that the size read here still fits when a failed write is
// cut off again.
bool ResultsStore::AppendToSpool(const StoredRow& row) {
  if (m_spoolFd < 0) return false;
  // JSON escapes line feeds inside strings, so a row always takes exactly one line. The replace
  // handler keeps dump from throwing on invalid UTF-8 in fields that Record does not clean.
  std::string line = RowToJson(row).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  struct stat before = {};
  bool sized = ::fstat(m_spoolFd, &before) == 0;
  // A line left incomplete by an earlier failed write would glue itself to this row: start a new line.
  char last = '\n';
  if (sized && before.st_size > 0 && ::pread(m_spoolFd, &last, 1, before.st_size - 1) == 1 && last != '\n')
    line.insert(0, 1, '\n');
  if (!WriteAll(m_spoolFd, line)) {
    if (sized && ::ftruncate(m_spoolFd, before.st_size) != 0) {
      // What was written stays; the next row starts on a new line and a later start skips this one.
    }
    return false;
  }
  // A row counts as spooled only after the sync, since written data may still sit in memory and be
  // lost in a power cut.
  return ::fdatasync(m_spoolFd) == 0;
}

std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The first byte tells the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    size_t length = c < 0x80             ? 1
                    : (c & 0xe0) == 0xc0 ? 2
                    : (c & 0xf0) == 0xe0 ? 3
                    : (c & 0xf8) == 0xf0 ? 4
                                         : 0;
    // The length check comes first so that the loop below never reads past the end. 0xc0 and 0xc1
    // could only start overlong forms, and bytes above 0xf4 would lie beyond U+10FFFF.
    bool ok = length > 0 && i + length <= text.size() && c != 0xc0 && c != 0xc1 && c <= 0xf4;
    for (size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (ok && length == 3) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);  // overlong, surrogate
    }
    if (ok && length == 4) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);  // overlong, above U+10FFFF
    }
    if (ok) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xef\xbf\xbd";  // U+FFFD
      // Only one byte is skipped, so valid text right after it is kept: "M", 0xfc, "ller" becomes
      // "M", U+FFFD, "ller".
      ++i;
    }
  }
  return out;
}

bool ResultsStore::Record(const StoredRow& original, int waitMs, std::string& error) {
  // The phone's texts are in its own code page; a server database takes UTF-8 only and would refuse the
  // row for ever. Spool, queue and database all hold the same cleaned text.
  StoredRow row = original;
  for (std::string* text :
       {&row.station, &row.factoryInfo, &row.imei, &row.identity, &row.containerName, &row.text})
    *text = ValidUtf8(*text);
  std::unique_lock<std::mutex> guard(m_lock);
  bool spooled = AppendToSpool(row);
  std::string spoolError = spooled ? "" : std::strerror(errno);
  uint64_t number = ++m_appended;
  if (!spooled) m_unspooled.insert(row.rowId);
  m_queue.push_back(row);
  m_changed.notify_all();
  // A row the spool did not take is safe only once the database has it: a slow database is waited for
  // longer (one that fails ends the wait at once).
  m_changed.wait_for(guard, std::chrono::milliseconds(spooled ? waitMs : std::max(waitMs, kUnspooledWaitMs)),
                     [&] { return m_delivered >= number || m_databaseDown; });
  if (spooled) return true;
  if (m_delivered >= number) {
    AddNote("qxflash: cannot write the results spool " + m_spoolPath + " (" + spoolError +
            "); the row of COM" + std::to_string(row.com) + " phone " + std::to_string(row.phone) +
            " is in the database");
    return true;
  }
  error = "its row is neither in the results spool " + m_spoolPath + " (" + spoolError +
          ") nor in the database " + m_backend->Describe();
  return false;
}

void ResultsStore::EmptySpoolIfDelivered() {
  if (m_delivered == m_appended && m_queue.empty() && m_spoolFd >= 0) {
    if (::ftruncate(m_spoolFd, 0) != 0 || ::fdatasync(m_spoolFd) != 0)
      AddNote("qxflash: cannot empty the results spool " + m_spoolPath + ": " + std::strerror(errno) +
              " (its rows are stored; a later run sends them again and the database ignores them)");
  }
}

void ResultsStore::RunWriter() {
  std::unique_lock<std::mutex> guard(m_lock);
  WriteQueued(guard);
  m_writerDone = true;
  m_changed.notify_all();
}

void ResultsStore::WriteQueued(std::unique_lock<std::mutex>& guard) {
  int retryMs = kRetryFirstMs;
  for (;;) {
    m_changed.wait(guard, [&] { return m_stop || m_flushOnly || !m_queue.empty(); });
    if (m_queue.empty()) {
      if (m_stop || m_flushOnly) return;
      continue;
    }
    if (m_stop) return;
    StoredRow row = m_queue.front();
    guard.unlock();
    std::string error;
    bool stored = false;
    {
      std::lock_guard<std::mutex> backend(m_backendLock);
      stored = m_backend->Insert(row, error);
    }
    guard.lock();
    if (stored) {
      m_queue.pop_front();
      ++m_delivered;
      if (m_unspooled.erase(row.rowId) > 0)
        AddNote("qxflash: the row of COM" + std::to_string(row.com) + " phone " + std::to_string(row.phone) +
                " that the spool could not take is in the database now");
      if (m_databaseDown) {
        m_databaseDown = false;
        AddNote("qxflash: results database " + m_backend->Describe() + " is back; writing the " +
                std::to_string(m_queue.size() + 1) + " queued row(s)");
      }
      retryMs = kRetryFirstMs;
      EmptySpoolIfDelivered();
      m_changed.notify_all();
      continue;
    }
    if (!m_databaseDown) {
      m_databaseDown = true;
      AddNote("qxflash: results database " + m_backend->Describe() + ": " + error +
              "; the spooled rows are kept in " + m_spoolPath + " until it can be written");
      m_changed.notify_all();
    }
    if (m_flushOnly) return;
    m_changed.wait_for(guard, std::chrono::milliseconds(retryMs), [&] { return m_stop || m_flushOnly; });
    retryMs = std::min(retryMs * 2, kRetryLongestMs);
  }
}

// Works in two stages: m_flushOnly lets the writer drain the queue, then m_stop ends it even with
// rows left. A second call finds no thread to join and just counts again.
size_t ResultsStore::Stop(int waitMs, std::vector<StoredRow>* lost) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (m_writer.joinable()) {
    // The writer empties the queue while the database takes rows; a database that is away ends the
    // flush at its first failure.
    m_flushOnly = true;
    m_changed.notify_all();
    m_changed.wait_for(guard, std::chrono::milliseconds(waitMs),
                       [&] { return m_queue.empty() || m_writerDone; });
    m_stop = true;
    m_changed.notify_all();
    // The writer needs m_lock to finish, so joining with it held would deadlock. An insert already
    // under way is waited for, even beyond waitMs.
    guard.unlock();
    m_writer.join();
    guard.lock();
  }
  if (lost != nullptr)
    for (const StoredRow& row : m_queue)
      if (m_unspooled.count(row.rowId) > 0) lost->push_back(row);
  return m_queue.size();
}

size_t ResultsStore::Pending() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_queue.size();
}

bool ResultsStore::FlashedOkBefore(const std::string& imei, const std::string& serial,
                                   const std::string& containerDigest) {
  if (imei.empty() && serial.empty()) return false;
  {
    // The queue is searched before the database. A row leaves the queue only after its insert, so
    // one delivered between the two steps is found by the query.
    std::lock_guard<std::mutex> guard(m_lock);
    for (const StoredRow& row : m_queue)
      if (((!imei.empty() && row.imei == imei) || (!serial.empty() && row.factoryInfo == serial)) &&
          row.containerDigest == containerDigest && row.result == "OK" && row.mode == "flash")
        return true;
  }
  bool found = false;
  std::string error;
  std::lock_guard<std::mutex> backend(m_backendLock);
  return m_backend->FlashedOkBefore(imei, serial, containerDigest, found, error) && found;
}

std::vector<ResultRow> ResultsStore::Latest(size_t count) {
  std::vector<StoredRow> rows;
  {
    ResultsFilter filter;
    // The cap keeps the count within int. A count of 0 would mean no limit to the query, but the
    // resize at the end still returns nothing.
    filter.latest = static_cast<int>(std::min<size_t>(count, 1000000));
    filter.station = m_station;
    std::string error;
    std::lock_guard<std::mutex> backend(m_backendLock);
    if (!m_backend->Query(filter, rows, error)) rows.clear();
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A row can be in both places for a moment, stored but not yet popped by the writer, so its id
    // is checked to avoid showing it twice.
    for (const StoredRow& queued : m_queue)
      if (std::none_of(rows.begin(), rows.end(), [&](const StoredRow& r) { return r.rowId == queued.rowId; }))
        rows.push_back(queued);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const StoredRow& a, const StoredRow& b) { return a.endMs > b.endMs; });
  // Queued rows come on top of what the query returned: with count 10, 10 stored and 3 queued rows
  // make 13, and after sorting the 3 oldest are dropped.
  if (rows.size() > count) rows.resize(count);
  // Copies only the ResultRow part; row id, run id and identity are left out.
  return std::vector<ResultRow>(rows.begin(), rows.end());
}

bool ResultsStore::CountSince(int64_t sinceMs, int& ok, int& failed) {
  ok = failed = 0;
  ResultsFilter filter;
  // Lifts the default limit of 50, which would cap the counts.
  filter.latest = 0;
  filter.station = m_station;
  filter.since = FormatUtc(sinceMs);
  std::vector<StoredRow> rows;
  std::string error;
  {
    std::lock_guard<std::mutex> backend(m_backendLock);
    if (!m_backend->Query(filter, rows, error)) return false;
  }
  for (const StoredRow& row : rows) {
    // Rows of other modes count neither as ok nor as failed.
    if (row.mode != "flash") continue;
    ++(row.ok ? ok : failed);
  }
  return true;
}

}  // namespace qxhost
