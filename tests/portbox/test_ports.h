// Loopback ports of one test process. Box tests listen on fixed offsets from a base; test processes run
// in parallel, so each takes a block of 200 ports of its own, held by a lock file for its lifetime. The
// blocks lie below the kernel's ephemeral ports (32768 up), which any client connection may be holding.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace qxtest {

// Listening ports are base + 41..56, the reset service base + 19; base + 100 starts a second such set.
inline int TestPortBase() {
  static const int base = [] {
    constexpr int kFirst = 10000, kBlock = 200, kBlocks = 110;
    for (int i = 0; i < kBlocks; ++i) {
      const int b = kFirst + ((::getpid() + i) % kBlocks) * kBlock;
      const std::string path = "/tmp/qxtest-ports-" + std::to_string(b) + ".lock";
      const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return b;  // the descriptor stays open: the lock lasts
      ::close(fd);
    }
    return kFirst;
  }();
  return base;
}

}  // namespace qxtest
