/*
 * Runs whole exchanges over a pseudo-terminal with the command sets' own answer checks bound,
 * where timing and partial reads are those of a real tty. A peer at the far end answers from a
 * script that sees the request and the number of the try, and the tests then look at the result,
 * the last payload, the count of tries and the station's log. The peer has to exist before the
 * port is opened, and the checks are bound before the first exchange.
 */
#include "link/hdlc_comm.h"

#include <gtest/gtest.h>

#include "diag/diag_answer.h"
#include "dload/dload_answer.h"
#include "link/test_support.h"

namespace {

using qxtest::Bytes;
using qxtest::Framed;
using qxtest::PtyPeer;
using qxtest::TempStation;

// The checks the command sets bind when they are bound to a port.
void BindChecks(CHdlcComm& comm) {
  comm.SetAnswerCheck(COMM_MODE_DIAG, &CheckDiagAnswer);
  comm.SetAnswerCheck(COMM_MODE_DLOAD, &CheckDloadAnswer);
}

class HdlcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nTransportMode = 1;
    qx::SetTimeScale(1.0);
  }
  // The time scale is not held by the fixture, so a shortened one would otherwise carry over into
  // the tests that follow.
  void TearDown() override { qx::SetTimeScale(1.0); }

  // Sends req through a fresh exchange on COM n against a peer that answers with script(request, index).
  struct Outcome {
    int result;
    int state;
    int tries;
    Bytes rsp;
    Bytes wire;
  };
  // Everything the tests look at is copied into the outcome before the port and the peer go away.
  // A negative diag means the mode number is passed as the DIAG flag too. The peer is stopped
  // before its frame count and received bytes are read.
  Outcome Exchange(int mode, const Bytes& req, std::function<Bytes(const Bytes&, int)> script,
                   int timeoutMs = 3000, int diag = -1) {
    PtyPeer peer(station.Dir(), 41);
    CHdlcComm comm;
    BindChecks(comm);
    EXPECT_EQ(comm.Open(41), 1);
    comm.SetCommMode(mode);
    peer.Serve(std::move(script));
    ST_PACKET* pkt = comm.GetPacket();
    std::copy(req.begin(), req.end(), pkt->pReq);
    Outcome o;
    o.result = comm.AsyncTxRx(pkt->pReq, pkt->pRsp, static_cast<int>(req.size()), timeoutMs,
                              diag >= 0 ? diag : mode, 0, 0);
    o.state = comm.m_RxState;
    const auto p = comm.Framer().RxPayload();
    o.rsp.assign(p.begin(), p.end());
    peer.Stop();
    o.tries = peer.Frames();
    o.wire = peer.Received();
    comm.Close();
    return o;
  }
  TempStation station;
};

TEST_F(HdlcTest, RetriesAfterCrcErrorAndPartialFrame) {
  qx::SetTimeScale(0.01);
  // Try 1: a damaged frame. Try 2: a good frame followed by the start of another that never ends.
  // Try 3: a good frame.
  const auto o = Exchange(1, {0x00}, [](const Bytes&, int i) {
    Bytes good = Framed({0x00, 1});
    if (i == 0) {
      // One flipped bit with the old FCS makes the frame fail its check, which gives the single
      // CRC error expected in the log.
      good[2] ^= 0x40;
      return good;
    }
    if (i == 1) {
      // The good frame does not end the wait by itself: the three bytes after it open another
      // frame that never closes, so the try runs into the time-out and is repeated.
      good.insert(good.end(), {0x00, 0x01, 0x02});
      return good;
    }
    return Framed({0x00, 3});
  });
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.tries, 3);
  // The second payload byte names the try, so 3 shows that the answer of try 2 was not kept.
  EXPECT_EQ(o.rsp, (Bytes{0x00, 3}));
  const std::string log = station.Log();
  EXPECT_EQ(TempStation::Count(log, "[COM41] CRC Error"), 1);
  EXPECT_EQ(TempStation::Count(log, "[COM41] RX TIMEOUT"), 1);
}

TEST_F(HdlcTest, CableLossDuringExchange) {
  qx::SetTimeScale(0.01);
  PtyPeer peer(station.Dir(), 41);
  CHdlcComm comm;
  BindChecks(comm);
  ASSERT_EQ(comm.Open(41), 1);
  // The request is answered with a hangup, so the loss comes after a successful write.
  peer.Serve([&](const Bytes&, int) {
    peer.Hangup();
    return Bytes{};
  });
  uint8_t* req = comm.GetPacket()->pReq;
  req[0] = 0x00;
  EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 1, 3000, 1, 0, 0), 0);
  EXPECT_EQ(comm.GetOpenFlag(), 0);
  EXPECT_EQ(peer.Frames(), 1) << "no retry on a closed port";
  EXPECT_EQ(TempStation::Count(station.Log(), "[CHdlcComm::AsyncTxRx] GetOpenFlag() fail !!"), 1);
}

}  // namespace

namespace {

TEST_F(HdlcTest, EndlessBytesWithoutAFrameEndTheWait) {
  qx::SetTimeScale(0.01);
  PtyPeer peer(station.Dir(), 41);
  CHdlcComm comm;
  BindChecks(comm);
  ASSERT_EQ(comm.Open(41), 1);
  std::atomic<bool> run{true};
  // The bytes hold no flag, so no frame can ever complete, yet there is always something to read.
  // The wait therefore has to end by its deadline and not by the line falling quiet.
  std::thread junk([&] {
    const Bytes block(4096, 0x55);
    while (run) qx::SerialWrite(peer.Fd(), block.data(), block.size(), 100);
  });
  uint8_t* req = comm.GetPacket()->pReq;
  req[0] = 0x00;
  // EXPECT lets the test run on to the join below; leaving early would destroy a joinable thread,
  // which terminates the process.
  EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 1, 3000, 1, 0, 0), 0);
  EXPECT_EQ(comm.m_RxState, RX_TIMEOUT);
  EXPECT_GT(comm.Framer().OverflowCount(), 0u) << "over-long partial frames were dropped";
  // The writer uses the peer's descriptor, so it is stopped and joined before the port is closed
  // and the peer is destroyed.
  run = false;
  junk.join();
  comm.Close();
}

}  // namespace
