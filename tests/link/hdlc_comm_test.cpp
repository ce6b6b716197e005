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

// An exchange on COM41 of a real pseudo-terminal, with the checks the command sets bind when they are
// bound to a port, and the phone's side of the line. Closes the port when it goes.
struct PtyExchange {
  explicit PtyExchange(const TempStation& station) : peer(station.Dir(), 41) {
    comm.SetAnswerCheck(COMM_MODE_DIAG, &CheckDiagAnswer);
    comm.SetAnswerCheck(COMM_MODE_DLOAD, &CheckDloadAnswer);
    nOpen = comm.Open(41);
  }
  ~PtyExchange() { comm.Close(); }
  // AsyncTxRx of req from the packet's request buffer (diag: the framing flag).
  int Send(const Bytes& req, int timeoutMs = 3000, int diag = 1) {
    ST_PACKET* pkt = comm.GetPacket();
    std::copy(req.begin(), req.end(), pkt->pReq);
    return comm.AsyncTxRx(pkt->pReq, pkt->pRsp, static_cast<int>(req.size()), timeoutMs, diag, 0, 0);
  }

  PtyPeer peer;
  CHdlcComm comm;
  int nOpen;
};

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
  Outcome Exchange(int mode, const Bytes& req, std::function<Bytes(const Bytes&, int)> script,
                   int timeoutMs = 3000, int diag = -1) {
    PtyExchange x(station);
    EXPECT_EQ(x.nOpen, 1);
    x.comm.SetCommMode(mode);
    x.peer.Serve(std::move(script));
    Outcome o;
    o.result = x.Send(req, timeoutMs, diag >= 0 ? diag : mode);
    o.state = x.comm.m_RxState;
    const auto p = x.comm.Framer().RxPayload();
    o.rsp.assign(p.begin(), p.end());
    x.peer.Stop();
    o.tries = x.peer.Frames();
    o.wire = x.peer.Received();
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
  PtyExchange x(station);
  ASSERT_EQ(x.nOpen, 1);
  x.peer.Serve([&](const Bytes&, int) {
    x.peer.Hangup();
    return Bytes{};
  });
  EXPECT_EQ(x.Send({0x00}), 0);
  EXPECT_EQ(x.comm.GetOpenFlag(), 0);
  EXPECT_EQ(x.peer.Frames(), 1) << "no retry on a closed port";
  EXPECT_EQ(TempStation::Count(station.Log(), "[CHdlcComm::AsyncTxRx] GetOpenFlag() fail !!"), 1);
}

TEST_F(HdlcTest, EndlessBytesWithoutAFrameEndTheWait) {
  qx::SetTimeScale(0.01);
  PtyExchange x(station);
  ASSERT_EQ(x.nOpen, 1);
  std::atomic<bool> run{true};
  std::thread junk([&] {
    const Bytes block(4096, 0x55);
    while (run) qx::SerialWrite(x.peer.Fd(), block.data(), block.size(), 100);
  });
  EXPECT_EQ(x.Send({0x00}), 0);
  EXPECT_EQ(x.comm.m_RxState, RX_TIMEOUT);
  EXPECT_GT(x.comm.Framer().OverflowCount(), 0u) << "over-long partial frames were dropped";
  run = false;
  junk.join();
}

}  // namespace
