#include "link/station_doctor.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link/port_discovery.h"
#include "log/st_log_file.h"
#include "platform/module_path.h"
#include "platform/settings.h"
#include "platform/tcp_socket.h"
#include "platform/usb_devices.h"
#include "platform/user_access.h"
#include "portbox/pebble_comm.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kReload = "sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=tty";
// COM numbers are 8-bit. The relay board (COM103) and the AT command ports (COM number + 100) serve the port
// box transport only, so in the COM transport, which this map is for, every number from COM41 is a phone's.
constexpr int kLastPhoneCom = 255;

// Only Fail raises findings, so notes never change the return value of RunStationDoctor.
struct Report {
  std::FILE* out;
  int findings = 0;
  void Ok(const std::string& t) { std::fprintf(out, "[ok]   %s\n", t.c_str()); }
  void Note(const std::string& t) { std::fprintf(out, "[note] %s\n", t.c_str()); }
  void Fail(const std::string& t, const std::string& fix) {
    std::fprintf(out, "[FAIL] %s\n       fix: %s\n", t.c_str(), fix.c_str());
    ++findings;
  }
};

// The spelling used in every message; it must stay the same as the port names COM<n> so that a
// reader can match them.
std::string Com(int c) { return "COM" + std::to_string(c); }

// The installed rule file (any with "qxflash" in its name) and its text.
bool FindRule(const SDoctorOptions& o, std::string& path, std::string& text) {
  // The order of ruleDirs matters, since the first matching file ends the search. The error_code
  // form makes a missing or unreadable folder count as empty instead of throwing. path and text
  // stay untouched when nothing matches.
  for (const std::string& dir : o.ruleDirs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().find("qxflash") == std::string::npos) continue;
      path = e.path().string();
      std::ifstream f(path);
      std::stringstream s;
      s << f.rdbuf();
      text = s.str();
      return true;
    }
  }
  return false;
}

// The port_map line of the helper's configuration, as the helper reads it (the last one wins).
std::string HelperPortMap(const std::string& config) {
  std::ifstream f(config);
  std::string line, value;
  // The captured value stops at the last character that is neither blank nor part of a # comment:
  // "port_map = /a/b  # x" gives "/a/b". A line with no value does not match, so it leaves an
  // earlier value in force.
  const std::regex re(R"(^\s*port_map\s*=\s*([^#]*[^#\s]).*$)");
  std::smatch m;
  while (std::getline(f, line))
    if (std::regex_match(line, m, re)) value = m[1];
  // A configuration file that cannot be opened gives no lines and so ends here too, with the
  // default path.
  return value.empty() ? "/etc/qxflash/port-map" : value;
}

