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

Bytes Answer(std::initializer_list<uint8_t> payload) { return Framed(Bytes(payload)); }

TEST_F(HdlcTest, Judgement) {
  struct Case {
    const char* what;
    int mode;
    Bytes req;
    Bytes rsp;  // the same answer to every try
    int result, state, tries;
  } cases[] = {
      {"DLOAD ack", 0, {0x05, 1, 2}, {0x02}, 1, RX_OK, 1},
      {"DLOAD 0C answered 0D", 0, {0x0C}, {0x0D, 0, 1}, 1, RX_OK, 1},
      {"DLOAD echo of 0x25", 0, {0x25, 1}, {0x25, 9}, 1, RX_OK, 1},
      {"DLOAD NAK retried three times", 0, {0x05, 1}, {0x03, 0x00, 0x07}, 0, RX_OK, 3},
      {"DLOAD 0A answered 3A", 0, {0x0A}, {0x3A}, 1, RX_OK, 1},
      {"DLOAD 50 0F takes any answer", 0, {0x50, 0x0F}, {0x77}, 1, RX_OK, 1},
      {"DLOAD unknown answer", 0, {0x07}, {0x08}, 0, RX_UNKNOWN, 3},
      {"DIAG echo", 1, {0x00, 1}, {0x00, 5, 6}, 1, RX_OK, 1},
      {"DIAG 4B same subsystem command",
       1,
       {0x4B, 0xFC, 0x04, 0x00},
       {0x4B, 0xFC, 0x04, 0x00, 9},
       1,
       RX_OK,
       1},
      {"DIAG 4B other subsystem command", 1, {0x4B, 0xFC, 0x04, 0x00}, {0x4B, 0xFC, 0x05, 0x00}, 0, RX_OK, 3},
      {"DIAG 4B answer too short to compare", 1, {0x4B, 0xFC, 0x04, 0x00}, {0x4B, 0xFC}, 0, RX_OK, 3},
      {"DIAG bad SPC mode", 1, {0x41}, {0x42}, 0, RX_BAD_SPC_MODE, 3},
      {"DIAG bad security mode", 1, {0x26}, {0x47}, 0, RX_OK, 3},
      {"NV read answered bad param counts", 1, {0x26, 1, 0}, {0x14, 0x26}, 1, RX_NV_BAD_PARAM, 1},
      {"other bad param is fatal at once", 1, {0x29}, {0x14, 0x29}, 0, RX_BAD_PARAM, 1},
      {"bad command is fatal at once", 1, {0x29}, {0x13, 0x29}, 0, RX_BAD_CMD, 1},
      {"bad length retried", 1, {0x29}, {0x15}, 0, RX_BAD_LEN, 3},
      {"phone in download mode", 1, {0x00}, {0x03}, 0, RX_BAD_CONN_MODE, 3},
      {"DIAG unknown answer", 1, {0x00}, {0x99}, 0, RX_UNKNOWN, 3},
      {"empty answer does not answer", 1, {0x00}, {}, 0, RX_UNKNOWN, 3},
  };
  for (const auto& c : cases) {
    const Bytes frame = Framed(c.rsp);
    const auto o = Exchange(c.mode, c.req, [&](const Bytes&, int) { return frame; });
    EXPECT_EQ(o.result, c.result) << c.what;
    EXPECT_EQ(o.state, c.state) << c.what;
    EXPECT_EQ(o.tries, c.tries) << c.what;
  }
}

TEST_F(HdlcTest, NakReasonsAreNamedInTheLog) {
  Exchange(0, {0x05}, [](const Bytes&, int i) {
    return i == 0 ? Answer({0x03, 0x00, 0x07}) : Answer({0x03, 0x01, 0x0A});
  });
  const std::string log = station.Log();
  EXPECT_EQ(TempStation::Count(log, "[COM41]       DLOAD_NAK_F reason_msb = 0, reason_lsb = 7"), 1);
  EXPECT_EQ(TempStation::Count(log, "[COM41] [ DLOAD ERROR ] : NAK_FAILED"), 1);
  EXPECT_EQ(TempStation::Count(log, "[COM41] [ JNAND ERROR ] : ERR_WRITE_FAIL       \r\n"), 2)
      << "padded to 21 characters";
  EXPECT_STREQ(JnandErrorName(53), "ERR_RESERVED_x35");
  EXPECT_STREQ(JnandErrorName(127), "ERR_RESERVED_x7F");
  EXPECT_STREQ(JnandErrorName(137), "ERR_EX_MASTER_ROM_MAP");
  EXPECT_EQ(JnandErrorName(138), nullptr);
  EXPECT_EQ(DloadErrorName(14), nullptr);
}

