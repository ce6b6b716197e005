#include "host/dashboard.h"

#include <algorithm>
#include <cstdio>

#include "host/host_os.h"
#include "host/phone_text.h"
#include "host/station_view.h"
#include "platform/settings.h"

namespace qxhost {

namespace {

// Upper bounds of the download duration histogram, in seconds.
constexpr double kDurationBounds[] = {1, 5, 10, 30, 60, 120, 300, 600, 1200, 1800, 3600};
// MetricsText writes one sample per name for each port; a port in a phase missing from this list
// would show 0 in all of them.
constexpr const char* kPhases[] = {"created",    "waiting",     "remove",  "idle",
                                   "identified", "downloading", "stopped", "ended"};
// The recent phones-per-hour rate looks back this far.
constexpr int64_t kRecentWindowMs = 15 * 60 * 1000;
// Secrets shorter than this are not cut out of texts: a six-digit code would also match inside IMEIs.
constexpr size_t kMinFilteredSecret = 8;

// A phone is the same one for "flashed before" while its IMEI and serial stay the same.
std::string IdentityKey(const PortStatus& status) { return status.imei + '\n' + status.factoryInfo; }

// The blank line at the end closes the event. Bytes that are not valid UTF-8 are replaced, because
// dump() would throw on them by default.
std::string SseEvent(const std::string& event, const nlohmann::json& data) {
  // dump() escapes line breaks, so the data stays on its one line.
  return "event: " + event +
         "\ndata: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

// Seventeen significant digits read back as the same double, and whole numbers stay short: 30
// prints as 30.
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

// Waits up to waitMs for the next text. Null with closed false means that only the wait ran out
// and the caller can ask again; null with closed true is the end of the stream. The last queued
// text still comes with closed false, and the call after it reports the end.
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
  // A reader that falls this far behind is cut off and its backlog thrown away. Leaving out single
  // texts instead would keep its page on outdated values; a new subscription starts from a fresh
  // snapshot.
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
  // Unlike the overflow case in Push, the queue is kept, so Next can still hand out what is in it.
  m_closed = true;
  m_changed.notify_all();
}

SecretFilter::SecretFilter() {
  qx::Settings& settings = qx::GetSettings();
  std::array<uint8_t, 8> code = settings.SecurityCode();
  // The search is case-sensitive, so the code is listed in both spellings.
  m_secrets = {HexText(code.data(), code.size(), true), HexText(code.data(), code.size(), false),
               settings.SpcCode(), settings.DzPassPhrase()};
  m_secrets.erase(std::remove_if(m_secrets.begin(), m_secrets.end(),
                                 [](const std::string& s) { return s.size() < kMinFilteredSecret; }),
                  m_secrets.end());
}

SecretFilter::SecretFilter(std::vector<std::string> secrets) : m_secrets(std::move(secrets)) {
  // This also removes empty entries, which would match at any position and keep the replacing loop
  // from ending.
  m_secrets.erase(std::remove_if(m_secrets.begin(), m_secrets.end(),
                                 [](const std::string& s) { return s.size() < kMinFilteredSecret; }),
                  m_secrets.end());
}

std::string SecretFilter::operator()(const std::string& text) const {
  std::string out = text;
  for (const std::string& secret : m_secrets) {
    // The search goes on behind the three stars, so a replacement is not examined again.
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

Dashboard::Dashboard(DashboardRun run, IResultsHistory* history, SecretFilter filter,
                     std::function<int64_t()> monotonicMs)
    : m_run(std::move(run)),
      m_history(history != nullptr ? history : &m_memory),
      m_filter(std::move(filter)),
      m_now(monotonicMs ? std::move(monotonicMs) : std::function<int64_t()>(MonotonicMs)),
      m_startMs(m_now()),
      m_durationBuckets(std::size(kDurationBounds), 0) {
  m_publisher = std::thread([this] { Publisher(); });
}

Dashboard::~Dashboard() { Shutdown(); }

void Dashboard::Shutdown() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  {
    std::lock_guard<std::mutex> guard(m_inboxLock);
    m_publisherStop = true;
    m_inboxChanged.notify_all();
  }
  if (m_publisher.joinable()) m_publisher.join();
  std::lock_guard<std::mutex> guard(m_clientsLock);
  // The page covers its tiles: what it shows is the last state of a station that no longer runs.
  auto ended = std::make_shared<const std::string>(EndedEvent());
  for (auto& client : m_clients) {
    client->Push(ended);
    client->Close();
  }
  m_clients.clear();
}

// Secrets are cut from the printable form, which is the one that goes out.
std::string Dashboard::Clean(const std::string& text) const { return m_filter(Printable(text, false)); }

void Dashboard::PortChanged(const PortStatus& status) {
  std::lock_guard<std::mutex> guard(m_inboxLock);
  m_inbox.push_back({false, status, {}});
  m_inboxChanged.notify_all();
}

void Dashboard::PhoneFinished(const ResultRow& row) {
  std::lock_guard<std::mutex> guard(m_inboxLock);
  m_inbox.push_back({true, {}, row});
  m_inboxChanged.notify_all();
}

void Dashboard::TakeInLocked(bool tellPublisher) {
  std::vector<Report> reports;
  {
    std::lock_guard<std::mutex> guard(m_inboxLock);
    reports.swap(m_inbox);
    if (!reports.empty() && tellPublisher) {
      m_takenIn = true;
      m_inboxChanged.notify_all();
    }
  }
  for (const Report& report : reports) {
    if (report.finished)
      ApplyPhoneFinished(report.row);
    else
      ApplyPortChanged(report.status);
  }
}

void Dashboard::ApplyPortChanged(const PortStatus& status) {
  PortEntry& entry = m_ports[status.port];
  // The whole phone's share is what a failed phone had written of the images.
  if (status.progressRatio >= 0) entry.progressAtEnd = static_cast<int>(status.progressRatio * 100);
  entry.status = status;
  m_changedPorts.insert(status.port);
}

void Dashboard::ApplyPhoneFinished(const ResultRow& row) {
  ResultRow full = row;
  full.station = m_run.station;
  if (m_run.hasContainer) {
    full.containerName = m_run.container.name;
    full.containerDigest = m_run.container.digest;
  }
  int64_t now = m_now();
  auto last = m_lastEndMs.find(row.port);
  if (last != m_lastEndMs.end()) {
    m_cycleSumMs += now - last->second;
    ++m_cycleCount;
  }
  m_lastEndMs[row.port] = now;
  const bool identify = row.mode == "identify";
  // A phone whose identity could not be read is a failed phone, not an identified one.
  ++m_byPortCode[{row.port,
                  !row.ok    ? "failed"
                  : identify ? "identified"
                             : "ok",
                  row.ok ? 0 : row.resultCode}];
  ++m_finishedOnPort[row.port];
  if (row.ok) {
    ++m_doneOk;
    m_recentEnds.push_back(now);
  } else {
    ++m_failuresByCode[row.resultCode];
  }
  if (identify) {
    ++(row.ok ? m_identified : m_identifyFailed);
  } else {
    if (row.ok) {
      m_okDurationSumMs += row.durationMs;
      ++m_okDurationCount;
    }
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
    m_bytesWritten += m_run.container.imageBytes * static_cast<uint64_t>(share) / 100;
  }
  m_ports[row.port].progressAtEnd = 0;
  m_newResults.push_back(std::move(full));
}

nlohmann::json Dashboard::PortJson(const PortEntry& entry, int64_t nowMs) const {
  const PortStatus& s = entry.status;
  nlohmann::json history = nlohmann::json::array();
  for (int code : s.history) history.push_back(code);
  // flashedBefore is true only while the identity that was looked up is still the one on the port.
  // A newly connected phone therefore shows false until the publisher has asked about it, and does
  // not inherit the answer for the phone before it.
  nlohmann::json port = {{"port", s.port},
                         {"com", s.com},
                         {"phase", s.phase},
                         {"state", Clean(s.state)},
                         {"words", Clean(s.words)},
                         {"progress", s.progress},
                         {"progressRatio", nullptr},
                         {"elapsedMs", nullptr},
                         {"leftMs", nullptr},
                         {"identity", Clean(s.identity)},
                         {"imei", Clean(s.imei)},
                         {"serial", Clean(s.factoryInfo)},
                         {"factoryInfo", Clean(s.factoryInfo)},
                         {"imeiUnread", s.imeiUnread},
                         {"serialUnread", s.serialUnread},
                         {"stepMs", std::max<int64_t>(0, nowMs - s.stepStartMs)},
                         {"lastResult", Clean(s.lastResult)},
                         {"lastOk", s.lastOk},
                         {"lastCode", s.lastCode},
                         {"failCode", s.failCode},
                         {"failText", s.failText},
                         {"failAdvice", s.failCode != 0 ? AdviceFor(s.failCode).advice : ""},
                         {"needsPerson", s.needsPerson},
                         {"action", s.action},
                         {"advice", Clean(s.advice)},
                         {"history", history},
                         {"phonesOk", s.phonesOk},
                         {"phonesFailed", s.phonesFailed},
                         {"flashedBefore", entry.flashedBefore && entry.checkedIdentity == IdentityKey(s) &&
                                               (!s.imei.empty() || !s.factoryInfo.empty())},
                         {"stopRequested", s.stopRequested}};
  // These three fields stay null while no phone is under way, so that a page can tell unknown from
  // zero; leftMs also stays null when there is no estimate.
  if (s.progressRatio >= 0) {
    port["progressRatio"] = s.progressRatio;
    // The caller may have read the clock before it got the lock, so a phone that started in
    // between would come out negative without the clamp.
    port["elapsedMs"] = std::max<int64_t>(0, nowMs - s.phoneStartMs);
    if (s.phoneLeftMs >= 0) port["leftMs"] = s.phoneLeftMs;
  }
  return port;
}

// Estimates how long the batch still takes. Returns -1 without a phone count per port, or when
// phones are still to come and no finished one gives a time to go by. The caller holds m_lock.
int64_t Dashboard::BatchLeftMsLocked(int64_t nowMs) const {
  if (m_run.phonesPerPort <= 0) return -1;
  // A port's cycle: from one phone's end to the next one's, swap included; before any, a phone's time.
  double cycleMs = m_cycleCount > 0        ? static_cast<double>(m_cycleSumMs) / m_cycleCount
                   : m_okDurationCount > 0 ? static_cast<double>(m_okDurationSumMs) / m_okDurationCount
                                           : -1;
  // Ports work side by side, so the batch takes as long as its slowest port, not the sum of them.
  int64_t longest = 0;
  for (const auto& [number, entry] : m_ports) {
    const PortStatus& s = entry.status;
    if (s.phase == "ended" || s.phase == "stopped") continue;
    auto done = m_finishedOnPort.find(number);
    int left = m_run.phonesPerPort - (done == m_finishedOnPort.end() ? 0 : done->second);
    if (left <= 0) continue;
    double ms = 0;
    bool onRoad = s.progressRatio >= 0;
    // The phone under way is charged its own remaining time, or 0 when that is unknown, and only
    // those after it a full cycle. With 5 phones per port, 2 finished, 60000 ms left on the
    // current one and a cycle of 100000 ms, this gives 60000 + 2 * 100000 = 260000 ms.
    if (onRoad) {
      ms += s.phoneLeftMs >= 0 ? static_cast<double>(s.phoneLeftMs) : 0;
      --left;
    }
    if (left > 0) {
      if (cycleMs < 0) return -1;
      ms += left * cycleMs;
    }
    longest = std::max(longest, static_cast<int64_t>(ms));
  }
  (void)nowMs;
  return longest;
}

nlohmann::json Dashboard::SummaryJsonLocked(int64_t nowMs) const {
  nlohmann::json container = nullptr;
  if (m_run.hasContainer)
    container = {{"name", Clean(m_run.container.name)},
                 {"model", Clean(m_run.container.model)},
                 {"version", m_run.container.version},
                 {"digest", m_run.container.digest}};
  double hours = static_cast<double>(nowMs - m_startMs) / 3600000.0;
  int recent = static_cast<int>(std::count_if(m_recentEnds.begin(), m_recentEnds.end(),
                                              [&](int64_t at) { return nowMs - at <= kRecentWindowMs; }));
  // Over the last quarter of an hour, or the time the station has run when that is shorter.
  double recentHours = static_cast<double>(std::min<int64_t>(nowMs - m_startMs, kRecentWindowMs)) / 3600000.0;
  nlohmann::json failures = nlohmann::json::array();
  for (const auto& [code, count] : m_failuresByCode) {
    ResultAdvice advice = AdviceFor(code);
    failures.push_back({{"code", code}, {"text", advice.text}, {"count", count}});
  }
  int attention = 0;
  int running = 0;
  int remaining = 0;
  for (const auto& [number, entry] : m_ports) {
    const PortStatus& s = entry.status;
    if (s.needsPerson) ++attention;
    // Ports that ended or were stopped flash nothing more: only ports still running count.
    if (s.phase == "ended" || s.phase == "stopped") continue;
    ++running;
    auto done = m_finishedOnPort.find(number);
    if (m_run.phonesPerPort > 0)
      remaining += std::max(0, m_run.phonesPerPort - (done == m_finishedOnPort.end() ? 0 : done->second));
  }
  int flashed = m_ok + m_failed;
  nlohmann::json summary = {
      {"title", Clean(m_run.title)},
      {"station", Clean(m_run.station)},
      {"container", container},
      {"identifyOnly", m_run.identifyOnly},
      {"control", m_run.control},
      {"ok", m_ok},
      {"failed", m_failed + m_identifyFailed},
      {"identified", m_identified},
      {"yield", flashed > 0 ? nlohmann::json(static_cast<double>(m_ok) / flashed) : nullptr},
      {"failures", failures},
      {"phonesPerHour", m_doneOk > 0 && hours > 0 ? m_doneOk / hours : 0.0},
      {"recentPerHour", recent > 0 && recentHours > 0 ? recent / recentHours : 0.0},
      {"uptimeMs", nowMs - m_startMs},
      {"startedAt", FormatUtc(m_run.startWallMs)},
      {"ports", static_cast<int>(m_ports.size())},
      {"running", running},
      {"attention", attention},
      {"phonesPerPort", m_run.phonesPerPort},
      {"remaining", nullptr},
      {"batchLeftMs", nullptr},
      {"shift", nullptr}};
  if (m_run.phonesPerPort > 0) {
    summary["remaining"] = remaining;
    int64_t batch = BatchLeftMsLocked(nowMs);
    if (batch >= 0) summary["batchLeftMs"] = batch;
  }
  if (m_run.shiftStartMs > 0) {
    int ok = m_shiftOkBefore + m_ok;
    int failed = m_shiftFailedBefore + m_failed;
    summary["shift"] = {
        {"since", FormatUtc(m_run.shiftStartMs)},
        {"label", m_run.shiftLabel},
        {"fromDatabase", m_shiftKnown},
        {"ok", ok},
        {"failed", failed},
        {"yield", ok + failed > 0 ? nlohmann::json(static_cast<double>(ok) / (ok + failed)) : nullptr}};
  }
  return summary;
}

nlohmann::json Dashboard::ResultJson(const ResultRow& row) const {
  // The id is made of values fixed when the phone finished, so a row has the same id in a snapshot
  // and in a result event. A row already stored in the history can reach a client both ways.
  return {{"id", Clean(row.station) + "/" + std::to_string(row.port) + "/" + std::to_string(row.startMs) +
                     "/" + std::to_string(row.endMs)},
          {"station", Clean(row.station)},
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
          {"codeText", row.ok ? "" : AdviceFor(row.resultCode).text},
          {"text", Clean(row.text)},
          {"mode", row.mode}};
}

nlohmann::json Dashboard::PortsJson() {
  int64_t now = m_now();
  std::lock_guard<std::mutex> guard(m_lock);
  TakeInLocked();
  nlohmann::json ports = nlohmann::json::array();
  for (auto& [number, entry] : m_ports) ports.push_back(PortJson(entry, now));
  return ports;
}

nlohmann::json Dashboard::SummaryJson() {
  int64_t now = m_now();
  std::lock_guard<std::mutex> guard(m_lock);
  TakeInLocked();
  return SummaryJsonLocked(now);
}

// Runs without m_lock, so a slow history does not hold up port updates. The publisher thread calls
// the history as well, so an implementation has to cope with calls from several threads.
nlohmann::json Dashboard::ResultsJson(size_t count) {
  nlohmann::json results = nlohmann::json::array();
  for (const ResultRow& row : m_history->Latest(std::min(count, kLatestResults)))
    results.push_back(ResultJson(row));
  return results;
}

std::string Dashboard::MetricsText() {
  std::lock_guard<std::mutex> guard(m_lock);
  TakeInLocked();
  auto label = [](const std::string& text) {
    // Label values escape backslash, double quote and line feed.
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out;
  };
  std::string out;
  out += "# HELP qxflash_build_info The station host's version.\n";
  out += "# TYPE qxflash_build_info gauge\n";
  out += "qxflash_build_info{version=\"" + label(m_run.version) + "\"} 1\n";
  if (m_run.hasContainer) {
    out += "# HELP qxflash_container_info The firmware container this station flashes.\n";
    out += "# TYPE qxflash_container_info gauge\n";
    out += "qxflash_container_info{name=\"" + label(Clean(m_run.container.name)) + "\",model=\"" +
           label(Clean(m_run.container.model)) + "\",version=\"" + std::to_string(m_run.container.version) +
           "\",digest=\"" + m_run.container.digest + "\"} 1\n";
  }
  out += "# HELP qxflash_start_time_seconds When the station started, in seconds since 1970.\n";
  out += "# TYPE qxflash_start_time_seconds gauge\n";
  out += "qxflash_start_time_seconds " + std::to_string(m_run.startWallMs / 1000) + "\n";
  out +=
      "# HELP qxflash_phones_total Phones finished by this station, by port, result and result code (0: "
      "OK).\n";
  out += "# TYPE qxflash_phones_total counter\n";
  for (const auto& [key, count] : m_byPortCode)
    out += "qxflash_phones_total{port=\"" + std::to_string(std::get<0>(key)) + "\",result=\"" +
           std::get<1>(key) + "\",result_code=\"" + std::to_string(std::get<2>(key)) + "\"} " +
           std::to_string(count) + "\n";
  out +=
      "# HELP qxflash_bytes_written_total Image bytes written to phones (a failed download counts its "
      "progress' share).\n";
  out += "# TYPE qxflash_bytes_written_total counter\n";
  out += "qxflash_bytes_written_total " + std::to_string(m_bytesWritten) + "\n";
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
  out +=
      "# HELP qxflash_port_state Current phase of each port (1 for the phase it is in), as the JSON's "
      "phase.\n";
  out += "# TYPE qxflash_port_state gauge\n";
  for (auto& [number, entry] : m_ports)
    for (const char* phase : kPhases)
      out += "qxflash_port_state{port=\"" + std::to_string(number) + "\",com=\"COM" +
             std::to_string(entry.status.com) + "\",phase=\"" + phase + "\"} " +
             (entry.status.phase == phase ? "1" : "0") + "\n";
  out += "# HELP qxflash_port_needs_person 1 while the port waits for a person (remove, retry, check ...).\n";
  out += "# TYPE qxflash_port_needs_person gauge\n";
  for (auto& [number, entry] : m_ports)
    out += "qxflash_port_needs_person{port=\"" + std::to_string(number) + "\",com=\"COM" +
           std::to_string(entry.status.com) + "\"} " + (entry.status.needsPerson ? "1" : "0") + "\n";
  out +=
      "# HELP qxflash_port_progress_ratio Progress of the whole phone on each port (0 to 1); absent "
      "while no phone is on its way.\n";
  out += "# TYPE qxflash_port_progress_ratio gauge\n";
  for (auto& [number, entry] : m_ports)
    if (entry.status.progressRatio >= 0)
      out += "qxflash_port_progress_ratio{port=\"" + std::to_string(number) + "\",com=\"COM" +
             std::to_string(entry.status.com) + "\"} " + Number(entry.status.progressRatio) + "\n";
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
  int64_t now = m_now();
  std::lock_guard<std::mutex> guard(m_lock);
  TakeInLocked();
  nlohmann::json ports = nlohmann::json::array();
  for (auto& [number, entry] : m_ports) ports.push_back(PortJson(entry, now));
  nlohmann::json snapshot = {{"summary", SummaryJsonLocked(now)}, {"ports", ports}, {"results", results}};
  std::lock_guard<std::mutex> clients(m_clientsLock);
  if (m_stop || m_clients.size() >= kMaxEventClients) return nullptr;
  // A browser that lost its stream comes back after a second (the default is three), so a station that
  // ends meanwhile is still there to tell it so.
  client->Push(std::make_shared<const std::string>("retry: 1000\n" + SseEvent("snapshot", snapshot)));
  m_clients.push_back(client);
  return client;
}

std::string Dashboard::EndedEvent() const { return SseEvent("ended", {{"station", Clean(m_run.station)}}); }

// Lets a caller whose Subscribe returned null tell an ended station from a full one.
bool Dashboard::Ended() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_stop;
}

void Dashboard::Unsubscribe(const std::shared_ptr<EventClient>& client) {
  // Closing wakes a Next that is still waiting. A client that Broadcast has already dropped is
  // simply not found below.
  client->Close();
  std::lock_guard<std::mutex> guard(m_clientsLock);
  m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), client), m_clients.end());
}

