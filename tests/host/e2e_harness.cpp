#include "tests/host/e2e_harness.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "portbox/test_ports.h"
#include "support/files.h"
#include "tests/host/test_container.h"

namespace fs = std::filesystem;

namespace qxtest {

namespace {

// Host notification codes.
constexpr int kProgress = 1;
constexpr int kStatus = 2;
// Ends a phone's download with an error when the host type is 21; other host types report the
// error as a status text instead.
constexpr int kFailed = 3;
constexpr int kCompleted = 4;
// This code and the next are treated alike: either one starts a new phone on its port.
constexpr int kIdentified = 5;
constexpr int kIdentifiedEx = 16;
constexpr int kProgressPrefix = 65535;

// Virtual ms a served phone may sit untouched before the operator swaps it: longer than every wait of a
// download (the 140 s after the reset) and than a port's silent open attempts on a loaded machine (their
// floors are real time: about 2 s under a sanitizer, 4 s at 0.01), so only a finished or abandoned phone
// is taken away, never one whose failure the host has yet to report.
constexpr int kSwapIdleMs = 400000;
// Virtual ms between taking a phone away and putting the next one on: several of the ports' 1-second
// polls, so that a port sees the old phone gone before the new one comes.
constexpr int kSwapGapMs = 5000;
// The box link notices a phone gone only once its reconnect attempts have lapsed.
constexpr int kBoxSwapGapMs = 50000;
// qxflash's line once every port waits for its first phone.
constexpr const char* kEveryPortWaits = "every port waits for its phone";

// Keeps the lines that start with '{' and parse as JSON, so plain log text between them is
// skipped. Parsing runs without exceptions because RunStation also reads the results file while
// the host is still writing it: a half-written last line is dropped here and picked up by a later
// read.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '{') continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

using qxtest::ReadFile;

// The part of the log beside the host's executable that the process `pid`, started at `since` or later,
// wrote: from its start line, which names the process and the time, to the next process's start line. A
// station takes the first free one of "qxflash_log.txt", "qxflash_log-2.txt", ...; a part with the same
// process number from before `since` is an earlier process's.
std::string HostLogOf(pid_t pid, std::time_t since) {
  char id[32];
  std::snprintf(id, sizeof id, "(ProcID: 0x%08x)", static_cast<unsigned>(pid));
  const fs::path exe(QXFLASH_EXE);
  const std::string stem = exe.stem().string() + "_log";
  constexpr const char* kStart = "Log is started on ";
  std::error_code ec;
  for (auto it = fs::directory_iterator(exe.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(stem, 0) != 0 || it->path().extension() != ".txt") continue;
    const std::string text = ReadFile(it->path().string());
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) {
      const size_t begin = text.rfind(kStart, at);
      if (begin == std::string::npos) continue;
      struct tm parts = {};
      if (std::sscanf(text.c_str() + begin, "Log is started on %d.%d.%d, at %d:%d:%d", &parts.tm_mday,
                      &parts.tm_mon, &parts.tm_year, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6)
        continue;
      parts.tm_year -= 1900;
      parts.tm_mon -= 1;
      parts.tm_isdst = -1;
      // The log's stamp is local time in whole seconds.
      if (std::mktime(&parts) + 1 < since) continue;
      const size_t end = text.find(kStart, at);
      return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
  }
  return "";
}

// mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a pointer
// to a literal. An empty result means that no folder could be created.
std::string MakeWorkDir() {
  char pattern[] = "/tmp/qxflash-e2e.XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "";
}

}  // namespace

const std::string& TestFirmware() {
  static const std::string path = [] {
    const std::string dir = MakeWorkDir();
    const std::string dz = dir + "/firmware.dz";
    if (dir.empty() || !WriteFlashContainer(dz)) return std::string();
    static std::string s_dir = dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(s_dir, ec);
    });
    return dz;
  }();
  return path;
}

