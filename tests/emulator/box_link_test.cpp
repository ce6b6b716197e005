// A phone in box mode against the plug-in's own port box link: slot open, DIAG and AT traffic through one
// connection, and the reset service.
#include <gtest/gtest.h>

#include <memory>

#include "emulator/phone.h"
#include "link/async.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "portbox/pebble_comm.h"
#include "tests/portbox/test_ports.h"

namespace qx::emu {
namespace {

// Receives until one good frame is decoded (the box may hand over a frame in pieces).
bool RecvFrame(int com, CAsync& a, std::vector<uint8_t>& payload) {
  uint8_t buf[1024];
  for (int i = 0; i < 20; ++i) {
    int n = 0;
    if (PebbleComm_Recv(com, buf, sizeof buf, &n, 0) != PEBBLE_OK) return false;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      size_t used = 0;
      const auto ev = a.FeedRx(buf + off, static_cast<size_t>(n) - off, &used);
      off += used;
      if (ev == CAsync::RX_GOOD) {
        payload.assign(a.RxPayload().begin(), a.RxPayload().end());
        return true;
      }
    }
  }
  return false;
}

bool WaitConnected(int com, int want) {
  const uint64_t end = RealMs() + 10000;
  while (RealMs() < end) {
    if (want) PebbleComm_Open(com);
    int connected = -1;
    PebbleComm_IsConnected(com, &connected);
    if (connected == want) return true;
    Sleep(10);
  }
  return false;
}

TEST(BoxLinkTest, PhoneBehindTheBoxTalksToThePluginsLink) {
  SetTimeScale(0.01);
  GetSettings().Set("box_port_base", std::to_string(qxtest::TestPortBase()));
  GetSettings().Set("box_reset_port", std::to_string(qxtest::TestPortBase() + 19));
  ASSERT_EQ(PebbleComm_Init(), PEBBLE_OK);
  PhoneOptions o;
  o.comPort = 45;
  o.box = true;
  CEmuPhone phone(o);
  std::string err;
  ASSERT_TRUE(phone.Start(&err)) << err;
  ASSERT_TRUE(WaitConnected(45, 1));

  CAsync a;
  const uint8_t ver = 0x00;
  a.ComputeTxCRC(&ver, 1, 1, 0);
  int sent = 0;
  ASSERT_EQ(PebbleComm_Send(45, a.m_pTxBuf, a.m_nTxLen, &sent), PEBBLE_OK);
  std::vector<uint8_t> rsp;
  ASSERT_TRUE(RecvFrame(45, a, rsp));
  ASSERT_EQ(rsp.size(), 54u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rsp[39])), "QX512A");

  // The AT command port shares the slot and the connection.
  const uint8_t probe[] = {'A', 'T', '\r'};
  ASSERT_EQ(PebbleComm_Send(145, probe, 3, &sent), PEBBLE_OK);
  uint8_t text[80] = {};
  int n = 0;
  ASSERT_EQ(PebbleComm_Recv(145, text, sizeof text - 1, &n, 0), PEBBLE_OK);
  EXPECT_NE(std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n)).find("OK"), std::string::npos);

  // The reset service power-cycles the phone: the box drops the link and connects again.
  const uint32_t before = phone.Arrivals();
  EXPECT_EQ(PebbleComm_ResetPort(45), PEBBLE_OK);
  ASSERT_TRUE(WaitConnected(45, 0));
  ASSERT_TRUE(WaitConnected(45, 1));
  // The link may show connected before the phone's side has counted the arrival that its connect is.
  EXPECT_TRUE(phone.WaitForArrival(before + 1, PhoneMode::Normal, 60000)) << phone.Arrivals();

  phone.Stop();
  PebbleComm_Cleanup();
  SetTimeScale(1.0);
}

TEST(BoxLinkTest, CablePullInTheMiddleOfABoxTransfer) {
  SetTimeScale(0.01);
  GetSettings().Set("box_port_base", std::to_string(qxtest::TestPortBase() + 100));
  GetSettings().Set("box_reset_port", std::to_string(qxtest::TestPortBase() + 119));
  ASSERT_EQ(PebbleComm_Init(), PEBBLE_OK);
  auto scenario = std::make_shared<CScenario>();
  ASSERT_TRUE(scenario->Parse("fault cable-pull match=4BFB delay=2000", nullptr));
  PhoneOptions o;
  o.comPort = 46;
  o.box = true;
  o.scenario = scenario;
  CEmuPhone phone(o);
  std::string err;
  ASSERT_TRUE(phone.Start(&err)) << err;
  ASSERT_TRUE(WaitConnected(46, 1));
  // The request and the version request behind it arrive in one read; the pull drops both.
  CAsync a;
  std::vector<uint8_t> both;
  for (const std::vector<uint8_t>& req :
       {std::vector<uint8_t>{0x4B, 0xFB, 0x01, 0x00}, std::vector<uint8_t>{0x00}}) {
    a.ComputeTxCRC(req.data(), static_cast<int>(req.size()), 1, 0);
    both.insert(both.end(), a.m_pTxBuf, a.m_pTxBuf + a.m_nTxLen);
  }
  int sent = 0;
  ASSERT_EQ(PebbleComm_Send(46, both.data(), static_cast<int>(both.size()), &sent), PEBBLE_OK);
  ASSERT_TRUE(WaitConnected(46, 0));
  ASSERT_TRUE(WaitConnected(46, 1));
  const uint8_t ver = 0x00;
  a.ComputeTxCRC(&ver, 1, 1, 0);
  ASSERT_EQ(PebbleComm_Send(46, a.m_pTxBuf, a.m_nTxLen, &sent), PEBBLE_OK);
  std::vector<uint8_t> rsp;
  ASSERT_TRUE(RecvFrame(46, a, rsp));
  EXPECT_EQ(rsp.size(), 54u);
  phone.Stop();
  PebbleComm_Cleanup();
  SetTimeScale(1.0);
}

}  // namespace
}  // namespace qx::emu
