#include "link/port_discovery.h"

#include <gtest/gtest.h>

#include "link/station_doctor.h"
#include "link/test_support.h"

namespace {

using qxtest::PtyPeer;
using qxtest::TempStation;

TEST(PortDiscovery, ListsPresentPhonePortsOnly) {
  TempStation station;
  PtyPeer p41(station.Dir(), 41, "QXK Mobile USB Serial Port (COM41)");
  PtyPeer p42(station.Dir(), 42, "QXK CDMA USB Serial Port (COM42)");
  PtyPeer p43(station.Dir(), 43, "QXK Mobile USB Serial Port #3 (COM43)");
  PtyPeer p44(station.Dir(), 44, "Port: QXK Mobile USB Serial Port (COM44)");
  PtyPeer p45(station.Dir(), 45, "Bluetooth Serial Port (COM45)");
  PtyPeer p46(station.Dir(), 46);  // no friendly name at all: left out
  std::filesystem::create_symlink("/dev/nonexistent-tty", station.Dir() / "COM47");
  std::ofstream(station.Dir() / "COM47.name") << "QXK Mobile USB Serial Port (COM47)\n";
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
  EXPECT_NE(report.find("5 COM ports present, 3 phone ports"), std::string::npos) << report;
}

TEST(PortDiscovery, DeviceDirectoryProblems) {
  TempStation station;
  qx::GetSettings().Set("device_dir", (station.Dir() / "not-yet").string());
  std::vector<SSerInfo> ports;
  EXPECT_NO_THROW(EnumUsbSerialPorts(ports)) << "no directory yet means no phone";
  EXPECT_TRUE(ports.empty());

  std::ofstream(station.Dir() / "file") << "x";
  qx::GetSettings().Set("device_dir", (station.Dir() / "file").string());
  try {
    EnumUsbSerialPorts(ports);
    ADD_FAILURE() << "a file is no device directory";
  } catch (const CPortListError& e) {
    EXPECT_STREQ(e.what(), "SetupDiGetClassDevs failed. (err=14)");  // ENOTDIR, in hex
  }
}

TEST(PortDiscovery, PortNames) {
  const struct {
    const char* name;
    int com;
  } cases[] = {{"COM1", 1}, {"COM41", 41}, {"COM255", 255}, {"COM256", 0}, {"COM300", 0},
               {"COM0", 0}, {"COM041", 0}, {"COM", 0},      {"COM4a", 0},  {"com41", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseComPortName(c.name), c.com) << c.name;
}

}  // namespace
