// The exchange on an in-memory line and a virtual clock: what goes on the wire, how often it waits and
// tries, and what it keeps of the answers. The answer checks are the command sets' (tests/dload); here
// any answer counts.
#include <gtest/gtest.h>

#include "link/hdlc_comm.h"
#include "platform/clock.h"
#include "support/loopback_phone.h"
#include "support/station.h"

namespace {

using qxtest::Bytes;
using qxtest::Frame;
using qxtest::LoopbackPhone;
using qxtest::TempStation;

// Accepts whatever arrives, so a retry in these tests comes from silence or lateness and not from
// a refused answer.
int AnyAnswer(CHdlcComm&, std::span<const uint8_t>, std::span<const uint8_t>, int) { return 1; }

class ExchangeTest : public ::testing::Test {
 protected:
  // The check is bound for both modes because some tests switch to download mode after the port is
  // open.
  void SetUp() override {
    g_nTransportMode = 1;
    comm.SetAnswerCheck(COMM_MODE_DIAG, &AnyAnswer);
    comm.SetAnswerCheck(COMM_MODE_DLOAD, &AnyAnswer);
    ASSERT_EQ(comm.Open(41), 1);
  }
  void TearDown() override { comm.Close(); }

  // Places the request in the port's own packet, as the answer is expected beside it in pRsp, and
  // hands back the result of AsyncTxRx. The request must fit pReq; nothing here checks that.
  int Send(const Bytes& req, int timeoutMs = 3000, int diag = 1, int frameMode = 0) {
    ST_PACKET* pkt = comm.GetPacket();
    std::copy(req.begin(), req.end(), pkt->pReq);
    return comm.AsyncTxRx(pkt->pReq, pkt->pRsp, static_cast<int>(req.size()), timeoutMs, diag, frameMode, 0);
  }
  Bytes Rsp() {
    const auto p = comm.Framer().RxPayload();
    return {p.begin(), p.end()};
  }

