// Command sets of one port against a scripted phone on an in-memory line and a virtual clock (the unit
// tier): the exchange is opened on COM41 of a temporary device folder, and the phone answers each request
// payload through a script, on the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "diag/nv_item.h"
#include "link/test_support.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "support/exchange.h"
#include "support/loopback_phone.h"

namespace qxtest {

class DiagPeerTest : public ::testing::Test {
 protected:
  using Script = std::function<Bytes(const Bytes& req, int index)>;

  // The phone's side of the port.
  class Peer {
   public:
    explicit Peer(CSerial& port) : m_phone(port) {}
    // Stops answering (until the next Serve).
    void Stop() { m_phone.Serve(nullptr); }
    // Raw bytes on the line, now or after nMs virtual milliseconds.
    void Send(const Bytes& raw, uint32_t nMs = 0) { m_phone.Send(raw, nMs); }
    Bytes Received() const { return m_phone.Received(); }
    void Hangup() { m_phone.Hangup(); }
    int Frames() const { return m_phone.Frames(); }
    LoopbackPhone m_phone;
  };

  void SetUp() override {
    g_nTransportMode = 1;
    m_peer = std::make_unique<Peer>(hdlc.Port());
    ASSERT_EQ(hdlc.Open(41), 1);
  }
  void TearDown() override {
    m_peer->Stop();
    hdlc.Close();
  }

  // Starts answering: every request payload is kept in Requests(); script gives the answer payload
  // (empty: silence), sent delay(index) virtual milliseconds after the request (the phone's processing
  // time; the line keeps its order).
  void Serve(Script script, LoopbackPhone::Delay delay = nullptr) {
    m_peer->m_phone.ServeRaw(
        [this, script = std::move(script)](const Bytes& req, int i) {
          m_requests.push_back(req);
          Bytes rsp;
          {
            std::lock_guard<std::mutex> g(m_scriptLock);
            rsp = script(req, i);
          }
          return rsp.empty() ? rsp : Framed(rsp);
        },
        std::move(delay));
  }
  // Runs f under the lock the script runs under: for state that the test and the script share.
  template <class F>
  auto Locked(F&& f) {
    std::lock_guard<std::mutex> g(m_scriptLock);
    return f();
  }
  // Stops the peer; every request it saw is in Requests().
  std::vector<Bytes> Requests() {
    m_peer->Stop();
    return m_requests;
  }

  qx::VirtualClock clock;
  TempStation station;
  Exchange hdlc;
  std::unique_ptr<Peer> m_peer;

 private:
  std::mutex m_scriptLock;
  std::vector<Bytes> m_requests;
};

// The 133-byte NV answer to a request: item and index echoed, value and status filled in.
inline Bytes NvAnswer(const Bytes& req, uint16_t status, const Bytes& value = {}) {
  Bytes r(NV_ITEM_PACKET_SIZE, 0);
  std::copy(req.begin(), req.begin() + std::min(req.size(), r.size()), r.begin());
  std::fill(r.begin() + 3, r.begin() + 131, 0);
  std::copy(value.begin(), value.end(), r.begin() + 3);
  qx::PutLe16(r.data() + 131, status);
  return r;
}

inline uint16_t ReqItem(const Bytes& req) { return req.size() >= 3 ? qx::GetLe16(req.data() + 1) : 0xFFFF; }

}  // namespace qxtest
