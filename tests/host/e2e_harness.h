// A whole station as separate processes: the real qxflash loading the real plug-in, and qxphone playing
// the phones (and, in the box transport, the port box and its relay). A run writes a small firmware
// container, starts the host, plugs the phones in once the host waits for them, lets the host do its
// --phones per port, and then collects the host's notifications and results records and the emulator's
// report with its verdict.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace qxtest {

struct StationSpec {
  std::string hostPorts = "1";  // qxflash --ports (COM number = port + 40)
  int transport = 1;
  int hostType = 21;  // 0: no --host-type, qxflash's own default (20)
  int phonesPerPort = 1;
  double timeScale = 0.01;
  // qxphone arguments besides ports, report and verdict (--fault ..., --set ..., --box, --mode ...).
  std::vector<std::string> phoneArgs;
  std::vector<std::string> hostArgs;
  // The ports' 40-second wait limit (qxflash --wait-timeout on). Off by default: a port then waits for
  // as long as the operator takes to bring the next phone.
  bool waitLimit = false;
  std::vector<std::string> env;   // added to both processes
  int limitMs = 240000;           // the host is killed after this (a hang is a failure, never a stall)
  bool emulatorPerPhone = false;  // one qxphone process per phone instead of one for the station
  int emulatorProcesses = 1;      // otherwise the phones split over this many qxphone processes
  bool verify = true;             // the emulator judges the phones against the firmware
  std::string firmware;           // empty: TestFirmware()
  // Called about ten times a second while the host runs, with its pid and the results written so far.
  std::function<void(pid_t hostPid, size_t results)> sample;
  // Called as often, with the emulator processes' pids.
  std::function<void(const std::vector<pid_t>& emulatorPids)> sampleEmulators;
};

// How one phone's run ended, as the notifications tell it.
struct PhoneOutcome {
  bool ok = false;
  int code = 0;  // the result code of "-.ERROR n : TEXT", 0 for OK
  std::string text;
};

struct StationRun {
  std::string error;  // the run could not be set up (nothing else is meaningful then)
  ChildResult host;
  ChildResult phones;
  nlohmann::json report;                // the emulator's report, with "verdict"
  std::vector<nlohmann::json> results;  // the host's results records
  std::vector<nlohmann::json> notes;    // the host's notifications (--json lines)
  // The plug-in's log lines of this run's host: its part of the log beside qxflash, which parallel
  // stations share (each writes its own part).
  std::string pluginLog;
  std::string workDir;
  // Per COM number: the outcome of each phone, in order, and any problem with the order of the
  // notifications (empty when the order is valid).
  std::map<int, std::vector<PhoneOutcome>> outcomes;
  std::map<int, std::string> orderProblems;
  // Phones of the report (by COM number, in serial order).
  std::vector<nlohmann::json> Phones(int com) const;
  // Those of them the host talked to (a phone already on a port when the port starts counts as the one
  // before, and the operator re-seats it unserved).
  std::vector<nlohmann::json> ServedPhones(int com) const;
  // The verdict entry of a phone, or null.
  nlohmann::json Verdict(int com, int serial) const;
};

// A box-transport station on TCP ports of its own: the test process's block, away from other tests' box
// links and from the ephemeral ports.
void UseBoxTransport(StationSpec& spec);

// The rows of the run's results database, as `qxflash results --csv` gives them: one map from the
// column name to its text per row; empty with error set when the command failed.
std::vector<std::map<std::string, std::string>> DatabaseRows(const StationRun& run, std::string& error);

// The small firmware the runs flash (written once per process), and its images' bytes.
const std::string& TestFirmware();

// Runs a station. `error` tells when it could not be set up.
StationRun RunStation(const StationSpec& spec);
// Removes the run's work folder.
void RemoveWorkDir(const StationRun& run);
// Milliseconds since the epoch of a notification's "time" ("2026-12-18T17:42:39.123Z"); -1 if malformed.
int64_t NoteTimeMs(const nlohmann::json& note);

// Checks one port's notifications: an identification opens each phone; "Load Bin", statuses and
// progress (65535 "0" immediately before every code 1) follow (in the box transport "Pebble Port Reset..."
// after a failed quiet attempt starts the download again at "Load Bin"; told directly, it may come ahead
// of that attempt's posted "Load Bin"); each phone ends with exactly one
// final report ("OK" and, with host type 21, code 4 value 100; or "-.ERROR n : TEXT" with code 3 for host
// type 21 and code 2 otherwise); nothing of a phone comes after its final report. Returns "" or the problem.
std::string CheckNotificationOrder(const std::vector<nlohmann::json>& notes, int hostType,
                                   std::vector<PhoneOutcome>& outcomes);

// The result code in an error text "-.ERROR 1002 : PARTI TBL"; -1 when the text has none.
int ErrorCode(const std::string& text);

// Open descriptors and threads of a process (from /proc), for leak checks.
int CountFds(int pid);
int CountThreads(int pid);

}  // namespace qxtest
