// Test helpers of the link layer: a temporary device directory, a scripted peer on the master side of a
// real pseudo-terminal published as <dir>/COM<n>, and a private log file to check log lines in.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/async.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/settings.h"

namespace qxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Framed(const Bytes& payload) {
  CAsync a;
  a.ComputeTxCRC(payload.data(), static_cast<int>(payload.size()), 1, 0);
  return Bytes(a.m_pTxBuf, a.m_pTxBuf + a.m_nTxLen);
}

// A fresh device directory (setting device_dir) and a private log file, removed at the end.
class TempStation {
 public:
  TempStation() {
    // A fresh name every time: a folder left by a killed run of an earlier process with the same id
    // would hold its COM links still.
    std::string pattern = (std::filesystem::temp_directory_path() / "qxlink-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    qx::GetSettings().Set("device_dir", m_dir.string());
    m_log = (m_dir / "test_log.txt").string();
    CSTLogFile* log = GetLogFile();
    log->Close();
    log->Open(m_log.c_str());
  }
  ~TempStation() {
    GetLogFile()->Close();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  const std::filesystem::path& Dir() const { return m_dir; }
  // The log written so far.
  std::string Log() const {
    std::ifstream f(m_log, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path m_dir;
  std::string m_log;
};

// The phone side of one port: the master of a pseudo-terminal whose slave is <dir>/COM<n>.
class PtyPeer {
 public:
  PtyPeer(const std::filesystem::path& dir, int nCom, const std::string& friendlyName = "") {
    m_fd = qx::PtyOpenMaster(&m_slave);
    EXPECT_GE(m_fd.load(), 0);
    m_link = dir / ("COM" + std::to_string(nCom));
    std::filesystem::create_symlink(m_slave, m_link);
    if (!friendlyName.empty()) std::ofstream(m_link.string() + ".name") << friendlyName << "\n";
  }
  ~PtyPeer() {
    Stop();
    Hangup();
    std::error_code ec;
    std::filesystem::remove(m_link, ec);
    std::filesystem::remove(m_link.string() + ".name", ec);
  }
  // The phone went away: the port's reads fail with EIO from now on.
  void Hangup() {
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) qx::SerialClose(fd);
  }
  void Send(const Bytes& b) {
    const auto r = qx::SerialWrite(m_fd, b.data(), b.size(), 5000);
    EXPECT_EQ(r.status, qx::IoStatus::kOk);
  }
  // Reads whatever arrives until pred(all bytes so far) holds or about 10 s passed.
  Bytes ReadUntil(const std::function<bool(const Bytes&)>& pred) {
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
  Bytes ReadN(size_t n) {
    return ReadUntil([n](const Bytes& b) { return b.size() >= n; });
  }

  // Answers every frame the port sends: respond(payload without FCS, index) gives the bytes to write back
  // (empty: stay silent; the peer may call Hangup inside). Every byte received is kept in Received().
  void Serve(std::function<Bytes(const Bytes&, int)> respond) {
    m_respond = std::move(respond);
    m_run = true;
    m_thread = std::thread([this] { Loop(); });
  }
  void Stop() {
    m_run = false;
    if (m_thread.joinable()) m_thread.join();
  }
  Bytes Received() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_rx;
  }
  int Frames() const { return m_frames; }
  int Fd() const { return m_fd; }

 private:
  void Loop() {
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
        const int fd = m_fd;
        if (!answer.empty() && fd >= 0) qx::SerialWrite(fd, answer.data(), answer.size(), 5000);
      }
    }
  }

  std::atomic<int> m_fd{-1};
  std::string m_slave;
  std::filesystem::path m_link;
  std::function<Bytes(const Bytes&, int)> m_respond;
  std::atomic<bool> m_run{false};
  std::atomic<int> m_frames{0};
  std::thread m_thread;
  std::mutex m_lock;
  Bytes m_rx;
};

}  // namespace qxtest
