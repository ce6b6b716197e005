// qxflash: the station host. Loads the download plug-in with dlopen and drives one port instance per port
// through the plug-in's public interface only.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "container/image_table.h"
#include "container/road_images.h"
#include "host/container_info.h"
#include "host/dashboard.h"
#include "host/host_os.h"
#include "host/http_server.h"
#include "host/options.h"
#include "host/plugin.h"
#include "host/results_db.h"
#include "host/results_file.h"
#include "host/station.h"
#include "host/station_view.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform/stop_signals.h"

#ifdef QX_HAVE_STATION_DOCTOR
#include "link/station_doctor.h"
#endif

namespace {

using namespace qxhost;

// The dashboard of a run: its model observes the station, the server hands it out. Null without --http.
struct DashboardParts {
  std::unique_ptr<Dashboard> dashboard;
  std::unique_ptr<DashboardServer> server;
};

bool StartDashboard(const HostOptions& options, const std::string& title, Station& station, StationView& view,
                    IResultsHistory* history, DashboardParts& parts) {
  DashboardRun run;
  run.title = title;
  run.station = options.resultsDb.station;
  run.phonesPerPort = options.phonesPerPort;
  run.portCount = static_cast<int>(options.ports.size());
  run.identifyOnly = options.identifyOnly;
  run.control = options.httpControl;
  run.startWallMs = WallClockMs();
  run.shiftStartMs = LatestLocalTime(run.startWallMs, options.shiftHour, options.shiftMinute);
  char shift[16];
  std::snprintf(shift, sizeof shift, "%02d:%02d", options.shiftHour, options.shiftMinute);
  run.shiftLabel = shift;
  run.version = QXFLASH_VERSION;
  std::string error;
  if (!options.dzPath.empty()) {
    run.hasContainer = ReadContainerInfo(options.dzPath, run.container, error);
    if (!run.hasContainer) view.Message("qxflash: dashboard: " + error);
  }
  HttpOptions http;
  http.address = options.httpAddress;
  http.port = options.httpPort;
  http.allowRemote = options.httpAllowRemote;
  http.control = options.httpControl;
  if (http.control && !NewControlToken(http.token, error)) {
    view.Message("qxflash: " + error);
    return false;
  }
  if (http.control && !options.httpTokenFile.empty()) {
    std::string fresh = http.token;
    if (!ReadOrCreateSecretFile(options.httpTokenFile, http.token, error)) {
      view.Message("qxflash: --http-token-file: " + error);
      return false;
    }
    if (http.token.size() < 32) {
      view.Message("qxflash: --http-token-file: the token in " + options.httpTokenFile +
                   " is shorter than 32 characters");
      return false;
    }
    (void)fresh;
  }
  (void)RaiseOpenFileLimit();
  parts.dashboard = std::make_unique<Dashboard>(run, history);
  station.AddObserver(parts.dashboard.get());
  parts.server = std::make_unique<DashboardServer>(*parts.dashboard, &station, http);
  if (!parts.server->Start(error)) {
    view.Message("qxflash: " + error);
    return false;
  }
  std::string host = http.address.find(':') != std::string::npos ? "[" + http.address + "]" : http.address;
  std::string url = "http://" + host + ":" + std::to_string(parts.server->Port()) + "/";
  if (!http.control) {
    view.Message("qxflash: dashboard at " + url + " (read-only)");
  } else if (!options.httpTokenFile.empty()) {
    view.Message("qxflash: dashboard at " + url + " (control token in " + options.httpTokenFile + ")");
  } else {
    // Shown once, here only: the part after '#' never leaves the browser, and the page moves it into the
    // tab's session storage and out of the address bar.
    view.Message("qxflash: dashboard at " + url + "#token=" + http.token + " (with control)");
  }
  return true;
}

int RunDoctor(const HostOptions& options) {
#ifdef QX_HAVE_STATION_DOCTOR
  SDoctorOptions doctor;
  doctor.user = options.doctorUser;
  doctor.transport = options.doctorTransport;
  for (int port : options.ports) doctor.coms.push_back(port + kComOffset);
  return RunStationDoctor(stdout, doctor) == 0 ? 0 : 1;
#else
  (void)options;
  std::fprintf(stderr, "qxflash: this build has no station check\n");
  return 1;
#endif
}

// The plug-in's message box ("Image Load Error"): shown like every other host message.
void ShowMessageBox(const char* text, const char* caption, void* context) {
  auto* view = static_cast<StationView*>(context);
  std::string line = "qxflash: plug-in message";
  if (caption != nullptr && *caption != '\0') line += std::string(" (") + caption + ")";
  line += ": ";
  line += text != nullptr ? text : "";
  view->Message(Printable(line, false));
}

// Gives the database a few seconds for the rows still queued; the rest stay in the spool, except those
// the spool could not take. false when such a row was lost.
bool StopResultsStore(ResultsStore& store, StationView& view) {
  constexpr int kFlushMs = 5000;
  std::vector<StoredRow> lost;
  size_t left = store.Stop(kFlushMs, &lost);
  for (const std::string& line : store.TakeMessages()) view.Message(line);
  if (left > lost.size())
    view.Message("qxflash: " + std::to_string(left - lost.size()) +
                 " result row(s) are not in the database yet; they are kept in " + store.SpoolPath() +
                 " and written by the next run");
  if (lost.empty()) return true;
  std::string phones;
  for (const StoredRow& row : lost)
    phones += (phones.empty() ? "" : ", ") + ("COM" + std::to_string(row.com) + " phone " +
                                              std::to_string(row.phone) + " (" + row.result + ")");
  view.Message("qxflash: " + std::to_string(lost.size()) +
               " result row(s) could not be stored, neither in the database nor in " + store.SpoolPath() +
               ": " + phones + "; only the --results file and this output have them");
  return false;
}

// Settings that would make the whole run pointless are refused before anything starts (exit 2): a config
// file that is not read, a time scale at which the waits never end, a pass phrase no container is made
// with. A missing device folder is only reported: udev makes it when the first phone is plugged in.
int CheckSettingsAtStart(const HostOptions& options) {
  const qx::Settings& settings = qx::GetSettings();
  std::vector<std::string> fatal;
  if (std::string p = settings.ConfigFileProblem(); !p.empty()) fatal.push_back(p);
  double scale = 1.0;
  if (!options.timeScale && !qx::ParseTimeScale(settings.Get("time_scale", "1.0"), &scale))
    fatal.push_back("setting time_scale (QXFLASH_TIME_SCALE) must be a number from 0.0001 to 1000");
  if (!qx::IsPassPhraseForm(settings.Get("dz_pass_phrase", "")))
    fatal.push_back("setting dz_pass_phrase must be 9 ASCII letters, as the containers are made with");
  for (const std::string& f : fatal) std::fprintf(stderr, "qxflash: %s\n", f.c_str());
  if (!fatal.empty()) {
    std::fprintf(stderr, "qxflash: nothing was started; fix the setting%s above\n",
                 fatal.size() > 1 ? "s" : "");
    return 2;
  }
  if (options.transport != 2) {
    const std::string dir = settings.DeviceDir();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec))
      std::fprintf(stderr,
                   "qxflash: the device folder %s does not exist: no phone is on a mapped port yet (the udev "
                   "rule makes it for the first one); `qxflash doctor` checks the set-up\n",
                   dir.c_str());
    else if (!std::filesystem::is_directory(dir, ec)) {
      std::fprintf(stderr, "qxflash: the device folder %s (setting device_dir) is not a folder\n",
                   dir.c_str());
      return 2;
    }
  }
  if (!options.readyFile.empty()) {
    // Only a plain file is replaced: a ready file named /dev/null or a folder is refused.
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(options.readyFile, ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
      std::fprintf(stderr, "qxflash: --ready-file %s is not a plain file\n", options.readyFile.c_str());
      return 2;
    }
    // A file left by an earlier run would say "ready" before this one is.
    std::filesystem::remove(options.readyFile, ec);
  }
  return 0;
}