// The queues share one immutable text, so another client costs a pointer and not a copy of the
// string.
void Dashboard::Broadcast(std::shared_ptr<const std::string> text) {
  std::lock_guard<std::mutex> guard(m_clientsLock);
  for (auto it = m_clients.begin(); it != m_clients.end();) {
    if ((*it)->Push(text)) {
      ++it;
    } else {
      // A refused Push means that the client overflowed or was closed; either way it leaves the
      // list and is counted.
      ++m_droppedClients;
      it = m_clients.erase(it);
    }
  }
}

void Dashboard::Publisher() {
  std::string digest = m_run.hasContainer ? m_run.container.digest : "";
  // The shift's phones before this run, from the database (a query may block: not under the lock).
  int shiftOk = 0;
  int shiftFailed = 0;
  bool shiftKnown = m_run.shiftStartMs > 0 && m_history->CountSince(m_run.shiftStartMs, shiftOk, shiftFailed);
  std::unique_lock<std::mutex> guard(m_lock);
  TakeInLocked(false);
  if (shiftKnown) {
    // Rows of this run that were stored before the query are in its counts already.
    m_shiftOkBefore = std::max(0, shiftOk - m_ok);
    m_shiftFailedBefore = std::max(0, shiftFailed - m_failed);
    m_shiftKnown = true;
  }
  guard.unlock();
  for (;;) {
    {
      std::unique_lock<std::mutex> inbox(m_inboxLock);
      m_inboxChanged.wait_for(inbox, std::chrono::milliseconds(kPublishMs),
                              [&] { return m_publisherStop || m_takenIn || !m_inbox.empty(); });
      m_takenIn = false;
    }
    guard.lock();
    TakeInLocked(false);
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
    int64_t now = m_now();
    while (!m_recentEnds.empty() && now - m_recentEnds.front() > kRecentWindowMs) m_recentEnds.pop_front();
    // One text per turn: each client wakes and writes once, not once per event.
    std::string turn;
    for (int number : changed) turn += SseEvent("port", PortJson(m_ports[number], now));
    for (const ResultRow& row : results) turn += SseEvent("result", ResultJson(row));
    if (!changed.empty() || !results.empty()) turn += SseEvent("summary", SummaryJsonLocked(now));
    if (!turn.empty()) Broadcast(std::make_shared<const std::string>(std::move(turn)));
    if (stopping) return;
    guard.unlock();
    // At most one turn per period: a burst of progress notifications becomes one event per port.
    std::unique_lock<std::mutex> inbox(m_inboxLock);
    m_inboxChanged.wait_for(inbox, std::chrono::milliseconds(kPublishMs), [&] { return m_publisherStop; });
  }
}

}  // namespace qxhost
