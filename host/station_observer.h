// What the station tells those who watch it (the dashboard, a results store) and what it lets them ask of
// it. The station calls the observers on its worker and interface threads while it holds its own lock: an
// observer copies what it needs and returns at once; it never blocks, waits for a client or a database,
// or calls back into the station.
#pragma once

#include <cstdint>
#include <string>

#include "host/results_query.h"

namespace qxhost {

struct PortStatus {
  int port = 0;
  int com = 0;
  // "created", "waiting", "identified", "downloading", "ended"
  std::string phase;
  // The current step's text (the plug-in's last status, or the host's own: "Waiting for phone", "Done").
  std::string state;
  int progress = -1;  // percent, -1: no progress yet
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
  // Ends every port, like Ctrl-C.
  virtual void StopAll() = 0;
};

}  // namespace qxhost
