// The results database's command-line options and `qxflash results`.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>

#include "host/host_os.h"
#include "host/results_db.h"
#include "host/results_options.h"
#include "host/station_view.h"

namespace qxhost {

namespace {

// "2026-12-18", "2026-12-18T10:07", "2026-12-18 10:07:36", with an optional ".123" and "Z": UTC, as the
// rows store it. Returned in the stored form's prefix, so that text order is time order.
bool NormalizeTime(std::string text, std::string& out) {
  // The mark is dropped before the length is checked, since the accepted lengths do not include
  // it.
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  // Digits where the pattern has 'd', the pattern's character elsewhere.
  static const std::string kPattern = "dddd-dd-ddTdd:dd:dd.ddd";
  // The text may end only after the day, the minutes, the seconds or the milliseconds. "2026-12-18
  // 10:07" has 16 characters and passes; "2026-12-18T10" has 13 and does not. A shortened time
  // sorts before every longer one that begins with it, so as a lower limit it includes the whole
  // minute or day.
  static const size_t kLengths[] = {10, 16, 19, 23};
  if (std::find(std::begin(kLengths), std::end(kLengths), text.size()) == std::end(kLengths)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return false;
  }
  out = text;
  return true;
}

// "2h", "90m", "1d", "1h30m", "45s": that long before nowMs; "today": since the local midnight. The
// stored form's prefix, as NormalizeTime gives it.
bool RelativeTime(const std::string& text, int64_t nowMs, std::string& out) {
  // Milliseconds since 1970, filled by either branch below.
  int64_t at = 0;
  if (text == "today") {
    std::time_t now = static_cast<std::time_t>(nowMs / 1000);
    std::tm local = {};
    if (localtime_r(&now, &local) == nullptr) return false;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Lets mktime work out whether summer time held at midnight. The flag from the current time
    // would be an hour off on a day when the clock changes.
    local.tm_isdst = -1;
    std::time_t midnight = std::mktime(&local);
    if (midnight == static_cast<std::time_t>(-1)) return false;
    at = static_cast<int64_t>(midnight) * 1000;
  } else {
    int64_t total = 0;
    size_t i = 0;
    while (i < text.size()) {
      size_t digits = i;
      int64_t number = 0;
      // The bound on number ends the loop after nine digits at the latest, so a long run of digits
      // cannot overflow. What was read is then refused below, either as too large or because a
      // digit stands where the unit should be.
      while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && number < 100000000)
        number = number * 10 + (text[digits++] - '0');
      // Refuses a unit without a number, as in "h", and a number without a unit, as in "90".
      if (digits == i || digits == text.size()) return false;
      const char unit = text[digits];
      const int64_t unitMs = unit == 's'   ? 1000
                             : unit == 'm' ? 60000
                             : unit == 'h' ? 3600000
                             : unit == 'd' ? 86400000
                                           : 0;
      if (unitMs == 0 || number >= 100000000) return false;
      // Parts add up in any order: "1h30m" gives 3600000 + 1800000 = 5400000 ms.
      total += number * unitMs;
      i = digits + 1;
    }
    // An empty text never enters the loop and would otherwise count as now. A span longer than the
    // time since 1970 would give a negative moment.
    if (text.empty() || total > nowMs) return false;
    at = nowMs - total;
  }
  out = FormatUtc(at);
  // Leaves the same form that NormalizeTime returns, without the zone mark.
  if (!out.empty() && out.back() == 'Z') out.pop_back();
  return true;
}

// A spreadsheet cell: quoted when needed; a text that a spreadsheet would run as a formula (a phone's
// text may begin with '=', '+', '-' or '@') gets a leading apostrophe.
std::string CsvCell(const std::string& text, bool fromOutside) {
  // The flag fromOutside marks texts that may come from a phone, a file name or a user; the others
  // are written as they are, apart from quoting.
  std::string value = text;
  // The apostrophe goes in before the quoting, so that it ends up inside the quotes: =A1,"x"
  // becomes "'=A1,""x""".
  if (fromOutside && !value.empty() && std::string("=+-@\t\r").find(value.front()) != std::string::npos)
    value.insert(0, 1, '\'');
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The header is printed even when there are no rows. The names in it and the values joined below
// must keep the same order, because nothing else ties them together.
void PrintCsv(const std::vector<StoredRow>& rows) {
  std::printf(
      "ended_at,started_at,duration_ms,station,port,com,phone,imei,factory_info,identity,result,result_code,"
      "result_text,container_name,container_digest,mode,run_id,row_id,serial_unread,imei_unread\r\n");
  for (const StoredRow& r : rows) {
    std::string line =
        FormatUtc(r.endMs) + "," + FormatUtc(r.startMs) + "," + std::to_string(r.durationMs) + "," +
        CsvCell(r.station, true) + "," + std::to_string(r.port) + "," + std::to_string(r.com) + "," +
        std::to_string(r.phone) + "," + CsvCell(r.imei, true) + "," + CsvCell(r.factoryInfo, true) + "," +
        CsvCell(r.identity, true) + "," + CsvCell(r.result, false) + "," + std::to_string(r.resultCode) +
        "," + CsvCell(r.text, true) + "," + CsvCell(r.containerName, true) + "," +
        CsvCell(r.containerDigest, false) + "," + CsvCell(r.mode, false) + "," + CsvCell(r.runId, false) +
        "," + CsvCell(r.rowId, false) + "," + (r.serialUnread ? "1" : "0") + "," + (r.imeiUnread ? "1" : "0");
    std::printf("%s\r\n", line.c_str());
  }
}

// Columns as wide as their widest cell (a COM104 or a long station name never pushes the others out of
// line); the last one runs free.
void PrintTable(const std::vector<StoredRow>& rows) {
  constexpr const char* kUnread = "(not read)";
  std::vector<std::vector<std::string>> cells = {
      {"ended (UTC)", "station", "port", "IMEI", "serial", "result", "seconds", "text / container"}};
  for (const StoredRow& r : rows) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(r.durationMs) / 1000.0);
    // A row without a result text shows the container name alone, with no separator before it.
    std::string text = r.text.empty() ? r.containerName : r.text + " / " + r.containerName;
    cells.push_back({FormatUtc(r.endMs), Printable(r.station, false), "COM" + std::to_string(r.com),
                     r.imeiUnread ? kUnread : Printable(r.imei, false),
                     r.serialUnread ? kUnread : Printable(r.factoryInfo, false), Printable(r.result, false),
                     seconds, Printable(text, false)});
  }
  // The last column keeps width 0, as nothing follows that would have to line up.
  std::vector<size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells)
    for (size_t i = 0; i + 1 < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  for (const auto& line : cells) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
      // Must be tested before any padding: with its width of 0, the subtraction for the last
      // column would wrap around to a huge count.
      if (i + 1 == line.size()) {
        out += line[i];
      } else if (i == 6) {  // seconds, right-aligned
        // Index 6 is the place of the seconds in the header row, so it must follow if columns are
        // moved. With a width of 7, "42.5" gets three blanks in front.
        out += std::string(widths[i] - line[i].size(), ' ') + line[i] + "  ";
      } else {
        out += line[i] + std::string(widths[i] - line[i].size() + 1, ' ');
      }
    }
    std::printf("%s\n", out.c_str());
  }
}

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the last byte stays NUL even if a long name is
  // cut without one.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
  return name;
}

}  // namespace

