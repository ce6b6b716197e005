// Settings of the results database, on the station's command line and on `qxflash results`.
#pragma once

#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace qxhost {

class ResultsStore;
struct ResultsContext;

constexpr const char* kDefaultResultsDb = "qxflash-results.sqlite";

struct ResultsDbOptions {
  std::string target = kDefaultResultsDb;  // SQLite file or postgresql:// address
  bool disabled = false;
  std::string station;  // empty: the host name
  std::string spool;    // empty: beside the SQLite file, or in the current folder for a server
};

struct ResultsQueryOptions {
  int latest = 50;
  std::string imei;
  std::string serial;
  std::string since;
  std::string until;
  std::string station;
  bool failuresOnly = false;
  bool csv = false;
};

// The station's options --results-db, --no-results-db, --station and --results-spool.
void AddResultsDbOptions(CLI::App& app, ResultsDbOptions& options);
// The subcommand `qxflash results`.
CLI::App* AddResultsCommand(CLI::App& app, ResultsDbOptions& db, ResultsQueryOptions& query);
// Checks and fills in the options after parsing; false with error on bad usage.
bool FinishResultsDbOptions(ResultsDbOptions& options, std::string& error);
// The run's results store: reads the container's digest, opens the spool and the database and starts
// the writer. nullptr with error when the rows could not be kept safe (no spool, unreadable container).
std::unique_ptr<ResultsStore> StartResultsStore(const ResultsDbOptions& options, const std::string& dzPath,
                                                bool identifyOnly, ResultsContext& context,
                                                std::string& error);
// Runs `qxflash results`; returns the exit status.
int RunResultsCommand(const ResultsDbOptions& db, const ResultsQueryOptions& query);

}  // namespace qxhost
