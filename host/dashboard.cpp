#include "host/dashboard.h"

#include <algorithm>
#include <cstdio>

#include "host/host_os.h"
#include "host/station_view.h"
#include "platform/settings.h"

namespace qxhost {

namespace {

// Upper bounds of the download duration histogram, in seconds.
constexpr double kDurationBounds[] = {1, 5, 10, 30, 60, 120, 300, 600, 1200, 1800, 3600};
constexpr const char* kPhases[] = {"created", "waiting", "identified", "downloading", "ended"};
// Secrets shorter than this are not cut out of texts: a six-digit code would also match inside IMEIs.
constexpr size_t kMinFilteredSecret = 8;

// A phone is the same one for "flashed before" while its IMEI and serial stay the same.
std::string IdentityKey(const PortStatus& status) { return status.imei + '\n' + status.factoryInfo; }

std::string SseEvent(const std::string& event, const nlohmann::json& data) {
  // dump() escapes line breaks, so the data stays on its one line.
  return "event: " + event +
         "\ndata: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

std::shared_ptr<const std::string> EventClient::Next(int waitMs, bool& closed) {
  std::unique_lock<std::mutex> guard(m_lock);
  m_changed.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return m_closed || !m_queue.empty(); });
  // What was queued before a close still goes out (the last results when the station ends).
  closed = m_closed && m_queue.empty();
  if (m_queue.empty()) return nullptr;
  auto text = std::move(m_queue.front());
  m_queue.pop_front();
  return text;
}

bool EventClient::Push(std::shared_ptr<const std::string> text) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_closed) return false;
  if (m_queue.size() >= kMaxQueued) {
    m_closed = true;
    m_queue.clear();
    m_changed.notify_all();
    return false;
  }
  m_queue.push_back(std::move(text));
  m_changed.notify_all();
  return true;
}

void EventClient::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_closed = true;
  m_changed.notify_all();
}

SecretFilter::SecretFilter() {
  qx::Settings& settings = qx::GetSettings();
  std::array<uint8_t, 8> code = settings.SecurityCode();
  m_secrets = {HexText(code.data(), code.size(), true), HexText(code.data(), code.size(), false),
               settings.SpcCode(), settings.DzPassPhrase()};
  m_secrets.erase(std::remove_if(m_secrets.begin(), m_secrets.end(),
                                 [](const std::string& s) { return s.size() < kMinFilteredSecret; }),
                  m_secrets.end());
}

SecretFilter::SecretFilter(std::vector<std::string> secrets) : m_secrets(std::move(secrets)) {
  m_secrets.erase(std::remove_if(m_secrets.begin(), m_secrets.end(),
                                 [](const std::string& s) { return s.size() < kMinFilteredSecret; }),
                  m_secrets.end());
}

std::string SecretFilter::operator()(const std::string& text) const {
  std::string out = text;
  for (const std::string& secret : m_secrets) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

Dashboard::Dashboard(DashboardRun run, IResultsHistory* history, SecretFilter filter)
    : m_run(std::move(run)),
      m_history(history != nullptr ? history : &m_memory),
      m_filter(std::move(filter)),
      m_startMs(MonotonicMs()),
      m_durationBuckets(std::size(kDurationBounds), 0) {
  m_publisher = std::thread([this] { Publisher(); });
}

Dashboard::~Dashboard() { Shutdown(); }

void Dashboard::Shutdown() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
    m_wake.notify_all();
  }
  if (m_publisher.joinable()) m_publisher.join();
  std::lock_guard<std::mutex> guard(m_clientsLock);
  for (auto& client : m_clients) client->Close();
  m_clients.clear();
}

std::string Dashboard::Clean(const std::string& text) const { return m_filter(Printable(text, false)); }

void Dashboard::PortChanged(const PortStatus& status) {
  std::lock_guard<std::mutex> guard(m_lock);
  PortEntry& entry = m_ports[status.port];
  if (status.progress >= 0) entry.progressAtEnd = status.progress;
  entry.status = status;
  m_changedPorts.insert(status.port);
  m_wake.notify_all();
}

