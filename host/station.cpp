#include "host/station.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "host/host_os.h"
#include "host/identity.h"
#include "host/phone_text.h"
#include "platform/clock.h"
#include "platform/dir_watch.h"
#include "platform/poll_set.h"
#include "platform/settings.h"
#include "platform/stop_signals.h"

namespace qxhost {

namespace {

// Longest wait inside PumpMessages while the interface thread must look again on its own: a plug-in that
// cannot be woken, the start (until every port waits), a stop that a port's wait has yet to take.
constexpr int kPumpWaitMs = 50;
// Longest wait otherwise: everything that needs the interface thread wakes it (the plug-in's messages, the
// workers, the dashboard's controls, signals, the device folder); this only bounds a wake that went astray.
constexpr int kLongestWaitMs = 5000;
// How often the event thread tries again to watch a device folder that is missing.
constexpr int kRewatchMs = 1000;
// How long after the last worker called WaitForPhone the station says it waits. A settle, not an event:
// the plug-in takes its first look at the port (a phone found there counts as the one before) inside
// WaitForPhone and tells the host nothing until a phone comes, so the workers get this long to reach it.
// Scripts and tests wait for the line (or the ready file), never for this time.
constexpr int64_t kReadySettleMs = 100;
// In the box transport the plug-in's first look at a port listens for the box for as long as the box
// link's open waits for it (virtual ms, with the clock's real-time floor): a box that connects meanwhile
// counts as the phone before.
constexpr uint32_t kBoxFirstLookMs = 3000;
// The table is redrawn at most this often, and at least once a second for the elapsed times.
constexpr int64_t kRedrawMs = 100;
constexpr int64_t kElapsedTickMs = 1000;
// WaitForPhone answers 0 without a stop, a time-out or any other reason this many times in a row: the
// port is given up rather than retried forever.
constexpr int kFruitlessWaits = 3;
// Longest text taken from a notification; a text without its NUL must not make the host read on.
constexpr size_t kMaxNotifyText = 4096;
constexpr const char* kErrorPrefix = "-.ERROR";
// The plug-in's text when the phone before (or one on the port at the start) was not unplugged.
constexpr const char* kPhoneNotRemoved = "DISCONNECT TIMEOUT";
// Longest wait of a worker for the database to store its phone's row; the row is in the synced spool
// before, so a slower database only delays the row, never loses it.
constexpr int kRowStoreWaitMs = 3000;

const char* PhaseName(int phase) {
  static const char* const kNames[] = {"created",    "waiting",     "remove",  "idle",
                                       "identified", "downloading", "stopped", "ended"};
  return phase >= 0 && phase < 8 ? kNames[phase] : "unknown";
}

// How often the interface thread looks for a finished phone that left, and republishes the progress of
// the phones on the road (their waits advance with the clock, not with notifications).
constexpr int64_t kTickMs = 250;
constexpr int64_t kRepublishMs = 1000;

// The plug-in's identity reads never fail outright: a phone that answered neither DIAG nor the download
// protocol gets a placeholder instead of its factory text. Empty when the phone was identified.
std::string IdentityReadError(const PhoneIdentity& identity) {
  if (!identity.serialUnread) return "";
  if (identity.serialPlaceholder.empty()) return "no identity read";
  return "identity unreadable: " + identity.serialPlaceholder;
}

// What the line and the records show of an identity.
std::string ShownIdentity(const PhoneIdentity& identity) {
  return (identity.serialUnread ? std::string("serial not read") : identity.serial) + " " +
         (identity.imeiUnread ? std::string("IMEI not read") : identity.imei);
}

}  // namespace

class Station::Callback final : public CHostCallback {
 public:
  Callback(Station& station, Port& port) : m_station(station), m_port(port) {}
  int Notify(int nCode, int nValue, const char* pszText) override {
    return m_station.OnNotify(m_port, nCode, nValue, pszText);
  }

 private:
  Station& m_station;
  Port& m_port;
};

struct Station::Port {
  int port = 0;
  int com = 0;
  CInterfaceTemplate* instance = nullptr;
  std::unique_ptr<Callback> callback;
  std::thread worker;
  std::atomic<bool> stopRequested{false};

  // Guarded by Station::m_lock from here on.
  Phase phase = Phase::Created;
  std::string state = "Created";
  int progress = -1;
  std::string identity;
  // The last identified phone's IMEI and other identification, shown until the next phone.
  std::string shownImei;
  std::string shownIdentity;
  std::string lastResult;
  int64_t phaseStartMs = 0;
  int phonesOk = 0;
  int phonesFailed = 0;
  EndReason end = EndReason::None;
  std::string endWhy;
  bool workerDone = false;
  // The whole phone's road, and what the port keeps across phones: the last failure until the next OK,
  // whether its phone was replaced since, the last results.
  PhoneRoad road;
  int lastCode = -1;
  int failCode = 0;
  bool failureOpen = false;  // the failed phone has not been followed by the next phone yet
  std::deque<int> history;
  // The last wait ended by the plug-in's time limit: waiting again, shown as idle (or still "remove").
  bool rewait = false;
  bool rewaitRemove = false;
  bool rewaitSaid = false;