bool AllDigits(const std::string& s) {
  // An empty text is refused, so a missing column never passes as a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

void CheckPortMap(Report& r, const SDoctorOptions& o, const std::vector<int>& coms) {
  const std::string helperMap = HelperPortMap(o.helperConfig);
  const std::string setting = qx::GetSettings().PortMap();
  if (setting != helperMap)
    r.Fail("the port_map setting names " + setting + ", but the udev helper reads " + helperMap +
               " (the port_map line of " + o.helperConfig + ", or its default)",
           "one file for both: set 'port_map = " + setting + "' in " + o.helperConfig +
               " (or the setting to " + helperMap + "), then " + kReload);
  std::ifstream f(helperMap);
  if (!f) {
    r.Fail("port map " + helperMap + " not found: real phones get no COM number",
           "sudo install -D -m 0644 tools/udev/port-map.example " + helperMap +
               ", add one line per USB port, then " + kReload);
    return;
  }
  std::map<int, std::string> byCom;
  std::map<std::string, int> byPath;
  std::map<int, std::string> atOf;  // COM number of an AT interface: its USB port
  std::string line;
  int lineNo = 0;
  const std::string fixLine = "edit " + helperMap + " (lines '<usb port path> <COM 41-" +
                              std::to_string(kLastPhoneCom) +
                              "> [<phone interfaces> [<AT interface>]]'), then " + kReload;
  const std::string dropAt =
      "edit " + helperMap + ": drop the AT interface (the fourth column) of that line, then " + kReload;
  while (std::getline(f, line)) {
    ++lineNo;
    const std::string where = helperMap + ":" + std::to_string(lineNo) + ": ";
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream in(line);
    std::string portPath, com, phone, at, extra;
    if (!(in >> portPath)) continue;
    in >> com >> phone >> at >> extra;
    const int c = AllDigits(com) && com.size() <= 3 ? std::atoi(com.c_str()) : -1;
    if (c < 41 || c > kLastPhoneCom) {
      r.Fail(where + "COM number \"" + com + "\" is not one of 41-" + std::to_string(kLastPhoneCom), fixLine);
      continue;
    }
    if (!at.empty() && c + 100 > kLastPhoneCom)
      r.Fail(where + "the AT interface would get COM" + std::to_string(c + 100) +
                 ", beyond COM255 (the COM transport does not use it)",
             dropAt);
    else if (!at.empty())
      atOf[c + 100] = portPath;
    std::set<std::string> interfaces;
    bool badInterface = !extra.empty();
    if (!phone.empty()) {
      std::stringstream parts(phone);
      for (std::string i; std::getline(parts, i, ',');) {
        badInterface = badInterface || !AllDigits(i);
        interfaces.insert(i);
      }
    }
    if (!at.empty()) badInterface = badInterface || !AllDigits(at) || interfaces.count(at) > 0;
    if (badInterface)
      r.Fail(where +
                 "the phone interfaces (third column, e.g. 0,2) and the AT interface (fourth, one number "
                 "not among the third) are malformed",
             fixLine);
    if (byCom.count(c))
      r.Fail(where + Com(c) + " is also given to " + byCom[c], fixLine);
    else
      byCom[c] = portPath;
    if (byPath.count(portPath))
      r.Fail(where + portPath + " is also mapped to " + Com(byPath[portPath]), fixLine);
    else
      byPath[portPath] = c;
  }
  // udev would give two nodes one name.
  for (const auto& [atCom, portPath] : atOf)
    if (byCom.count(atCom))
      r.Fail(helperMap + ": the AT interface of " + portPath + " gets " + Com(atCom) +
                 ", which is also the phone port of " + byCom[atCom] + " (the COM transport does not use it)",
             dropAt);
  std::vector<int> missing;
  for (int c : coms)
    if (!byCom.count(c)) missing.push_back(c);
  if (!missing.empty()) {
    std::string list;
    for (int c : missing) list += (list.empty() ? "" : ", ") + Com(c);
    r.Fail("port map " + helperMap + " has no line for " + list +
               ": a phone on that USB port gets no COM number",
           "plug a phone into the port, read its path with 'udevadm info -q property -n /dev/ttyACM0 | grep "
           "ID_PATH=' (without the trailing :1.0), add '<path> <COM>' to " +
               helperMap + ", then " + kReload);
  } else {
    r.Ok("port map " + helperMap + ": " + std::to_string(byCom.size()) +
         " USB ports, every station COM number");
  }
}

// The user the station will run as.
qx::UserIdentity StationUser(const SDoctorOptions& o, std::string& how) {
  // A user named in the options is returned even when the lookup fails, so that the caller can
  // report it instead of silently checking somebody else.
  if (!o.user.empty()) {
    how = "given";
    return qx::LookupUser(o.user);
  }
  if (qx::UserIdentity u = qx::LookupUser("qxflash"); u.found) {
    how = "the station service's user";
    return u;
  }
  // Under sudo the process itself is root, whose rights would hide the permission problems of the
  // person who will run the station.
  if (const char* sudoUser = std::getenv("SUDO_USER"); sudoUser && *sudoUser) {
    how = "who called sudo";
    return qx::LookupUser(sudoUser);
  }
  how = "the caller";
  return qx::CurrentUser();
}

void CheckBox(Report& r, const SDoctorOptions& o, const std::vector<int>& coms) {
  const std::string net = qx::GetSettings().BoxNetwork();
  if (net == "127.0.0")
    r.Note(
        "box_network is 127.0.0 (loopback): right for an emulated box; a real one sits on the line's LAN "
        "(set box_network to its three octets)");
  for (int c : coms) {
    // Such a COM number has no box address or port to test, so the remaining steps are skipped for
    // it.
    if (PebbleSlotIndex(c) < 0) {
      r.Fail(Com(c) + " has no slot on the port box (COM41-COM56 only)", "run the box station on ports 1-16");
      continue;
    }
    const std::string addr = PebbleResetAddress(c);
    const int port = PebbleResetPort();
    int e = 0;
    // Only reachability is tested: the connection is closed again with nothing sent. The COM
    // numbers are tried one after another, so with a box that is off the time-outs add up.
    const int s = qx::TcpConnect(addr, static_cast<uint16_t>(port), o.connectTimeoutMs, &e);
    if (s < 0) {
      r.Fail("the box's reset service for " + Com(c) + " (" + addr + ":" + std::to_string(port) +
                 ") does not answer: the box is off, unplugged or on another network",
             "check the box's power and cable, 'ping " + addr + "', and let TCP " + std::to_string(port) +
                 " out to " + net + ".0/24 and TCP " + std::to_string(PebbleListenPort(41)) + "-" +
                 std::to_string(PebbleListenPort(56)) +
                 " in from it (sudo nft add rule inet filter input ip saddr " + net + ".0/24 tcp dport " +
                 std::to_string(PebbleListenPort(41)) + "-" + std::to_string(PebbleListenPort(56)) +
                 " accept)");
    } else {
      qx::TcpClose(s);
    }
    // The station listens for the box on this port: another program must not hold it.
    const int listen = qx::TcpCreate(&e);
    const uint16_t lp = static_cast<uint16_t>(PebbleListenPort(c));
    // Binding is the whole test: the socket never listens and is closed at once, leaving the port
    // free for the station. A station already running counts as another program here. If no socket
    // can be created the test is skipped without a finding.
    if (listen >= 0 && !qx::TcpBind(listen, net == "127.0.0" ? "127.0.0.1" : "0.0.0.0", lp, &e))
      r.Fail("TCP port " + std::to_string(lp) + " (" + Com(c) + "'s box link) is taken by another program",
             "sudo ss -ltnp 'sport = :" + std::to_string(lp) + "' shows it; stop it or the other station");
    if (listen >= 0) qx::TcpClose(listen);
  }
}

}  // namespace

