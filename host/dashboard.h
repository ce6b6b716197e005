// The dashboard's model: what the station's observers reported, turned into the JSON documents, the
// event stream and the metrics the HTTP server hands out. The station's threads only copy into it and
// wake its publisher thread; building texts and serving clients happen on the dashboard's own threads,
// so no client, however slow, can hold up a port.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/container_info.h"
#include "host/memory_history.h"
#include "host/results_query.h"
#include "host/station_observer.h"

namespace qxhost {

struct DashboardRun {
  std::string title;
  std::string station;
  bool hasContainer = false;
  ContainerInfo container;
  int phonesPerPort = 0;  // 0: no target
  int portCount = 0;
  bool identifyOnly = false;
  bool control = false;  // the page offers stop buttons
  // Start of the shift the page totals (wall clock ms), and how the page names it ("since 06:00").
  int64_t shiftStartMs = 0;
  std::string shiftLabel;
  int64_t startWallMs = 0;  // when the station started
  std::string version;      // qxflash's own version, for the build metric
};

// One event-stream client: a bounded queue of finished event texts. The publisher never waits for it; a
// client whose queue is full is closed and its browser reconnects with a fresh snapshot.
class EventClient {
 public:
  static constexpr size_t kMaxQueued = 512;
  // Next text to send, or empty after waitMs without one; nullptr once the client is closed.
  std::shared_ptr<const std::string> Next(int waitMs, bool& closed);
  // False when the client was closed (now or before).
  bool Push(std::shared_ptr<const std::string> text);
  void Close();

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::shared_ptr<const std::string>> m_queue;
  bool m_closed = false;
};

// Removes the secret settings (security code, pass phrase) from a text before it leaves the host.
class SecretFilter {
 public:
  SecretFilter();  // from the settings
  explicit SecretFilter(std::vector<std::string> secrets);
  std::string operator()(const std::string& text) const;

 private:
  std::vector<std::string> m_secrets;
};

class Dashboard final : public IStationObserver {
 public:
  static constexpr size_t kLatestResults = 50;
  static constexpr size_t kMaxEventClients = 256;
  // Publisher turn: changes within one are sent together.
  static constexpr int kPublishMs = 200;

  // history: where "flashed before" and the latest results come from; null: this run's own memory.
  // monotonicMs: the clock of the station's monotonic stamps, of elapsed times and of the rates; null:
  // MonotonicMs (a test gives a clock of its own to see the rates at times it chooses).
  Dashboard(DashboardRun run, IResultsHistory* history, SecretFilter filter = SecretFilter(),
            std::function<int64_t()> monotonicMs = nullptr);
  ~Dashboard() override;
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  void PortChanged(const PortStatus& status) override;
  void PhoneFinished(const ResultRow& row) override;

  const DashboardRun& Run() const { return m_run; }
  nlohmann::json PortsJson();
  nlohmann::json SummaryJson();
  nlohmann::json ResultsJson(size_t count);
  std::string MetricsText();

  // A new event-stream client with its first event (the whole state) queued; nullptr when there are too
  // many clients.
  std::shared_ptr<EventClient> Subscribe();
  void Unsubscribe(const std::shared_ptr<EventClient>& client);
  // The station ended (Shutdown ran), and the event that tells a browser so.
  bool Ended();
  std::string EndedEvent() const;
  // Ends the publisher and closes every client; each is told first that the station ended.
  void Shutdown();

 private:
  struct PortEntry {
    PortStatus status;
    bool flashedBefore = false;
    std::string checkedIdentity;  // the IMEI and serial flashedBefore answers for (IdentityKey)
    int progressAtEnd = 0;
  };
  // Per port and code: how many phones ended so.
  struct CodeCount {
    int ok = 0;
    int failed = 0;
  };

  void Publisher();
  // Under m_lock: takes in what the station reported since, in the order it came; a reader other than
  // the publisher wakes it to send the changes.
  void TakeInLocked(bool tellPublisher = true);
  void ApplyPortChanged(const PortStatus& status);
  void ApplyPhoneFinished(const ResultRow& row);
  void Broadcast(std::shared_ptr<const std::string> text);
  nlohmann::json PortJson(const PortEntry& entry, int64_t nowMs) const;
  nlohmann::json SummaryJsonLocked(int64_t nowMs) const;
  nlohmann::json ResultJson(const ResultRow& row) const;
  // Expected time until every port has done its --phones; -1 without a target or an estimate.
  int64_t BatchLeftMsLocked(int64_t nowMs) const;
  std::string Clean(const std::string& text) const;

  DashboardRun m_run;
  MemoryResultsHistory m_memory;
  IResultsHistory* m_history;
  SecretFilter m_filter;
  std::function<int64_t()> m_now;
  int64_t m_startMs;

  // What the station reported and nobody has taken in yet. The station's threads take this lock only,
  // for a copy, never the one a client's request holds while a document is built from the model.
  struct Report {
    bool finished = false;  // row, else status
    PortStatus status;
    ResultRow row;
  };
  std::mutex m_inboxLock;  // the four below
  std::condition_variable m_inboxChanged;
  std::vector<Report> m_inbox;
  bool m_takenIn = false;  // a reader took reports in: the publisher has changes to send
  bool m_publisherStop = false;

  std::mutex m_lock;  // everything below
  std::map<int, PortEntry> m_ports;
  std::set<int> m_changedPorts;
  std::vector<ResultRow> m_newResults;
  bool m_stop = false;
  int m_ok = 0;
  int m_failed = 0;
  int m_identified = 0;
  // Phones of an identify run whose identity could not be read: failed phones, outside the flashed ones
  // that the yield and the shift's totals count.
  int m_identifyFailed = 0;
  // Phones that ended OK, flashed or (in an identify run) identified: what the phones-per-hour rates count,
  // since a station's output is the phones it did, not the attempts.
  int m_doneOk = 0;
  uint64_t m_bytesWritten = 0;
  // End times (monotonic) of the phones done OK in the last quarter of an hour, for the recent rate.
  std::deque<int64_t> m_recentEnds;
  // Phones per port and result code (0 OK); the codes are the plug-in's few, so the series stay bounded.
  std::map<std::tuple<int, std::string, int>, uint64_t> m_byPortCode;  // port, result, code
  std::map<int, int> m_finishedOnPort;
  std::map<int, int> m_failuresByCode;
  // Totals of this station's shift from the results database when the station started.
  int m_shiftOkBefore = 0;
  int m_shiftFailedBefore = 0;
  bool m_shiftKnown = false;
  // Per port: end of its last phone (monotonic), and the sum and count of the gaps from one phone's end
  // to the next one's end: a port's cycle, for the batch estimate.
  std::map<int, int64_t> m_lastEndMs;
  int64_t m_cycleSumMs = 0;
  int m_cycleCount = 0;
  int64_t m_okDurationSumMs = 0;
  int m_okDurationCount = 0;
  std::vector<uint64_t> m_durationBuckets;  // per bound of kDurationBounds, cumulative on output
  double m_durationSum = 0;
  uint64_t m_durationCount = 0;

  std::mutex m_clientsLock;
  std::vector<std::shared_ptr<EventClient>> m_clients;
  uint64_t m_droppedClients = 0;

  std::thread m_publisher;
};

}  // namespace qxhost