TEST_F(HdlcTest, FramesOnTheWire) {
  // DLOAD mode: three flags once per call, then the request frame once per try.
  auto o = Exchange(
      0, {0x07}, [](const Bytes&, int) { return Answer({0x02}); }, 3000, 0);
  Bytes expect = {0x7E, 0x7E, 0x7E};
  const Bytes f = Framed({0x07});
  expect.insert(expect.end(), f.begin(), f.end());
  EXPECT_EQ(o.wire, expect);
  // DIAG mode: the frame only, byte for byte.
  o = Exchange(1, {0x4B, 0xFC, 0x04, 0x00}, [](const Bytes& r, int) { return Framed(r); });
  EXPECT_EQ(o.wire, (Bytes{0x7E, 0x4B, 0xFC, 0x04, 0x00, 0x8B, 0x64, 0x7E}));
  EXPECT_EQ(o.rsp, (Bytes{0x4B, 0xFC, 0x04, 0x00}));
}

TEST_F(HdlcTest, SilentPhoneTimesOutThreeTimes) {
  qx::SetTimeScale(0.01);  // 3000 ms waits take the 500 ms real floor
  const auto t0 = qx::RealMs();
  const auto o = Exchange(
      1, {0x00}, [](const Bytes&, int) { return Bytes{}; }, 3000);
  EXPECT_GE(qx::RealMs() - t0, 3 * 450u);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.state, RX_TIMEOUT);
  EXPECT_EQ(o.tries, 3);
  const std::string log = station.Log();
  EXPECT_EQ(TempStation::Count(log, "[COM41] RX Timeout : 3.0 seconds"), 3);
  EXPECT_EQ(TempStation::Count(log, "[COM41] RX TIMEOUT"), 3);
}

TEST_F(HdlcTest, RetriesAfterCrcErrorAndPartialFrame) {
  qx::SetTimeScale(0.01);
  // Try 1: a damaged frame. Try 2: a good frame followed by the start of another that never ends.
  // Try 3: a good frame.
  const auto o = Exchange(1, {0x00}, [](const Bytes&, int i) {
    Bytes good = Framed({0x00, 1});
    if (i == 0) {
      good[2] ^= 0x40;
      return good;
    }
    if (i == 1) {
      good.insert(good.end(), {0x00, 0x01, 0x02});
      return good;
    }
    return Framed({0x00, 3});
  });
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.tries, 3);
  EXPECT_EQ(o.rsp, (Bytes{0x00, 3}));
  const std::string log = station.Log();
  EXPECT_EQ(TempStation::Count(log, "[COM41] CRC Error"), 1);
  EXPECT_EQ(TempStation::Count(log, "[COM41] RX TIMEOUT"), 1);
}

TEST_F(HdlcTest, DelayedSubsystemResponse) {
  const Bytes immediate = {0x80, 0x13, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x00};
  Bytes delayed = immediate;
  delayed[10] = 0x01;
  // The delayed response follows after a while, or (a slow host) lands in the same read.
  for (bool sameRead : {false, true}) {
    PtyPeer peer(station.Dir(), 41);
    CHdlcComm comm;
    BindChecks(comm);
    ASSERT_EQ(comm.Open(41), 1);
    peer.Serve([&](const Bytes&, int) {
      Bytes first = Framed(immediate);
      const Bytes second = Framed(delayed);
      if (sameRead) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
      }
      peer.Send(first);
      qx::Sleep(30);  // the phone's processing time
      return second;
    });
    uint8_t* req = comm.GetPacket()->pReq;
    std::copy(immediate.begin(), immediate.end(), req);
    EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 12, 3000, 1, 0, 0), 1) << sameRead;
    peer.Stop();
    EXPECT_EQ(peer.Frames(), 1) << "not sent again";
    EXPECT_EQ(comm.GetPacket()->pRsp[10], 0x01) << "the second response is the judged one";
    comm.Close();
  }
  // A lone delayed response (count not 0) without its immediate one does not answer the request.
  const auto o = Exchange(1, immediate, [&](const Bytes&, int) { return Framed(delayed); });
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.tries, 3);
}