  // The order matters: members are built from top to bottom and destroyed in reverse. The virtual
  // clock and the station exist before the port object, and the phone, which refers to comm, is
  // gone before comm is.
  qx::VirtualClock clock;
  TempStation station;
  CHdlcComm comm;
  LoopbackPhone phone{comm};
};

TEST_F(ExchangeTest, FramesOnTheWire) {
  // DIAG mode: the frame only, byte for byte.
  phone.Serve([](const Bytes& r, int) { return r; });
  ASSERT_EQ(Send({0x4B, 0xFC, 0x04, 0x00}), 1);
  EXPECT_EQ(phone.Received(), (Bytes{0x7E, 0x4B, 0xFC, 0x04, 0x00, 0x8B, 0x64, 0x7E}));
  EXPECT_EQ(Rsp(), (Bytes{0x4B, 0xFC, 0x04, 0x00}));
}

TEST_F(ExchangeTest, DownloadModeLeadsWithThreeFlagsOncePerCall) {
  comm.SetCommMode(COMM_MODE_DLOAD);
  // Silent twice, then the answer: the flags go out once, the frame once per try.
  phone.Serve([](const Bytes&, int i) { return i < 2 ? Bytes{} : Bytes{0x02}; });
  ASSERT_EQ(Send({0x07}, 3000, 0), 1);
  Bytes expect = {0x7E, 0x7E, 0x7E};
  const Bytes f = Frame({0x07});
  for (int t = 0; t < 3; ++t) expect.insert(expect.end(), f.begin(), f.end());
  EXPECT_EQ(phone.Received(), expect);
}

TEST_F(ExchangeTest, SilentPhoneTimesOutThreeTimes) {
  const uint64_t t0 = clock.NowMs();
  EXPECT_EQ(Send({0x00}, 3000), 0);
  EXPECT_EQ(comm.m_RxState, RX_TIMEOUT);
  EXPECT_EQ(phone.Frames(), 3);
  // Three whole waits of virtual time, and no more than the poll step past each.
  EXPECT_GE(clock.NowMs() - t0, 3 * 3000u);
  // Three waits of 3000 ms give 9000 ms, and the upper bound is 9060 ms. A fourth try, or a pause
  // between tries, would exceed it.
  EXPECT_LT(clock.NowMs() - t0, 3 * 3000u + 3 * 20u);
  const std::string log = station.Log();
  EXPECT_EQ(TempStation::Count(log, "[COM41] RX Timeout : 3.0 seconds"), 3);
  EXPECT_EQ(TempStation::Count(log, "[COM41] RX TIMEOUT"), 3);
}

TEST_F(ExchangeTest, AnAnswerJustInsideTheWaitCountsOneJustOutsideDoesNot) {
  struct Case {
    const char* what;
    uint32_t delayMs;
    int result, frames;
  } cases[] = {
      {"answer before the time-out", 2990, 1, 1},
      {"answer after the time-out: tried again, then answered at once", 3100, 1, 2},
  };
  for (const Case& c : cases) {
    // Each case needs a new phone whose frame count starts at 0. The port is closed first and
    // opened again once that phone is there, so that it connects to the new one.
    comm.Close();
    LoopbackPhone fresh(comm);
    ASSERT_EQ(comm.Open(41), 1);
    // Only the first frame is answered late. At 2990 ms the answer falls inside the 3000 ms wait
    // and one frame is enough; at 3100 ms the wait is over, and the second frame is answered
    // without delay.
    fresh.Serve([](const Bytes& r, int) { return r; }, [&](int i) { return i == 0 ? c.delayMs : 0u; });
    EXPECT_EQ(Send({0x00, 1}, 3000), c.result) << c.what;
    EXPECT_EQ(fresh.Frames(), c.frames) << c.what;
  }
}

TEST_F(ExchangeTest, SeveralFramesInOneWaitAreRecorded) {
  comm.SetCommMode(COMM_MODE_DLOAD);
  // The script sends the three frames itself, in one burst, and returns nothing so that no further
  // answer is added.
  phone.Serve([&](const Bytes&, int) {
    Bytes s = {0x7E, 0x7E};
    for (uint8_t k = 1; k <= 3; ++k) {
      const Bytes f = Frame({0x02, k});
      s.insert(s.end(), f.begin(), f.end());
    }
    phone.Send(s);
    return Bytes{};
  });
  ASSERT_EQ(Send({0x31}, 3000, 0), 1);
  EXPECT_EQ(comm.m_nRxFrames, 3);
  ASSERT_EQ(comm.RecordFrameCount(), 3u);
  // Each frame gives 2 payload bytes and 2 FCS bytes, and 3 * 4 = 12. The flags are not recorded.
  EXPECT_EQ(comm.RecordData().size(), 12u) << "payload and FCS of each frame back to back";
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(comm.RecordFrame(k)[1], k + 1);
  EXPECT_EQ(comm.GetPacket()->pRsp[1], 3) << "the last frame is the judged response";
}

TEST_F(ExchangeTest, NoWaitAbortAndClosedPort) {
  comm.SetCommMode(COMM_MODE_DLOAD);
  // Without a wait the call returns TX_SENT as soon as the frame is out, and the receive state
  // stays RX_NOK because no answer was looked for. Skipping the dummy removes the three flags that
  // download mode otherwise sends first.
  comm.m_bNoWait = 1;
  comm.m_bSkipDummy = 1;
  EXPECT_EQ(Send({0x00}, 3000, 0, 2), TX_SENT);
  EXPECT_EQ(comm.m_RxState, RX_NOK);
  EXPECT_EQ(comm.m_nFrameMode, 2) << "a nonzero framing mode argument sticks";
  // The expected bytes come from a separate framer in mode 2, so the whole wire content is
  // compared, not just its length.
  CAsync raw;
  const uint8_t req = 0x00;
  raw.ComputeTxCRC(&req, 1, 0, 2);
  EXPECT_EQ(phone.Received(), Bytes(raw.m_pTxBuf, raw.m_pTxBuf + raw.m_nTxLen))
      << "no dummy flags, one raw write";

  comm.m_bNoWait = 0;
  // The abort is set before the call. With a 60 s time-out, any wait begun in spite of it would
  // move the virtual clock.
  comm.SetAbort();
  const uint64_t t0 = clock.NowMs();
  EXPECT_EQ(Send({0x00}, 60000, 0), 0);
  EXPECT_EQ(comm.m_RxState, RX_ABORT);
  EXPECT_EQ(clock.NowMs(), t0) << "abort ends the waits at once";

  comm.Close();
  EXPECT_EQ(Send({0x00}, 100), 0) << "port not open";
  EXPECT_EQ(TempStation::Count(station.Log(), "[CHdlcComm::AsyncTxRx] GetOpenFlag() fail !"), 1);
}

TEST_F(ExchangeTest, PhoneGoneDuringTheWaitEndsTheExchangeWithoutRetry) {
  // The phone hangs up from inside its script, after the request has arrived, so the loss is met
  // while the port is waiting for the answer.
  phone.Serve([&](const Bytes&, int) {
    phone.Hangup();
    return Bytes{};
  });
  EXPECT_EQ(Send({0x00}), 0);
  EXPECT_EQ(comm.GetOpenFlag(), 0);
  EXPECT_EQ(phone.Frames(), 1) << "no retry on a closed port";
  const std::string log = station.Log();
  EXPECT_EQ(TempStation::Count(log, "@@ Cable Disconnected - Reading"), 1);
  // Two exclamation marks belong to a port lost during the exchange; one that was closed
  // beforehand logs a single mark.
  EXPECT_EQ(TempStation::Count(log, "[CHdlcComm::AsyncTxRx] GetOpenFlag() fail !!"), 1);
}

}  // namespace
