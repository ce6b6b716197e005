// qxflash: the station host. Loads the download plug-in with dlopen and drives one port instance per port
// through the plug-in's public interface only.
#include <cstdio>
#include <string>

#include "host/host_os.h"
#include "host/options.h"
#include "host/plugin.h"
#include "host/results_file.h"
#include "host/station.h"
#include "host/station_view.h"

#ifdef QX_HAVE_STATION_DOCTOR
#include "link/station_doctor.h"
#endif

namespace {

using namespace qxhost;

int RunDoctor() {
#ifdef QX_HAVE_STATION_DOCTOR
  return RunStationDoctor(stdout) == 0 ? 0 : 1;
#else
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

int RunStation(const HostOptions& options) {
  InstallStopSignals();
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

  std::string pluginPath =
      !options.pluginPath.empty() ? options.pluginPath : ExecutableDir() + "/libqx512a.so";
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
    if (plugin.PreviousLoad(options.dzPath) != 1) {
      view.Message("qxflash: the firmware container " + options.dzPath +
                   " could not be loaded (wrong model, damaged or missing images); nothing was flashed");
      return 1;
    }
    view.Message("qxflash: firmware " + options.dzPath + " loaded");
  }
  // Loading a container takes a while; a Ctrl-C meanwhile ends the host before any port starts.
  if (StopSignalCount() > 0) {
    view.Message("qxflash: stopped before any port started");
    return 0;
  }

  int status = 1;
  {
    Station station(options, plugin, view, options.resultsPath.empty() ? nullptr : &results);
    std::string firstPort = std::to_string(options.ports.front() + kComOffset);
    std::string lastPort = std::to_string(options.ports.back() + kComOffset);
    station.SetTitle("qxflash " + Printable(model, true) + (options.identifyOnly ? " (identify only)" : "") +
                     "  COM" + firstPort + (options.ports.size() > 1 ? "-COM" + lastPort : ""));
    if (station.CreatePorts()) status = station.Run();
  }
  plugin.SetMessageBoxHandler(nullptr, nullptr);
  plugin.Unload();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  int exitCode = 0;
  if (ParseCommandLine(argc, argv, options, exitCode) == ParseOutcome::Exit) return exitCode;
  if (options.doctor) return RunDoctor();
  return RunStation(options);
}