void Dashboard::PhoneFinished(const ResultRow& row) {
  std::lock_guard<std::mutex> guard(m_lock);
  ResultRow full = row;
  full.station = m_run.station;
  if (m_run.hasContainer) {
    full.containerName = m_run.container.name;
    full.containerDigest = m_run.container.digest;
  }
  if (row.mode == "identify") {
    ++m_identified;
  } else {
    ++(row.ok ? m_ok : m_failed);
    double seconds = static_cast<double>(row.durationMs) / 1000.0;
    m_durationSum += seconds;
    ++m_durationCount;
    for (size_t i = 0; i < std::size(kDurationBounds); ++i)
      if (seconds <= kDurationBounds[i]) {
        ++m_durationBuckets[i];
        break;
      }
    // The host sees no byte counts: a download writes the container's images, a failed one about its
    // last progress' share of them.
    int share = row.ok ? 100 : m_ports[row.port].progressAtEnd;
    m_bytesWritten += static_cast<double>(m_run.container.imageBytes) * share / 100.0;
  }
  m_ports[row.port].progressAtEnd = 0;
  m_newResults.push_back(std::move(full));
  m_wake.notify_all();
}

nlohmann::json Dashboard::PortJson(const PortEntry& entry, int64_t nowMs) const {
  const PortStatus& s = entry.status;
  return {{"port", s.port},
          {"com", s.com},
          {"phase", s.phase},
          {"state", Clean(s.state)},
          {"progress", s.progress},
          {"identity", Clean(s.identity)},
          {"imei", Clean(s.imei)},
          {"serial", Clean(s.factoryInfo)},
          {"factoryInfo", Clean(s.factoryInfo)},
          {"imeiUnread", s.imeiUnread},
          {"serialUnread", s.serialUnread},
          {"stepMs", std::max<int64_t>(0, nowMs - s.stepStartMs)},
          {"lastResult", Clean(s.lastResult)},
          {"lastOk", s.lastOk},
          {"phonesOk", s.phonesOk},
          {"phonesFailed", s.phonesFailed},
          {"flashedBefore", entry.flashedBefore && entry.checkedIdentity == IdentityKey(s) &&
                                (!s.imei.empty() || !s.factoryInfo.empty())},
          {"stopRequested", s.stopRequested}};
}

nlohmann::json Dashboard::SummaryJsonLocked(int64_t nowMs) const {
  nlohmann::json container = nullptr;
  if (m_run.hasContainer)
    container = {{"name", Clean(m_run.container.name)},
                 {"model", Clean(m_run.container.model)},
                 {"version", m_run.container.version},
                 {"digest", m_run.container.digest}};
  int finished = m_ok + m_failed + m_identified;
  double hours = static_cast<double>(nowMs - m_startMs) / 3600000.0;
  nlohmann::json summary = {{"title", Clean(m_run.title)},
                            {"station", Clean(m_run.station)},
                            {"container", container},
                            {"identifyOnly", m_run.identifyOnly},
                            {"control", m_run.control},
                            {"ok", m_ok},
                            {"failed", m_failed},
                            {"identified", m_identified},
                            {"phonesPerHour", finished > 0 && hours > 0 ? finished / hours : 0.0},
                            {"uptimeMs", nowMs - m_startMs},
                            {"remaining", nullptr}};
  if (m_run.phonesPerPort > 0)
    summary["remaining"] = std::max(0, m_run.phonesPerPort * m_run.portCount - finished);
  return summary;
}

