// The few operating-system services the station host needs beside the platform layer's: loading the
// plug-in, the terminal, the executable's folder and wall-clock time stamps. Ctrl-C and the terminal's
// resize signal are platform/stop_signals.h's.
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
