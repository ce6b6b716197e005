// The exchange's write path on devices that stop reading: a frame the device does not take whole ends
// the exchange, and the wait for the driver's queue before a packet keeps pipelined packets flowing on a
// driver that reports what it holds.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <numeric>

#include "link/hdlc_comm.h"
#include "link/test_support.h"
#include "link/transport.h"

namespace {

using qxtest::Bytes;
using qxtest::PtyPeer;
using qxtest::TempStation;

// A pipelined write packet of the first form: 50 10, offset, length, sequence, kind, data.
Bytes Packet(uint32_t seq) {
  Bytes p(16464, 0);
  p[0] = 0x50;
  p[1] = 0x10;
  p[8] = static_cast<uint8_t>(seq);
  for (size_t i = 16; i < 16400; ++i) p[i] = static_cast<uint8_t>(i * 7 + seq);
  return p;
}

Bytes FrameOf(const Bytes& req) {
  CAsync a;
  a.ComputeTxCRC(req.data(), static_cast<int>(req.size()), 0, 0);
  return Bytes(a.m_pTxBuf, a.m_pTxBuf + a.m_nTxLen);
}

// Sends one packet the way the pipelined write does (no dummy flags, no wait for an answer).
int SendPacket(CHdlcComm& comm, const Bytes& req, uint32_t seq) {
  comm.m_nTxSeq = static_cast<int>(seq);
  comm.m_bNoWait = 1;
  comm.m_bSkipDummy = 1;
  std::copy(req.begin(), req.end(), comm.GetPacket()->pReq);
  return comm.AsyncTxRx(comm.GetPacket()->pReq, comm.GetPacket()->pRsp, static_cast<int>(req.size()), 70000,
                        0, 0, 0);
}

class WritePathTest : public ::testing::Test {
 protected:
  void SetUp() override { qx::SetTimeScale(0.01); }
  void TearDown() override {
    qx::SetTimeScale(1.0);
    g_nTransportMode = 2;
  }
  TempStation station;
};

TEST_F(WritePathTest, FrameCutByAFullDeviceFailsTheExchangeAndNothingMoreOfItIsSent) {
  g_nTransportMode = 1;
  PtyPeer peer(station.Dir(), 41);  // never reads until the end
  CHdlcComm comm;
  ASSERT_EQ(comm.Open(41), 1);
  comm.SetCommMode(COMM_MODE_DLOAD);
  Bytes expected;  // every frame handed to the exchange, in order
  int result = TX_SENT;
  uint32_t seq = 1;
  for (; seq <= 16 && result == TX_SENT; ++seq) {
    const Bytes req = Packet(seq);
    const Bytes frame = FrameOf(req);
    expected.insert(expected.end(), frame.begin(), frame.end());
    result = SendPacket(comm, req, seq);
  }
  ASSERT_EQ(result, 0) << "the device's buffers filled up and the write ran out of time";
  EXPECT_EQ(comm.m_RxState, RX_TIMEOUT);
  EXPECT_EQ(TempStation::Count(station.Log(), "not all written"), 1) << station.Log();
  EXPECT_EQ(comm.GetOpenFlag(), 1) << "a full device is not a lost cable";

  // What reached the phone: the frames before it whole, a piece of the cut one, and nothing after it.
  const size_t lastFrame = FrameOf(Packet(seq - 1)).size();
  Bytes got = peer.ReadN(expected.size() - lastFrame);
  for (Bytes rest; got.size() < expected.size(); got.insert(got.end(), rest.begin(), rest.end())) {
    rest = peer.ReadUntil([](const Bytes& b) { return !b.empty(); });
    if (rest.empty()) break;
  }
  ASSERT_GE(got.size(), expected.size() - lastFrame);
  EXPECT_LT(got.size(), expected.size()) << "the cut frame was completed later";
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "bytes other than the frames' own";
  comm.Close();
}

// A device that is one end of a socket pair, through the same platform calls as a COM device: its queue
// count (TIOCOUTQ) answers how much the other end has not read yet, as a USB serial driver reports what
// it has not sent. (A pseudo-terminal always answers 0.)
// A test transport (the loopback's kind), so the serial port sets no tty line on it and purges nothing.
class CSocketDevice final : public qx::CLoopbackTransport {
 public:
  explicit CSocketDevice(int fd) : m_fd(fd) {}
  ~CSocketDevice() override { Close(); }
  bool Open(int, const qx::LinkLine&) override { return m_fd >= 0; }
  void Close() override {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  qx::LinkResult Read(uint8_t* p, int nCap, int) override {
    const qx::IoResult r = qx::SerialRead(m_fd, p, static_cast<size_t>(nCap));
    return {qx::LinkStatus::kOk, static_cast<int>(r.n), 0};
  }
  qx::LinkResult Write(const uint8_t* p, int n) override {
    const qx::IoResult r = qx::SerialWrite(m_fd, p, static_cast<size_t>(n), 10000);
    if (r.status != qx::IoStatus::kOk) ADD_FAILURE() << "the socket took " << r.n << " of " << n;
    return {r.status == qx::IoStatus::kOk ? qx::LinkStatus::kOk : qx::LinkStatus::kTimeout,
            static_cast<int>(r.n), r.err};
  }
  qx::LinkResult ReadReply(uint8_t* p, int nCap) override { return Read(p, nCap, 0); }
  int Queued() override { return qx::SerialQueued(m_fd); }
  bool Purge(bool, bool) override { return true; }
  qx::LinkResult FlushOutput(size_t maxQueued) override {
    const qx::IoResult r = qx::SerialDrain(m_fd, maxQueued, 10000);
    return {r.status == qx::IoStatus::kOk ? qx::LinkStatus::kOk : qx::LinkStatus::kTimeout,
            static_cast<int>(r.n), 0};
  }
  bool WaitReadable(uint32_t) override { return false; }

 private:
  int m_fd;
};

TEST_F(WritePathTest, OnlyAPipelinedPacketMayFollowAFrameStillQueued) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  CHdlcComm comm;
  comm.UseTransport(std::make_unique<CSocketDevice>(sv[0]));
  ASSERT_EQ(comm.Open(41), 1);
  comm.SetCommMode(COMM_MODE_DLOAD);
  const std::string drainLine = "output queue did not drain";

  // Packet 1 stays unread; packet 2 of the same write goes out behind it without a wait.
  ASSERT_EQ(SendPacket(comm, Packet(1), 1), TX_SENT) << station.Log();
  ASSERT_EQ(SendPacket(comm, Packet(2), 2), TX_SENT);
  EXPECT_EQ(TempStation::Count(station.Log(), drainLine), 0) << station.Log();

  // A request outside the pipelined write (sequence 0) first waits for the queue to empty; on a device
  // that does not read, that wait ends at the write time-out and says so, and the request still goes out.
  ASSERT_EQ(SendPacket(comm, Packet(0), 0), TX_SENT);
  EXPECT_EQ(TempStation::Count(station.Log(), drainLine), 1) << station.Log();

  Bytes expected;
  for (uint32_t s : {1u, 2u, 0u}) {
    const Bytes f = FrameOf(Packet(s));
    expected.insert(expected.end(), f.begin(), f.end());
  }
  Bytes got(expected.size() + 1);
  size_t n = 0;
  while (n < expected.size()) {
    const ssize_t k = ::recv(sv[1], got.data() + n, got.size() - n, 0);
    ASSERT_GT(k, 0);
    n += static_cast<size_t>(k);
  }
  got.resize(n);
  EXPECT_EQ(got, expected) << "each frame whole and in order";
  comm.Close();
  ::close(sv[1]);
}

}  // namespace