nlohmann::json Dashboard::ResultJson(const ResultRow& row) const {
  return {{"station", Clean(row.station)},
          {"port", row.port},
          {"com", row.com},
          {"phone", row.phone},
          {"imei", Clean(row.imei)},
          {"serial", Clean(row.factoryInfo)},
          {"factoryInfo", Clean(row.factoryInfo)},
          {"imeiUnread", row.imeiUnread},
          {"serialUnread", row.serialUnread},
          {"container", Clean(row.containerName)},
          {"start", FormatUtc(row.startMs)},
          {"end", FormatUtc(row.endMs)},
          {"durationMs", row.durationMs},
          {"ok", row.ok},
          {"result", row.result},
          {"code", row.resultCode},
          {"text", Clean(row.text)},
          {"mode", row.mode}};
}

nlohmann::json Dashboard::PortsJson() {
  int64_t now = MonotonicMs();
  std::lock_guard<std::mutex> guard(m_lock);
  nlohmann::json ports = nlohmann::json::array();
  for (auto& [number, entry] : m_ports) ports.push_back(PortJson(entry, now));
  return ports;
}

nlohmann::json Dashboard::SummaryJson() {
  int64_t now = MonotonicMs();
  std::lock_guard<std::mutex> guard(m_lock);
  return SummaryJsonLocked(now);
}

nlohmann::json Dashboard::ResultsJson(size_t count) {
  nlohmann::json results = nlohmann::json::array();
  for (const ResultRow& row : m_history->Latest(std::min(count, kLatestResults)))
    results.push_back(ResultJson(row));
  return results;
}

std::string Dashboard::MetricsText() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::string out;
  out += "# HELP qxflash_phones_total Phones finished by this station, by result.\n";
  out += "# TYPE qxflash_phones_total counter\n";
  out += "qxflash_phones_total{result=\"ok\"} " + std::to_string(m_ok) + "\n";
  out += "qxflash_phones_total{result=\"failed\"} " + std::to_string(m_failed) + "\n";
  out += "qxflash_phones_total{result=\"identified\"} " + std::to_string(m_identified) + "\n";
  out +=
      "# HELP qxflash_bytes_written_total Image bytes written to phones (a failed download counts its "
      "progress' share).\n";
  out += "# TYPE qxflash_bytes_written_total counter\n";
  out += "qxflash_bytes_written_total " + Number(m_bytesWritten) + "\n";
  out += "# HELP qxflash_download_duration_seconds Time from identification to the result of a download.\n";
  out += "# TYPE qxflash_download_duration_seconds histogram\n";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < std::size(kDurationBounds); ++i) {
    cumulative += m_durationBuckets[i];
    out += "qxflash_download_duration_seconds_bucket{le=\"" + Number(kDurationBounds[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  out += "qxflash_download_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(m_durationCount) + "\n";
  out += "qxflash_download_duration_seconds_sum " + Number(m_durationSum) + "\n";
  out += "qxflash_download_duration_seconds_count " + std::to_string(m_durationCount) + "\n";
  out += "# HELP qxflash_port_state Current phase of each port (1 for the phase it is in).\n";
  out += "# TYPE qxflash_port_state gauge\n";
  for (auto& [number, entry] : m_ports)
    for (const char* phase : kPhases)
      out += "qxflash_port_state{port=\"" + std::to_string(number) + "\",com=\"COM" +
             std::to_string(entry.status.com) + "\",state=\"" + phase + "\"} " +
             (entry.status.phase == phase ? "1" : "0") + "\n";
  out += "# HELP qxflash_port_progress_percent Progress of the phone on each port, -1 before any.\n";
  out += "# TYPE qxflash_port_progress_percent gauge\n";
  for (auto& [number, entry] : m_ports)
    out += "qxflash_port_progress_percent{port=\"" + std::to_string(number) + "\",com=\"COM" +
           std::to_string(entry.status.com) + "\"} " + std::to_string(entry.status.progress) + "\n";
  std::lock_guard<std::mutex> clients(m_clientsLock);
  out += "# HELP qxflash_event_clients Connected dashboard event streams.\n";
  out += "# TYPE qxflash_event_clients gauge\n";
  out += "qxflash_event_clients " + std::to_string(m_clients.size()) + "\n";
  out += "# HELP qxflash_event_clients_dropped_total Event streams closed because they fell behind.\n";
  out += "# TYPE qxflash_event_clients_dropped_total counter\n";
  out += "qxflash_event_clients_dropped_total " + std::to_string(m_droppedClients) + "\n";
  return out;
}

std::shared_ptr<EventClient> Dashboard::Subscribe() {
  // The database may be slow: ask before taking the locks that the publisher needs.
  nlohmann::json results = ResultsJson(kLatestResults);
  auto client = std::make_shared<EventClient>();
  int64_t now = MonotonicMs();
  std::lock_guard<std::mutex> guard(m_lock);
  nlohmann::json ports = nlohmann::json::array();
  for (auto& [number, entry] : m_ports) ports.push_back(PortJson(entry, now));
  nlohmann::json snapshot = {{"summary", SummaryJsonLocked(now)}, {"ports", ports}, {"results", results}};
  std::lock_guard<std::mutex> clients(m_clientsLock);
  if (m_stop || m_clients.size() >= kMaxEventClients) return nullptr;
  client->Push(std::make_shared<const std::string>(SseEvent("snapshot", snapshot)));
  m_clients.push_back(client);
  return client;
}

void Dashboard::Unsubscribe(const std::shared_ptr<EventClient>& client) {
  client->Close();
  std::lock_guard<std::mutex> guard(m_clientsLock);
  m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), client), m_clients.end());
}

