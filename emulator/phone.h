// One emulated handset on its transport: a pseudo-terminal published as <device dir>/COM<n> (or a port
// box channel), the AT command port on COM<n + 100>, the framing, the link model, the fault injection and
// the protocol server of the mode the phone is in. Each phone runs on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/phone_model.h"
#include "emulator/scenario.h"

namespace qx::emu {

// An optional model of the USB link: transfer rate (bytes per second, 0 = unlimited) and the turnaround
// latency of one frame (virtual milliseconds).
struct LinkModel {
  uint32_t bytesPerSec = 0;
  uint32_t latencyMs = 0;
};

struct PhoneOptions {
  int comPort = 41;
  std::string deviceDir;  // empty: the device_dir setting
  bool box = false;       // port box transport: connect to the plug-in's listening port instead of a pty
  LinkModel link;
  std::shared_ptr<CScenario> scenario;  // null: no faults
  PhoneMode startMode = PhoneMode::Normal;
  bool startPlugged = true;
  // The operator: once the host has left the phone alone for swapIdleMs virtual ms (after serving it, or
  // since it was put on without being picked up, or since it died), the phone is taken off the port and a
  // new one (next serial, fresh state, `settings` applied) put on swapGapMs later (and at least half a
  // second of real time later). 0: the phone stays. The real floors under the idle time: OperatorSwapDue.
  uint32_t swapIdleMs = 0;
  uint32_t swapGapMs = 1000;
  std::vector<std::string> settings;  // ApplyPhoneSetting assignments for every new phone
  // In normal mode on a pseudo-terminal, the AT command port on COM<n + 100> too (only below COM156: COM
  // numbers are 8-bit). Off where that number is another phone's port.
  bool modemPort = true;
};

// The operator's decision to take a phone away, given how long the host has left it alone (virtual and
// real ms since the host last talked to it) and whether the station is in the middle of flashing it (its
// calibration backed up and not yet restored). swapIdleMs is the operator's idle time (0: never), minRealMs
// the real floor under it. A phone in the middle of its flash keeps a much longer real floor: a station
// shows it as still being flashed, and a loaded machine can hold a station for seconds, so only a phone
// that the station has given up on stays alone that long.
bool OperatorSwapDue(uint32_t swapIdleMs, uint32_t idleMs, uint64_t idleRealMs, uint64_t minRealMs,
                     bool midFlash);
// That longer floor, in real ms.
constexpr uint64_t kMidFlashSwapIdleRealMs = 10000;

class CEmuPhone {
 public:
  explicit CEmuPhone(PhoneOptions opt);
  ~CEmuPhone();
  CEmuPhone(const CEmuPhone&) = delete;
  CEmuPhone& operator=(const CEmuPhone&) = delete;

  // Starts the phone's thread; when startPlugged, the phone shows up in startMode before Start returns.
  [[nodiscard]] bool Start(std::string* err);
  // Unplugs and ends the thread. Safe to call twice.
  void Stop();

  CPhoneModel& Model() { return m_model; }
  const CPhoneModel& Model() const { return m_model; }
  int ComPort() const { return m_opt.comPort; }
  // The mode the phone shows now (Off while unplugged or between modes).
  PhoneMode Mode() const;

  // A cable pull: the ports vanish until Plug. Plug powers the phone up in `mode`.
  void Unplug();
  void Plug(PhoneMode mode = PhoneMode::Normal);
  // What a box reset or the relay does: off now, back in normal mode after the configured power-cycle
  // time.
  void PowerCycle();

  // Waits up to realTimeoutMs real milliseconds for the phone to show in `mode`.
  bool WaitForMode(PhoneMode mode, uint32_t realTimeoutMs) const;
  // Number of times the phone came up (power-ups and mode switches).
  uint32_t Arrivals() const;
  // Waits up to realTimeoutMs real milliseconds until the phone has come up `arrivals` times in all and
  // shows in `mode`. Unlike a wait for Off and then for the mode, it cannot miss an off time that is
  // shorter than the waiting thread's turn on a busy machine.
  bool WaitForArrival(uint32_t arrivals, PhoneMode mode, uint32_t realTimeoutMs) const;

  std::string DevicePath() const;    // <dir>/COM<n>
  std::string AtDevicePath() const;  // <dir>/COM<n+100>
  // The phone's report (mode, step record, NAND digests, EFS tree, NV summary, errors) as JSON text.
  std::string ReportJson() const;
  // The reports of the phones the operator took off this port, oldest first.
  std::vector<std::string> RetiredReports() const;
  // Those and then the report of the phone on the port now, taken together: a swap in progress shows
  // either before or after it.
  std::vector<std::string> Reports() const;
  // Takes the phone off the port now and puts a new one on after the swap gap (what swapIdleMs does).
  void Swap();

  struct Impl;

 private:
  PhoneOptions m_opt;
  CPhoneModel m_model;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qx::emu
