// The few operating-system services the station host needs: loading the plug-in, Ctrl-C, the terminal,
// the executable's folder and wall-clock time stamps. The host includes no project header besides the
// plug-in interface, so these stay in this one translation unit instead of the platform layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qxhost {

// A shared library opened with dlopen; closed by the destructor.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library now (all symbols resolved); on failure returns false and sets error to the loader's
  // text.
  [[nodiscard]] bool Open(const std::string& path, std::string& error);
  // Address of an exported symbol, or null.
  void* Symbol(const char* name) const;
  void Close();

 private:
  void* m_handle = nullptr;
};

// Counts SIGINT and SIGTERM from now on instead of ending the process; also ignores SIGPIPE so that a
// closed output pipe gives a write error rather than killing a station in the middle of a download.
void InstallStopSignals();
// Number of stop signals received so far.
int StopSignalCount();
// Whether the terminal changed its size (SIGWINCH, counted by InstallStopSignals) since the last call.
bool TakeTerminalResized();
// A descriptor that turns readable when one of those signals came (-1 before InstallStopSignals), for a
// thread that waits on it and wakes the interface thread; DrainSignalNotices empties it.
int SignalNoticeFd();
void DrainSignalNotices();

// Keeps the stop signals (and the terminal's resize signal) blocked on the calling thread while it lives.
// Threads started meanwhile inherit the mask, so the signals reach the interface thread (whose handler
// writes the notice descriptor that wakes it) and do not break into a worker's wait inside the plug-in.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  alignas(16) unsigned char m_previous[128];  // the thread's previous sigset_t
};

bool IsTerminal(std::FILE* stream);
// Columns of the terminal on stream, or 0 when unknown.
int TerminalColumns(std::FILE* stream);

// Folder of the running executable, without a trailing slash; "." when unknown.
std::string ExecutableDir();

// Raises this process's limit of open descriptors to the most it may have (the hard limit); the limit
// after it. A dashboard under a flood holds about 1,100 connections, which the common soft limit of 1024
// would let take the descriptors a port needs to open its phone.
long RaiseOpenFileLimit();

// Sets an environment variable for this process (and the plug-in it loads afterwards).
[[nodiscard]] bool SetEnvironment(const char* name, const std::string& value);

// Real monotonic milliseconds, for elapsed times shown to people and the redraw rate; the plug-in's waits
// do not depend on it.
int64_t MonotonicMs();
// Milliseconds since 1970 (UTC), for time stamps shown to people and written to the results file.
int64_t WallClockMs();
// "2026-12-18T10:07:36.123Z".
std::string FormatUtc(int64_t wallMs);
// The latest wall-clock time (ms) at or before nowMs whose local time of day is hour:minute.
int64_t LatestLocalTime(int64_t nowMs, int hour, int minute);
// Rows of the terminal on stream, or 0 when unknown.
int TerminalRows(std::FILE* stream);
// A secret file: read when it exists (it must be a regular file that only its owner can read), otherwise
// created with mode 0600 holding text. False with error set.
[[nodiscard]] bool ReadOrCreateSecretFile(const std::string& path, std::string& text, std::string& error);

}  // namespace qxhost