// Returns 1 when there was at least one finding, otherwise 0. A failed check does not end the run,
// so one call shows all it can find. The options are copied because empty process and udev hooks
// are filled in with the real system lookups.
int RunStationDoctor(std::FILE* out, const SDoctorOptions& options) {
  SDoctorOptions o = options;
  if (!o.processRunning) o.processRunning = qx::ProcessRunning;
  if (!o.udevProperty) o.udevProperty = qx::UdevProperty;
  std::vector<int> coms = o.coms;
  // No list given means all 16 box COM numbers, COM41 to COM56.
  if (coms.empty())
    for (int c = 41; c <= 56; ++c) coms.push_back(c);
  Report r{out};
  qx::Settings& settings = qx::GetSettings();

  std::string how;
  const qx::UserIdentity user = StationUser(o, how);
  const std::string who = user.name.empty() ? "uid " + std::to_string(user.uid) : user.name;
  // The permission and group checks below all ask user.found first, so an unknown user costs one
  // finding here and not a series of misleading ones.
  if (!user.found) {
    r.Fail("user " + o.user + " does not exist",
           "sudo useradd --system --user-group --groups dialout --shell /usr/sbin/nologin " + o.user);
  } else {
    std::fprintf(out, "checking for the user %s (%s)\n", who.c_str(), how.c_str());
  }

  // The udev rule and its helper.
  std::string rulePath, ruleText;
  // Looked up for transport 2 as well, because the ModemManager check near the end needs the rule
  // and its text.
  const bool rule = FindRule(o, rulePath, ruleText);
  if (o.transport != 2) {
    if (!rule) {
      r.Fail("no qxflash udev rule in " + o.ruleDirs.front() + ": real phones get no stable COM number",
             "sudo make install (or: sudo install -D -m 0644 tools/udev/61-qxflash.rules "
             "/etc/udev/rules.d/61-qxflash.rules), then " +
                 std::string(kReload));
    } else {
      std::smatch m;
      // Takes the first PROGRAM with an absolute path and stops at a blank or quote, so arguments
      // are cut off: PROGRAM="/x/helper %k" gives /x/helper.
      const bool hasProgram = std::regex_search(ruleText, m, std::regex(R"re(PROGRAM="(/[^" ]+))re"));
      const std::string helper = hasProgram ? m[1].str() : "";
      std::error_code ec;
      if (helper.empty() || !fs::is_regular_file(helper, ec) ||
          (fs::status(helper, ec).permissions() & fs::perms::owner_exec) == fs::perms::none)
        r.Fail("the udev helper " + (helper.empty() ? "named in " + rulePath : helper) +
                   " is missing or not executable: the rule gives no phone a COM number",
               "sudo install -D -m 0755 tools/udev/qxflash-com-number " +
                   (helper.empty() ? std::string("/usr/local/lib/qxflash/qxflash-com-number") : helper) +
                   ", then " + kReload);
      else
        r.Ok("udev rule " + rulePath + " with its helper " + helper);
    }
    // Checked even when the rule is missing, so both can be put right in one go.
    CheckPortMap(r, o, coms);
  }

  // The device folder and the phone ports present.
  const std::string dir = settings.DeviceDir();
  std::error_code ec;
  if (o.transport != 2) {
    // An absent folder is normal before the first phone is plugged in, but only if a rule exists
    // that will make it; hence a note in one case and a finding in the other.
    if (!fs::exists(dir, ec)) {
      if (rule)
        r.Note("device folder " + dir +
               " does not exist yet: udev makes it with the first phone on a mapped port");
      else
        r.Fail("device folder " + dir + " does not exist and no udev rule makes it",
               "install the udev rule (sudo make install), then plug a phone in");
    } else if (!fs::is_directory(dir, ec)) {
      r.Fail("device folder " + dir + " is not a folder", "sudo rm " + dir + " && " + kReload);
    } else if (user.found && !qx::UserMay(user, dir, false)) {
      r.Fail("user " + who + " may not look into the device folder " + dir, "sudo chmod 0755 " + dir);
    } else {
      r.Ok("device folder " + dir);
    }
  }
  if (user.found && !qx::UserInGroup(user, "dialout"))
    r.Fail(
        "user " + who + " is not in group dialout: the phone ports (group dialout, mode 0660) will not open",
        "sudo adduser " + who + " dialout (a login session takes it at the next login)");

  std::vector<SSerInfo> all;
  // A listing failure becomes a finding, so the checks after it still run.
  try {
    EnumComEntries(all);
  } catch (const CPortListError& e) {
    r.Fail(std::string("listing the ports: ") + e.what(), "check the device folder " + dir);
  }
  // The filter works in place, so it gets a copy; all keeps the other COM entries, which are
  // printed as not being phone ports.
  std::vector<SSerInfo> phones = all;
  FilterUsbSerialPorts(phones);
  const bool modemManager = o.processRunning("ModemManager");
  for (const auto& s : all) {
    const bool phone = std::any_of(phones.begin(), phones.end(),
                                   [&](const SSerInfo& p) { return p.nComPort == s.nComPort; });
    std::string text = s.strPortName + "  " + s.strFriendlyName + (phone ? "" : "  (not a phone port)");
    // Each port gets one result line: missing access is reported first, then ModemManager, and ok
    // only when neither applies.
    if (user.found && !qx::UserMay(user, s.strDevPath, true)) {
      r.Fail(text + ": user " + who + " may not read and write it",
             "the rule gives group dialout, mode 0660: " + std::string(kReload) + "; sudo adduser " + who +
                 " dialout");
      continue;
    }
    // Reads the property from the node itself, so it also catches a port that was set up before
    // the rule was loaded.
    if (modemManager && phone && qx::IsCharDevice(s.strDevPath) &&
        o.udevProperty(s.strDevPath, "ID_MM_DEVICE_IGNORE") != "1") {
      r.Fail(text + ": ModemManager runs and may probe it (no ID_MM_DEVICE_IGNORE on the node)",
             std::string(kReload) + " (the rule sets it), or sudo systemctl disable --now ModemManager");
      continue;
    }
    r.Ok(text);
  }
  if (modemManager) {
    // Looks only for the property's name in the rule text. It works with no phone plugged in, when
    // the check of each port above has nothing to examine.
    if (!rule || ruleText.find("ID_MM_DEVICE_IGNORE") == std::string::npos)
      r.Fail(
          "ModemManager runs and no qxflash udev rule keeps it off the phone ports: it probes every new tty "
          "with AT commands, which breaks a download",
          "install the qxflash udev rule (sudo make install), or sudo systemctl disable --now ModemManager");
    else
      r.Ok("ModemManager runs; the qxflash udev rule keeps it off the phone ports");
  } else {
    r.Ok("ModemManager is not running");
  }
  if (o.processRunning("brltty"))
    r.Fail("brltty runs: it takes common USB-serial bridges (the relay board) as braille displays",
           "sudo apt purge brltty");
  if (!qx::UsbLookupAvailable()) r.Note("built without libudev: real phones have no friendly names");

  // The clock: a scaled one shortens every wait a real phone needs.
  const std::string scale = settings.Get("time_scale", "1.0");
  double d = 1.0;
  // Text that cannot be read as a scale is a finding too, like any value other than 1, for example
  // 0.5.
  if (!qx::ParseTimeScale(scale, &d) || d != 1.0)
    r.Fail("time_scale is " + scale + ": every wait of a download is scaled; a real phone needs 1",
           "unset QXFLASH_TIME_SCALE and remove time_scale from " +
               (settings.ConfigPath().empty() ? std::string("the config file") : settings.ConfigPath()));

  // The folders the station writes: its current folder (results database, NV backups) and its log.
  const std::string cwd = o.currentDir.empty() ? qx::CurrentDirectory() : o.currentDir;
  if (user.found && !qx::UserMay(user, cwd, true))
    r.Fail("user " + who + " may not write the current folder " + cwd +
               " (results database, NV backups, box debug file)",
           "run the station from a folder it owns: sudo install -d -o " + who +
               " /var/lib/qxflash && cd "
               "/var/lib/qxflash");
  // When the executable's path is unknown, a name in the current folder stands in for it, so that
  // LogFileNameFor still has a path to work from.
  std::string exe = qx::HostExecutablePath();
  const std::string logPath = LogFileNameFor(exe.empty() ? cwd + "/qxflash" : exe);
  const std::string logDir = fs::path(logPath).parent_path().string();
  const std::string fallback = settings.LogFile();
  const std::string fallbackDir = fallback.empty() ? "" : fs::path(fallback).parent_path().string();
  // One writable place is enough: it is a finding only when the folder beside the executable is
  // closed to the user and the log_file folder is unset or closed too.
  if (user.found && !qx::UserMay(user, logDir, true) &&
      (fallbackDir.empty() || !qx::UserMay(user, fallbackDir, true)))
    r.Fail("user " + who + " may not write the log beside the executable (" + logDir + ")" +
               (fallback.empty() ? "" : " nor the log_file folder " + fallbackDir) +
               ": the log would land in the current folder",
           "sudo install -d -o " + who +
               " /var/log/qxflash and set 'log_file = /var/log/qxflash/qxflash_log.txt'");

  if (o.transport == 2) CheckBox(r, o, coms);

  // The totals count the ports before and after the name filter, so 3 COM ports and 2 phone ports
  // mean one entry was not a phone.
  std::fprintf(out, "%zu COM ports present, %zu phone ports; %d finding(s)\n", all.size(), phones.size(),
               r.findings);
  return r.findings ? 1 : 0;
}
