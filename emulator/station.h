// A whole station in one process: N phones, optionally behind the port box, and the relay controller on
// COM103. The in-process API for tests of other folders:
//
//   qx::emu::CTempDeviceDir dir;                  // temp folder, device_dir setting pointed at it
//   qx::emu::CStation st({.ports = {41, 42}});
//   ASSERT_TRUE(st.Start(&err));
//   ... open dir.Path() + "/COM41" and talk to the phone ...
//   st.Phone(41)->Model().Lock(); compare st.Phone(41)->Model().nand["AMSS"].data
//   st.Stop();
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/phone.h"

namespace qx::emu {

struct StationOptions {
  std::vector<int> ports;  // COM numbers
  bool box = false;
  bool relay = false;  // serve the relay controller on COM103
  // The phones' AT command ports (COM number + 100). A phone whose AT port would take another phone's COM
  // number of the station has none either way; off for stations split over several processes that share
  // the device folder and cover both a COM number and that number + 100.
  bool modemPorts = true;
  std::string deviceDir;  // empty: the device_dir setting
  LinkModel link;
  std::shared_ptr<CScenario> scenario;
  PhoneMode startMode = PhoneMode::Normal;
  // ApplyPhoneSetting assignments for every phone, applied before it comes up.
  std::vector<std::string> phoneSettings;
  // The operator's swap of served phones (PhoneOptions::swapIdleMs, swapGapMs).
  uint32_t swapIdleMs = 0;
  uint32_t swapGapMs = 1000;
  // COM numbers whose phone starts switched off: it comes up only when the box or the relay
  // power-cycles it.
  std::vector<int> startOff;
};

class CStation {
 public:
  explicit CStation(StationOptions opt);
  ~CStation();
  CStation(const CStation&) = delete;
  CStation& operator=(const CStation&) = delete;

  [[nodiscard]] bool Start(std::string* err);
  void Stop();

  CEmuPhone* Phone(int comPort);
  std::vector<int> Ports() const;
  // {"phones": [...], "scenario": [...]} as JSON text; "phones" lists, port by port, the phones the
  // operator took away and then the one on the port now.
  std::string ReportJson() const;
  bool WriteReport(const std::string& path, std::string* err) const;

  struct Impl;

 private:
  StationOptions m_opt;
  std::map<int, std::unique_ptr<CEmuPhone>> m_phones;
  std::unique_ptr<Impl> m_impl;
};

// Parses "41-56", "41,43,45-47". False on a malformed list, a COM number outside 1..255 or one given twice.
bool ParsePortList(const std::string& text, std::vector<int>& out);

// A temporary device folder for tests; points the device_dir setting at it and restores it afterwards.
class CTempDeviceDir {
 public:
  CTempDeviceDir();
  ~CTempDeviceDir();
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  std::string m_previous;
};

}  // namespace qx::emu
