// Command sets of one port against a scripted phone on a real pseudo-terminal: the exchange is opened on
// COM41 of a temporary device folder, and the peer answers each request payload through a script.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "diag/nv_item.h"
#include "link/hdlc_comm.h"
#include "link/test_support.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace qxtest {

class DiagPeerTest : public ::testing::Test {
 protected:
  using Script = std::function<Bytes(const Bytes& req, int index)>;

  void SetUp() override {
    g_nTransportMode = 1;
    // Silent-phone cases wait out several time-outs; the protocol floor keeps each wait at least 0.5 s.
    qx::SetTimeScale(0.01);
    m_peer = std::make_unique<PtyPeer>(station.Dir(), 41);
    ASSERT_EQ(hdlc.Open(41), 1);
  }
  void TearDown() override {
    m_peer->Stop();
    hdlc.Close();
    m_peer.reset();
    qx::SetTimeScale(1.0);
  }

  // Starts answering: every request payload is kept in Requests(); script gives the answer payload
  // (empty: silence).
  void Serve(Script script) {
    m_peer->Serve([this, script = std::move(script)](const Bytes& req, int i) {
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_requests.push_back(req);
      }
      Bytes rsp;
      {
        std::lock_guard<std::mutex> g(m_scriptLock);
        rsp = script(req, i);
      }
      return rsp.empty() ? rsp : Framed(rsp);
    });
  }
  // Runs f under the lock the script runs under: for state that the test and the script share.
  template <class F>
  auto Locked(F&& f) {
    std::lock_guard<std::mutex> g(m_scriptLock);
    return f();
  }
  // Stops the peer so that every request it saw is in Requests().
  std::vector<Bytes> Requests() {
    m_peer->Stop();
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
  }

  TempStation station;
  CHdlcComm hdlc;
  std::unique_ptr<PtyPeer> m_peer;

 private:
  std::mutex m_lock;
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
