#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

extern char** environ;

namespace qx {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

LocalTime LocalTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  // tm counts years from 1900 and months from 0, so 126 and 0 become 2026 and 1; 987654321 ns
  // become 987 ms.
  return {lt.tm_year + 1900,
          lt.tm_mon + 1,
          lt.tm_mday,
          lt.tm_hour,
          lt.tm_min,
          lt.tm_sec,
          static_cast<int>(ts.tv_nsec / 1000000)};
}

bool DescriptorWriteAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  size_t off = 0;
  while (off < n) {
    const ssize_t w = ::write(fd, b + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    // A zero count also fails, since repeating it could loop forever.
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

const char* const kPathSeparators = "/";

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// *pResolved is left alone for kMissing but is already set when the result is kNotProgram.
ProgramPath ResolveProgram(const std::string& path, std::string* pResolved) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return ProgramPath::kMissing;
  *pResolved = resolved;
  struct stat st {};
  // Folders can pass the X_OK test too, where it means search permission, so the regular-file test
  // is needed as well.
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || ::access(resolved, X_OK) != 0)
    return ProgramPath::kNotProgram;
  return ProgramPath::kProgram;
}

bool StartViewerProgram(const std::string& program, const std::string& file) {
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The caller's thread may have the stop signals blocked (a station takes them from a descriptor) and
  // SIGPIPE ignored: the viewer starts with neither, so Ctrl-C and a closed pipe end it as usual.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

}  // namespace qx