// The parser keeps references to the fields and writes to them while parsing, so options must
// outlive it. The default shown in the help is the value target has at this moment.
void AddResultsDbOptions(CLI::App& app, ResultsDbOptions& options) {
  app.add_option("--results-db", options.target,
                 "Results database: an SQLite file, or postgresql://... for a server that several stations "
                 "share; one row per phone")
      ->capture_default_str()
      ->type_name("FILE|URL");
  app.add_flag("--no-results-db", options.disabled, "Write no results database (the --results file stays)");
  app.add_option("--station", options.station,
                 "Station name in the results database (default: the host name)")
      ->type_name("NAME");
  app.add_option("--results-spool", options.spool,
                 "File that keeps the rows the database has not stored yet (default: the SQLite file's name "
                 "with .spool, or qxflash-results-STATION.spool for a server)")
      ->type_name("FILE");
}

// The returned subcommand belongs to app. db and query are bound by reference and must live until
// parsing is done.
CLI::App* AddResultsCommand(CLI::App& app, ResultsDbOptions& db, ResultsQueryOptions& query) {
  CLI::App* results = app.add_subcommand(
      "results",
      "Show phones from the results database: newest first, by IMEI, by time (UTC), failures only");
  results->add_option("--results-db", db.target, "Results database (SQLite file or postgresql://...)")
      ->capture_default_str()
      ->type_name("FILE|URL");
  results->add_option("--latest", query.latest, "At most this many phones, newest first (0: all)")
      ->capture_default_str()
      ->check(CLI::Range(0, 100000000))
      ->type_name("N");
  results->add_option("--imei", query.imei, "Only this IMEI")->type_name("IMEI");
  results->add_option("--serial", query.serial, "Only this factory serial (the factory information)")
      ->type_name("SERIAL");
  results
      ->add_option("--since", query.since,
                   "Only phones that ended at or after this time: UTC such as 2026-12-18T08:00, a duration "
                   "back from now such as 2h, 30m, 1d12h, or today (since local midnight)")
      ->type_name("TIME");
  results->add_option("--until", query.until, "Only phones that ended before this time (the same forms)")
      ->type_name("TIME");
  results->add_option("--station", query.station, "Only this station")->type_name("NAME");
  results->add_flag("--failures", query.failuresOnly, "Only failed phones");
  results->add_flag("--csv", query.csv, "Comma-separated values with a header line, for a spreadsheet");
  return results;
}

