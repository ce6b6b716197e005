// Station check behind `qxflash doctor`: what a real line needs before its first phone. The udev rule and
// its helper, the port map the helper reads (the same file as the port_map setting), ModemManager kept
// off the phone ports, brltty, the permissions of the user who will run the station (not the one running
// the check), the time scale, writable current and log folders, and in the box transport the box's
// network. Each finding comes with the command that fixes it. Nothing is opened or changed.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct SDoctorOptions {
  // The station's user; empty: the service's user "qxflash" when it exists, else the one who called
  // sudo, else the caller.
  std::string user;
  int transport = 1;
  std::vector<int> coms;  // the station's COM numbers; empty: COM41 to COM56
  // Where the system keeps its pieces (a test points them into a folder of its own).
  std::vector<std::string> ruleDirs = {"/etc/udev/rules.d", "/lib/udev/rules.d", "/usr/lib/udev/rules.d"};
  std::string helperConfig = "/etc/qxflash/qxflash.conf";  // where the udev helper reads port_map
  std::function<bool(const std::string& comm)> processRunning;
  std::function<std::string(const std::string& node, const std::string& key)> udevProperty;
  std::string currentDir;  // empty: the process's
  int connectTimeoutMs = 1000;
};

// Writes a report to out; returns 0 when nothing needs attention, 1 when something was found.
int RunStationDoctor(std::FILE* out, const SDoctorOptions& options = {});