int RunStation(const HostOptions& options) {
  if (int bad = CheckSettingsAtStart(options); bad != 0) return bad;
  // Before the first thread (the results store's writer, the plug-in's, the station's), which all inherit
  // the blocked stop signals.
  std::string signalError;
  if (!qx::TakeStopSignals(&signalError)) {
    std::fprintf(stderr, "qxflash: %s; nothing was started\n", signalError.c_str());
    return 1;
  }
  char scale[32];
  std::snprintf(scale, sizeof scale, "%.9g", options.timeScale.value_or(1.0));
  if (options.timeScale && !SetEnvironment("QXFLASH_TIME_SCALE", scale)) {
    std::fprintf(stderr, "qxflash: cannot set QXFLASH_TIME_SCALE\n");
    return 1;
  }
  // The plug-in reads its settings itself; without the flag the config file or environment decides.
  if (options.fastReattach && !SetEnvironment("QXFLASH_FAST_REATTACH", "1")) {
    std::fprintf(stderr, "qxflash: cannot set QXFLASH_FAST_REATTACH\n");
    return 1;
  }
  StationView view(options.output, stdout, stderr);
  ResultsFile results;
  std::string error;
  if (!options.resultsPath.empty() && !results.Open(options.resultsPath, error)) {
    view.Message("qxflash: " + error);
    return 1;
  }

  std::unique_ptr<ResultsStore> store;
  ResultsContext context;
  if (!options.resultsDb.disabled) {
    store = StartResultsStore(options.resultsDb, options.dzPath, options.identifyOnly, context, error);
    if (store == nullptr) {
      view.Message("qxflash: " + error);
      return 1;
    }
    for (const std::string& line : store->TakeMessages()) view.Message(line);
  }

  // Beside the executable in a build; installed, in PREFIX/lib/qxflash beside PREFIX/bin.
  std::string pluginPath = options.pluginPath;
  if (pluginPath.empty()) {
    pluginPath = ExecutableDir() + "/libqx512a.so";
    std::error_code ec;
    const std::string installed = ExecutableDir() + "/../lib/qxflash/libqx512a.so";
    if (!std::filesystem::exists(pluginPath, ec) && std::filesystem::exists(installed, ec))
      pluginPath = installed;
  }
  Plugin plugin;
  if (!plugin.Load(pluginPath, error)) {
    view.Message("qxflash: " + error);
    return 1;
  }
  plugin.SetMessageBoxHandler(ShowMessageBox, &view);
  plugin.SetParameter(1, options.transport);
  plugin.SetParameter(20, options.hostType);
  std::string model;
  std::string filter;
  int numbers[3] = {};
  plugin.GetDefinedText(0, model);
  plugin.GetDefinedText(1, filter);
  for (int type = 2; type <= 4; ++type) plugin.GetDefinedNumber(type, numbers[type - 2]);
  view.Message("qxflash: plug-in " + pluginPath + ": model " + Printable(model, false) + ", firmware files " +
               Printable(filter, false) + " (" + std::to_string(numbers[0]) + ", " +
               std::to_string(numbers[1]) + ", " + std::to_string(numbers[2]) + ")");

  if (!options.dzPath.empty()) {
    // Stations share a container (readers lock it shared); only qxdz pack's writer holds it alone.
    qx::CFile probe;
    bool busy = false;
    if (!probe.OpenReadShared(options.dzPath, &busy) && busy) {
      view.Message("qxflash: the firmware container " + options.dzPath +
                   " is busy: qxdz pack is writing it; start again when it is done. Nothing was flashed");
      return 1;
    }
    probe.Close();
    if (plugin.PreviousLoad(options.dzPath) != 1) {
      view.Message("qxflash: the firmware container " + options.dzPath +
                   " could not be loaded (wrong model, damaged or missing images); nothing was flashed");
      return 1;
    }
    view.Message("qxflash: firmware " + options.dzPath + " loaded");
  }
  // The plug-in loads a container that lacks an image as if the image were empty, and every phone would
  // then fail part way through its download: refuse it before the first phone.
  if (!options.dzPath.empty() && !options.identifyOnly &&
      !CheckRoadImages(options.dzPath, IMAGE_MASK_HOST, error)) {
    view.Message("qxflash: the firmware container " + options.dzPath + " is refused: " + error +
                 "; nothing was flashed");
    return 1;
  }
  // Loading a container takes a while; a Ctrl-C meanwhile ends the host before any port starts.
  if (qx::StopSignalCount() > 0) {
    view.Message("qxflash: stopped before any port started");
    return 0;
  }

  int status = 1;
  {
    Station station(options, plugin, view, options.resultsPath.empty() ? nullptr : &results);
    station.SetResultsStore(store.get(), context);
    std::string firstPort = std::to_string(options.ports.front() + kComOffset);
    std::string lastPort = std::to_string(options.ports.back() + kComOffset);
    std::string title = "qxflash " + Printable(model, true) +
                        (options.identifyOnly ? " (identify only)" : "") + "  COM" + firstPort +
                        (options.ports.size() > 1 ? "-COM" + lastPort : "");
    station.SetTitle(title);
    RoadSetup road;
    road.transport = options.transport;
    road.timeScale = options.timeScale.value_or(qx::GetSettings().TimeScale());
    ContainerInfo info;
    std::string infoError;
    if (!options.dzPath.empty() && ReadContainerInfo(options.dzPath, info, infoError))
      road.images = info.imageBytesByType;
    station.SetRoad(road);
    DashboardParts dashboard;
    if (options.httpPort < 0 || StartDashboard(options, title, station, view, store.get(), dashboard)) {
      if (station.CreatePorts()) status = station.Run();
    }
    if (dashboard.server) dashboard.server->Stop();
  }
  plugin.SetMessageBoxHandler(nullptr, nullptr);
  plugin.Unload();
  if (store != nullptr && !StopResultsStore(*store, view) && status == 0) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  int exitCode = 0;
  if (ParseCommandLine(argc, argv, options, exitCode) == ParseOutcome::Exit) return exitCode;
  if (options.doctor) return RunDoctor(options);
  if (options.resultsCommand) return RunResultsCommand(options.resultsDb, options.resultsQuery);
  return RunStation(options);
}