// Called after parsing, to fill in what the user left out.
bool FinishResultsDbOptions(ResultsDbOptions& options, std::string& error) {
  if (options.target.empty()) {
    error = "--results-db needs a file or a postgresql:// address (--no-results-db writes none)";
    return false;
  }
  if (options.station.empty()) options.station = HostName();
  // Comes after the station, because the default spool name can contain it.
  if (options.spool.empty()) options.spool = DefaultSpoolPath(options.target, options.station);
  return true;
}

// Expects options that FinishResultsDbOptions has completed. A null result means that no store is
// running, though context may already be partly filled.
std::unique_ptr<ResultsStore> StartResultsStore(const ResultsDbOptions& options, const std::string& dzPath,
                                                bool identifyOnly, ResultsContext& context,
                                                std::string& error) {
  context.station = options.station;
  context.runId = NewUuid();
  context.mode = identifyOnly ? "identify" : "flash";
  // Identified phones were not flashed with anything.
  if (!dzPath.empty() && !identifyOnly) {
    // Without a slash find_last_of returns npos, and adding 1 wraps it to 0, so the whole path is
    // taken as the name.
    context.containerName = dzPath.substr(dzPath.find_last_of('/') + 1);
    context.containerDigest = FileSha256(dzPath, error);
    // An empty digest means the container could not be read, so the run gets no store rather than
    // rows without a digest.
    if (context.containerDigest.empty()) return nullptr;
  }
  auto store = std::make_unique<ResultsStore>(MakeResultsBackend(options.target), options.spool);
  store->SetStation(options.station);
  if (!store->Start(error)) return nullptr;
  return store;
}

// The result is the exit code: 0 also when no phone matches, 1 when the database is absent or
// fails, 2 for a time that cannot be read.
int RunResultsCommand(const ResultsDbOptions& db, const ResultsQueryOptions& query) {
  ResultsFilter filter;
  filter.latest = query.latest;
  filter.imei = query.imei;
  filter.serial = query.serial;
  filter.station = query.station;
  filter.failuresOnly = query.failuresOnly;
  // The tuples hold pointers, so the loop reads the query and writes straight into filter.
  for (auto [text, out, name] : {std::tuple{&query.since, &filter.since, "--since"},
                                 std::tuple{&query.until, &filter.until, "--until"}}) {
    // The absolute form is tried first, and the clock is read only if that fails. An empty option
    // leaves its limit unset.
    if (!text->empty() && !NormalizeTime(*text, *out) && !RelativeTime(*text, WallClockMs(), *out)) {
      std::fprintf(stderr,
                   "qxflash results: %s: \"%s\" is not a UTC time such as 2026-12-18 or 2026-12-18T08:00:00, "
                   "a duration such as 2h or 30m, or today\n",
                   name, Printable(*text, false).c_str());
      return 2;
    }
  }
  // Only a file can be looked for this way; a server address goes straight to Open, which reports
  // its own failure.
  if (!IsPostgresAddress(db.target) && access(db.target.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "qxflash results: no results database %s\n", db.target.c_str());
    return 1;
  }
  std::unique_ptr<ResultsBackend> backend = MakeResultsBackend(db.target, true);
  std::string error;
  std::vector<StoredRow> rows;
  // Query runs only after Open has succeeded, so error holds the text of the step that failed.
  if (!backend->Open(error) || !backend->Query(filter, rows, error)) {
    std::fprintf(stderr, "qxflash results: %s: %s\n", backend->Describe().c_str(), error.c_str());
    return 1;
  }
  if (query.csv)
    PrintCsv(rows);
  else
    PrintTable(rows);
  return 0;
}

}  // namespace qxhost