  // The phone being waited for or flashed.
  int phoneNumber = 0;
  bool waitTimedOut = false;
  // The phone port was listed when the wait began: the line asks to remove the phone until it is gone.
  bool leaveFirst = false;
  // The worker has called WaitForPhone at least once.
  bool waitStarted = false;
  std::string waitFailText;
  std::string notifiedIdentity;
  std::string info0;
  std::string info1;
  // The phone's identity as recorded, and that of the port's last phone whose IMEI was read.
  PhoneIdentity phoneId;
  std::optional<PhoneIdentity> previousId;
  bool failSeen = false;
  std::string failText;
  std::string lastStatus;
  int64_t startWallMs = 0;
  // Handshake with the interface thread after Download returned: the notifications that the plug-in
  // posted during Download are delivered by the next PumpMessages, and only then is the phone recorded.
  bool downloadReturned = false;
  int downloadResult = 0;
  bool recorded = true;
  // What RecordPhone left for the worker to store and report.
  std::optional<StoredRow> row;
  std::string doneLine;
  // What the observers were last told: the current step and since when.
  std::string stepState;
  Phase stepPhase = Phase::Created;
  int64_t stepStartMs = 0;
};

Station::Station(const HostOptions& options, Plugin& plugin, StationView& view, ResultsFile* results)
    : m_options(options), m_plugin(plugin), m_view(view), m_results(results) {}

Station::~Station() {
  // Run joins the workers; this only covers a station that never ran.
  DeletePorts();
}

bool Station::CreatePorts() {
  for (int number : m_options.ports) {
    auto port = std::make_unique<Port>();
    port->port = number;
    port->com = number + kComOffset;
    port->callback = std::make_unique<Callback>(*this, *port);
    port->phaseStartMs = MonotonicMs();
    if (m_plugin.NewDll(port->callback.get(), port->instance, number) != 1 || port->instance == nullptr) {
      m_view.Message("qxflash: the plug-in could not create the port instance of port " +
                     std::to_string(number) + " (COM" + std::to_string(port->com) + ")");
      DeletePorts();
      return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    Publish(*port);
    m_ports.push_back(std::move(port));
  }
  return true;
}

void Station::DeletePorts() {
  // StopPort may look at the list from another thread meanwhile.
  std::vector<std::unique_ptr<Port>> ports;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ports.swap(m_ports);
  }
  for (auto& port : ports) {
    if (port->worker.joinable()) port->worker.join();
    if (port->instance != nullptr && m_plugin.DeleteDll(port->instance) != 1) port->instance = nullptr;
  }
}

int Station::OnNotify(Port& port, int code, int value, const char* text) {
  std::string message = text != nullptr ? std::string(text, strnlen(text, kMaxNotifyText)) : std::string();
  std::lock_guard<std::mutex> guard(m_lock);
  m_view.Notification(port.port, port.com, code, value, message, WallClockMs());
  bool downloading = port.phase == Phase::Downloading || port.phase == Phase::Identified;
  switch (code) {
    case QX_NOTIFY_PROGRESS:
      port.progress = std::clamp(value, 0, 100);
      port.road.Percent(port.progress);
      break;
    case QX_NOTIFY_STATUS:
      port.state = message;
      port.lastStatus = message;
      port.road.Status(message, MonotonicMs());
      // With a host type other than 21 the plug-in reports its error line as a status.
      if (downloading && message.rfind(kErrorPrefix, 0) == 0) {
        port.failSeen = true;
        port.failText = message;
      }
      break;
    case QX_NOTIFY_FAILED:
      if (downloading) {
        port.failSeen = true;
        // An empty failure text follows the status that explains it ("-.Unknown").
        port.failText = !message.empty() ? message : !port.lastStatus.empty() ? port.lastStatus : "FAILED";
      } else {
        port.waitTimedOut = true;
        port.waitFailText = message;
      }
      port.state = message.empty() ? "Failed" : message;
      break;
    case QX_NOTIFY_COMPLETED:
      port.progress = 100;
      break;
    case QX_NOTIFY_IDENTIFIED:
    case QX_NOTIFY_IDENTIFIED_EX:
      if (!message.empty()) port.notifiedIdentity = message;
      break;
    case QX_NOTIFY_STOPPED:
      port.state = message;
      break;
    default:
      break;
  }
  Publish(port);
  MarkChanged();
  return 1;
}

bool Station::PhonePortPresent(int com) const {
  // Only the COM transport shows a phone as its port's device link; the box tells the plug-in alone.
  if (m_options.transport == 2) return false;
  struct stat st {};
  return ::stat((qx::GetSettings().DeviceDir() + "/COM" + std::to_string(com)).c_str(), &st) == 0;
}

void Station::BeginWait(Port& port) {
  std::lock_guard<std::mutex> guard(m_lock);
  // The plug-in first waits for the finished phone (or one already on the port at start) to be
  // unplugged, then for the next one.
  const bool finished = port.phonesOk + port.phonesFailed > 0;
  // Only a port the host saw listed can be seen to go; otherwise the line keeps asking until the next phone.
  port.leaveFirst = PhonePortPresent(port.com);
  // In the COM transport a phone shows as its port's link: one that is not listed has gone already. The box
  // tells the plug-in alone, so there the line asks until the next phone.
  bool remove = port.rewait ? port.rewaitRemove : port.leaveFirst || (finished && m_options.transport == 2);
  if (port.rewait && port.leaveFirst) remove = true;
  port.phase = remove ? Phase::Remove : port.rewait ? Phase::Idle : Phase::Waiting;
  port.state = remove        ? "Remove the phone"
               : port.rewait ? "Idle: no phone came, waiting again"
                             : "Waiting for phone";
  // A phone found on the port at start counts as the one before: it must leave before the port takes a
  // phone. Said at once, not only after the wait for its removal ran out.
  if (!finished && port.leaveFirst && !port.rewait)
    m_view.Event("COM" + std::to_string(port.com) + ": remove the phone on COM" + std::to_string(port.com) +
                 " to start (a phone already on the port counts as the one before)");
  port.rewait = false;
  port.progress = -1;
  port.phaseStartMs = MonotonicMs();
  port.phoneNumber = port.phonesOk + port.phonesFailed + 1;
  port.waitTimedOut = false;
  port.waitFailText.clear();
  port.notifiedIdentity.clear();
  port.info0.clear();
  port.info1.clear();
  // No phone yet: nothing is unread.
  port.phoneId = PhoneIdentity{};
  port.phoneId.serialUnread = false;
  port.phoneId.imeiUnread = false;
  port.failSeen = false;
  port.failText.clear();
  port.lastStatus.clear();
  Publish(port);
  MarkChanged();
}

void Station::PhoneIdentified(Port& port, std::string info0, std::string info1) {
  std::lock_guard<std::mutex> guard(m_lock);
  port.phase = Phase::Identified;
  port.road.Begin(MonotonicMs());
  port.failureOpen = false;
  port.rewaitSaid = false;
  port.info0 = std::move(info0);
  port.info1 = std::move(info1);
  port.startWallMs = WallClockMs();
  port.phaseStartMs = MonotonicMs();
  port.state = m_options.identifyOnly ? "Identified" : "Downloading";
  port.phoneId = ResolveIdentity(port.info0, port.notifiedIdentity, port.info1,
                                 port.previousId ? &*port.previousId : nullptr);
  port.identity = ShownIdentity(port.phoneId);
  port.shownImei = port.phoneId.imei;
  port.shownIdentity = !IsUnreadIdentity(port.notifiedIdentity) ? port.notifiedIdentity : port.phoneId.serial;
  port.recorded = false;
  port.downloadReturned = false;
  if (!m_options.identifyOnly) port.phase = Phase::Downloading;
  Publish(port);
  MarkChanged();
}

void Station::RecordPhone(Port& port, bool ok, std::string error) {
  int64_t endWallMs = WallClockMs();
  const char* result = !ok ? "FAILED" : m_options.identifyOnly ? "IDENTIFIED" : "OK";
  if (ok)
    ++port.phonesOk;
  else
    ++port.phonesFailed;
  port.lastResult = ok ? result : std::string("FAILED ") + error;
  port.state = result;
  if (ok && !m_options.identifyOnly) port.progress = 100;
  port.recorded = true;
  port.phase = Phase::Waiting;
  port.road.End(MonotonicMs(), ok, m_times);
  int code = ok ? 0 : ResultCodeOf(error);
  port.lastCode = code;
  if (ok) {
    port.failCode = 0;
  } else {
    port.failCode = code;
    port.failureOpen = true;
    m_failedPhones.push_back({port.com, port.info1, code, error});
  }
  port.history.push_back(code);
  while (port.history.size() > PortStatus::kHistory) port.history.pop_front();

  const PhoneIdentity& id = port.phoneId;
  if (!id.imeiUnread) port.previousId = id;
  if (m_results != nullptr) {
    // info0, info1 and identity are the plug-in's own strings; serial and imei what was read of them.
    nlohmann::ordered_json record = {{"port", port.port},
                                     {"com", port.com},
                                     {"phone", port.phoneNumber},
                                     {"serial", id.serial},
                                     {"imei", id.imei},
                                     {"serial_unread", id.serialUnread},
                                     {"imei_unread", id.imeiUnread},
                                     {"identity", port.notifiedIdentity},
                                     {"info0", port.info0},
                                     {"info1", port.info1},
                                     {"start", FormatUtc(port.startWallMs)},
                                     {"end", FormatUtc(endWallMs)},
                                     {"result", result},
                                     {"error", error}};
    if (!m_results->Write(record) && !m_resultsWriteFailed) {
      m_resultsWriteFailed = true;
      m_view.Message("qxflash: writing the results file failed; the results are still shown here");
    }
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s",
                static_cast<double>(endWallMs - port.startWallMs) / 1000.0);
  port.doneLine = "COM" + std::to_string(port.com) + " phone " + std::to_string(port.phoneNumber) + ": " +
                  result + (ok ? "" : " (" + error + ")") +
                  (port.identity.empty() ? "" : ", " + port.identity) + ", " + seconds;
  ResultRow row;
  row.port = port.port;
  row.com = port.com;
  row.phone = port.phoneNumber;
  row.factoryInfo = id.serial;
  row.imei = id.imei;
  row.serialUnread = id.serialUnread;
  row.imeiUnread = id.imeiUnread;
  row.startMs = port.startWallMs;
  row.endMs = endWallMs;
  row.durationMs = endWallMs - port.startWallMs;
  row.ok = ok;
  row.resultCode = ok ? 0 : ResultCodeOf(error);
  row.result = result;
  row.text = error;
  row.mode = m_options.identifyOnly ? "identify" : "flash";
  for (IStationObserver* observer : m_observers) observer->PhoneFinished(row);
  if (m_store != nullptr) {
    StoredRow stored;
    static_cast<ResultRow&>(stored) = row;
    stored.station = m_context.station;
    stored.containerName = m_context.containerName;
    stored.containerDigest = m_context.containerDigest;
    stored.rowId = NewUuid();
    stored.runId = m_context.runId;
    stored.identity = IsUnreadIdentity(port.notifiedIdentity) ? "" : port.notifiedIdentity;
    port.row = std::move(stored);
  }
  Publish(port);
  MarkChanged();
}

bool Station::ReportRecorded(Port& port, std::string& why) {
  std::optional<StoredRow> row;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    row.swap(port.row);
  }
  // Outside the lock: the interface thread and the other ports go on meanwhile.
  bool durable = !row || m_store == nullptr || m_store->Record(*row, kRowStoreWaitMs, why);
  std::lock_guard<std::mutex> guard(m_lock);
  if (!durable) port.doneLine += "; RESULT NOT STORED: " + why;
  if (!port.doneLine.empty()) m_view.Event(port.doneLine);
  port.doneLine.clear();
  return durable;
}

