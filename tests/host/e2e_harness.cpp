#include "tests/host/e2e_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "container/dz_writer.h"
#include "container/image_table.h"

namespace fs = std::filesystem;

namespace qxtest {

namespace {

// Host notification codes.
constexpr int kProgress = 1;
constexpr int kStatus = 2;
constexpr int kFailed = 3;
constexpr int kCompleted = 4;
constexpr int kIdentified = 5;
constexpr int kIdentifiedEx = 16;
constexpr int kProgressPrefix = 65535;

// Virtual ms a served phone may sit untouched before the operator swaps it: longer than every wait of a
// download (the 140 s after the reset), so only a finished or abandoned phone is taken away.
constexpr int kSwapIdleMs = 200000;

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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
    // Small images, so that sixteen phones at once stay quick on a loaded machine; sizes that are not
    // multiples of any packet size, so that every write path ends with a partial packet.
    const std::vector<dz::SImageSource> images = {
        dz::DemoImage(IMAGE_PARTITION_TBL, "partition.mbn", 4096, 8),
        dz::DemoImage(IMAGE_AMSS, "amss.mbn", 300000 + 123, 3),
        dz::DemoImage(IMAGE_EFS_GANG, "efs.mbn", 120000 + 45, 6),
        dz::DemoImage(IMAGE_FLEXIBLE_LOGO, "logo.bin", 50000 + 7, 16),
        dz::DemoImage(IMAGE_DBL, "dbl.mbn", 30000 + 77, 24),
        dz::DemoImage(IMAGE_FSBL, "fsbl.mbn", 20000 + 1, 25),
        dz::DemoImage(IMAGE_OSBL, "osbl.mbn", 40000 + 321, 26),
    };
    dz::CDZWriter writer({});
    if (dir.empty() || !writer.Write(dz, images)) return std::string();
    return dz;
  }();
  return path;
}

std::vector<nlohmann::json> StationRun::Phones(int com) const {
  std::vector<nlohmann::json> out;
  for (const auto& p : report.value("phones", nlohmann::json::array()))
    if (p.value("com", 0) == com) out.push_back(p);
  return out;
}

nlohmann::json StationRun::Verdict(int com, int serial) const {
  for (const auto& v : report.value("verdict", nlohmann::json::array()))
    if (v.value("com", 0) == com && v.value("serial", -1) == serial) return v;
  return nullptr;
}

int ErrorCode(const std::string& text) {
  int code = -1;
  if (std::sscanf(text.c_str(), "-.ERROR %d", &code) != 1) return -1;
  return code;
}

std::string CheckNotificationOrder(const std::vector<nlohmann::json>& notes, int hostType,
                                   std::vector<PhoneOutcome>& outcomes) {
  enum { kWaiting, kIdentifiedPhone, kRunning, kOkSeen } state = kWaiting;
  bool prefixPending = false;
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
        if (text == "Load Bin") {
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
  const std::string& dz = TestFirmware();
  if (run.workDir.empty() || dz.empty()) {
    ADD_FAILURE() << "cannot prepare the work folder or the firmware";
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

  std::vector<std::string> hostArgs = {"--plugin",
                                       QX_PLUGIN,
                                       "--dz",
                                       dz,
                                       "--ports",
                                       spec.hostPorts,
                                       "--phones",
                                       std::to_string(spec.phonesPerPort),
                                       "--json",
                                       "--results",
                                       resultsPath,
                                       "--transport",
                                       std::to_string(spec.transport),
                                       "--host-type",
                                       std::to_string(spec.hostType),
                                       "--time-scale",
                                       scale,
                                       "--wait-timeout",
                                       "off"};
  hostArgs.insert(hostArgs.end(), spec.hostArgs.begin(), spec.hostArgs.end());
  ChildProcess host(QXFLASH_EXE, hostArgs, env);
  if (!host.WaitForError("loaded", 60000)) {
    ADD_FAILURE() << "the host did not load the firmware";
    run.host = host.Finish(1000);
    return run;
  }
  // The phones arrive once the ports wait for them: a phone already there when a port starts counts as
  // the one before (the operator re-seats it after a while, so a late start costs time, not the run).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The phones' ports, from the host's list.
  std::vector<std::string> phoneArgs = {"--ports",          "",    "--report",    reportPath,
                                        "--verify-against", dz,    "--swap-idle", std::to_string(kSwapIdleMs),
                                        "--swap-gap",       "2000"};
  {
    std::string list, item;
    std::stringstream in(spec.hostPorts);
    while (std::getline(in, item, ',')) {
      const auto dash = item.find('-');
      const int a = std::stoi(item.substr(0, dash)) + 40;
      const int b = dash == std::string::npos ? a : std::stoi(item.substr(dash + 1)) + 40;
      list += (list.empty() ? "" : ",") + std::to_string(a) + "-" + std::to_string(b);
    }
    phoneArgs[1] = list;
  }
  phoneArgs.insert(phoneArgs.end(), spec.phoneArgs.begin(), spec.phoneArgs.end());
  ChildProcess phones(QXPHONE_EXE, phoneArgs, env);

  run.host = host.Finish(spec.limitMs);
  phones.Signal(SIGTERM);
  run.phones = phones.Finish(30000);

  run.report = nlohmann::json::parse(ReadFile(reportPath), nullptr, false);
  if (run.report.is_discarded()) run.report = nlohmann::json::object();
  run.results = JsonLines(ReadFile(resultsPath));
  run.notes = JsonLines(run.host.out);
  std::map<int, std::vector<nlohmann::json>> byCom;
  for (const auto& n : run.notes) byCom[n.value("com", 0)].push_back(n);
  for (const auto& [com, notes] : byCom)
    run.orderProblems[com] = CheckNotificationOrder(notes, spec.hostType, run.outcomes[com]);
  return run;
}

int CountFds(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

int CountThreads(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

}  // namespace qxtest
