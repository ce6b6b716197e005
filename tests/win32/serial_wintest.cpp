// The Windows serial layer on a real port under Wine: scripts/wine-tests.sh maps a pseudo-terminal into
// the prefix as COM<QX_TEST_PTY_COM> and runs tests/win32/pty_peer.py at its far end, which echoes what it
// gets and closes the line when the file QX_TEST_PTY_CLOSE appears (the cable pulled).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/serial_port.h"

namespace {

class WinSerialPty : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* com = std::getenv("QX_TEST_PTY_COM");
    const char* closeFile = std::getenv("QX_TEST_PTY_CLOSE");
    if (!com || !closeFile) GTEST_SKIP() << "QX_TEST_PTY_COM and QX_TEST_PTY_CLOSE are set by wine-tests.sh";
    m_close = closeFile;
    int err = 0;
    m_fd = qx::SerialOpen(std::string("COM") + com, &err);
    ASSERT_GE(m_fd, 0) << "errno " << err;
    ASSERT_TRUE(qx::SerialConfigure(m_fd, 115200, 8, 0, 0));
    ASSERT_TRUE(qx::SerialSetDtr(m_fd, true));
  }
  void TearDown() override {
    if (m_fd >= 0) qx::SerialClose(m_fd);
  }
  // Waits for n queued bytes, at most ms real milliseconds.
  int WaitQueued(int n, int ms) {
    const uint64_t start = qx::RealMs();
    int q = 0;
    while ((q = qx::SerialQueued(m_fd)) < n && qx::RealMs() - start < static_cast<uint64_t>(ms)) {
      if (qx::SerialWaitReadable(m_fd, 50) == qx::PollStatus::kHangup) break;
    }
    return q;
  }
  int m_fd = -1;
  std::string m_close;
};

// One test, in this order: the line is shared with the peer, and the last step pulls the cable.
TEST_F(WinSerialPty, ReadsWritesTimeOutsPurgeAndTheCablePull) {
  uint8_t buf[64];
  // An empty queue: a read returns at once with nothing; a bounded wait ends on its own.
  EXPECT_EQ(qx::SerialQueued(m_fd), 0);
  const qx::IoResult none = qx::SerialRead(m_fd, buf, sizeof buf);
  EXPECT_EQ(none.status, qx::IoStatus::kOk);
  EXPECT_EQ(none.n, 0u);
  const uint64_t t0 = qx::RealMs();
  EXPECT_EQ(qx::SerialWaitReadable(m_fd, 100), qx::PollStatus::kTimeout);
  EXPECT_GE(qx::RealMs() - t0, 90u);

  // Written bytes come back from the peer; a read takes at most its capacity and leaves the rest queued.
  const qx::IoResult w = qx::SerialWrite(m_fd, reinterpret_cast<const uint8_t*>("0123456789"), 10, 3000);
  ASSERT_EQ(w.status, qx::IoStatus::kOk);
  EXPECT_EQ(w.n, 10u);
  ASSERT_EQ(WaitQueued(10, 5000), 10);
  qx::IoResult r = qx::SerialRead(m_fd, buf, 4);
  ASSERT_EQ(r.status, qx::IoStatus::kOk);
  ASSERT_EQ(r.n, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");
  EXPECT_EQ(qx::SerialQueued(m_fd), 6);
  r = qx::SerialRead(m_fd, buf, sizeof buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "456789");

  // Purging the input drops what is queued.
  ASSERT_EQ(qx::SerialWrite(m_fd, reinterpret_cast<const uint8_t*>("abcdef"), 6, 3000).status,
            qx::IoStatus::kOk);
  ASSERT_EQ(WaitQueued(6, 5000), 6);
  EXPECT_TRUE(qx::SerialFlush(m_fd, true, true));
  EXPECT_EQ(qx::SerialQueued(m_fd), 0);
  EXPECT_EQ(qx::SerialRead(m_fd, buf, sizeof buf).n, 0u);
  EXPECT_EQ(qx::SerialDrain(m_fd, 0, 1000).status, qx::IoStatus::kOk);

  // The cable pulled: the far end closes; the port reports the device gone, on read and on write.
  qx::CFile flag;
  ASSERT_TRUE(flag.Create(m_close));
  flag.Close();
  const uint64_t t1 = qx::RealMs();
  qx::IoResult gone;
  while (qx::RealMs() - t1 < 10000) {
    gone = qx::SerialRead(m_fd, buf, sizeof buf);
    if (gone.status != qx::IoStatus::kOk) break;
    qx::Sleep(20);
  }
  EXPECT_EQ(gone.status, qx::IoStatus::kGone);
  EXPECT_EQ(qx::SerialWrite(m_fd, buf, 4, 1000).status, qx::IoStatus::kGone);
}

}  // namespace
