// The stop signals taken from a descriptor. A program of its own: once taken, the signals stay blocked in
// this process.
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/poll_set.h"
#include "platform/process.h"
#include "support/files.h"

namespace {

bool Readable(int fd) {
  int events = 0;
  return qx::PollDescriptors(&fd, 1, 0, &events) == 1 && (events & qx::kPollReadable) != 0;
}

// The mask of a thread started after the take, as the thread itself sees it.
bool BlockedInANewThread(int signal) {
  bool blocked = false;
  std::thread([&] {
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked = sigismember(&mask, signal) == 1;
  }).join();
  return blocked;
}

// kill() makes a signal that every thread blocks pending for the process before it returns, so the
// descriptor is readable at once: nothing here waits.
TEST(StopSignals, EachSignalSentToTheProcessIsReadFromTheDescriptorNotByAThread) {
  std::string error;
  ASSERT_TRUE(qx::TakeStopSignals(&error)) << error;
  const int fd = qx::StopSignalFd();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qx::TakeStopSignals(&error)) << "a second take changes nothing";
  EXPECT_EQ(qx::StopSignalFd(), fd);
  for (int signal : {SIGINT, SIGTERM, SIGWINCH}) EXPECT_TRUE(BlockedInANewThread(signal)) << signal;
  EXPECT_FALSE(Readable(fd));
  EXPECT_EQ(qx::StopSignalCount(), 0);

  struct Case {
    int signal;
    const char* sender;  // "main" or "thread": the thread that sends makes no difference
    int stopsAfter;
    bool resized;
  } cases[] = {
      {SIGTERM, "main", 1, false},
      {SIGINT, "thread", 2, false},
      {SIGWINCH, "thread", 2, true},
      {SIGTERM, "thread", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + " from " + c.sender);
    if (std::string(c.sender) == "main")
      ASSERT_EQ(kill(getpid(), c.signal), 0);
    else
      std::thread([&] { ASSERT_EQ(kill(getpid(), c.signal), 0); }).join();
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(qx::StopSignalCount(), c.stopsAfter);
    EXPECT_FALSE(Readable(fd)) << "the count read it";
    EXPECT_EQ(qx::TakeResizeSignal(), c.resized);
    EXPECT_FALSE(qx::TakeResizeSignal()) << "taken once";
  }
}

// The log viewer is started from a thread that holds the stop signals blocked and SIGPIPE ignored; it must
// get neither, or Ctrl-C and SIGTERM would not end it.
TEST(StopSignals, AStartedProgramGetsTheSignalsBack) {
  std::string error;
  ASSERT_TRUE(qx::TakeStopSignals(&error)) << error;
  qxtest::TempDir dir("qxstopsig");
  const std::string script = dir / "viewer";
  const std::string fifo = dir / "status";
  // The shell's own status would show what it blocks while it starts a command; cat in its place shows
  // what the program was given.
  std::ofstream(script) << "#!/bin/sh\nexec cat /proc/self/status > \"$1\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened before the program starts, without waiting for a writer; read until the program closes it.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qx::StartViewerProgram(script, fifo));
  std::string status;
  for (;;) {
    int events = 0;
    ASSERT_EQ(qx::PollDescriptors(&fd, 1, 60000, &events), 1) << "the program wrote nothing: " << status;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    status.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  auto mask = [&](const std::string& field) {
    const size_t at = status.find("\n" + field + ":");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
  };
  const auto bit = [](int signal) { return 1ull << (signal - 1); };
  EXPECT_EQ(mask("SigBlk") & (bit(SIGINT) | bit(SIGTERM) | bit(SIGWINCH)), 0u) << status;
  EXPECT_EQ(mask("SigIgn") & bit(SIGPIPE), 0u) << status;
}

}  // namespace
