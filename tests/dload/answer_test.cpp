// How the command sets judge the phone's answers (the checks bound per communication mode), on an
// in-memory line and a virtual clock.
#include <gtest/gtest.h>

#include "diag/diag_answer.h"
#include "dload/dload_answer.h"
#include "link/hdlc_comm.h"
#include "platform/bytes.h"
#include "support/loopback_phone.h"
#include "support/station.h"
#include "tests/dload/dload_test_support.h"

namespace {

using qxtest::Bytes;
using qxtest::Frame;
using qxtest::LoopbackPhone;
using qxtest::TempStation;

// Exchange gives every call its own line and phone, so that no receive state carries over between
// cases, while the clock and the log are shared by the whole test.
class AnswerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { g_nTransportMode = 1; }

  struct Outcome {
    int result;
    int state;
    int tries;
    Bytes rsp;
  };
  // Sends req through a fresh exchange in mode against a phone that answers with script(request, index)
  // (raw bytes on the line).
  Outcome Exchange(int mode, const Bytes& req, std::function<Bytes(const Bytes&, int)> script,
                   LoopbackPhone::Delay delay = nullptr) {
    CHdlcComm comm;
    // Both checks are bound, and the mode passed to AsyncTxRx picks the one that judges the
    // answer.
    comm.SetAnswerCheck(COMM_MODE_DIAG, &CheckDiagAnswer);
    comm.SetAnswerCheck(COMM_MODE_DLOAD, &CheckDloadAnswer);
    LoopbackPhone phone(comm);
    // A fatal assertion works only in a function returning void, so this one just records the
    // failure and goes on.
    EXPECT_EQ(comm.Open(41), 1);
    comm.SetCommMode(mode);
    phone.ServeRaw(std::move(script), std::move(delay));
    ST_PACKET* pkt = comm.GetPacket();
    std::copy(req.begin(), req.end(), pkt->pReq);
    Outcome o;
    o.result = comm.AsyncTxRx(pkt->pReq, pkt->pRsp, static_cast<int>(req.size()), 3000, mode, 0, 0);
    o.state = comm.m_RxState;
    o.tries = phone.Frames();
    const auto p = comm.Framer().RxPayload();
    // Copied before Close, so the outcome does not depend on the framer's buffer.
    o.rsp.assign(p.begin(), p.end());
    comm.Close();
    return o;
  }

  qx::VirtualClock clock;
  TempStation station;
};

TEST_F(AnswerCheckTest, Judgement) {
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
      {"DLOAD record answers a pipelined packet", 0, {0x50, 0x10, 0}, dltest::AckRecord(0, 1), 1, RX_OK, 1},
      // ... and nothing else: the wait goes on for the answer, which never comes.
      {"DLOAD record answers no other request", 0, {0x31, 0x09}, dltest::AckRecord(0, 1), 0, RX_TIMEOUT, 3},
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
    const Bytes frame = Frame(c.rsp);
    const auto o = Exchange(c.mode, c.req, [&](const Bytes&, int) { return frame; });
    EXPECT_EQ(o.result, c.result) << c.what;
    EXPECT_EQ(o.state, c.state) << c.what;
    EXPECT_EQ(o.tries, c.tries) << c.what;
  }
}

// The byte after 0x03 selects the table of reasons and the next one the entry: 0, 7 is looked up
// among the DLOAD errors and 1, 10 among the JNAND errors.
TEST_F(AnswerCheckTest, NakReasonsAreNamedInTheLog) {
  Exchange(0, {0x05}, [](const Bytes&, int i) {
    return i == 0 ? Frame({0x03, 0x00, 0x07}) : Frame({0x03, 0x01, 0x0A});
  });
  const std::string log = station.Log();
  // Three tries are made. Only the first gets the DLOAD reason, so its lines appear once and the
  // JNAND line twice.
  EXPECT_EQ(TempStation::Count(log, "[COM41]       DLOAD_NAK_F reason_msb = 0, reason_lsb = 7"), 1);
  EXPECT_EQ(TempStation::Count(log, "[COM41] [ DLOAD ERROR ] : NAK_FAILED"), 1);
  EXPECT_EQ(TempStation::Count(log, "[COM41] [ JNAND ERROR ] : ERR_WRITE_FAIL       \r\n"), 2)
      << "padded to 21 characters";
  // Codes without a name of their own show their value in hexadecimal: 53 is 0x35 and 127 is 0x7F.
  // Code 137 still has a name, and 138 gives null.
  EXPECT_STREQ(JnandErrorName(53), "ERR_RESERVED_x35");
  EXPECT_STREQ(JnandErrorName(127), "ERR_RESERVED_x7F");
  EXPECT_STREQ(JnandErrorName(137), "ERR_EX_MASTER_ROM_MAP");
  EXPECT_EQ(JnandErrorName(138), nullptr);
  EXPECT_EQ(DloadErrorName(14), nullptr);
}

