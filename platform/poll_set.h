// Waiting on several descriptors at once, for programs that serve many ports from one thread (the
// handset emulator). poll() and pipes live in poll_set.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

enum PollEvent : int { kPollNone = 0, kPollReadable = 1, kPollHangup = 2 };

// Waits at most timeoutMs real milliseconds (-1: no limit) until one of the n descriptors is readable or
// hung up; revents[i] gets a PollEvent mask. Descriptors below 0 are skipped. Number of ready
// descriptors, 0 on time-out, -1 on failure.
int PollDescriptors(const int* fds, size_t n, int timeoutMs, int* revents);
// The same with a time-out of nanoseconds (negative: no limit), for waits that end within a millisecond.
int PollDescriptors(const int* fds, size_t n, std::chrono::nanoseconds timeout, int* revents);

// The calling thread's timed waits end within a microsecond of their time instead of up to 50 us late
// (the default timer slack), for a thread that models a link of millisecond exchanges.
void UseFineTimerSlack();

// Opens a tty for reading and writing without taking it as controlling terminal and without the
// exclusive flag. The emulator holds the slave side of its pseudo-terminals open this way, so the master
// does not report a hang-up while no port has the slave open. -1 on failure.
int TtyHoldOpen(const std::string& path);
void FdClose(int fd);

// A self-pipe that wakes a PollDescriptors wait from another thread.
class CWakePipe {
 public:
  CWakePipe();
  ~CWakePipe();
  CWakePipe(const CWakePipe&) = delete;
  CWakePipe& operator=(const CWakePipe&) = delete;
  int ReadFd() const { return m_fd[0]; }
  void Wake();
  void Drain();

 private:
  int m_fd[2] = {-1, -1};
};

}  // namespace qx
