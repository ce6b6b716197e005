#include "link/port_discovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "link/station_doctor.h"
#include "link/test_support.h"

namespace {

using qxtest::PtyPeer;
using qxtest::TempStation;

// Only 41, 42 and 43 pass. COM44 contains a phone's name but not at its start, and COM45 belongs
// to another device.
TEST(PortDiscovery, ListsPresentPhonePortsOnly) {
  TempStation station;
  PtyPeer p41(station.Dir(), 41, "QXK Mobile USB Serial Port (COM41)");
  PtyPeer p42(station.Dir(), 42, "QXK CDMA USB Serial Port (COM42)");
  PtyPeer p43(station.Dir(), 43, "QXK Mobile USB Serial Port #3 (COM43)");
  PtyPeer p44(station.Dir(), 44, "Port: QXK Mobile USB Serial Port (COM44)");
  PtyPeer p45(station.Dir(), 45, "Bluetooth Serial Port (COM45)");
  PtyPeer p46(station.Dir(), 46);  // no friendly name at all: left out
  // The name is right but the link leads nowhere, so the port is not present.
  std::filesystem::create_symlink("/dev/nonexistent-tty", station.Dir() / "COM47");
  std::ofstream(station.Dir() / "COM47.name") << "QXK Mobile USB Serial Port (COM47)\n";
  // Here the target exists and the name fits; the number alone, above 255, rules the entry out.
  std::filesystem::create_symlink("/dev/ptmx", station.Dir() / "COM300");
  std::ofstream(station.Dir() / "COM300.name") << "QXK Mobile USB Serial Port (COM300)\n";

  std::vector<SSerInfo> ports(3);  // emptied first
  EnumUsbSerialPorts(ports);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].nComPort, 41);
  EXPECT_EQ(ports[0].strPortName, "COM41");
  EXPECT_EQ(ports[0].strDevPath, (station.Dir() / "COM41").string());
  EXPECT_EQ(ports[0].strDescription, "QXK Mobile USB Serial Port (COM41)");
  EXPECT_EQ(ports[1].nComPort, 42);
  EXPECT_EQ(ports[2].nComPort, 43);
  EXPECT_EQ(ports[2].strDescription, "QXK Mobile USB Serial Port") << "cut before \" #\"";

  // The doctor shows every port, also those that are not phones, and opens none.
  std::FILE* out = std::tmpfile();
  RunStationDoctor(out);
  std::rewind(out);
  char buf[8192] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  const std::string report(buf, n);
  EXPECT_NE(report.find("COM45  Bluetooth Serial Port (COM45)  (not a phone port)"), std::string::npos)
      << report;
  // The five are COM41 to COM45. COM46 has no name, COM47 no tty and COM300 no valid number, so
  // the doctor does not count them either.
  EXPECT_NE(report.find("5 COM ports present, 3 phone ports"), std::string::npos) << report;
}

TEST(PortDiscovery, DeviceDirectoryProblems) {
  TempStation station;
  qx::GetSettings().Set("device_dir", (station.Dir() / "not-yet").string());
  std::vector<SSerInfo> ports;
  // A missing directory is an ordinary state and gives an empty list, while a path that exists but
  // is no directory throws.
  EXPECT_NO_THROW(EnumUsbSerialPorts(ports)) << "no directory yet means no phone";
  EXPECT_TRUE(ports.empty());

  std::ofstream(station.Dir() / "file") << "x";
  qx::GetSettings().Set("device_dir", (station.Dir() / "file").string());
  try {
    EnumUsbSerialPorts(ports);
    ADD_FAILURE() << "a file is no device directory";
  } catch (const CPortListError& e) {
    // The error number is 20 in decimal, hence 14.
    EXPECT_STREQ(e.what(), "SetupDiGetClassDevs failed. (err=14)");  // ENOTDIR, in hex
  }
}