void Station::RereadIdentity(Port& port) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!port.phoneId.serialUnread && !port.phoneId.imeiUnread) return;
  }
  // The host may ask for the identity strings again once the download has run; a plug-in that read
  // them meanwhile completes the row, one that did not leaves them unread.
  std::string info0 = CallGetPhoneInfo(port.instance, 0);
  std::string info1 = CallGetPhoneInfo(port.instance, 1);
  std::lock_guard<std::mutex> guard(m_lock);
  CompleteIdentity(port.phoneId,
                   ResolveIdentity(info0, "", info1, port.previousId ? &*port.previousId : nullptr));
  port.identity = ShownIdentity(port.phoneId);
  port.shownImei = port.phoneId.imei;
  if (IsUnreadIdentity(port.shownIdentity)) port.shownIdentity = port.phoneId.serial;
}

void Station::WaitUntilRecorded(Port& port, int downloadResult) {
  std::unique_lock<std::mutex> guard(m_lock);
  port.downloadResult = downloadResult;
  port.downloadReturned = true;
  WakeInterface();
  // The interface thread records the phone on its next turn; it never waits for a worker while pumping.
  m_recorded.wait(guard, [&] { return port.recorded; });
}

void Station::EndPort(Port& port, EndReason reason, const std::string& why) {
  std::lock_guard<std::mutex> guard(m_lock);
  port.end = reason;
  port.endWhy = why;
  port.phase = Phase::Ended;
  port.workerDone = true;
  port.phaseStartMs = MonotonicMs();
  std::string prefix = "COM" + std::to_string(port.com) + " ";
  switch (reason) {
    case EndReason::PhonesDone:
      port.state = "Done";
      break;
    case EndReason::Stopped:
      port.state = "Stopped";
      break;
    case EndReason::TimedOut:
      if (why == kPhoneNotRemoved) {
        port.state = "Phone not removed";
        m_view.Event(prefix + "timed out: the phone on the port was never unplugged; remove the phone (" +
                     why + ")");
      } else {
        port.state = "Timed out";
        m_view.Event(prefix + "timed out waiting for a phone" + (why.empty() ? "" : ": " + why));
      }
      break;
    case EndReason::GaveUp:
      port.state = "Gave up";
      m_view.Event(prefix + "gave up: " + why);
      break;
    case EndReason::NotRecorded:
      port.state = "Result not stored";
      m_view.Event(prefix + "stopped: the result of phone " + std::to_string(port.phoneNumber) +
                   " could not be stored (" + why +
                   "); the port takes no further phone until the results can be written");
      break;
    case EndReason::None:
      break;
  }
  Publish(port);
  MarkChanged();
}

