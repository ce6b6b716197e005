// `qxflash doctor` against broken station set-ups: each is found, with the command that fixes it, and a
// healthy one passes. The set-up lives in a folder of the test's own (rules, helper, port map, devices);
// ModemManager and brltty are what the table says they are.
#include "link/station_doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "link/test_support.h"
#include "platform/settings.h"
#include "portbox/test_ports.h"

namespace {

namespace fs = std::filesystem;
using qxtest::PtyPeer;
using qxtest::TempStation;

// Healthy fills this in and a case's breakIt then damages it. options.processRunning keeps a
// reference to the object, so it must stay at its address, neither copied nor moved, until the
// doctor has run.
struct Station {
  fs::path root;
  SDoctorOptions options;
  // Owned here so that a device made inside breakIt still exists when the doctor looks at it.
  std::vector<std::unique_ptr<PtyPeer>> phones;
  std::set<std::string> running;  // processes the fake process list shows

  void WriteMap(const std::string& lines) const { std::ofstream(root / "port-map") << lines; }
  // Opening the stream truncates the file, so a second call replaces the rule. The flag decides
  // only whether the ID_MM_DEVICE_IGNORE part is appended.
  void WriteRule(bool ignoreModemManager) const {
    std::ofstream(root / "rules" / "61-qxflash.rules")
        << "SUBSYSTEM==\"tty\", PROGRAM=\"" << (root / "helper").string()
        << " %E{ID_PATH}\", RESULT==\"?*\", SYMLINK+=\"qxflash/COM%c\", GROUP=\"dialout\", MODE=\"0660\""
        << (ignoreModemManager ? ", ENV{ID_MM_DEVICE_IGNORE}=\"1\"" : "") << "\n";
  }
};

// A station as `make install` and an edited port map leave it, checked for root.
void Healthy(Station& s, const TempStation& station) {
  s.root = station.Dir() / "sys";
  // An ofstream creates no folders: without this step the files below would silently not be
  // written.
  fs::create_directories(s.root / "rules");
  s.WriteRule(true);
  std::ofstream(s.root / "helper") << "#!/bin/sh\n";
  // A file made by ofstream has no execute bit, and the doctor reports a helper that is not
  // executable just like a missing one.
  fs::permissions(s.root / "helper", fs::perms::owner_all);
  // Names the same map as the port_map setting below; a case that changes only one of the two gets
  // the "one file for both" finding.
  std::ofstream(s.root / "qxflash.conf") << "port_map = " << (s.root / "port-map").string() << "\n";
  // One line with the extra columns and one without: a healthy report needs both forms to be
  // accepted.
  s.WriteMap("pci-0000:00:14.0-usb-0:1  41  0  1\npci-0000:00:14.0-usb-0:2  42\n");
  // Root passes the group and access checks, so the cases about those switch to nobody.
  s.options.user = "root";
  s.options.coms = {41, 42};
  s.options.ruleDirs = {(s.root / "rules").string()};
  s.options.helperConfig = (s.root / "qxflash.conf").string();
  s.options.currentDir = station.Dir().string();
  // Looks at the set when called, not now, so a name that breakIt inserts later is seen.
  s.options.processRunning = [&s](const std::string& comm) { return s.running.count(comm) > 0; };
  // Answers every query with nothing, which keeps the host's own udev data out of the result.
  s.options.udevProperty = [](const std::string&, const std::string&) { return std::string(); };
  // These settings are shared by the whole process, so each run has to end with Reload or its
  // values reach the next one.
  qx::GetSettings().Set("port_map", (s.root / "port-map").string());
  qx::GetSettings().Set("time_scale", "1.0");
  qx::GetSettings().Set("log_file", "");
}

std::string RunDoctor(const SDoctorOptions& options, int& rc) {
  std::FILE* out = std::tmpfile();
  rc = RunStationDoctor(out, options);
  // Needed between writing and reading the same stream: it flushes the report and goes back to its
  // start.
  std::rewind(out);
  std::string text;
  // c is an int so that a 0xFF byte stays distinct from EOF.
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  return text;
}

// finding may stand anywhere in the report, while fix must be in the fix line that follows it.
// Both are plain substrings.
struct Case {
  const char* name;
  std::function<void(Station&)> breakIt;
  const char* finding;
  const char* fix;
};

TEST(StationDoctor, FindsEachBrokenSetUpWithItsFix) {
  const Case cases[] = {
      {"no udev rule", [](Station& s) { fs::remove(s.root / "rules" / "61-qxflash.rules"); },
       "no qxflash udev rule", "/etc/udev/rules.d/61-qxflash.rules"},
      {"helper missing", [](Station& s) { fs::remove(s.root / "helper"); }, "is missing or not executable",
       "install -D -m 0755 tools/udev/qxflash-com-number"},
      {"port map gap", [](Station& s) { s.WriteMap("pci-0000:00:14.0-usb-0:1  41\n"); },
       "has no line for COM42", "udevadm info -q property"},
      {"port map columns", [](Station& s) { s.WriteMap("p1 41 0,1 1\np2 42\n"); }, "are malformed", "edit "},
      {"port map twice", [](Station& s) { s.WriteMap("p1 41\np2 42\np3 41\n"); }, "COM41 is also given to p1",
       "udevadm trigger"},
      {"port map outside the COM range", [](Station& s) { s.WriteMap("p1 41\np2 42\np3 256\nrelay 103\n"); },
       "\"256\" is not one of 41-255", "edit "},
      {"AT interface beyond COM255", [](Station& s) { s.WriteMap("p1 41\np2 42\np3 156 0 1\n"); },
       "would get COM256", "drop the AT interface"},
      {"AT interface on a phone's COM number", [](Station& s) { s.WriteMap("p1 41 0 1\np2 42\np3 141\n"); },
       "gets COM141, which is also the phone port of p3", "drop the AT interface"},
      {"setting and helper read two files",
       [](Station& s) { qx::GetSettings().Set("port_map", (s.root / "other-map").string()); },
       "but the udev helper reads", "one file for both"},
      {"no port map", [](Station& s) { fs::remove(s.root / "port-map"); }, "not found", "port-map.example"},
      {"ModemManager grabbing",
       [](Station& s) {
         s.running.insert("ModemManager");
         s.WriteRule(false);
       },
       "ModemManager runs and no qxflash udev rule keeps it off", "systemctl disable --now ModemManager"},
      {"brltty", [](Station& s) { s.running.insert("brltty"); }, "brltty runs", "apt purge brltty"},
      {"not in dialout (a non-root user)", [](Station& s) { s.options.user = "nobody"; },
       "user nobody is not in group dialout", "adduser nobody dialout"},
      {"phone port not readable by the user",
       [](Station& s) {
         s.options.user = "nobody";
         s.phones.push_back(std::make_unique<PtyPeer>(qx::GetSettings().DeviceDir(), 41,
                                                      "QXK Mobile USB Serial Port (COM41)"));
       },
       "COM41  QXK Mobile USB Serial Port (COM41): user nobody may not read and write it", "mode 0660"},
      {"time scale 0.05", [](Station&) { qx::GetSettings().Set("time_scale", "0.05"); }, "time_scale is 0.05",
       "unset QXFLASH_TIME_SCALE"},
      {"unwritable current folder",
       [](Station& s) {
         s.options.user = "nobody";
         fs::create_directories(s.root / "ro");
         fs::permissions(s.root / "ro", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::others_read | fs::perms::group_exec |
                                            fs::perms::others_exec);
         s.options.currentDir = (s.root / "ro").string();
       },
       "may not write the current folder", "install -d -o nobody /var/lib/qxflash"},
      {"no such user", [](Station& s) { s.options.user = "qx-no-such-user"; },
       "user qx-no-such-user does not exist", "useradd --system"},
      {"box that does not answer",
       [](Station& s) {
         s.options.transport = 2;
         s.options.coms = {41};
         const int base = qxtest::TestPortBase();
         qx::GetSettings().Set("box_network", "127.0.0");
         qx::GetSettings().Set("box_port_base", std::to_string(base));
         qx::GetSettings().Set("box_reset_port", std::to_string(base + 19));  // nothing listens there
       },
       "(127.0.0.101:", "nft add rule inet filter input"},
  };

  {
    TempStation temp;
    Station s;
    Healthy(s, temp);
    int rc = -1;
    const std::string report = RunDoctor(s.options, rc);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_EQ(report.find("[FAIL]"), std::string::npos) << report;
    qx::GetSettings().Reload();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStation temp;
    Station s;
    Healthy(s, temp);
    c.breakIt(s);
    int rc = -1;
    const std::string report = RunDoctor(s.options, rc);
    EXPECT_EQ(rc, 1) << report;
    const size_t at = report.find(c.finding);
    ASSERT_NE(at, std::string::npos) << report;
    // The fix is the line right after the finding.
    const size_t fixAt = report.find("\n       fix: ", at);
    ASSERT_NE(fixAt, std::string::npos) << report;
    const std::string fix = report.substr(fixAt, report.find('\n', fixAt + 1) - fixAt);
    EXPECT_NE(fix.find(c.fix), std::string::npos) << fix;
    s.phones.clear();
    qx::GetSettings().Reload();
  }
}

}  // namespace