TEST(PortDiscovery, PortNames) {
  // Valid numbers run from 1 to 255 in plain decimal; 0 is the answer for everything else. A
  // leading zero, a trailing letter and lower case are all refused, so one port has just one
  // spelling.
  const struct {
    const char* name;
    int com;
  } cases[] = {{"COM1", 1}, {"COM41", 41}, {"COM255", 255}, {"COM256", 0}, {"COM300", 0},
               {"COM0", 0}, {"COM041", 0}, {"COM", 0},      {"COM4a", 0},  {"com41", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseComPortName(c.name), c.com) << c.name;
}

// The shared listing against a direct one after every kind of change a station sees; while nothing
// changes, the ports' presence tests read no folder at all.
TEST(PortDiscovery, SharedListingFollowsEveryChangeAtOnce) {
  TempStation station;
  const auto direct = [] {
    std::vector<SSerInfo> arr;
    EnumComEntries(arr);
    FilterUsbSerialPorts(arr);
    std::vector<int> coms;
    for (const auto& s : arr) coms.push_back(s.nComPort);
    return coms;
  };
  const auto shared = [] {
    std::vector<SSerInfo> arr;
    EnumUsbSerialPorts(arr);
    std::vector<int> coms;
    for (const auto& s : arr) coms.push_back(s.nComPort);
    return coms;
  };
  auto p41 = std::make_unique<PtyPeer>(station.Dir(), 41, "QXK Mobile USB Serial Port (COM41)");
  std::unique_ptr<PtyPeer> p42;
  const std::filesystem::path dir = station.Dir();
  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<int> present;
  } steps[] = {
      {"one phone", [] {}, {41}},
      {"a second phone plugged",
       [&] { p42 = std::make_unique<PtyPeer>(dir, 42, "QXK CDMA USB Serial Port (COM42)"); },
       {41, 42}},
      {"its tty vanished behind the link", [&] { p41->Hangup(); }, {42}},
      {"the stale link removed", [&] { p41.reset(); }, {42}},
      {"renamed to a port that is no phone's",
       [&] { std::ofstream(dir / "COM42.name") << "Bluetooth Serial Port (COM42)\n"; },
       {}},
      {"named a phone port again",
       [&] { std::ofstream(dir / "COM42.name") << "QXK Mobile USB Serial Port (COM42)\n"; },
       {42}},
      {"a link to a tty that appears later",
       [&] {
         std::filesystem::create_symlink(dir / "tty43", dir / "COM43");
         std::ofstream(dir / "COM43.name") << "QXK Mobile USB Serial Port (COM43)\n";
       },
       {42}},
      {"that tty appeared", [&] { std::filesystem::create_symlink("/dev/ptmx", dir / "tty43"); }, {42, 43}},
      {"the phone unplugged", [&] { p42.reset(); }, {43}},
  };
  for (const auto& step : steps) {
    step.change();
    // The kernel removes a closed pseudo-terminal's node a moment after the close: wait for the folder
    // to show the change (bounded). What the wait saw is what counts: another process may open a terminal
    // and get the freed node right after. The node leaves the folder a moment before the kernel queues the
    // notice of its removal, so the shared listing gets as long; far less than its 30 s re-listing, so only
    // the notice can bring the change in time.
    const qx::ProtocolDeadline settle(5000);
    std::vector<int> listed = direct();
    while (listed != step.present && !settle.Expired()) {
      std::this_thread::yield();
      listed = direct();
    }
    ASSERT_EQ(listed, step.present) << step.what;
    const qx::ProtocolDeadline noticed(5000);
    while (shared() != step.present && !noticed.Expired()) std::this_thread::yield();
    EXPECT_EQ(shared(), step.present) << step.what;
    for (int com : {41, 42, 43})
      EXPECT_EQ(IsUsbSerialPortPresent(com),
                std::find(step.present.begin(), step.present.end(), com) != step.present.end())
          << step.what << ", COM" << com;
    const uint64_t listings = UsbSerialPortListings();
    for (int i = 0; i < 100; ++i) (void)IsUsbSerialPortPresent(41 + i % 3);
    EXPECT_EQ(UsbSerialPortListings(), listings) << step.what << ": nothing changed, nothing listed";
  }
}

}  // namespace