void Station::RunWorker(Port& port) {
  int fruitless = 0;
  for (;;) {
    if (Stopping(port) && !Park(port)) return EndPort(port, EndReason::Stopped, "");
    int done = 0;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      done = port.phonesOk + port.phonesFailed;
    }
    if (m_options.phonesPerPort > 0 && done >= m_options.phonesPerPort)
      return EndPort(port, EndReason::PhonesDone, "");

    BeginWait(port);
    CallInitialize(port.instance);
    if (m_options.waitTimeout) CallSetWaitTimer(port.instance, 0);
    // Initialize clears the plug-in's stop request: a Stop that came just before it would be lost.
    if (Stopping(port)) continue;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      port.waitStarted = true;
    }
    if (CallWaitForPhone(port.instance) != 1) {
      if (Stopping(port)) continue;
      bool timedOut = false;
      bool cannotServe = false;
      std::string why;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        timedOut = port.waitTimedOut;
        // Any other failure of a wait means the port cannot serve at all (its box port belongs to
        // another program, say): that is no time-out, and no retry helps.
        cannotServe = !port.waitFailText.empty() && port.waitFailText.find("TIMEOUT") == std::string::npos;
        why = port.state;
      }
      if (cannotServe) return EndPort(port, EndReason::GaveUp, why);
      if (timedOut && m_options.endOnWaitTimeout) return EndPort(port, EndReason::TimedOut, why);
      if (timedOut) {
        // The plug-in's limit ended this wait; the port waits again (armed again) and says it is idle, or
        // still asks for the phone that was never unplugged. Said once until a phone comes.
        std::lock_guard<std::mutex> guard(m_lock);
        bool notRemoved = why == kPhoneNotRemoved;
        if (!port.rewaitSaid || port.rewaitRemove != notRemoved)
          m_view.Event("COM" + std::to_string(port.com) +
                       (notRemoved ? " the phone on the port was never unplugged; remove the phone (" + why +
                                         "); still waiting"
                                   : " idle: no phone came within the wait; waiting again"));
        port.rewaitSaid = true;
        port.rewait = true;
        port.rewaitRemove = notRemoved;
        fruitless = 0;
        continue;
      }
      if (++fruitless >= kFruitlessWaits)
        return EndPort(port, EndReason::GaveUp,
                       "the plug-in's WaitForPhone failed " + std::to_string(fruitless) + " times in a row");
      continue;
    }
    fruitless = 0;
    std::string info0 = CallGetPhoneInfo(port.instance, 0);
    std::string info1 = CallGetPhoneInfo(port.instance, 1);
    PhoneIdentified(port, std::move(info0), std::move(info1));
    if (m_options.identifyOnly) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        // Identifying is all this run does: a phone whose identity could not be read failed it.
        std::string error = IdentityReadError(port.phoneId);
        RecordPhone(port, error.empty(), error);
      }
      std::string why;
      if (!ReportRecorded(port, why)) return EndPort(port, EndReason::NotRecorded, why);
      continue;
    }
    // A stop request that came during the identification leaves the phone untouched.
    if (Stopping(port)) {
      std::lock_guard<std::mutex> guard(m_lock);
      port.recorded = true;
      port.road = PhoneRoad();
      port.phase = Phase::Waiting;
      m_view.Event("COM" + std::to_string(port.com) + " phone " + std::to_string(port.phoneNumber) +
                   " left unflashed: " + (m_stop ? "the station is stopping" : "the port was stopped"));
      Publish(port);
    } else {
      int downloaded = CallDownload(port.instance);
      RereadIdentity(port);
      WaitUntilRecorded(port, downloaded);
      std::string why;
      if (!ReportRecorded(port, why)) return EndPort(port, EndReason::NotRecorded, why);
    }
  }
}

