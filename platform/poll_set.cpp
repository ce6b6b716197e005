#include "platform/poll_set.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qx {

int PollDescriptors(const int* fds, size_t n, int timeoutMs, int* revents) {
  return PollDescriptors(fds, n,
                         timeoutMs < 0 ? std::chrono::nanoseconds(-1)
                                       : std::chrono::nanoseconds(std::chrono::milliseconds(timeoutMs)),
                         revents);
}

int PollDescriptors(const int* fds, size_t n, std::chrono::nanoseconds timeout, int* revents) {
  std::vector<pollfd> p(n);
  for (size_t i = 0; i < n; ++i) {
    p[i].fd = fds[i];
    p[i].events = POLLIN;
    revents[i] = kPollNone;
  }
  const int64_t ns = timeout.count();
  timespec ts{};
  if (ns >= 0) {
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  int r;
  do {
    r = ::ppoll(p.data(), static_cast<nfds_t>(n), ns >= 0 ? &ts : nullptr, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return r;
  for (size_t i = 0; i < n; ++i) {
    if (p[i].fd < 0) continue;
    if (p[i].revents & POLLIN) revents[i] |= kPollReadable;
    if (p[i].revents & (POLLHUP | POLLERR | POLLNVAL)) revents[i] |= kPollHangup;
  }
  return r;
}

void UseFineTimerSlack() { (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL); }

int TtyHoldOpen(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

void FdClose(int fd) {
  if (fd >= 0) ::close(fd);
}

CWakePipe::CWakePipe() {
  // With both ends at -1 after a failure, Wake, Drain and the destructor do nothing.
  if (::pipe2(m_fd, O_NONBLOCK | O_CLOEXEC) != 0) m_fd[0] = m_fd[1] = -1;
}

CWakePipe::~CWakePipe() {
  FdClose(m_fd[0]);
  FdClose(m_fd[1]);
}

void CWakePipe::Wake() {
  const char c = 1;
  if (m_fd[1] >= 0) (void)!::write(m_fd[1], &c, 1);  // a full pipe already wakes the reader
}

void CWakePipe::Drain() {
  char buf[64];
  // An empty pipe ends the loop with an error instead of waiting, because the read end is
  // non-blocking.
  while (m_fd[0] >= 0 && ::read(m_fd[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace qx
