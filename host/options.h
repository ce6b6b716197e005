// Command line of the station host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/results_options.h"

namespace qxhost {

// Port numbers of the host (COM number = port + 40). COM numbers are 8-bit, so the COM device transport runs
// ports 1-215 (COM41 to COM255): it uses neither the relay board's COM103 nor the phones' AT command ports
// (COM number + 100), which only the port box transport drives.
constexpr int kFirstPort = 1;
constexpr int kLastPort = 215;
// The port box has slots for COM41 to COM56 only (their AT command ports are COM141 to COM156).
constexpr int kLastBoxPort = 16;
constexpr int kComOffset = 40;

enum class OutputMode { Auto, Plain, Json };

struct HostOptions {
  std::string pluginPath;  // empty: libqx512a.so beside the executable
  int transport = 1;
  // 20: the plug-in reads the IMEI and the factory serial of every phone; 21 reads the serial only.
  int hostType = 20;
  std::string dzPath;
  std::vector<int> ports;
  int phonesPerPort = 0;  // 0: until Ctrl-C
  OutputMode output = OutputMode::Auto;
  std::string resultsPath;
  std::string readyFile;  // written once every port waits for its first phone
  bool identifyOnly = false;
  std::optional<double> timeScale;
  bool waitTimeout = true;
  // The old way: a port whose wait for a phone timed out ends (--wait-timeout end) instead of waiting again.
  bool endOnWaitTimeout = false;
  bool fastReattach = false;  // end the plug-in's waits for a phone as soon as it is back
  bool doctor = false;
  std::string doctorUser;  // doctor --user
  int doctorTransport = 1;
  ResultsDbOptions resultsDb;
  ResultsQueryOptions resultsQuery;
  bool resultsCommand = false;  // `qxflash results`
  // Dashboard (--http); httpPort -1: none.
  std::string httpAddress;
  int httpPort = -1;
  bool httpAllowRemote = false;
  bool httpControl = false;
  // The control token lives in this file (read when it exists, created 0600 otherwise) instead of the
  // start line's address.
  std::string httpTokenFile;
  // The shift the dashboard totals starts at this local time of day (the latest one before the start).
  int shiftHour = 0;
  int shiftMinute = 0;
};

// Parses "1-4,7,9-10": port numbers and ranges, in any order; duplicates are merged. Returns the sorted
// list, or nothing with error set.
std::optional<std::vector<int>> ParsePortList(const std::string& text, std::string& error);

enum class ParseOutcome { Run, Exit };

// Parses argv. On Exit, exitCode is what the process returns (0 after --help, 2 on bad usage) and the
// message has been printed.
ParseOutcome ParseCommandLine(int argc, char** argv, HostOptions& options, int& exitCode);

}  // namespace qxhost