void Station::AnnounceReady() {
  if (m_readyAnnounced) return;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& port : m_ports)
      if (!port->waitStarted) return;
  }
  // Every worker has called WaitForPhone; one more turn gives each the moment to take its first look at
  // the port, so a phone plugged in from now on is a new one.
  const int64_t now = MonotonicMs();
  if (m_allWaitingSinceMs < 0) {
    m_allWaitingSinceMs = now;
    m_readySettleMs = kReadySettleMs;
    if (m_options.transport == 2) m_readySettleMs += qx::ProtocolDeadline(kBoxFirstLookMs).RemainingRealMs();
  }
  if (now - m_allWaitingSinceMs < m_readySettleMs) return;
  m_readyAnnounced = true;
  m_view.Message("qxflash: every port waits for its phone");
  if (!m_options.readyFile.empty()) {
    std::FILE* f = std::fopen(m_options.readyFile.c_str(), "w");
    if (f == nullptr || std::fputs("waiting\n", f) < 0 || std::fclose(f) != 0)
      m_view.Message("qxflash: cannot write the ready file " + m_options.readyFile);
  }
}

bool Station::Stopping(const Port& port) const { return m_stop || port.stopRequested; }

bool Station::StopPort(int number) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& port : m_ports) {
    if (port->port != number) continue;
    if (!port->stopRequested.exchange(true)) {
      m_view.Message("qxflash: stopping COM" + std::to_string(port->com) +
                     (port->phase == Phase::Downloading ? " when its download ends" : ""));
      Publish(*port);
      MarkChanged();
    }
    return true;
  }
  return false;
}

bool Station::ResumePort(int number) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& port : m_ports) {
    if (port->port != number) continue;
    if (!port->stopRequested || port->workerDone || m_stop) return false;
    port->stopRequested = false;
    m_view.Message("qxflash: COM" + std::to_string(port->com) + " resumed");
    m_resumed.notify_all();
    Publish(*port);
    MarkChanged();
    return true;
  }
  return false;
}

bool Station::Park(Port& port) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (m_stop) return false;
  port.phase = Phase::Stopped;
  port.state = "Stopped";
  port.progress = -1;
  port.phaseStartMs = MonotonicMs();
  Publish(port);
  MarkChanged();
  m_resumed.wait(guard, [&] { return m_stop || !port.stopRequested; });
  return !m_stop;
}

void Station::StopAll() {
  if (m_stop.exchange(true)) return;
  std::lock_guard<std::mutex> guard(m_lock);
  m_resumed.notify_all();
  m_view.Message("qxflash: stopping on request; ports that are flashing a phone end when its download ends");
  MarkChanged();
}