// An entry without "com" reads as 0, which matches no port of a run, since their COM numbers start
// above 40.
std::vector<nlohmann::json> StationRun::Phones(int com) const {
  std::vector<nlohmann::json> out;
  for (const auto& p : report.value("phones", nlohmann::json::array()))
    if (p.value("com", 0) == com) out.push_back(p);
  return out;
}

std::vector<nlohmann::json> StationRun::ServedPhones(int com) const {
  std::vector<nlohmann::json> out;
  for (const auto& p : Phones(com))
    if (p.value("served", false)) out.push_back(p);
  return out;
}

// Returns the first verdict for this phone, or JSON null if there is none. The default serial of
// -1 keeps an entry without a serial from passing as serial 0. Calling value() on a null result
// throws and does not yield the default, so a missing verdict cannot pass for a failed one.
nlohmann::json StationRun::Verdict(int com, int serial) const {
  for (const auto& v : report.value("verdict", nlohmann::json::array()))
    if (v.value("com", 0) == com && v.value("serial", -1) == serial) return v;
  return nullptr;
}

// Reads the number straight after the prefix: "-.ERROR 3010 ..." gives 3010, and a text without
// the prefix or the number gives -1.
int ErrorCode(const std::string& text) {
  int code = -1;
  if (std::sscanf(text.c_str(), "-.ERROR %d", &code) != 1) return -1;
  return code;
}

std::string CheckNotificationOrder(const std::vector<nlohmann::json>& notes, int hostType,
                                   std::vector<PhoneOutcome>& outcomes) {
  enum { kWaiting, kIdentifiedPhone, kRunning, kOkSeen } state = kWaiting;
  bool prefixPending = false;
  // "Pebble Port Reset..." is told directly, while "Load Bin" and the steps are posted and reach the host
  // when it next takes its messages: the reset may overtake the failed attempt's own "Load Bin". Then one
  // more "Load Bin" (the second attempt's) may follow the first.
  bool resetAhead = false;
  auto problem = [&](size_t i, const std::string& what) {
    return "notification " + std::to_string(i) + " (" + notes[i].dump() + "): " + what;
  };
  for (size_t i = 0; i < notes.size(); ++i) {
    const int code = notes[i].value("code", -1);
    const int value = notes[i].value("value", 0);
    const std::string text = notes[i].value("text", "");
    if (prefixPending && code != kProgress) return problem(i, "65535 not followed by a progress report");
    if (state == kOkSeen) {
      // With host type 21 the "OK" status is followed at once by code 4 with 100.
      if (code != kCompleted || value != 100) return problem(i, "\"OK\" not followed by code 4 with 100");
      outcomes.push_back({true, 0, "OK"});
      state = kWaiting;
      continue;
    }
    switch (code) {
      case kIdentified:
      case kIdentifiedEx:
        if (state != kWaiting) return problem(i, "a new identification before the phone's final report");
        state = kIdentifiedPhone;
        resetAhead = false;
        break;
      case kProgressPrefix:
        if (state == kWaiting) return problem(i, "progress outside a download");
        if (text != "0") return problem(i, "progress prefix text is not \"0\"");
        prefixPending = true;
        break;
      case kProgress:
        if (!prefixPending) return problem(i, "progress without the 65535 before it");
        if (value < 0 || value > 100) return problem(i, "progress out of 0..100");
        prefixPending = false;
        break;
      case kStatus:
        if (state == kWaiting) break;  // recovery texts of the wait
        if (text == "Pebble Port Reset..." && state == kRunning) {
          // The box transport's quiet first attempt failed: the box power-cycles the phone and the
          // download runs once more, with its own "Load Bin".
          state = kIdentifiedPhone;
        } else if (text == "Pebble Port Reset..." && state == kIdentifiedPhone && !resetAhead) {
          resetAhead = true;  // ahead of the first attempt's posted "Load Bin", or that attempt had none
        } else if (text == "Load Bin") {
          if (state == kRunning && resetAhead) {
            resetAhead = false;  // the second attempt's, after the late one of the first
            break;
          }
          if (state != kIdentifiedPhone) return problem(i, "\"Load Bin\" twice or before the identification");
          state = kRunning;
        } else if (text == "OK") {
          if (state != kRunning) return problem(i, "\"OK\" before \"Load Bin\"");
          if (hostType == 21) {
            state = kOkSeen;
          } else {
            outcomes.push_back({true, 0, text});
            state = kWaiting;
          }
        } else if (hostType != 21 && text.rfind("-.ERROR", 0) == 0) {
          outcomes.push_back({false, ErrorCode(text), text});
          state = kWaiting;
        }
        break;
      case kFailed:
        if (state == kWaiting) break;  // a wait that timed out
        if (hostType != 21)
          return problem(i, "code 3 for a phone with host type " + std::to_string(hostType));
        outcomes.push_back({false, ErrorCode(text), text});
        state = kWaiting;
        break;
      case kCompleted:
        return problem(i, "code 4 without \"OK\" just before it");
      default:
        break;  // STOP and the like end a wait, not a phone
    }
  }
  if (prefixPending) return "the last notification is a 65535 without its progress report";
  if (state == kOkSeen) return "\"OK\" without code 4 at the end";
  if (state != kWaiting) return "a phone without a final report";
  return "";
}

