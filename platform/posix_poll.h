// Linux only, for the platform layer's own sources (serial_port.cpp, tcp_socket.cpp): poll() on one
// descriptor, restarted when a signal interrupts it.
#pragma once

#include <poll.h>

#include <cerrno>

namespace qx::posix {

// poll()'s result (>0 ready, 0 timed out, <0 failed with errno); *revents gets the returned events.
inline int PollOne(int fd, short events, int timeoutMs, short* revents) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    *revents = p.revents;
    return r;
  }
}

}  // namespace qx::posix
