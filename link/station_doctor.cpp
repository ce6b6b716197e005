#include "link/station_doctor.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "link/port_discovery.h"
#include "platform/settings.h"
#include "platform/usb_devices.h"

namespace {

struct Report {
  std::FILE* out;
  int failures = 0;
  void Line(const char* tag, const std::string& text) { std::fprintf(out, "[%s] %s\n", tag, text.c_str()); }
  void Ok(const std::string& t) { Line("ok", t); }
  void Warn(const std::string& t) { Line("warn", t); }
  void Fail(const std::string& t) {
    Line("FAIL", t);
    ++failures;
  }
};

// The udev rule keeps ModemManager away from phones by setting ID_MM_DEVICE_IGNORE.
bool RuleInstalled() {
  for (const char* dir : {"/etc/udev/rules.d", "/lib/udev/rules.d", "/usr/lib/udev/rules.d"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename().string().find("qxflash") != std::string::npos) return true;
  }
  return false;
}

void CheckPortMap(Report& r) {
  const std::string path = qx::GetSettings().Get("port_map", "/etc/qxflash/port-map");
  std::ifstream f(path);
  if (!f) {
    r.Warn("port map " + path + " not found: real phones get no COM number (emulated ports need none)");
    return;
  }
  std::map<int, std::string> byCom;
  std::string line;
  int lineNo = 0, bad = 0;
  while (std::getline(f, line)) {
    ++lineNo;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream in(line);
    std::string portPath;
    int com = 0;
    if (!(in >> portPath)) continue;
    if (!(in >> com) || com < 1 || com > 155) {
      r.Fail(path + ":" + std::to_string(lineNo) + ": expected '<usb port path> <COM number 1..155>'");
      ++bad;
      continue;
    }
    if (byCom.count(com)) {
      r.Fail(path + ":" + std::to_string(lineNo) + ": COM" + std::to_string(com) + " also given to " +
             byCom[com]);
      ++bad;
      continue;
    }
    byCom[com] = portPath;
  }
  if (bad == 0) r.Ok("port map " + path + ": " + std::to_string(byCom.size()) + " physical ports");
}

}  // namespace

int RunStationDoctor(std::FILE* out) {
  Report r{out};
  const std::string dir = qx::GetSettings().DeviceDir();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    r.Warn("device directory " + dir +
           " does not exist yet (created with the first phone or by the emulator)");
  } else if (!std::filesystem::is_directory(dir, ec)) {
    r.Fail("device directory " + dir + " is not a directory");
  } else {
    r.Ok("device directory " + dir);
  }
  if (qx::InGroup("dialout"))
    r.Ok("user is in group dialout");
  else
    r.Warn("user is not in group dialout: real phone ports will not open (sudo adduser $USER dialout)");

  if (qx::ProcessRunning("ModemManager")) {
    if (RuleInstalled())
      r.Ok("ModemManager runs; the qxflash udev rule tells it to leave the phones alone");
    else
      r.Fail("ModemManager runs and no qxflash udev rule is installed: it will probe and disturb phones");
  } else {
    r.Ok("ModemManager is not running");
  }
  if (qx::ProcessRunning("brltty"))
    r.Fail("brltty runs: it grabs common USB-serial bridges (relay board); remove it or mask its udev rules");
  else
    r.Ok("brltty is not running");
  if (!qx::UsbLookupAvailable()) r.Warn("built without libudev: real phones have no friendly names");
  CheckPortMap(r);

  std::vector<SSerInfo> all;
  try {
    EnumComEntries(all);
  } catch (const CPortListError& e) {
    r.Fail(std::string("listing ports: ") + e.what());
  }
  std::vector<SSerInfo> phones = all;
  FilterUsbSerialPorts(phones);
  for (const auto& s : all) {
    const bool phone = std::any_of(phones.begin(), phones.end(),
                                   [&](const SSerInfo& p) { return p.nComPort == s.nComPort; });
    std::string text = s.strPortName + "  " + s.strFriendlyName + (phone ? "" : "  (not a phone port)");
    if (!qx::CanReadWrite(s.strDevPath)) {
      r.Fail(text + ": no read/write permission");
      continue;
    }
    r.Ok(text);
  }
  std::fprintf(out, "%zu COM ports present, %zu phone ports; %d problem(s)\n", all.size(), phones.size(),
               r.failures);
  return r.failures ? 1 : 0;
}
