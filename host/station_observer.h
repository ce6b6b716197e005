// What the station tells those who watch it (the dashboard, a results store) and what it lets them ask of
// it. The station calls the observers on its worker and interface threads while it holds its own lock: an
// observer copies what it needs and returns at once; it never blocks, waits for a client or a database,
// or calls back into the station.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/results_query.h"

namespace qxhost {

struct PortStatus {
  int port = 0;
  int com = 0;
  // "created", "waiting" (for a phone), "remove" (a finished phone is still on the port), "idle" (no phone
  // came within the plug-in's wait; waiting again), "identified", "downloading", "stopped" (by request; may
  // resume), "ended"
  std::string phase;
  // The current step's text (the plug-in's last status, or the host's own: "Waiting for phone", "Done").
  std::string state;
  // The current step in the words of the line ("writing modem software 8.4 MB").
  std::string words;
  int progress = -1;          // the plug-in's percent of its current step, -1: no progress yet
  double progressRatio = -1;  // the whole phone, 0 to 1, only rising; -1: no phone on the road
  int64_t phoneStartMs = 0;   // monotonic clock when the phone on the road was identified
  int64_t phoneLeftMs = -1;   // expected time to its end; -1: unknown
  std::string identity;
  std::string factoryInfo;  // the factory serial; empty before a phone or when unread
  std::string imei;         // empty before a phone or when unread
  // The identified phone's plug-in gave no value or a placeholder for it.
  bool serialUnread = false;
  bool imeiUnread = false;
  int64_t stepStartMs = 0;  // monotonic clock (host_os.h MonotonicMs) when the current step began
  // The last finished phone of this port; lastResult is empty before the first.
  std::string lastResult;
  bool lastOk = false;
  int lastCode = -1;  // -1: none yet, 0: OK
  // The last failure, kept until a phone on this port is OK again: its code, the plug-in's text for it.
  int failCode = 0;
  std::string failText;
  // A person is needed at this port: the action word (REMOVE, RETRY, CHECK CABLE ...) and one line of advice.
  bool needsPerson = false;
  std::string action;
  std::string advice;
  // Result codes of the port's last phones, oldest first (0: OK), at most kHistory.
  static constexpr size_t kHistory = 10;
  std::vector<int> history;
  int phonesOk = 0;
  int phonesFailed = 0;
  bool stopRequested = false;
};

class IStationObserver {
 public:
  virtual ~IStationObserver() = default;
  // A port's shown state changed.
  virtual void PortChanged(const PortStatus& status) = 0;
  // A phone finished and was recorded. The station fills every field but station, containerName and
  // containerDigest, which the observer adds from what it was told at start.
  virtual void PhoneFinished(const ResultRow& row) = 0;
};

// Thread-safe; returns at once.
class IStationControl {
 public:
  virtual ~IStationControl() = default;
  // Ends the port after its current phone (a download is never interrupted). False: no such port.
  virtual bool StopPort(int port) = 0;
  // A port stopped by StopPort starts waiting for phones again. False: no such port, or not stopped.
  virtual bool ResumePort(int port) = 0;
  // Ends every port, like Ctrl-C.
  virtual void StopAll() = 0;
};

}  // namespace qxhost