// The numbers in the lines are first bytes in decimal, such as 65 for request 0x41 and 153 for
// answer 0x99.
TEST_F(AnswerCheckTest, DiagErrorAnswersLogTheirLine) {
  struct Case {
    Bytes req, rsp;
    const char* line;
  } cases[] = {
      {{0x41}, {0x42}, "[COM41] DIAG_BAD_SPC_MODE : 65"},
      {{0x26}, {0x47}, "[COM41] DIAG ERROR : DIAG_BAD_SEC_MODE_F : 38"},
      {{0x29}, {0x14, 0x29}, "[CHdlcComm::AsyncTxRx] m_RxState is RX_BAD_PARAM !"},
      {{0x29}, {0x13, 0x29}, "[CHdlcComm::AsyncTxRx] m_RxState is RX_BAD_CMD !"},
      {{0x29}, {0x15}, "[COM41] BAD_LEN : 41"},
      {{0x00}, {0x03}, "[COM41] BAD CONN MODE : Req(0) -> Rsp(3)"},
      {{0x00}, {0x99}, "[COM41] UNKNOWN : Req(0) -> Rsp(153)"},
  };
  for (const Case& c : cases) {
    const Bytes frame = Frame(c.rsp);
    const auto o = Exchange(1, c.req, [&](const Bytes&, int) { return frame; });
    // Each try logs its line once, so a retried error appears three times and a fatal one once.
    // The line end in the search text rules out a longer line that merely starts the same way.
    EXPECT_EQ(TempStation::Count(station.Log(), std::string(c.line) + "\r\n"), o.tries) << c.line;
  }
}

TEST_F(AnswerCheckTest, DelayedSubsystemResponse) {
  // Bytes 10 and 11 hold the response count: 0 marks the immediate answer, anything else the
  // delayed one.
  const Bytes immediate = {0x80, 0x13, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x00};
  Bytes delayed = immediate;
  delayed[10] = 0x01;
  // The delayed response follows after a while (the phone's processing time), or, for a slow host, lands
  // in the same read.
  for (bool sameRead : {false, true}) {
    CHdlcComm comm;
    comm.SetAnswerCheck(COMM_MODE_DIAG, &CheckDiagAnswer);
    LoopbackPhone phone(comm);
    ASSERT_EQ(comm.Open(41), 1);
    phone.Serve([&](const Bytes&, int) {
      phone.Send(Frame(immediate));
      phone.Send(Frame(delayed), sameRead ? 0 : 30);
      // Both frames have already been queued, so the script returns nothing more to send.
      return Bytes{};
    });
    uint8_t* req = comm.GetPacket()->pReq;
    std::copy(immediate.begin(), immediate.end(), req);
    EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 12, 3000, 1, 0, 0), 1) << sameRead;
    EXPECT_EQ(phone.Frames(), 1) << "not sent again";
    EXPECT_EQ(comm.GetPacket()->pRsp[10], 0x01) << "the second response is the judged one";
    comm.Close();
  }
  // A lone delayed response (count not 0) without its immediate one does not answer the request.
  const auto o = Exchange(1, immediate, [&](const Bytes&, int) { return Frame(delayed); });
  // The delayed answer alone is rejected on each of the three tries.
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.tries, 3);
}

// A retry can meet the delayed answer of an earlier try of the same request (whose own answers were
// unreadable or late). It is told apart by its delayed-response id (bytes 8-9) and dropped: the try
// takes the delayed answer under the id of its own immediate answer.
TEST_F(AnswerCheckTest, DelayedResponseOfAnEarlierTryIsDropped) {
  const Bytes request = {0x80, 0x37, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x00};
  // Status goes to bytes 4 to 7, the id to bytes 8 and 9, and the count to bytes 10 and 11.
  const auto answer = [&](uint16_t id, uint16_t count, uint32_t status) {
    Bytes a = request;
    qx::PutLe32(a.data() + 4, status);
    qx::PutLe16(a.data() + 8, id);
    qx::PutLe16(a.data() + 10, count);
    return a;
  };
  struct Case {
    const char* what;
    uint32_t strayMs, immediateMs, ownMs;  // when each answer leaves the phone after the request
  };
  // The delays set the order of arrival: 0, 10, 40 puts the stray answer first, and 10, 0, 40 puts
  // it after the immediate one.
  const Case cases[] = {
      {"before the immediate answer", 0, 10, 40},
      {"between the immediate and the delayed answer", 10, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CHdlcComm comm;
    comm.SetAnswerCheck(COMM_MODE_DIAG, &CheckDiagAnswer);
    LoopbackPhone phone(comm);
    ASSERT_EQ(comm.Open(41), 1);
    phone.Serve([&](const Bytes&, int) {
      phone.Send(Frame(answer(7, 1, 1)), c.strayMs);  // the earlier try's result: status 1
      // Id 8 belongs to the current try. Its delayed answer has status 0 where the stray one has
      // 1, so taking the wrong answer would show in the final comparison.
      phone.Send(Frame(answer(8, 0, 0)), c.immediateMs);
      phone.Send(Frame(answer(8, 1, 0)), c.ownMs);
      return Bytes{};
    });
    uint8_t* req = comm.GetPacket()->pReq;
    std::copy(request.begin(), request.end(), req);
    EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 12, 3000, 1, 0, 0), 1);
    EXPECT_EQ(phone.Frames(), 1) << "not sent again";
    const auto rsp = comm.Framer().RxPayload();
    ASSERT_EQ(rsp.size(), 12u);
    EXPECT_EQ(Bytes(rsp.begin(), rsp.end()), answer(8, 1, 0)) << "the try's own delayed answer";
    comm.Close();
  }
  EXPECT_NE(station.Log().find(
                "[COM41] DIAG_SUBSYS_CMD_VER_2_F : delayed response 7 of an earlier request dropped"),
            std::string::npos);
}

