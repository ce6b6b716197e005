#include "portbox/pebble_comm.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "box_peer.h"
#include "link/serial.h"
#include "link/test_support.h"
#include "support/exchange.h"

namespace {

using qxtest::BoxPeer;
using qxtest::Bytes;

class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::GetSettings().Set("box_network", "127.0.0");
    qx::GetSettings().Set("box_port_base", std::to_string(qxtest::TestPortBase()));
    qx::SetTimeScale(0.01);
    ASSERT_EQ(PebbleComm_Init(), 0);
  }
  // The time scale and the transport mode outlive the fixture object, so both are put back here. A
  // changed box_network needs no such step, since SetUp writes it again before the next test.
  void TearDown() override {
    PebbleComm_Cleanup();
    qx::SetTimeScale(1.0);
    g_nTransportMode = 2;
  }
  // Opens COM c's link with a box connecting to it.
  void OpenWithBox(int c, BoxPeer& box) {
    ASSERT_EQ(PebbleComm_Open(c), 0);
    ASSERT_TRUE(box.Connected());
    int connected = 0;
    ASSERT_EQ(PebbleComm_IsConnected(c, &connected), 0);
    ASSERT_EQ(connected, 1);
  }
  qxtest::TempStation station;
};

// Builds the five-byte header of the box link: a command byte, then the length with its low byte
// first. 5000 is 0x1388, so Le32(0x01, 5000) gives 01 88 13 00 00.
Bytes Le32(uint8_t first, uint32_t v) {
  return {first, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

TEST(PebbleAddressing, SlotsPortsAndRefusedNumbers) {
  EXPECT_EQ(PebbleListenPort(41), 4001);
  EXPECT_EQ(PebbleListenPort(141), 4001) << "the AT command port listens on its slot's port";
  EXPECT_EQ(PebbleResetAddress(41), "127.0.0.101");
  EXPECT_EQ(PebbleResetPort(), 6000);
  EXPECT_EQ(PebbleSlotIndex(41), 0);
  EXPECT_EQ(PebbleSlotIndex(56), 15);
  EXPECT_EQ(PebbleSlotIndex(141), 0) << "the AT command port shares the slot";
  // 40 and 57 lie on either side of 41 to 56, 140 and 157 are the same two plus 100, and 103 lies
  // between the groups.
  for (int c : {40, 57, 103, 140, 157}) {
    EXPECT_EQ(PebbleSlotIndex(c), -1) << c;
    uint8_t b[4];
    int n = 0;
    EXPECT_EQ(PebbleComm_Open(c), PEBBLE_ERR_NOT_INIT) << c;
    EXPECT_EQ(PebbleComm_Send(c, b, 4, &n), PEBBLE_ERR_NOT_INIT);
    EXPECT_EQ(PebbleComm_Recv(c, b, 4, &n, 300), PEBBLE_ERR_NOT_INIT);
    EXPECT_EQ(PebbleComm_IsConnected(c, &n), PEBBLE_ERR_NOT_INIT);
  }
  // Different socket errors may share one code: connection reset (10054), timeout (10060) and host
  // unreachable (10065) all give -253.
  const struct {
    int wsa, code;
  } map[] = {{10035, -254}, {10038, -251}, {10050, -247}, {10054, -253}, {10060, -253},
             {10065, -253}, {10055, -248}, {10093, -249}, {10061, -246}};
  for (const auto& m : map) EXPECT_EQ(PebbleMapSocketError(m.wsa), m.code) << m.wsa;
}

// The box's debug file belongs to the box transport: loading the library (Init) leaves the current folder
// alone, and the first use of the box link creates it there.
TEST_F(PebbleTest, DebugFileOnlyOnceTheBoxLinkIsUsed) {
  const std::filesystem::path before = std::filesystem::current_path();
  // The file name is relative, so the test moves into the station's folder and runs Cleanup and
  // Init again there; the fixture's own Init ran in the previous folder.
  std::filesystem::current_path(station.Dir());
  PebbleComm_Cleanup();
  ASSERT_EQ(PebbleComm_Init(), 0);
  const bool afterInit = std::filesystem::exists("PebbleDebug.txt");
  (void)PebbleComm_Open(41);
  const bool afterOpen = std::filesystem::exists("PebbleDebug.txt");
  PebbleComm_Close(41);
  std::filesystem::current_path(before);
  EXPECT_FALSE(afterInit);
  EXPECT_TRUE(afterOpen);
}

TEST_F(PebbleTest, DataFramesAndReceiveCommands) {
  BoxPeer box(41);
  OpenWithBox(41, box);
  const auto view = PebbleSlotView(41);
  EXPECT_EQ(view.nListenState, 2);
  EXPECT_EQ(view.nConnState, 3);

  // 5000 bytes need two pieces, 4096 and 904. Each byte is the low byte of its index, so a lost or
  // repeated stretch shows up unless its length is a multiple of 256.
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  int sent = 0;
  ASSERT_EQ(PebbleComm_Send(41, data.data(), static_cast<int>(data.size()), &sent), 0);
  EXPECT_EQ(sent, 5000);
  Bytes expect = Le32(0x01, 5000);
  expect.insert(expect.end(), data.begin(), data.end());
  EXPECT_EQ(box.Read(expect.size()), expect) << "header, then the data in 4096-byte pieces";

  // A receive asks the box for bytes and takes its raw answer.
  uint8_t buf[100];
  int got = 0;
  // Recv holds the test thread until the answer comes, so the box reads the request and replies on
  // its own thread. Two bytes are enough to end a receive that asked for 100.
  std::thread answer([&] {
    EXPECT_EQ(box.Read(5), Le32(0x00, 100));
    box.Send({'h', 'i'});
  });
  EXPECT_EQ(PebbleComm_Recv(41, buf, 100, &got, 1000), 0);
  answer.join();
  EXPECT_EQ(got, 2);

  // Unanswered: pending. The next phone-port receive only waits; the AT port always asks.
  EXPECT_EQ(PebbleComm_Recv(41, buf, 100, &got, 300), PEBBLE_ERR_RECV_TIMEOUT);
  EXPECT_EQ(box.Read(5), Le32(0x00, 100));
  EXPECT_EQ(PebbleSlotView(41).bRecvPending, 1);
  EXPECT_EQ(PebbleComm_Recv(41, buf, 100, &got, 300), PEBBLE_ERR_RECV_TIMEOUT);
  EXPECT_EQ(box.Queued(), 0) << "no second receive command";
  // 141 shares the slot and connection of 41, yet its request goes out although the receive of 41
  // is still pending.
  EXPECT_EQ(PebbleComm_Recv(141, buf, 80, &got, 300), PEBBLE_ERR_RECV_TIMEOUT);
  EXPECT_EQ(box.Read(5), Le32(0x09, 80)) << "the AT command port asks with 09";

  // Bytes the box already delivered are taken without a command.
  box.Send({1, 2, 3});
  const qx::ProtocolDeadline deadline(10000);
  // Starting from the timeout code makes the loop run at least once. The three bytes may arrive
  // after a try has ended, so only a timeout is retried; another result ends the loop at once.
  int rc = PEBBLE_ERR_RECV_TIMEOUT;
  while (rc == PEBBLE_ERR_RECV_TIMEOUT && !deadline.Expired()) rc = PebbleComm_Recv(41, buf, 100, &got, 300);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(PebbleSlotView(41).bRecvPending, 0);

  // The box hangs up: the connection test notices and closes the slot.
  box.Close();
  int connected = 1;
  const qx::ProtocolDeadline d2(10000);
  // The hang-up may take a moment to arrive. Until then the test still reports a connection, and
  // its return code stays 0 even when it finds the link gone.
  do {
    ASSERT_EQ(PebbleComm_IsConnected(41, &connected), 0);
  } while (connected && !d2.Expired());
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(PebbleSlotView(41).nListenState, 0);
  EXPECT_EQ(PebbleComm_Send(41, buf, 1, &sent), PEBBLE_ERR_NOT_INIT);
}

TEST_F(PebbleTest, BoxClosingDuringReceive) {
  BoxPeer box(42);
  OpenWithBox(42, box);
  // Waiting for the five-byte request first makes the close fall inside the running Recv, which
  // must then report the lost link and not a timeout.
  std::thread closer([&] {
    box.Read(5);
    box.Close();
  });
  uint8_t buf[16];
  int got = 0;
  EXPECT_EQ(PebbleComm_Recv(42, buf, 16, &got, 1000), PEBBLE_ERR_LINK_GONE);
  closer.join();
}

TEST_F(PebbleTest, NoBoxAndForeignPeer) {
  EXPECT_EQ(PebbleComm_Open(43), 0) << "a box that never came is not an error of the open";
  int connected = 1;
  EXPECT_EQ(PebbleComm_IsConnected(43, &connected), 0);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(PebbleSlotView(43).nListenState, 0) << "the slot went idle";

  // The peer's address does not match this network, so the open still returns 0 but the slot does
  // not count as connected.
  qx::GetSettings().Set("box_network", "127.0.1");  // the test's connection comes from 127.0.0.1
  BoxPeer stranger(44);
  EXPECT_EQ(PebbleComm_Open(44), 0);
  EXPECT_EQ(PebbleComm_IsConnected(44, &connected), 0);
  EXPECT_EQ(connected, 0);
}

TEST_F(PebbleTest, ExchangeThroughTheBox) {
  g_nTransportMode = 2;
  BoxPeer box(45);
  qxtest::Exchange comm;
  // The bytes through the box are the point here, not how the answer is judged.
  comm.AcceptEveryAnswer(COMM_MODE_DIAG);
  std::thread opener([&] { ASSERT_TRUE(box.Connected()); });
  ASSERT_EQ(comm.Open(45), 1);
  opener.join();
  std::thread phone([&] {
    const Bytes frame = qxtest::Framed({0x00, 0x07});
    Bytes expect = Le32(0x01, static_cast<uint32_t>(frame.size()));
    expect.insert(expect.end(), frame.begin(), frame.end());
    EXPECT_EQ(box.Read(expect.size()), expect);
    EXPECT_EQ(box.Read(5), Le32(0x00, 1024));
    box.Send(qxtest::Framed({0x00, 0x07, 0x55}));
  });
  EXPECT_EQ(comm.Send(Bytes{0x00, 0x07}, 3000, 1), 1);
  phone.join();
  EXPECT_EQ(comm.Answer()[2], 0x55);

  // The box goes away during a read: the link is closed.
  box.Close();
  uint8_t buf[16];
  const qx::ProtocolDeadline deadline(10000);
  while (PebbleSlotView(45).nConnState == 3 && !deadline.Expired()) comm.Port().Read(buf, sizeof buf);
  EXPECT_EQ(PebbleSlotView(45).nConnState, 0);
}

TEST_F(PebbleTest, ResetServiceConnection) {
  const int resetPort = qxtest::TestPortBase() + 19;
  qx::GetSettings().Set("box_reset_port", std::to_string(resetPort));
  EXPECT_EQ(PebbleComm_ResetPort(46), PEBBLE_ERR_WOULD_BLOCK) << "nothing listens";
  int e = 0;
  const int s = qx::TcpCreate(&e);
  ASSERT_TRUE(qx::TcpBind(s, "127.0.0.106", static_cast<uint16_t>(resetPort), &e));
  ASSERT_TRUE(qx::TcpListen(s, 1, &e));
  EXPECT_EQ(PebbleComm_ResetPort(46), 0);
  bool ex = false;
  // A listening socket becomes readable when a connection waits to be accepted, so no accept is
  // needed to see it.
  EXPECT_EQ(qx::TcpWaitReadable(s, 5000, &e, &ex), 1) << "the box saw the connection";
  qx::TcpClose(s);
}

}  // namespace