void Station::Publish(Port& port) {
  if (m_observers.empty()) return;
  PortStatus status = StatusOf(port, MonotonicMs());
  for (IStationObserver* observer : m_observers) observer->PortChanged(status);
}

PortStatus Station::StatusOf(Port& port, int64_t now) {
  PortStatus status;
  status.port = port.port;
  status.com = port.com;
  status.phase = PhaseName(static_cast<int>(port.phase));
  status.state = port.state;
  const bool onRoad = port.phase == Phase::Identified || port.phase == Phase::Downloading;
  status.progress = onRoad ? port.progress : -1;
  if (onRoad && !m_options.identifyOnly && port.road.Active()) {
    status.progressRatio = port.road.Ratio(now, m_times);
    status.phoneStartMs = now - port.road.ElapsedMs(now);
    status.phoneLeftMs = port.road.LeftMs(now, m_times);
    status.words = port.road.Words(port.state, m_times.Setup().images);
  } else {
    status.words = port.state;
  }
  status.identity = port.identity;
  // The last phone's identity stays on the tile until the next phone (its IMEI first, whole).
  status.factoryInfo = !port.phoneId.serial.empty() ? port.phoneId.serial : port.shownIdentity;
  status.imei = !port.phoneId.imei.empty() ? port.phoneId.imei : port.shownImei;
  status.serialUnread = port.phoneId.serialUnread;
  status.imeiUnread = port.phoneId.imeiUnread;
  if (port.state != port.stepState || port.phase != port.stepPhase) {
    port.stepState = port.state;
    port.stepPhase = port.phase;
    port.stepStartMs = now;
  }
  status.stepStartMs = port.stepStartMs;
  status.lastResult = port.lastResult;
  status.lastOk = port.lastCode == 0;
  status.lastCode = port.lastCode;
  status.failCode = port.failCode;
  if (port.failCode != 0) status.failText = AdviceFor(port.failCode).text;
  status.history.assign(port.history.begin(), port.history.end());
  status.phonesOk = port.phonesOk;
  status.phonesFailed = port.phonesFailed;
  status.stopRequested = port.stopRequested;

  // Who needs a person, and for what: a failed phone until the next phone is on the port, a finished
  // phone still on it, a port stopped or given up.
  if (port.failureOpen && port.failCode != 0 && !onRoad && port.phase != Phase::Ended) {
    ResultAdvice advice = AdviceFor(port.failCode);
    status.needsPerson = true;
    status.action = advice.action;
    status.advice = advice.advice;
  } else if (port.phase == Phase::Remove) {
    status.needsPerson = true;
    status.action = kActRemove;
    status.advice = port.phonesOk + port.phonesFailed > 0
                        ? "Unplug the flashed phone; then plug in the next"
                        : "Unplug the phone that was on the port at the start";
  } else if (port.phase == Phase::Stopped) {
    status.needsPerson = true;
    status.action = kActStopped;
    status.advice = "Stopped on request: resume the port to flash phones on it again";
  } else if (port.phase == Phase::Ended &&
             (port.end == EndReason::GaveUp || port.end == EndReason::TimedOut)) {
    status.needsPerson = true;
    status.action = kActCheckPort;
    status.advice = port.end == EndReason::GaveUp ? "The port gave up: " + port.endWhy
                                                  : "The port ended after its wait for a phone";
  }
  return status;
}

namespace {

// The large word of a port in the table: what a person must do, or else its state.
std::string StateWord(const PortStatus& status) {
  if (status.needsPerson) return status.action;
  if (status.phase == "downloading") return status.stopRequested ? "STOPPING" : "FLASHING";
  if (status.phase == "identified") return "IDENTIFIED";
  if (status.phase == "idle") return "IDLE";
  if (status.phase == "ended") return "ENDED";
  if (status.phase == "created") return "STARTING";
  if (status.phase == "waiting") return status.lastCode == 0 ? "OK" : "WAITING";
  return status.phase;
}

}  // namespace

void Station::Tick() {
  int64_t now = MonotonicMs();
  // A watched device folder tells when a phone may have left; otherwise the ports are looked at every tick.
  const uint64_t changes = m_folderChanges.load();
  const bool look = changes != m_folderChangesSeen || (!m_folderWatched && now - m_lastTickMs >= kTickMs);
  const bool republish = now - m_lastRepublishMs >= kRepublishMs;
  if (!look && !republish) return;
  m_folderChangesSeen = changes;
  if (look) m_lastTickMs = now;
  if (republish) m_lastRepublishMs = now;
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& port : m_ports) {
    if (look && port->phase == Phase::Remove && port->leaveFirst && !PhonePortPresent(port->com)) {
      port->leaveFirst = false;
      port->phase = Phase::Waiting;
      port->state = "Waiting for phone";
      Publish(*port);
      MarkChanged();
    } else if (republish && (port->phase == Phase::Downloading || port->phase == Phase::Identified)) {
      Publish(*port);
    }
  }
}

void Station::MarkChanged() {
  m_dirty = true;
  WakeInterface();
}

void Station::WakeInterface() {
  if (std::this_thread::get_id() != m_interfaceThread) m_plugin.WakePump();
}

