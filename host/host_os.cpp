// dlfcn and terminal queries of the station host (see host_os.h for why they live here).
#include "host/host_os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qxhost {

SharedLibrary::~SharedLibrary() { Close(); }

bool SharedLibrary::Open(const std::string& path, std::string& error) {
  // An object holds one library at most, so a failed Open also leaves the earlier one closed and
  // Symbol returning null.
  Close();
  // A bare name would be searched on the library path; the host means a file.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
  m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    // dlerror clears its message when called, so the text is fetched once and kept.
    const char* text = dlerror();
    error = text != nullptr ? text : "unknown loader error";
    return false;
  }
  return true;
}

void* SharedLibrary::Symbol(const char* name) const {
  return m_handle != nullptr ? dlsym(m_handle, name) : nullptr;
}

void SharedLibrary::Close() {
  if (m_handle != nullptr) {
    dlclose(m_handle);
    // The null handle makes a second Close, or the destructor after one, do nothing.
    m_handle = nullptr;
  }
}

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

int TerminalColumns(std::FILE* stream) {
  struct winsize size = {};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::string ExecutableDir() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating null, so the length comes from its result.
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/host" the cut below would give an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SetEnvironment(const char* name, const std::string& value) {
  return setenv(name, value.c_str(), 1) == 0;
}

long RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

int64_t MonotonicMs() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Fractions are cut off: 5 s and 250999999 ns give 5250.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t WallClockMs() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string FormatUtc(int64_t wallMs) {
  time_t seconds = static_cast<time_t>(wallMs / 1000);
  struct tm parts = {};
  gmtime_r(&seconds, &parts);
  char text[40];
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // Appends the milliseconds to the seconds text: 1500 gives "1970-01-01T00:00:01.500Z".
  snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(wallMs % 1000));
  return text;
}

int TerminalRows(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

int64_t LatestLocalTime(int64_t nowMs, int hour, int minute) {
  std::time_t now = static_cast<std::time_t>(nowMs / 1000);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return nowMs;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = 0;
  // Lets mktime work out whether summer time applies at the requested hour.
  local.tm_isdst = -1;
  std::time_t at = std::mktime(&local);
  // At 09:00, a request for 22:00 lies ahead and becomes yesterday's, while 08:00 stays today's.
  if (at > now) {
    // Yesterday's: step back a day in local terms, so a change of summer time keeps the hour.
    local.tm_mday -= 1;
    // The first mktime filled this in for today, which may not hold for yesterday. mktime also
    // turns day 0 into the last day of the previous month.
    local.tm_isdst = -1;
    at = std::mktime(&local);
  }
  return static_cast<int64_t>(at) * 1000;
}

bool ReadOrCreateSecretFile(const std::string& path, std::string& text, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file examined is the one read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
        st.st_uid != ::geteuid()) {
      ::close(fd);
      error = path + " must be a regular file of this user that no one else can read (chmod 600)";
      return false;
    }
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    text.assign(buffer, static_cast<size_t>(n));
    // Strips the line break added at creation, so the secret reads back as it was given.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    return true;
  }
  // Only a missing file leads to creation; a symbolic link, refused by O_NOFOLLOW, ends here as an
  // error.
  if (errno != ENOENT) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // O_EXCL fails if another process created the file since the first open, leaving that file
  // untouched.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line = text + "\n";
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Closed even after a failed write; close itself can report a delayed write error.
  bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace qxhost
