// What the station knows of finished phones, for the dashboard: the latest results and whether a phone
// was flashed OK before with the same firmware. The station's own memory answers for the current run; a
// results database answers across runs and stations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxhost {

// One finished phone.
struct ResultRow {
  std::string station;      // --station, default the host name
  int port = 0;             // host port number
  int com = 0;              // COM number (port + 40)
  int phone = 0;            // phone number on its port in this run, from 1
  std::string factoryInfo;  // the factory serial (identity string 0); empty when unread
  std::string imei;         // identity string 1; empty when unread
  // The plug-in gave no value or a placeholder ("NOT_ACTIVE______", "DLOAD_READ_FAIL", ...) for it.
  bool serialUnread = false;
  bool imeiUnread = false;
  std::string containerName;    // file name of the firmware container without its folder; empty: none
  std::string containerDigest;  // lowercase hex SHA-256 of the container file; empty: none
  int64_t startMs = 0;          // wall clock, milliseconds since 1970 UTC
  int64_t endMs = 0;
  int64_t durationMs = 0;
  bool ok = false;
  int resultCode = 0;  // 0 OK; otherwise the plug-in's error number from its text, or 1 when it gave none
  std::string result;  // "OK", "FAILED" or "IDENTIFIED"
  std::string text;    // the failure text, empty for a phone that passed
  std::string mode;    // "flash" or "identify"
};

// Implementations are thread-safe. A query may block (a database), so the station's worker and interface
// threads never call it; the dashboard asks from its own threads.
class IResultsHistory {
 public:
  virtual ~IResultsHistory() = default;
  // True when a row holds this IMEI or this serial (either may be empty: not asked) flashed OK ("OK",
  // mode "flash") with the container of this digest.
  virtual bool FlashedOkBefore(const std::string& imei, const std::string& serial,
                               const std::string& containerDigest) = 0;
  // The newest count rows, newest first.
  virtual std::vector<ResultRow> Latest(size_t count) = 0;
  // Phones of this station that finished OK and failed since sinceMs (wall clock); false when the history
  // cannot tell (no database, or it is away).
  virtual bool CountSince(int64_t sinceMs, int& ok, int& failed) {
    (void)sinceMs;
    ok = failed = 0;
    return false;
  }
};

}  // namespace qxhost