int Station::TurnWaitMs() {
  if (!m_plugin.CanWake() || !m_readyAnnounced) return kPumpWaitMs;
  const int64_t now = MonotonicMs();
  int64_t wait = kLongestWaitMs;
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& port : m_ports) {
    if (port->workerDone) continue;
    const Phase phase = port->phase;
    const bool waiting =
        phase == Phase::Created || phase == Phase::Waiting || phase == Phase::Remove || phase == Phase::Idle;
    // The plug-in's Stop counts only while WaitForPhone runs: it is repeated until the worker took it.
    if ((m_stop || port->stopRequested) && waiting) return kPumpWaitMs;
    if (phase == Phase::Remove && port->leaveFirst && !m_folderWatched)
      wait = std::min(wait, m_lastTickMs + kTickMs - now);
    if (phase == Phase::Identified || phase == Phase::Downloading)
      wait = std::min(wait, m_lastRepublishMs + kRepublishMs - now);
  }
  if (m_view.IsTable()) wait = std::min(wait, m_lastDrawMs + (m_dirty ? kRedrawMs : kElapsedTickMs) - now);
  return static_cast<int>(std::clamp<int64_t>(wait, 0, kLongestWaitMs));
}

void Station::WatchEvents() {
  // Only the COM transport shows phones in the device folder.
  const bool folder = m_options.transport != 2;
  const std::string dir = qx::GetSettings().DeviceDir();
  qx::CDirWatch watch;
  bool watched = false;
  for (;;) {
    if (folder && !watched && watch.Ok() && watch.Watch(dir)) {
      watched = true;
      // What changed before the watch began (a phone that left meanwhile) is seen by the look this asks for.
      ++m_folderChanges;
      m_folderWatched = true;
      m_plugin.WakePump();
    }
    const int fds[3] = {m_eventsQuit->ReadFd(), qx::StopSignalFd(), watched ? watch.NoticeFd() : -1};
    int events[3] = {};
    const int ready = qx::PollDescriptors(fds, 3, folder && !watched ? kRewatchMs : -1, events);
    if (ready < 0 || events[0] != 0) return;
    if (events[1] != 0) qx::CollectStopSignals();
    if (events[2] != 0) {
      std::vector<qx::CDirWatch::Change> changes;
      // Notices were lost (the folder itself went away): the ports are looked at every tick until the
      // folder is watched again.
      if (!watch.Take(&changes)) {
        watched = false;
        m_folderWatched = false;
      }
      ++m_folderChanges;
    }
    if (events[1] != 0 || events[2] != 0) m_plugin.WakePump();
  }
}

void Station::RequestStop() {
  if (!m_stop.exchange(true)) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_resumed.notify_all();
    m_view.Message("qxflash: stopping; ports that are flashing a phone end when its download ends");
    MarkChanged();
    return;
  }
  std::string busy;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& port : m_ports)
      if (!port->workerDone && port->phase == Phase::Downloading) busy += " COM" + std::to_string(port->com);
    if (!busy.empty())
      m_view.Message("qxflash: still waiting for the download on" + busy +
                     " (a download cannot be interrupted)");
  }
}

void Station::ShowStoreMessages() {
  if (m_store == nullptr) return;
  std::vector<std::string> lines = m_store->TakeMessages();
  if (lines.empty()) return;
  std::lock_guard<std::mutex> guard(m_lock);
  for (const std::string& line : lines) m_view.Message(line);
  MarkChanged();
}

void Station::DrawTable(bool force) {
  if (!m_view.IsTable()) return;
  // A resized terminal gets the table at its new width at once.
  force = qx::TakeResizeSignal() || force;
  int64_t now = MonotonicMs();
  std::lock_guard<std::mutex> guard(m_lock);
  if (!force && (now - m_lastDrawMs < kRedrawMs || (!m_dirty && now - m_lastDrawMs < kElapsedTickMs))) return;
  std::vector<PortRow> rows;
  int ok = 0;
  int failed = 0;
  for (auto& port : m_ports) {
    PortStatus status = StatusOf(*port, now);
    PortRow row;
    row.com = port->com;
    row.state = port->state;
    row.word = StateWord(status);
    row.needsPerson = status.needsPerson;
    row.step = status.needsPerson && !status.advice.empty() ? status.advice : status.words;
    row.progress = status.progressRatio >= 0 ? static_cast<int>(status.progressRatio * 100) : -1;
    row.imei = status.imei;
    row.identity = status.factoryInfo;
    row.lastResult = port->lastResult;
    row.elapsedMs = status.progressRatio >= 0 ? now - status.phoneStartMs : now - port->phaseStartMs;
    rows.push_back(std::move(row));
    ok += port->phonesOk;
    failed += port->phonesFailed;
  }
  std::string header = m_title + "  phones: " + std::to_string(ok) + " OK, " + std::to_string(failed) +
                       " failed" + (m_stop ? "  stopping..." : "  (Ctrl-C stops)");
  m_view.Draw(header, rows);
  m_dirty = false;
  m_lastDrawMs = now;
}