StationRun RunStation(const StationSpec& spec) {
  StationRun run;
  run.workDir = MakeWorkDir();
  const std::string dz = spec.firmware.empty() ? TestFirmware() : spec.firmware;
  if (run.workDir.empty() || dz.empty()) {
    run.error = "cannot prepare the work folder or the firmware";
    return run;
  }
  const std::string dev = run.workDir + "/dev";
  fs::create_directories(dev);
  const std::string resultsPath = run.workDir + "/results.jsonl";
  const std::string reportPath = run.workDir + "/phones.json";
  char scale[32];
  std::snprintf(scale, sizeof scale, "%g", spec.timeScale);
  std::vector<std::string> env = {"QXFLASH_CONFIG=/dev/null", "QXFLASH_DEVICE_DIR=" + dev,
                                  std::string("QXFLASH_TIME_SCALE=") + scale,
                                  "QXFLASH_LOG_VIEWER=", "QXFLASH_LOG_FILE=" + run.workDir + "/qx.log"};
  env.insert(env.end(), spec.env.begin(), spec.env.end());

  std::vector<std::string> hostArgs = {
      "--plugin", QX_PLUGIN, "--dz", dz, "--ports", spec.hostPorts, "--phones",
      std::to_string(spec.phonesPerPort), "--json", "--results", resultsPath,
      // Its own results database: parallel runs never share the default.
      "--results-db", resultsPath + ".sqlite", "--transport", std::to_string(spec.transport), "--time-scale",
      scale, "--wait-timeout", spec.waitLimit ? "on" : "off"};
  if (spec.hostType != 0) hostArgs.insert(hostArgs.end(), {"--host-type", std::to_string(spec.hostType)});
  hostArgs.insert(hostArgs.end(), spec.hostArgs.begin(), spec.hostArgs.end());
  const std::time_t hostStart = std::time(nullptr);
  ChildProcess host(QXFLASH_EXE, hostArgs, env);
  if (!host.WaitForError("loaded", 60000)) {
    run.host = host.Finish(1000);
    run.error = "the host did not load the firmware: " + run.host.err;
    return run;
  }
  // The phones arrive once the ports wait for them: a phone already there when a port starts counts as
  // the one before. The host says when every port waits; a host that never says so (a port that ends
  // before its wait) gets its phones after the bound, and the run shows what its ports did.
  host.WaitForError(kEveryPortWaits, 60000);

  // The phones' COM numbers, from the host's port list.
  std::vector<int> coms;
  {
    std::string item;
    std::stringstream in(spec.hostPorts);
    while (std::getline(in, item, ',')) {
      const auto dash = item.find('-');
      const int a = std::stoi(item.substr(0, dash));
      const int b = dash == std::string::npos ? a : std::stoi(item.substr(dash + 1));
      for (int p = a; p <= b; ++p) coms.push_back(p + 40);
    }
  }
  std::vector<std::vector<int>> groups;
  if (spec.emulatorPerPhone) {
    for (int c : coms) groups.push_back({c});
  } else {
    const size_t n =
        std::clamp<size_t>(static_cast<size_t>(std::max(1, spec.emulatorProcesses)), 1, coms.size());
    groups.resize(n);
    for (size_t i = 0; i < coms.size(); ++i) groups[i * n / coms.size()].push_back(coms[i]);
  }
  // Processes on one device folder do not see each other's phones: with a station of more than 100 ports
  // one process's AT port (COM number + 100) would be another's phone port. The host uses none of them.
  bool atPortsCollide = false;
  for (int c : coms)
    atPortsCollide = atPortsCollide || std::find(coms.begin(), coms.end(), c + 100) != coms.end();
  std::vector<std::unique_ptr<ChildProcess>> emulators;
  std::vector<std::string> reports;
  for (size_t g = 0; g < groups.size(); ++g) {
    std::string list;
    for (int c : groups[g]) list += (list.empty() ? "" : ",") + std::to_string(c);
    reports.push_back(reportPath + "." + std::to_string(g));
    std::vector<std::string> args = {
        "--ports",     list,
        "--report",    reports.back(),
        "--swap-idle", std::to_string(kSwapIdleMs),
        "--swap-gap",  std::to_string(spec.transport == 2 ? kBoxSwapGapMs : kSwapGapMs)};
    if (spec.verify) args.insert(args.end(), {"--verify-against", dz});
    if (groups.size() > 1 && atPortsCollide) args.push_back("--no-modem-ports");
    args.insert(args.end(), spec.phoneArgs.begin(), spec.phoneArgs.end());
    emulators.push_back(std::make_unique<ChildProcess>(QXPHONE_EXE, args, env));
  }

  const auto start = std::chrono::steady_clock::now();
  bool killed = false;
  while (host.Poll(100)) {
    if (spec.sample) spec.sample(host.Pid(), JsonLines(ReadFile(resultsPath)).size());
    if (spec.sampleEmulators) {
      std::vector<pid_t> pids;
      for (const auto& e : emulators) pids.push_back(e->Pid());
      spec.sampleEmulators(pids);
    }
    if (!killed && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(spec.limitMs)) {
      killed = true;
      host.Signal(SIGKILL);
    }
  }
  const pid_t hostPid = host.Pid();
  run.host = host.Finish(1000);
  run.host.timedOut = run.host.timedOut || killed;
  run.pluginLog = HostLogOf(hostPid, hostStart);
  for (auto& e : emulators) e->Signal(SIGTERM);
  run.report = {{"phones", nlohmann::json::array()}, {"verdict", nlohmann::json::array()}};
  for (size_t g = 0; g < emulators.size(); ++g) {
    const ChildResult r = emulators[g]->Finish(30000);
    // The station's emulator exit status: the worst of them (0 all well, 3 a verdict failed).
    if (g == 0 || r.exitCode != 0) run.phones.exitCode = r.exitCode;
    run.phones.timedOut = run.phones.timedOut || r.timedOut;
    run.phones.out += r.out;
    run.phones.err += r.err;
    nlohmann::json rep = nlohmann::json::parse(ReadFile(reports[g]), nullptr, false);
    if (rep.is_discarded()) continue;
    for (const char* key : {"phones", "verdict"})
      for (auto& item : rep.value(key, nlohmann::json::array())) run.report[key].push_back(item);
  }
  run.results = JsonLines(ReadFile(resultsPath));
  run.notes = JsonLines(run.host.out);
  // Kept with the work folder of a failed run: what the host and the phones said, whole.
  std::ofstream(run.workDir + "/host.out") << run.host.out;
  std::ofstream(run.workDir + "/host.err") << run.host.err;
  std::ofstream(run.workDir + "/phones.out") << run.phones.out << run.phones.err;
  std::ofstream(run.workDir + "/plugin_log.txt") << run.pluginLog;
  std::map<int, std::vector<nlohmann::json>> byCom;
  for (const auto& n : run.notes) byCom[n.value("com", 0)].push_back(n);
  for (const auto& [com, notes] : byCom)
    run.orderProblems[com] =
        CheckNotificationOrder(notes, spec.hostType == 0 ? 20 : spec.hostType, run.outcomes[com]);
  return run;
}

