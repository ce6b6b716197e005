// A scripted port box on loopback: connects to the plug-in's listening port of a COM number and speaks
// the box side of the link.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/tcp_socket.h"
#include "portbox/pebble_comm.h"
#include "support/files.h"
#include "tests/portbox/test_ports.h"

namespace qxtest {

using qxtest::Bytes;

class BoxPeer {
 public:
  // Starts connecting to COM c's listening port in the background (the plug-in listens only while it
  // opens the link).
  explicit BoxPeer(int c) {
    m_thread = std::thread([this, c] {
      const qx::ProtocolDeadline deadline(10000);
      while (!deadline.Expired()) {
        int e = 0;
        m_sock = qx::TcpConnect("127.0.0.1", static_cast<uint16_t>(PebbleListenPort(c)), 1000, &e);
        if (m_sock >= 0) return;
        qx::Sleep(1);
      }
    });
  }
  ~BoxPeer() {
    Join();
    Close();
  }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  bool Connected() {
    Join();
    return m_sock >= 0;
  }
  void Close() {
    if (m_sock >= 0) qx::TcpClose(m_sock);
    m_sock = -1;
  }
  void Send(const Bytes& b) {
    int e = 0;
    ASSERT_EQ(qx::TcpSend(m_sock, b.data(), b.size(), &e), static_cast<long>(b.size()));
  }
  // Reads exactly n bytes (or what came within about 10 s).
  Bytes Read(size_t n) {
    Bytes out;
    const qx::ProtocolDeadline deadline(10000);
    while (out.size() < n && !deadline.Expired()) {
      int e = 0;
      bool ex = false;
      if (qx::TcpWaitReadable(m_sock, 20, &e, &ex) <= 0) continue;
      uint8_t buf[8192];
      const long k = qx::TcpRecv(m_sock, buf, std::min(sizeof buf, n - out.size()), false, &e);
      if (k <= 0) break;
      out.insert(out.end(), buf, buf + k);
    }
    return out;
  }
  long Queued() {
    int e = 0;
    return qx::TcpQueued(m_sock, &e);
  }

 private:
  std::thread m_thread;
  int m_sock = -1;
};

}  // namespace qxtest
