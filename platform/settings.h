// One source for every configurable value: a config file of "name = value" lines ('#' starts a comment),
// found at $QXFLASH_CONFIG or as qxflash.conf beside the host executable, and an environment variable per
// value that overrides the file: QXFLASH_ and the name in capitals (time_scale -> QXFLASH_TIME_SCALE).
//
// Secrets (security_code, spc_code, dz_pass_phrase) are never logged or printed, also not in error texts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qx {

class Settings {
 public:
  // Reads the file and the environment now.
  Settings();

  // The phone's security code, 8 bytes (setting: 16 hex digits).
  std::array<uint8_t, 8> SecurityCode() const;
  // The service programming code, 6 ASCII characters.
  std::string SpcCode() const;
  // Pass phrase the DZ container's cipher key is derived from.
  std::string DzPassPhrase() const;
  // First three octets of the port box network ("127.0.0" by default, so a fresh install never sends
  // traffic to a LAN).
  std::string BoxNetwork() const;
  // Folder holding the COM<n> links of the phones' serial ports.
  std::string DeviceDir() const;
  double TimeScale() const;
  uint32_t MinProtocolTimeoutMs() const;
  // Log file to use when the default one beside the host executable cannot be created; empty: none.
  std::string LogFile() const;
  // Program started on the log file when it opens, as an absolute path; empty (the default) starts none.
  // A bare name means the program of that name beside the host executable, never one in the current
  // folder; a shell or another interpreter (it would run the log as a script) is refused and reported.
  std::string LogViewer() const;
  // Size at which the diagnostic log is rotated, KiB, and how many rotated files are kept.
  uint32_t LogMaxKiB() const;
  int LogKeep() const;
  // The station port map the udev helper reads (/etc/qxflash/port-map).
  std::string PortMap() const;
  // Backup file names of the NV backup and restore test procedures.
  std::string NvBackupTestFile() const;
  std::string NvRestoreTestFile() const;
  // End the controller's fixed waits for a phone as soon as it is back (off by default: plain sleeps).
  bool FastReattach() const;
  // How long a phone that is back must stay on the bus before the download goes on, virtual ms.
  uint32_t FastReattachSettleMs() const;

  // Raw lookup of any setting by its file name (for settings added by later components); `def` when unset.
  std::string Get(const std::string& name, const std::string& def) const;

  // Path of the config file that was read, or empty.
  std::string ConfigPath() const;
  // Why the named config file could not be read (missing, unreadable, a folder); empty when it was read
  // or none was named.
  std::string ConfigFileProblem() const;
  // Problems found while reading (unreadable file, malformed values); the texts never hold secret values.
  std::vector<std::string> Problems() const;
  // Checks every value now and reports each problem on standard error, once: a program calls it at its
  // start, so that a value it would use only late (or never, in this run) is still reported.
  void Check() const;

  // Replaces a value in memory (tests, and hosts that take values from their command line).
  void Set(const std::string& name, const std::string& value);
  // Reads the file and the environment again, dropping values set with Set.
  void Reload();

 private:
  void Load();
  void LoadEnvironment();
  std::string Raw(const std::string& name, const std::string& def) const;
  // A whole number of milliseconds, 0 to 600000; `def` (and a reported problem) otherwise.
  uint32_t Milliseconds(const char* name, uint32_t def) const;
  // A whole number from lo to hi; `def` (and a reported problem) otherwise.
  uint32_t Count(const char* name, uint32_t def, uint32_t lo, uint32_t hi) const;
  void Problem(std::string text) const;
  // Writes the problems not reported yet to standard error; m_lock is held.
  void ReportPendingLocked() const;

  mutable std::mutex m_lock;
  std::map<std::string, std::string> m_values;
  std::string m_path;
  std::string m_configProblem;
  mutable std::vector<std::string> m_problems;
  // m_problems before this index are on standard error already.
  mutable size_t m_nReported = 0;
};

// The process-wide settings, read on first use.
Settings& GetSettings();

// Range of the time scale.
constexpr double kMinTimeScale = 0.0001;
constexpr double kMaxTimeScale = 1000;

// A time_scale value: a number from kMinTimeScale to kMaxTimeScale (NaN and infinities are not).
bool ParseTimeScale(const std::string& text, double* scale);
// The form of a DZ pass phrase: 9 ASCII letters.
bool IsPassPhraseForm(const std::string& value);

// The program a log_viewer value names: an absolute path, or a bare name beside the host executable;
// empty with *why set when it is relative with a folder, missing, not an executable file, or a shell or
// script interpreter.
std::string LogViewerPath(const std::string& value, std::string* why);

// Environment variable name of a setting: QXFLASH_ + name in capitals.
std::string SettingEnvName(const std::string& name);

}  // namespace qx
