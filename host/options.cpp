#include "host/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "host/http_server.h"
#include "platform/settings.h"

namespace qxhost {

namespace {

// The whole text has to be one number: from_chars stops at the first character it can't use, so
// "4x" leaves ptr before the end and fails, and a number too big for int comes back as an error
// code. It skips no blanks, which is why callers trim first.
bool ParsePortNumber(const std::string& text, int& port) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  return ec == std::errc() && ptr == end;
}

// The port box has a slot for the first 16 ports only; the COM device transport takes them all.
bool BoxTakesPorts(int transport, const std::vector<int>& ports, std::string& error) {
  if (transport != 2) return true;
  for (int port : ports)
    if (port > kLastBoxPort) {
      error = "the port box has slots for ports 1-16 (COM41 to COM56) only, not " + std::to_string(port) +
              " (COM" + std::to_string(port + kComOffset) +
              "); the COM device transport (--transport 0 or 1) "
              "takes ports 1-" +
              std::to_string(kLastPort);
      return false;
    }
  return true;
}

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::vector<int>> ParsePortList(const std::string& text, std::string& error) {
  std::vector<int> ports;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item =
        Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    size_t dash = item.find('-');
    int first = 0;
    int last = 0;
    bool ok = dash == std::string::npos ? ParsePortNumber(item, first) && ((last = first), true)
                                        : ParsePortNumber(Trim(item.substr(0, dash)), first) &&
                                              ParsePortNumber(Trim(item.substr(dash + 1)), last);
    if (!ok) {
      error = "\"" + item + "\" is not a port number or a range such as 1-4";
      return std::nullopt;
    }
    if (first > last) {
      error = "range \"" + item + "\" runs backwards";
      return std::nullopt;
    }
    if (first < kFirstPort || last > kLastPort) {
      error = "port numbers run from " + std::to_string(kFirstPort) + " to " + std::to_string(kLastPort) +
              " (COM" + std::to_string(kFirstPort + kComOffset) + " to COM" +
              std::to_string(kLastPort + kComOffset) + ", the last 8-bit COM number): \"" + item + "\"";
      return std::nullopt;
    }
    for (int port = first; port <= last; ++port) ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

ParseOutcome ParseCommandLine(int argc, char** argv, HostOptions& options, int& exitCode) {
  CLI::App app{
      "qxflash: station host of the QX512A download plug-in. Loads the plug-in and the firmware container, "
      "then "
      "waits for a phone on every port, identifies it and flashes it, one worker per port, until --phones "
      "phones per port were done or Ctrl-C.\n"
      "Exit status: 0 every phone succeeded, 1 a phone failed, a port gave up before its --phones were done, "
      "or the plug-in or firmware could not be loaded, 2 bad usage.",
      "qxflash"};
  std::string portList = "1-16";
  std::string waitTimeout = "on";
  bool json = false;
  bool plain = false;
  double timeScale = 1.0;

  app.add_option(
         "--plugin", options.pluginPath,
         "Plug-in library to load (default: libqx512a.so beside qxflash, else ../lib/qxflash/ of an install)")
      ->type_name("PATH");
  app.add_option("--transport", options.transport,
                 "Transport parameter (SetParameter type 1): 1 the COM device with purges, 2 the port box, "
                 "0 the COM device without purges")
      ->check(CLI::IsMember({0, 1, 2}))
      ->capture_default_str()
      ->type_name("N");
  app.add_option(
         "--host-type", options.hostType,
         "Host type parameter (SetParameter type 20). 20: every phone's IMEI and factory serial are "
         "read and recorded; errors come as status lines; with --transport 2 a download runs once and "
         "ends with a boot check on the phone's AT port. 21: the serial only (no IMEI while the "
         "phone runs its normal software); errors come as failures; with --transport 2 a failed "
         "download is retried once after a port box power cycle, without the boot check")
      ->check(CLI::IsMember({20, 21}))
      ->capture_default_str()
      ->type_name("N");
  app.add_option("--dz", options.dzPath, "Firmware container (DZ file); required unless --identify-only")
      ->check(CLI::ExistingFile)
      ->type_name("FILE");
  app.add_option("--ports", portList,
                 "Port numbers to run, as a list of numbers and ranges, e.g. 1-4,7 (COM number = port + 40): "
                 "1-215 (COM41 to COM255) with --transport 0 or 1, 1-16 (COM41 to COM56) with the port box")
      ->capture_default_str()
      ->type_name("LIST");
  app.add_option("--phones", options.phonesPerPort,
                 "Phones per port, then the port ends (default: until Ctrl-C)")
      ->check(CLI::Range(1, 1000000))
      ->type_name("N");
  app.add_flag("--json", json, "Write one JSON object per notification (port, com, code, value, text, time)");
  app.add_flag("--plain", plain, "Write one plain line per notification also on a terminal (no live table)");
  app.add_option("--results", options.resultsPath,
                 "Append one JSON line per phone (port, identity strings, start, end, result, error)")
      ->type_name("FILE");
  app.add_option("--ready-file", options.readyFile,
                 "Create FILE once every port waits for its first phone (a script plugs the phones in then: "
                 "a phone already on a port counts as the one before); an old FILE is removed at start")
      ->type_name("FILE");
  app.add_flag("--identify-only", options.identifyOnly,
               "Wait for and identify phones, but do not flash them");
  app.add_option(
         "--time-scale", timeScale,
         "Time scale of the plug-in's waits, 0.0001 to 1000 (sets QXFLASH_TIME_SCALE; 0.01 makes a 40 s "
         "wait 0.4 s)")
      ->check(CLI::Validator(
          [](std::string& text) {
            double d = 0;
            return qx::ParseTimeScale(text, &d) ? std::string() : "must be a number from 0.0001 to 1000";
          },
          "X"))
      ->type_name("X");
  app.add_flag(
      "--fast-reattach", options.fastReattach,
      "End the plug-in's waits for a phone's mode switch and restart as soon as the phone is back "
      "(sets QXFLASH_FAST_REATTACH; the setting fast_reattach_settle_ms says how long it must stay)");
  app.add_option(
         "--wait-timeout", waitTimeout,
         "on: the plug-in's 40-second wait for a phone is armed (SetWaitTimer 0) and armed again each "
         "time it ends; the port shows \"idle\" and keeps waiting; end: a port whose wait ended "
         "gives up for the rest of the run; off: the wait is not armed")
      ->check(CLI::IsMember({"on", "off", "end"}, CLI::ignore_case))
      ->capture_default_str()
      ->type_name("on|end|off");
  std::string http;
  app.add_option("--http", http,
                 "Serve the live dashboard, its JSON and metrics on [ADDR:]PORT (address default 127.0.0.1; "
                 "port 0 picks a free one)")
      ->type_name("[ADDR:]PORT");
  app.add_flag(
      "--http-allow-remote", options.httpAllowRemote,
      "Let --http bind to an address outside 127.0.0.0/8 (the dashboard is then readable on the network)");
  app.add_flag("--http-control", options.httpControl,
               "Offer stop actions on the dashboard; they need the token qxflash prints at start");
  app.add_option(
         "--http-token-file", options.httpTokenFile,
         "With --http-control: keep the control token in FILE (read when it exists, else created with "
         "mode 0600) instead of printing it in the start line's address")
      ->type_name("FILE");
  std::string shiftStart = "00:00";
  app.add_option("--shift-start", shiftStart,
                 "Local time of day the shift began; the dashboard totals this station's phones since then "
                 "(from the results database)")
      ->capture_default_str()
      ->type_name("HH:MM");
  AddResultsDbOptions(app, options.resultsDb);
  CLI::App* results = AddResultsCommand(app, options.resultsDb, options.resultsQuery);
  CLI::App* doctor = app.add_subcommand(
      "doctor",
      "Check this station's set-up: udev rule and helper, port map, ModemManager, the station user's "
      "permissions, time scale, writable folders, the port box; each finding with its fix, exit 1 when any");
  std::string doctorPorts = "1-16";
  doctor
      ->add_option("--user", options.doctorUser,
                   "The user who will run the station (default: the service user qxflash when it exists, "
                   "else the one who called sudo, else you)")
      ->type_name("NAME");
  doctor
      ->add_option("--transport", options.doctorTransport,
                   "The station's transport: 0, 1 or 2 (the port box)")
      ->check(CLI::IsMember({0, 1, 2}))
      ->capture_default_str()
      ->type_name("N");
  doctor->add_option("--ports", doctorPorts, "The station's ports (the port map must cover them)")
      ->capture_default_str()
      ->type_name("LIST");
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    exitCode = code == 0 ? 0 : 2;
    return ParseOutcome::Exit;
  }

  auto usage = [&](const std::string& text) {
    std::fprintf(stderr, "qxflash: %s\nRun with --help for more information.\n", text.c_str());
    exitCode = 2;
    return ParseOutcome::Exit;
  };
  std::string error;
  options.doctor = doctor->parsed();
  if (options.doctor) {
    std::optional<std::vector<int>> ports = ParsePortList(doctorPorts, error);
    if (!ports) return usage("doctor --ports: " + error);
    options.ports = *ports;
    if (!BoxTakesPorts(options.doctorTransport, options.ports, error))
      return usage("doctor --ports: " + error);
    return ParseOutcome::Run;
  }
  if (!FinishResultsDbOptions(options.resultsDb, error)) return usage(error);
  options.resultsCommand = results->parsed();
  if (options.resultsCommand) return ParseOutcome::Run;
  std::optional<std::vector<int>> ports = ParsePortList(portList, error);
  if (!ports) return usage("--ports: " + error);
  options.ports = *ports;
  if (!BoxTakesPorts(options.transport, options.ports, error)) return usage("--ports: " + error);
  if (options.dzPath.empty() && !options.identifyOnly) return usage("--dz FILE is required to flash phones");
  if (json && plain) return usage("--json and --plain exclude each other");
  options.output = json ? OutputMode::Json : plain ? OutputMode::Plain : OutputMode::Auto;
  if (app.count("--time-scale") > 0) options.timeScale = timeScale;
  std::transform(waitTimeout.begin(), waitTimeout.end(), waitTimeout.begin(), ::tolower);
  options.waitTimeout = waitTimeout != "off";
  options.endOnWaitTimeout = waitTimeout == "end";
  if (app.count("--http") > 0) {
    if (!ParseHttpAddress(http, options.httpAddress, options.httpPort, error))
      return usage("--http: " + error);
    if (!options.httpAllowRemote && !IsLoopbackAddress(options.httpAddress))
      return usage("--http: " + options.httpAddress +
                   " is outside 127.0.0.0/8; add --http-allow-remote to serve the dashboard on the network");
  } else if (options.httpAllowRemote || options.httpControl) {
    return usage("--http-allow-remote and --http-control need --http");
  }
  if (!options.httpTokenFile.empty() && !options.httpControl)
    return usage("--http-token-file needs --http-control");
  {
    int hour = -1;
    int minute = -1;
    char extra = 0;
    if (std::sscanf(shiftStart.c_str(), "%2d:%2d%c", &hour, &minute, &extra) != 2 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59)
      return usage("--shift-start: \"" + shiftStart + "\" is not a time of day such as 06:00");
    options.shiftHour = hour;
    options.shiftMinute = minute;
  }
  return ParseOutcome::Run;
}

}  // namespace qxhost