// Replaces the environment of the spec, so a test has to add its own variables after this call.
// The reset port lies 17 above the base port.
void UseBoxTransport(StationSpec& spec) {
  spec.transport = 2;
  const int base = qxtest::TestPortBase();
  spec.env = {"QXFLASH_BOX_PORT_BASE=" + std::to_string(base),
              "QXFLASH_BOX_RESET_PORT=" + std::to_string(base + 17)};
  spec.phoneArgs.insert(spec.phoneArgs.begin(), {"--box", "--relay"});
}

// Reads the run's results database through the host's own CSV output, one map from column name to
// cell per row. The error text is written only on failure, so the caller passes in an empty string
// and checks it afterwards.
std::vector<std::map<std::string, std::string>> DatabaseRows(const StationRun& run, std::string& error) {
  std::vector<std::map<std::string, std::string>> rows;
  const ChildResult r = RunChild(
      QXFLASH_EXE,
      {"results", "--results-db", run.workDir + "/results.jsonl.sqlite", "--latest", "0", "--csv"}, {});
  if (r.exitCode != 0) {
    error = "qxflash results: " + r.err;
    return rows;
  }
  // The values of these runs hold no comma or quote: a plain split is the whole CSV.
  auto split = [](const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    // getline yields nothing after a trailing comma: "a,b," gives two cells in the loop, and the
    // empty third is added here so that the count matches the header.
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
  };
  std::stringstream in(r.out);
  std::vector<std::string> header;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (header.empty()) {
      header = split(line);
      continue;
    }
    const std::vector<std::string> cells = split(line);
    if (cells.size() != header.size()) {
      error = "a row with " + std::to_string(cells.size()) + " cells: " + line;
      // One malformed row discards the rows already read, so a caller never works with part of the
      // table.
      return {};
    }
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < cells.size(); ++i) row[header[i]] = cells[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

// The error code overload keeps a failed cleanup from throwing. The tests call this after a pass,
// so a failed run keeps its logs for inspection.
void RemoveWorkDir(const StationRun& run) {
  std::error_code ec;
  if (!run.workDir.empty()) fs::remove_all(run.workDir, ec);
}

// Converts a UTC timestamp to milliseconds since the epoch, or gives -1 if one of its seven
// numbers is missing. The fraction is read as a whole number, so it needs three digits: ".250"
// adds 250, but ".25" would add 25.
int64_t NoteTimeMs(const nlohmann::json& note) {
  const std::string t = note.value("time", "");
  struct tm parts = {};
  int ms = 0;
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms) != 7)
    return -1;
  // struct tm counts years from 1900 and months from 0. timegm then reads the fields as UTC, where
  // mktime would apply the machine's time zone.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&parts)) * 1000 + ms;
}

namespace {
// Gives -1 if the folder cannot be read, for example because the process has ended, so that this
// differs from a count of 0.
int CountEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}
}  // namespace

// Linux lists one entry per open descriptor in this folder, and one per thread in the task folder
// used below.
int CountFds(int pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }

int CountThreads(int pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

}  // namespace qxtest
