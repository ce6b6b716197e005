// signalfd and the signal mask (see stop_signals.h for why no handler).
#include "platform/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace qx {

namespace {

std::mutex g_takeLock;
std::atomic<int> g_fd{-1};
std::atomic<int> g_stops{0};
std::atomic<bool> g_resized{false};

sigset_t TakenSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGWINCH);
  return set;
}

}  // namespace

bool TakeStopSignals(std::string* error) {
  std::lock_guard<std::mutex> guard(g_takeLock);
  if (g_fd.load() >= 0) return true;
  const sigset_t set = TakenSignals();
  // The descriptor first: blocked signals that nothing reads would make Ctrl-C do nothing.
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = std::string("cannot open a signal descriptor: ") + std::strerror(errno);
    return false;
  }
  const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    ::close(fd);
    if (error != nullptr) *error = std::string("cannot block the stop signals: ") + std::strerror(rc);
    return false;
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  g_fd.store(fd);
  return true;
}

int StopSignalFd() { return g_fd.load(); }

void CollectStopSignals() {
  const int fd = g_fd.load();
  if (fd < 0) return;
  signalfd_siginfo info[8];
  for (;;) {
    const ssize_t n = ::read(fd, info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof info[0])) return;  // none left (EAGAIN)
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i) {
      if (info[i].ssi_signo == SIGWINCH)
        g_resized.store(true);
      else
        g_stops.fetch_add(1);
    }
  }
}

int StopSignalCount() {
  CollectStopSignals();
  return g_stops.load();
}

bool TakeResizeSignal() {
  CollectStopSignals();
  return g_resized.exchange(false);
}

}  // namespace qx
