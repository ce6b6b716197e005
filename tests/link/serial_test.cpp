/*
 * Exercises the port classes against pseudo-terminals: opening and closing, binary reads and
 * writes, exclusive use, loss of the cable and purging. Each test puts a peer at the far end
 * before opening the port, then checks return values together with the state left behind, such as
 * the open flag, the handle, the texts given to the host and the log. Arriving input may come in
 * pieces, so the tests wait or loop under a deadline and do not rely on one read.
 */
#include "link/serial.h"

#include <gtest/gtest.h>

#include "link/test_support.h"

namespace {

using qxtest::Bytes;
using qxtest::PtyPeer;
using qxtest::TempStation;

// Keeps each text with its class in front, as in "3:Close Port", so one comparison covers content,
// class, order and count.
struct CountingOutput : CHostTextOutput {
  std::vector<std::string> texts;
  void HostText(int nClass, const char* pszText) override {
    texts.push_back(std::to_string(nClass) + ":" + pszText);
  }
};

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nTransportMode = 1;
    qx::SetTimeScale(0.01);
  }
  void TearDown() override { qx::SetTimeScale(1.0); }
  TempStation station;
};

TEST_F(SerialTest, OpenReadWriteClose) {
  PtyPeer peer(station.Dir(), 41);
  CSerial port;
  CountingOutput out;
  port.SetMsgOutput(&out);
  ASSERT_EQ(port.Open(41), 1);
  EXPECT_EQ(port.GetOpenFlag(), 1);
  const int handle = port.GetCommHandle();
  EXPECT_EQ(port.Open(41), 1) << "already open";
  EXPECT_EQ(port.GetCommHandle(), handle) << "and nothing changed";
  // Open reports success for any number while the port is open, so a caller that needs a certain
  // port must look at GetPortNum. OpenPort, in contrast, fails on an open port.
  EXPECT_EQ(port.Open(42), 1) << "already open, under another number";
  EXPECT_EQ(port.GetPortNum(), 41) << "an open port keeps its number";
  EXPECT_EQ(port.GetCommHandle(), handle);
  EXPECT_EQ(port.OpenPort(), 0) << "OpenPort on an open port fails";

  uint8_t buf[1024];
  EXPECT_EQ(port.Read(buf, sizeof buf), 0) << "nothing queued";

  // The bytes include flag and escape values and the control characters that a tty outside raw
  // mode would translate or swallow.
  const Bytes out1 = {0x7E, 0x00, 0x7D, 0x0A, 0x0D, 0x11, 0x13, 0xFF};
  ASSERT_EQ(port.Write(out1.data(), static_cast<int>(out1.size())), 1);
  EXPECT_EQ(peer.ReadN(out1.size()), out1) << "raw binary: no translation of CR/LF or XON/XOFF";

  Bytes in(3000);
  // The pattern repeats only after 256 bytes, so a lost or misplaced piece shows in the
  // comparison.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  peer.Send(in);
  // The pseudo-terminal may hand the bytes over in pieces; a read never takes more than its capacity.
  Bytes got;
  const qx::ProtocolDeadline deadline(10000);
  // At 1024 bytes a read, 3000 bytes need at least three. The loop waits only when a read brought
  // nothing, and the deadline ends it if bytes are missing.
  while (got.size() < in.size() && !deadline.Expired()) {
    const int n = port.Read(buf, 1024);
    ASSERT_LE(n, 1024);
    got.insert(got.end(), buf, buf + n);
    if (n == 0) port.WaitReadable(10);
  }
  EXPECT_EQ(got, in);

  port.Close();
  EXPECT_EQ(port.GetOpenFlag(), 0);
  // A closed port has the null handle, while a failed open leaves the invalid one.
  EXPECT_EQ(port.GetCommHandle(), COMM_HANDLE_NULL);
  port.Close();
  EXPECT_EQ(out.texts, (std::vector<std::string>{"3:Close Port"})) << "the second Close does nothing";
  EXPECT_EQ(TempStation::Count(station.Log(), "Close Port<<"), 1);
  EXPECT_EQ(port.Write(out1.data(), 1), 0) << "write on a closed port";
}

TEST_F(SerialTest, MissingAndBusyPorts) {
  CSerial port;
  EXPECT_EQ(port.Open(42), 0);
  EXPECT_EQ(port.GetOpenFlag(), 0);
  EXPECT_EQ(port.GetCommHandle(), COMM_HANDLE_INVALID);

  PtyPeer peer(station.Dir(), 43);
  // Two port objects compete for one tty; the second gets it only after the first has closed.
  CSerial first, second;
  ASSERT_EQ(first.Open(43), 1);
  EXPECT_EQ(second.Open(43), 0) << "exclusive open";
  first.Close();
  EXPECT_EQ(second.Open(43), 1);
  second.Close();
}

