// The station run: one port instance per port, created on the interface thread (the caller of Run),
// which pumps the plug-in's messages and redraws; one worker thread per port drives the instance from
// phone to phone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/options.h"
#include "host/phone_road.h"
#include "host/plugin.h"
#include "host/results_db.h"
#include "host/results_file.h"
#include "host/station_observer.h"
#include "host/station_view.h"

namespace qx {
class CWakePipe;
}

namespace qxhost {

class Station final : public IStationControl {
 public:
  // results may be null (no results file).
  Station(const HostOptions& options, Plugin& plugin, StationView& view, ResultsFile* results);
  ~Station() override;
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Every finished phone becomes a row of store (may be null: no database), stored before the phone is
  // reported done.
  void SetResultsStore(ResultsStore* store, ResultsContext context) {
    m_store = store;
    m_context = std::move(context);
  }
  // What the whole-phone progress and its time left start from (before any phone finished here).
  void SetRoad(const RoadSetup& setup) { m_times = RoadTimes(setup); }
  // First line of the live table.
  void SetTitle(std::string title) { m_title = std::move(title); }
  // NewDll for every port on this thread; false (after a message) when one failed, with the instances
  // created so far deleted again.
  [[nodiscard]] bool CreatePorts();
  // Runs the workers until every port ended (its --phones were done, it timed out or gave up) or a stop
  // signal ended them, then deletes the port instances on this thread. Returns the exit status.
  int Run();
  // Before Run; observers outlive the station.
  void AddObserver(IStationObserver* observer) { m_observers.push_back(observer); }
  bool StopPort(int port) override;
  bool ResumePort(int port) override;
  void StopAll() override;

 private:
  class Callback;
  struct Port;
  enum class Phase { Created, Waiting, Remove, Idle, Identified, Downloading, Stopped, Ended };
  struct FailedPhone {
    int com = 0;
    std::string imei;
    int code = 0;
    std::string text;
  };
  enum class EndReason { None, PhonesDone, Stopped, TimedOut, GaveUp, NotRecorded };

  int OnNotify(Port& port, int code, int value, const char* text);
  void RunWorker(Port& port);
  void BeginWait(Port& port);
  // The phone port of COM com is listed (COM transport only).
  bool PhonePortPresent(int com) const;
  void PhoneIdentified(Port& port, std::string info0, std::string info1);
  // After the download: asks the plug-in again for an identity that was not read.
  void RereadIdentity(Port& port);
  void WaitUntilRecorded(Port& port, int downloadResult);
  // On the worker: stores the recorded phone's row, then reports it done. false with why when the row
  // could not be made durable: the port then takes no further phone.
  bool ReportRecorded(Port& port, std::string& why);
  void EndPort(Port& port, EndReason reason, const std::string& why);
  // A port stopped by request waits here until it is resumed (true) or the station stops (false).
  bool Park(Port& port);
  // Interface thread: ports whose finished phone left go on to wait; ports on the road get their
  // time-based progress republished.
  void Tick();
  // Under m_lock.
  void RecordPhone(Port& port, bool ok, std::string error);
  void RequestStop();
  bool Stopping(const Port& port) const;
  // Under m_lock: tells the observers about the port.
  void Publish(Port& port);
  // Under m_lock: what the port shows now.
  PortStatus StatusOf(Port& port, int64_t now);
  void DrawTable(bool force);
  // Says once that every port waits for its phone (and writes --ready-file).
  void AnnounceReady();
  void ShowStoreMessages();
  // Under m_lock: the shown state changed; from any other thread than the interface thread this also
  // wakes it.
  void MarkChanged();
  // Ends the interface thread's wait when called from another thread.
  void WakeInterface();
  // How long the interface thread may sleep in the plug-in's message wait before its next turn: until the
  // next redraw, republish or look at a port that is due, else a long bound (woken earlier by any news).
  int TurnWaitMs();
  // A thread that sleeps until a stop signal, a resize or a change of the device folder and then wakes the
  // interface thread.
  void WatchEvents();
  void DeletePorts();
  // 0 when every phone succeeded and no port stopped serving early, else 1 with one reason per cause.
  int ExitStatus(std::vector<std::string>& reasons) const;

  const HostOptions& m_options;
  Plugin& m_plugin;
  StationView& m_view;
  ResultsFile* m_results;
  ResultsStore* m_store = nullptr;
  ResultsContext m_context;
  std::string m_title;
  std::vector<std::unique_ptr<Port>> m_ports;
  std::vector<IStationObserver*> m_observers;
  std::atomic<bool> m_stop{false};

  mutable std::mutex m_lock;  // guards the ports' shown and recorded state, the view and the results file
  std::condition_variable m_recorded;
  bool m_dirty = true;
  int64_t m_lastDrawMs = 0;
  bool m_resultsWriteFailed = false;
  RoadTimes m_times;
  std::condition_variable m_resumed;
  std::vector<FailedPhone> m_failedPhones;
  int64_t m_lastTickMs = 0;
  int64_t m_lastRepublishMs = 0;
  // Interface thread only: the line (and --ready-file) that says every port waits for its first phone.
  bool m_readyAnnounced = false;
  int64_t m_allWaitingSinceMs = -1;
  int64_t m_readySettleMs = 0;
  const std::thread::id m_interfaceThread = std::this_thread::get_id();
  // The event thread: it sees the device folder change (the phones that must leave a port first are then
  // looked at at once instead of every tick) and signals.
  std::thread m_events;
  std::unique_ptr<qx::CWakePipe> m_eventsQuit;
  std::atomic<bool> m_folderWatched{false};
  std::atomic<uint64_t> m_folderChanges{0};
  uint64_t m_folderChangesSeen = 0;
};

}  // namespace qxhost
