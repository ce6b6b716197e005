/*
 * Runs a phone on the master side of a pseudo-terminal. The constructor links the slave's path
 * under the COM name; Serve starts a thread whose Loop records what arrives, reassembles frames
 * and writes back the answers. m_lock guards the recorded bytes, while descriptor, run flag and
 * frame count are atomics shared between the threads.
 */
#include "support/pty_peer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "link/async.h"
#include "platform/clock.h"
#include "platform/serial_port.h"

namespace qxtest {

PtyPeer::PtyPeer(const std::filesystem::path& dir, int nCom, const std::string& friendlyName) {
  m_fd = qx::PtyOpenMaster(&m_slave);
  EXPECT_GE(m_fd.load(), 0);
  m_link = dir / ("COM" + std::to_string(nCom));
  std::filesystem::create_symlink(m_slave, m_link);
  if (!friendlyName.empty()) std::ofstream(m_link.string() + ".name") << friendlyName << "\n";
}

PtyPeer::~PtyPeer() {
  // Joins the thread before Hangup closes the descriptor it polls.
  Stop();
  Hangup();
  std::error_code ec;
  std::filesystem::remove(m_link, ec);
  std::filesystem::remove(m_link.string() + ".name", ec);
}

void PtyPeer::Hangup() {
  // The exchange gives the descriptor to one caller, so a Hangup inside respond and the
  // destructor's later one close it once.
  const int fd = m_fd.exchange(-1);
  if (fd >= 0) qx::SerialClose(fd);
}

void PtyPeer::Send(const Bytes& b) {
  const auto r = qx::SerialWrite(m_fd, b.data(), b.size(), 5000);
  EXPECT_EQ(r.status, qx::IoStatus::kOk);
}

// Reads the same descriptor as Loop: bytes taken here reach neither Loop nor Received(), so call
// it while no serving thread runs.
Bytes PtyPeer::ReadUntil(const std::function<bool(const Bytes&)>& pred) {
  Bytes all;
  const qx::ProtocolDeadline deadline(10000);
  while (!pred(all) && !deadline.Expired()) {
    uint8_t buf[4096];
    if (qx::SerialWaitReadable(m_fd, 20) != qx::PollStatus::kReadable) continue;
    const auto r = qx::SerialRead(m_fd, buf, sizeof buf);
    if (r.status == qx::IoStatus::kOk) all.insert(all.end(), buf, buf + r.n);
  }
  return all;
}

void PtyPeer::Serve(std::function<Bytes(const Bytes&, int)> respond) {
  m_respond = std::move(respond);
  // Set before the thread starts, or Loop could see false and end at once.
  m_run = true;
  m_thread = std::thread([this] { Loop(); });
}

void PtyPeer::Stop() {
  m_run = false;
  if (m_thread.joinable()) m_thread.join();
}

Bytes PtyPeer::Received() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_rx;
}

void PtyPeer::Loop() {
  CAsync asm_;
  while (m_run && m_fd >= 0) {
    uint8_t buf[4096];
    const auto st = qx::SerialWaitReadable(m_fd, 5);
    if (st != qx::PollStatus::kReadable) {
      if (st == qx::PollStatus::kHangup) qx::Sleep(1);  // no slave open at the moment
      continue;
    }
    const auto r = qx::SerialRead(m_fd, buf, sizeof buf);
    if (r.status != qx::IoStatus::kOk || r.n == 0) continue;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_rx.insert(m_rx.end(), buf, buf + r.n);
    }
    size_t off = 0;
    while (off < r.n) {
      size_t used = 0;
      const auto ev = asm_.FeedRx(buf + off, r.n - off, &used);
      off += used;
      if (ev != CAsync::RX_GOOD) continue;
      const auto p = asm_.RxPayload();
      const Bytes answer = m_respond(Bytes(p.begin(), p.end()), m_frames++);
      // Loaded after respond, which may have hung up; the answer is then dropped.
      const int fd = m_fd;
      if (!answer.empty() && fd >= 0) qx::SerialWrite(fd, answer.data(), answer.size(), 5000);
    }
  }
}

}  // namespace qxtest