TEST_F(SerialTest, CableLossInReadAndWrite) {
  // Each round uses its own port number and its own port object, while the log is shared, so the
  // two messages must differ by direction to be counted apart.
  for (bool inWrite : {false, true}) {
    PtyPeer peer(station.Dir(), inWrite ? 45 : 44);
    CSerial port;
    CountingOutput out;
    port.SetMsgOutput(&out);
    ASSERT_EQ(port.Open(inWrite ? 45 : 44), 1);
    peer.Hangup();
    uint8_t buf[64] = {1, 2, 3};
    if (inWrite) {
      EXPECT_EQ(port.Write(buf, 3), 0);
    } else {
      EXPECT_EQ(port.Read(buf, sizeof buf), 0);
    }
    EXPECT_EQ(port.GetOpenFlag(), 0) << "the port closed itself, inWrite=" << inWrite;
    // The loss gives the host exactly one text, although the call failed and the port was also
    // closed.
    EXPECT_EQ(out.texts.size(), 1u);
    EXPECT_EQ(TempStation::Count(station.Log(), inWrite ? "@@ Cable Disconnected - Writing"
                                                        : "@@ Cable Disconnected - Reading"),
              1);
  }
}

TEST_F(SerialTest, OnlyTransportModeOnePurges) {
  PtyPeer peer(station.Dir(), 46);
  uint8_t buf[16];
  // The mode in force when the port opens chooses its transport.
  for (int mode : {7, 1}) {
    g_nTransportMode = mode;
    CSerial port;
    ASSERT_EQ(port.Open(46), 1);
    peer.Send({1, 2, 3});
    const qx::ProtocolDeadline deadline(10000);
    // The input must have arrived before the purge; otherwise the empty read expected in mode 1
    // would prove nothing.
    while (!port.WaitReadable(10) && !deadline.Expired()) {
    }
    port.Clear_Async();
    port.Purge();
    const int n = port.Read(buf, sizeof buf);
    if (mode == 7) {
      EXPECT_EQ(n, 3) << "mode 7 keeps the input";
    } else {
      EXPECT_EQ(n, 0) << "mode 1 drops it";
    }
    port.Close();
  }
}

TEST_F(SerialTest, TextPortStoresNoMoreThanItsBuffer) {
  qx::SetTimeScale(1.0);
  PtyPeer peer(station.Dir(), 141);
  CCom at;
  ASSERT_EQ(at.Open(141, 115200), 1);
  peer.Send(Bytes(200, 'A'));
  uint8_t buf[200 + 8];
  // The 8 spare bytes and the part not yet filled hold EE, which differs from the A (41) sent, so
  // a write past the capacity is visible.
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  // The reply may reach the port in pieces; no read stores more than the capacity it is given.
  int total = 0;
  const qx::ProtocolDeadline deadline(10000);
  while (total < 200 && !deadline.Expired()) {
    int count = -1;
    // With full reads the capacities are 80, 80 and 40. In the last round the byte checked below
    // is buf[200], the first spare one, so the index stays inside the array.
    const int cap = std::min(80, 200 - total);
    ASSERT_EQ(at.Read(buf + total, &count, 0, cap), 1);
    ASSERT_LE(count, cap);
    EXPECT_EQ(buf[total + cap], 0xEE) << "nothing past the capacity";
    total += count;
  }
  EXPECT_EQ(total, 200) << "what did not fit stayed queued for the next read";
  EXPECT_EQ(buf[200], 0xEE);
  peer.Hangup();
  int count = 0;
  // Having no data is not an error: the count is separate from the result, so 0 here means the
  // port itself failed.
  EXPECT_EQ(at.Read(buf, &count, 0, 80), 0) << "a vanished port is a read error";
  EXPECT_EQ(at.Close(), 1);
}

TEST(CommErrors, NamesOfWholeValues) {
  EXPECT_STREQ(CommErrorName(0x0008), "CE_FRAME");
  EXPECT_STREQ(CommErrorName(0x8000), "CE_MODE");
  // 0x0003 has two bits set and is not split into them; the lookup takes the value as a whole.
  EXPECT_STREQ(CommErrorName(0x0003), "UNKNOWN CE_ERROR");
}

}  // namespace
