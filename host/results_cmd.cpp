// The results database's command-line options and `qxflash results`.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "host/host_os.h"
#include "host/results_db.h"
#include "host/results_options.h"
#include "host/station_view.h"

namespace qxhost {

namespace {

// "2026-12-18", "2026-12-18T10:07", "2026-12-18 10:07:36", with an optional ".123" and "Z": UTC, as the
// rows store it. Returned in the stored form's prefix, so that text order is time order.
bool NormalizeTime(std::string text, std::string& out) {
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  // Digits where the pattern has 'd', the pattern's character elsewhere.
  static const std::string kPattern = "dddd-dd-ddTdd:dd:dd.ddd";
  static const size_t kLengths[] = {10, 16, 19, 23};
  if (std::find(std::begin(kLengths), std::end(kLengths), text.size()) == std::end(kLengths)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return false;
  }
  out = text;
  return true;
}

// A spreadsheet cell: quoted when needed; a text that a spreadsheet would run as a formula (a phone's
// text may begin with '=', '+', '-' or '@') gets a leading apostrophe.
std::string CsvCell(const std::string& text, bool fromOutside) {
  std::string value = text;
  if (fromOutside && !value.empty() && std::string("=+-@\t\r").find(value.front()) != std::string::npos)
    value.insert(0, 1, '\'');
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

void PrintCsv(const std::vector<StoredRow>& rows) {
  std::printf(
      "ended_at,started_at,duration_ms,station,port,com,phone,imei,factory_info,identity,result,result_code,"
      "result_text,container_name,container_digest,mode,run_id,row_id\r\n");
  for (const StoredRow& r : rows) {
    std::string line = FormatUtc(r.endMs) + "," + FormatUtc(r.startMs) + "," + std::to_string(r.durationMs) +
                       "," + CsvCell(r.station, true) + "," + std::to_string(r.port) + "," +
                       std::to_string(r.com) + "," + std::to_string(r.phone) + "," + CsvCell(r.imei, true) +
                       "," + CsvCell(r.factoryInfo, true) + "," + CsvCell(r.identity, true) + "," +
                       CsvCell(r.result, false) + "," + std::to_string(r.resultCode) + "," +
                       CsvCell(r.text, true) + "," + CsvCell(r.containerName, true) + "," +
                       CsvCell(r.containerDigest, false) + "," + CsvCell(r.mode, false) + "," +
                       CsvCell(r.runId, false) + "," + CsvCell(r.rowId, false);
    std::printf("%s\r\n", line.c_str());
  }
}

void PrintTable(const std::vector<StoredRow>& rows) {
  std::printf("%-24s %-16s %-5s %-16s %-10s %8s  %s\n", "ended (UTC)", "station", "port", "IMEI", "result",
              "seconds", "text / container");
  for (const StoredRow& r : rows) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(r.durationMs) / 1000.0);
    std::string text = r.text.empty() ? r.containerName : r.text + " / " + r.containerName;
    std::printf("%-24s %-16s %-5s %-16s %-10s %8s  %s\n", FormatUtc(r.endMs).c_str(),
                Printable(r.station, false).c_str(), ("COM" + std::to_string(r.com)).c_str(),
                Printable(r.imei, false).c_str(), Printable(r.result, false).c_str(), seconds,
                Printable(text, false).c_str());
  }
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
  return name;
}

}  // namespace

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
  results
      ->add_option("--since", query.since,
                   "Only phones that ended at or after this time, e.g. 2026-12-18T08:00")
      ->type_name("TIME");
  results->add_option("--until", query.until, "Only phones that ended before this time")->type_name("TIME");
  results->add_option("--station", query.station, "Only this station")->type_name("NAME");
  results->add_flag("--failures", query.failuresOnly, "Only failed phones");
  results->add_flag("--csv", query.csv, "Comma-separated values with a header line, for a spreadsheet");
  return results;
}

bool FinishResultsDbOptions(ResultsDbOptions& options, std::string& error) {
  if (options.target.empty()) {
    error = "--results-db needs a file or a postgresql:// address (--no-results-db writes none)";
    return false;
  }
  if (options.station.empty()) options.station = HostName();
  if (options.spool.empty()) options.spool = DefaultSpoolPath(options.target, options.station);
  return true;
}

std::unique_ptr<ResultsStore> StartResultsStore(const ResultsDbOptions& options, const std::string& dzPath,
                                                bool identifyOnly, ResultsContext& context,
                                                std::string& error) {
  context.station = options.station;
  context.runId = NewUuid();
  context.mode = identifyOnly ? "identify" : "flash";
  // Identified phones were not flashed with anything.
  if (!dzPath.empty() && !identifyOnly) {
    context.containerName = dzPath.substr(dzPath.find_last_of('/') + 1);
    context.containerDigest = FileSha256(dzPath, error);
    if (context.containerDigest.empty()) return nullptr;
  }
  auto store = std::make_unique<ResultsStore>(MakeResultsBackend(options.target), options.spool);
  store->SetStation(options.station);
  if (!store->Start(error)) return nullptr;
  return store;
}

int RunResultsCommand(const ResultsDbOptions& db, const ResultsQueryOptions& query) {
  ResultsFilter filter;
  filter.latest = query.latest;
  filter.imei = query.imei;
  filter.station = query.station;
  filter.failuresOnly = query.failuresOnly;
  for (auto [text, out, name] : {std::tuple{&query.since, &filter.since, "--since"},
                                 std::tuple{&query.until, &filter.until, "--until"}}) {
    if (!text->empty() && !NormalizeTime(*text, *out)) {
      std::fprintf(
          stderr, "qxflash results: %s: \"%s\" is not a UTC time such as 2026-12-18 or 2026-12-18T08:00:00\n",
          name, Printable(*text, false).c_str());
      return 2;
    }
  }
  if (!IsPostgresAddress(db.target) && access(db.target.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "qxflash results: no results database %s\n", db.target.c_str());
    return 1;
  }
  std::unique_ptr<ResultsBackend> backend = MakeResultsBackend(db.target, true);
  std::string error;
  std::vector<StoredRow> rows;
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