int Station::Run() {
  m_eventsQuit = std::make_unique<qx::CWakePipe>();
  if (m_plugin.CanWake()) m_events = std::thread([this] { WatchEvents(); });
  for (auto& port : m_ports) {
    Port* p = port.get();
    p->worker = std::thread([this, p] { RunWorker(*p); });
  }
  if (m_store != nullptr) m_store->SetNoteHook([this] { WakeInterface(); });
  int handledSignals = 0;
  for (;;) {
    int signals = qx::StopSignalCount();
    if (signals > handledSignals) {
      handledSignals = signals;
      RequestStop();
    }
    std::vector<Port*> returned;
    bool allDone = true;
    bool noneRunning = true;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (auto& port : m_ports) {
        if (port->downloadReturned && !port->recorded) returned.push_back(port.get());
        allDone = allDone && port->workerDone;
        noneRunning = noneRunning && (port->workerDone || port->phase == Phase::Stopped);
      }
    }
    if (allDone) break;
    // Ports stopped on request wait to be resumed while others run; with none left running, nothing would.
    if (noneRunning && !m_stop) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_view.Message("qxflash: no port is running any more (the others were stopped); ending");
      m_stop = true;
      m_resumed.notify_all();
    }
    if (m_stop) {
      // Repeated on every turn: Stop only matters while WaitForPhone runs, and a worker may just be
      // starting the next one.
      for (auto& port : m_ports) CallStop(port->instance);
    } else {
      for (auto& port : m_ports)
        if (port->stopRequested && !port->workerDone) CallStop(port->instance);
      Tick();
    }
    // Everything the plug-in posted before Download returned is queued by now; this call delivers it.
    m_plugin.PumpMessages(returned.empty() ? TurnWaitMs() : 0);
    ShowStoreMessages();
    if (!returned.empty()) {
      std::lock_guard<std::mutex> guard(m_lock);
      for (Port* port : returned) {
        bool ok = port->downloadResult == 1 && !port->failSeen;
        std::string error = port->failSeen ? port->failText : ok ? "" : "Download failed";
        RecordPhone(*port, ok, error);
      }
      m_recorded.notify_all();
    }
    DrawTable(false);
    AnnounceReady();
  }
  for (auto& port : m_ports) port->worker.join();
  if (m_store != nullptr) m_store->SetNoteHook(nullptr);
  if (m_events.joinable()) {
    m_eventsQuit->Wake();
    m_events.join();
  }
  m_plugin.PumpMessages(0);
  DrawTable(true);
  m_view.Finish();

  int ok = 0;
  int failed = 0;
  bool everyPortTimedOut = !m_ports.empty();
  for (auto& port : m_ports) {
    ok += port->phonesOk;
    failed += port->phonesFailed;
    everyPortTimedOut = everyPortTimedOut && port->end == EndReason::TimedOut;
  }
  std::vector<std::string> reasons;
  int status = ExitStatus(reasons);
  DeletePorts();
  if (everyPortTimedOut)
    m_view.Message("qxflash: every port timed out waiting for a phone; nothing is left to run, ending");
  // The last line says the exit status and, when it is not 0, every reason: a summary of only OK phones
  // can still end with 1 (a port that stopped serving, a result that was not stored).
  std::string summary = "qxflash: " + std::to_string(ok + failed) +
                        (ok + failed == 1 ? " phone" : " phones") + ", " + std::to_string(ok) + " OK, " +
                        std::to_string(failed) + " failed; exit status " + std::to_string(status);
  for (size_t i = 0; i < reasons.size(); ++i) summary += (i == 0 ? ": " : "; ") + reasons[i];
  // Which phones to take to the repair desk: port, IMEI and code of every failure.
  for (const FailedPhone& phone : m_failedPhones) {
    ResultAdvice advice = AdviceFor(phone.code);
    m_view.Message("qxflash: failed  COM" + std::to_string(phone.com) + "  IMEI " +
                   (phone.imei.empty() ? std::string("(not read)") : Printable(phone.imei, true)) +
                   "  error " + std::to_string(phone.code) + (advice.text.empty() ? "" : " " + advice.text) +
                   " -> " + advice.action);
  }
  m_view.Message(summary);
  return status;
}

int Station::ExitStatus(std::vector<std::string>& reasons) const {
  std::lock_guard<std::mutex> guard(m_lock);
  int failed = 0;
  for (auto& port : m_ports) failed += port->phonesFailed;
  if (failed > 0)
    reasons.push_back(std::to_string(failed) + (failed == 1 ? " phone" : " phones") + " failed");
  for (auto& port : m_ports) {
    const std::string com = "COM" + std::to_string(port->com);
    const std::string done = std::to_string(port->phonesOk + port->phonesFailed);
    switch (port->end) {
      case EndReason::GaveUp:
        reasons.push_back(com + " gave up");
        break;
      case EndReason::NotRecorded:
        reasons.push_back(com + " stopped: a result could not be stored");
        break;
      case EndReason::TimedOut:
        // A port that timed out stopped serving phones: with --phones before its phones were done,
        // without --phones before it was stopped.
        if (port->state == "Phone not removed")
          reasons.push_back(com + " ended: the phone on the port was never unplugged");
        else if (m_options.phonesPerPort > 0)
          reasons.push_back(com + " timed out waiting for a phone after " + done + " of " +
                            std::to_string(m_options.phonesPerPort) + " phones");
        else
          reasons.push_back(com + " timed out waiting for a phone after " + done + " phones");
        break;
      case EndReason::None:
      case EndReason::PhonesDone:
      case EndReason::Stopped:
        break;
    }
  }
  return reasons.empty() ? 0 : 1;
}

}  // namespace qxhost