TEST_F(HdlcTest, SeveralFramesInOneWaitAreRecorded) {
  PtyPeer peer(station.Dir(), 41);
  CHdlcComm comm;
  BindChecks(comm);
  ASSERT_EQ(comm.Open(41), 1);
  comm.SetCommMode(COMM_MODE_DLOAD);
  peer.Serve([](const Bytes&, int) {
    Bytes s = {0x7E, 0x7E};
    for (uint8_t k = 1; k <= 3; ++k) {
      const Bytes f = Framed({0x02, k});
      s.insert(s.end(), f.begin(), f.end());
    }
    return s;
  });
  uint8_t* req = comm.GetPacket()->pReq;
  req[0] = 0x31;
  ASSERT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 1, 3000, 0, 0, 0), 1);
  peer.Stop();
  EXPECT_EQ(comm.m_nRxFrames, 3);
  ASSERT_EQ(comm.RecordFrameCount(), 3u);
  EXPECT_EQ(comm.RecordData().size(), 12u) << "payload and FCS of each frame back to back";
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(comm.RecordFrame(k)[1], k + 1);
  EXPECT_EQ(comm.GetPacket()->pRsp[1], 3) << "the last frame is the judged response";
  comm.Close();
}

TEST_F(HdlcTest, PipeliningControlsAbortAndClosedPort) {
  PtyPeer peer(station.Dir(), 41);
  CHdlcComm comm;
  BindChecks(comm);
  uint8_t* req = comm.GetPacket()->pReq;
  req[0] = 0x00;
  EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 1, 100, 1, 0, 0), 0) << "port not open";
  EXPECT_EQ(TempStation::Count(station.Log(), "[CHdlcComm::AsyncTxRx] GetOpenFlag() fail !"), 1);

  ASSERT_EQ(comm.Open(41), 1);
  comm.SetCommMode(COMM_MODE_DLOAD);
  comm.m_bNoWait = 1;
  comm.m_bSkipDummy = 1;
  EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 1, 3000, 0, 2, 0), TX_SENT);
  EXPECT_EQ(comm.m_RxState, RX_NOK);
  EXPECT_EQ(comm.m_nFrameMode, 2) << "a nonzero framing mode argument sticks";
  CAsync raw;
  raw.ComputeTxCRC(req, 1, 0, 2);
  EXPECT_EQ(peer.ReadN(4), Bytes(raw.m_pTxBuf, raw.m_pTxBuf + raw.m_nTxLen))
      << "no dummy flags, one raw write";

  comm.m_bNoWait = 0;
  comm.SetAbort();
  const auto t0 = qx::RealMs();
  EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 1, 60000, 0, 0, 0), 0);
  EXPECT_EQ(comm.m_RxState, RX_ABORT);
  EXPECT_LT(qx::RealMs() - t0, 30000u) << "abort ends the waits at once";
  comm.Close();
}

TEST_F(HdlcTest, CableLossDuringExchange) {
  qx::SetTimeScale(0.01);
  PtyPeer peer(station.Dir(), 41);
  CHdlcComm comm;
  BindChecks(comm);
  ASSERT_EQ(comm.Open(41), 1);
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
  std::thread junk([&] {
    const Bytes block(4096, 0x55);
    while (run) qx::SerialWrite(peer.Fd(), block.data(), block.size(), 100);
  });
  uint8_t* req = comm.GetPacket()->pReq;
  req[0] = 0x00;
  EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 1, 3000, 1, 0, 0), 0);
  EXPECT_EQ(comm.m_RxState, RX_TIMEOUT);
  EXPECT_GT(comm.Framer().OverflowCount(), 0u) << "over-long partial frames were dropped";
  run = false;
  junk.join();
  comm.Close();
}

}  // namespace