void Dashboard::Broadcast(std::shared_ptr<const std::string> text) {
  std::lock_guard<std::mutex> guard(m_clientsLock);
  for (auto it = m_clients.begin(); it != m_clients.end();) {
    if ((*it)->Push(text)) {
      ++it;
    } else {
      ++m_droppedClients;
      it = m_clients.erase(it);
    }
  }
}

void Dashboard::Publisher() {
  std::string digest = m_run.hasContainer ? m_run.container.digest : "";
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    m_wake.wait_for(guard, std::chrono::milliseconds(kPublishMs),
                    [&] { return m_stop || !m_changedPorts.empty() || !m_newResults.empty(); });
    // The last turn still sends what the station reported before it ended.
    bool stopping = m_stop;
    // New phones first: their "flashed before" is asked before this turn's results join the history.
    std::vector<std::pair<int, PortStatus>> checks;
    for (int number : m_changedPorts) {
      const PortEntry& entry = m_ports[number];
      if ((!entry.status.imei.empty() || !entry.status.factoryInfo.empty()) &&
          IdentityKey(entry.status) != entry.checkedIdentity)
        checks.emplace_back(number, entry.status);
    }
    std::vector<ResultRow> results;
    results.swap(m_newResults);
    std::set<int> changed;
    changed.swap(m_changedPorts);
    if (!checks.empty()) {
      guard.unlock();
      std::vector<bool> answers;
      for (auto& [number, status] : checks)
        answers.push_back(m_history->FlashedOkBefore(status.imei, status.factoryInfo, digest));
      guard.lock();
      for (size_t i = 0; i < checks.size(); ++i) {
        PortEntry& entry = m_ports[checks[i].first];
        entry.checkedIdentity = IdentityKey(checks[i].second);
        entry.flashedBefore = answers[i];
      }
    }
    for (const ResultRow& row : results) m_memory.Add(row);
    int64_t now = MonotonicMs();
    // One text per turn: each client wakes and writes once, not once per event.
    std::string turn;
    for (int number : changed) turn += SseEvent("port", PortJson(m_ports[number], now));
    for (const ResultRow& row : results) turn += SseEvent("result", ResultJson(row));
    if (!changed.empty() || !results.empty()) turn += SseEvent("summary", SummaryJsonLocked(now));
    if (!turn.empty()) Broadcast(std::make_shared<const std::string>(std::move(turn)));
    if (stopping) return;
    // At most one turn per period: a burst of progress notifications becomes one event per port.
    m_wake.wait_for(guard, std::chrono::milliseconds(kPublishMs), [&] { return m_stop; });
  }
}

}  // namespace qxhost