// The phone's record for the repeat of a pipelined write's final packet, sent after its wait ran out,
// can come after the write ended, ahead of the answer to the next request (the phone answers in order).
// It is no answer to that request: dropped, and the wait goes on without sending the request again.
TEST_F(AnswerCheckTest, LateRecordsOfAnEndedWriteAreDropped) {
  const Bytes getParams = {0x50, 0x00};
  Bytes params(40, 0);
  params[0] = 0x50;
  params[2] = 9;
  struct Case {
    const char* what;
    Bytes req;
    std::vector<uint32_t> recordMs;  // when each late record leaves the phone after the request
    uint32_t answerMs;
    Bytes answer;  // empty: none
    int result, dropped;
  } cases[] = {
      {"one record ahead of the ack", {0x31, 0x09}, {0}, 20, {0x02}, 1, 1},
      {"two records in waits of their own", {0x31, 0x09}, {0, 20}, 40, {0x02}, 1, 2},
      // Only the last frame of a read is judged.
      {"a record in the same read as the ack", {0x31, 0x09}, {0}, 0, {0x02}, 1, 0},
      // Both start with the maker's command code, by which the echoed answer is judged.
      {"a record ahead of the parameters", getParams, {0}, 20, params, 1, 1},
      {"more records than repeats of a packet, and no answer", {0x31, 0x09}, {0, 20, 40, 60}, 0, {}, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t mark = station.Log().size();
    CHdlcComm comm;
    comm.SetAnswerCheck(COMM_MODE_DLOAD, &CheckDloadAnswer);
    LoopbackPhone phone(comm);
    ASSERT_EQ(comm.Open(41), 1);
    comm.SetCommMode(COMM_MODE_DLOAD);
    phone.Serve([&](const Bytes&, int i) {
      if (i > 0) return Bytes{};
      for (const uint32_t ms : c.recordMs) phone.Send(Frame(dltest::AckRecord(18, 5)), ms);
      if (!c.answer.empty()) phone.Send(Frame(c.answer), c.answerMs);
      return Bytes{};
    });
    uint8_t* req = comm.GetPacket()->pReq;
    std::copy(c.req.begin(), c.req.end(), req);
    EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, static_cast<int>(c.req.size()), 3000, 0, 0, 0),
              c.result);
    if (c.result == 1) {
      EXPECT_EQ(phone.Frames(), 1) << "not sent again";
      const auto rsp = comm.Framer().RxPayload();
      EXPECT_EQ(Bytes(rsp.begin(), rsp.end()), c.answer) << "the request's own answer is the judged one";
    }
    EXPECT_EQ(TempStation::Count(station.Log().substr(mark),
                                 "[COM41] DLOAD MODE : Req(" + std::to_string(c.req[0]) +
                                     ") -> late acknowledgement record of packet 18 dropped"),
              c.dropped);
    comm.Close();
  }
}

TEST_F(AnswerCheckTest, ModeWithoutACheckAnswersNothing) {
  CHdlcComm comm;
  LoopbackPhone phone(comm);
  ASSERT_EQ(comm.Open(41), 1);
  // An echo is what the DIAG check would accept, so the three failed tries come from the missing
  // check alone.
  phone.Serve([](const Bytes& r, int) { return r; });
  uint8_t* req = comm.GetPacket()->pReq;
  req[0] = 0x00;
  EXPECT_EQ(comm.AsyncTxRx(req, comm.GetPacket()->pRsp, 1, 3000, 1, 0, 0), 0);
  EXPECT_EQ(comm.m_RxState, RX_UNKNOWN);
  EXPECT_EQ(phone.Frames(), 3);
  comm.Close();
}

}  // namespace
