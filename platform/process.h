// The process and its surroundings as the diagnostic log needs them: the process id, the local wall-clock
// time with milliseconds, plain descriptor writes, and starting the log viewer on the log file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

uint32_t CurrentProcessId();

struct LocalTime {
  int year = 0;   // e.g. 2026
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
LocalTime LocalTimeNow();

// Writes all n bytes to a descriptor (retrying short writes); false on failure.
bool DescriptorWriteAll(int fd, const void* p, size_t n);

// Starts program with the file as its one argument, without a shell and without waiting for it (Linux:
// its own process group, standard input from /dev/null; Windows: the shell's "open" verb). False when it
// could not be started.
bool StartViewerProgram(const std::string& program, const std::string& file);

// Characters that separate the parts of a path on this system.
extern const char* const kPathSeparators;
bool IsAbsolutePath(const std::string& path);
// The path names an existing folder.
bool IsFolder(const std::string& path);

enum class ProgramPath { kProgram, kMissing, kNotProgram };
// Resolves path (links, "..") into *pResolved and tells whether it is a program file that may be started.
ProgramPath ResolveProgram(const std::string& path, std::string* pResolved);

}  // namespace qx
