#include "diag/diag_comm.h"

#include "diag/nv_diag.h"
#include "diag_peer.h"
#include "platform/settings.h"

namespace {

using qxtest::Bytes;
using qxtest::DiagPeerTest;
using qxtest::TempStation;

class DiagCommTest : public DiagPeerTest {
 protected:
  void SetUp() override {
    DiagPeerTest::SetUp();
    diag.Init(hdlc.Comm(), nullptr, nullptr);
    nv.Init(hdlc.Comm(), nullptr, nullptr);
  }
  CQxkDiag diag;
  CNvExDiag nv;
};

// An answer that echoes the request head and carries `tail` after it.
Bytes Echo(const Bytes& req, size_t head, const Bytes& tail) {
  // The head is capped at the request's length, so a request shorter than `head` is echoed whole
  // instead of being read past its end.
  Bytes r(req.begin(), req.begin() + std::min(head, req.size()));
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

TEST_F(DiagCommTest, RequestBytesOnTheWire) {
  qx::GetSettings().Set("spc_code", "Q7Z9K2");
  Serve([](const Bytes& req, int) {
    // This case must stay ahead of the general 0x4B one: with that tail, byte 4 would be 0, which
    // LockPdk reports as 509 instead of 0.
    if (req[0] == 0x4B && req[2] == 0x0D) return Echo(req, 4, {1});
    if (req[0] == 0x4B) return Echo(req, 4, {0, 0, 0, 0, 1, 0, 0, 0});
    if (req[0] == 0x41) return Bytes{0x41, 1};
    return Echo(req, req.size(), {});
  });
  const std::array<uint8_t, 8> code = {0x3C, 0x91, 0x5E, 0x07, 0xA2, 0xD4, 0x68, 0x1F};
  int level = 0;
  ST_NV_RANGES ranges;
  EXPECT_TRUE(diag.SetSecurityCode(code));
  EXPECT_TRUE(diag.ChangeOfflineMode(DIAG_MODE_OFFLINE));
  EXPECT_TRUE(diag.SendControlMode(DIAG_MODE_FTM));
  EXPECT_TRUE(diag.GetBatteryLevel(level));
  EXPECT_TRUE(diag.GetNvIdRange(&ranges));
  EXPECT_EQ(diag.LockPdk(), 0);
  EXPECT_TRUE(nv.SendSpc());
  // Requests() stops the peer before returning the list, so it comes after the last command.
  const auto reqs = Requests();
  const std::vector<Bytes> expected = {
      {0x46, 0x3C, 0x91, 0x5E, 0x07, 0xA2, 0xD4, 0x68, 0x1F},
      {0x29, 0x01, 0x00},
      {0x29, 0x03, 0x00},
      {0x4B, 0xFC, 0x04, 0x00},
      {0x4B, 0xFC, 0x09, 0x00},
      {0x4B, 0xFC, 0x0D, 0x00, 0x01},
      {0x41, 'Q', '7', 'Z', '9', 'K', '2'},
  };
  EXPECT_EQ(reqs, expected);
  const std::string log = station.Log();
  EXPECT_EQ(log.find("Q7Z9K2"), std::string::npos) << "the SPC is never logged";
  EXPECT_NE(log.find("[COM41] Change Offline Mode [DIAG_CONTROL_F/Mode = 1]"), std::string::npos);
  EXPECT_NE(log.find(">>Lock PDK & LCD Update [QXKCOM_DIAG_PDK_LOCK]"), std::string::npos);
  qx::GetSettings().Reload();
}

TEST_F(DiagCommTest, ModelNameStaysInsideTheFrame) {
  struct Case {
    const char* what;
    Bytes model;  // bytes placed at 39 and after (the frame ends with them)
    // Counts rounds of three unanswered sends: with 1, calls 0 to 2 get silence and call 3 is
    // answered. With 2, six sends stay silent, and the command has to give up within them.
    int failures;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {"NUL-terminated field", {'Q', 'X', '5', '1', '2', 'A', 0, 0, 'x', 'y'}, 0, true, "QX512A"},
      {"field without NUL runs to the frame's end only",
       {'Q', 'X', '5', '1', '2', 'A', 'B', 'C', 'D'},
       0,
       true,
       "QX512ABCD"},
      {"answer too short for the field", {}, 0, true, ""},
      {"fails once, then answers", {'Q', 'X', '5', '1', '2', 'A', 0, 0}, 1, true, "QX512A"},
      {"never answers", {}, 2, false, "No Phone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a freshly opened port and a new peer. The station stays the same, so the log
    // searched after the loop still holds the lines of the failing cases.
    TearDown();
    SetUp();
    // Starting in download mode makes the final mode check meaningful: the command has to switch
    // to DIAG itself, also when it fails.
    hdlc.SetCommMode(COMM_MODE_DLOAD);
    int calls = 0;
    Serve([&](const Bytes&, int) {
      if (calls++ < c.failures * 3) return Bytes{};
      // A 20-byte answer ends before offset 39, where the name starts. It still counts as an
      // answer, so the result is true with an empty name, unlike silence, which gives "No Phone".
      Bytes r(c.model.empty() ? 20 : 39, 0);
      r.insert(r.end(), c.model.begin(), c.model.end());
      return r;
    });
    std::string model = "old";
    EXPECT_EQ(diag.GetModelName(model), c.ok);
    EXPECT_EQ(model, c.expected);
    EXPECT_EQ(hdlc.GetCommMode(), COMM_MODE_DIAG);
  }
  EXPECT_NE(station.Log().find("[COM41] Get Model Name in Normal Booting  FAIL"), std::string::npos);
}

TEST_F(DiagCommTest, MakerSubsystemAnswers) {
  uint32_t status = 0;
  Bytes tail;
  // The script is installed once and reads these two variables by reference, so they change under
  // the lock it runs under.
  const auto answer = [&](uint32_t st, Bytes t) {
    Locked([&] {
      status = st;
      tail = std::move(t);
    });
  };
  Serve([&](const Bytes& req, int) {
    Bytes r = Echo(req, 4, {});
    Bytes s(4);
    // Bytes 0 to 3 echo the request, 4 to 7 hold the status in little-endian order, and the tail
    // starts at byte 8.
    qx::PutLe32(s.data(), status);
    r.insert(r.end(), s.begin(), s.end());
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  });
  int level = 5;
  answer(0, {0xFF});
  EXPECT_TRUE(diag.GetBatteryLevel(level));
  EXPECT_EQ(level, -1) << "byte 8 is signed";
  answer(1, {0xFF});
  level = 5;
  EXPECT_FALSE(diag.GetBatteryLevel(level));
  EXPECT_EQ(level, 5) << "a refusal leaves the caller's value";
  answer(0, {});
  EXPECT_FALSE(diag.GetBatteryLevel(level)) << "no level byte in the answer";

  // Ranges: the status word's place holds the first two values.
  answer(0x10990000, {0x29, 0x23, 0x9D, 0x23});  // qct min 0, qct max 0x1099
  ST_NV_RANGES r;
  EXPECT_TRUE(diag.GetNvIdRange(&r));
  // The word 0x10990000 goes out as 00 00 99 10, giving 0 and 0x1099. The tail 29 23 9D 23 gives
  // 0x2329 = 9001 and 0x239D = 9117.
  EXPECT_EQ(r.qctMin, 0);
  EXPECT_EQ(r.qctMax, 0x1099);
  EXPECT_EQ(r.qxkMin, 9001);
  EXPECT_EQ(r.qxkMax, 9117);
  EXPECT_FALSE(diag.GetNvIdRange(nullptr));
  answer(0x10990000, {0x29});
  EXPECT_FALSE(diag.GetNvIdRange(&r)) << "short answer";
  EXPECT_EQ(r.qxkMax, 9117) << "untouched";

  // PDK lock: response byte 4 is the verdict.
  for (auto [byte4, expected] : {std::pair{1, 0}, std::pair{0, 509}, std::pair{2, 509}}) {
    // Little-endian order puts the value's low byte at byte 4. Only 1 means locked; 2 fails just
    // as 0 does.
    answer(static_cast<uint32_t>(byte4), {});
    EXPECT_EQ(diag.LockPdk(), expected) << byte4;
  }
}

TEST_F(DiagCommTest, SilentPhone) {
  Serve([](const Bytes&, int) { return Bytes{}; });
  int level = 7;
  EXPECT_FALSE(diag.GetBatteryLevel(level));
  EXPECT_EQ(level, -1);
  EXPECT_EQ(diag.LockPdk(), 509);
  EXPECT_FALSE(diag.ChangeOfflineMode(1));
  EXPECT_EQ(hdlc.GetRxState(), RX_TIMEOUT);
  EXPECT_TRUE(diag.ChangeDloadMode()) << "the phone may never answer the switch";
  EXPECT_EQ(hdlc.GetOpenFlag(), 0) << "the port is closed for the re-enumeration";
  const std::string log = station.Log();
  EXPECT_NE(log.find("[COM41]  Fail(Mode:1)"), std::string::npos);
  EXPECT_NE(log.find("  FAIL"), std::string::npos);
}

TEST_F(DiagCommTest, ControlModeTimeOutIs200Ms) {
  // The answer comes far later than three 200 ms waits.
  Serve([](const Bytes& req, int) { return req; }, [](int i) { return i == 0 ? 2000u : 0u; });
  EXPECT_FALSE(diag.SendControlMode(DIAG_MODE_FTM));
  EXPECT_EQ(hdlc.GetRxState(), RX_TIMEOUT);
}

TEST_F(DiagCommTest, SpcVerdict) {
  struct Case {
    const char* what;
    Bytes answer;
    bool ok;
  };
  // Success needs both the 0x41 command byte in front and a flag of 1 after it. The refusals carry
  // 0x41 in second place, where it must not be taken for an acceptance.
  const Case cases[] = {
      {"accepted", {0x41, 0x01}, true},
      {"refused by the flag", {0x41, 0x00}, false},
      {"no flag byte", {0x41}, false},
      {"security mode refusal echoing the request", {0x47, 0x41, 0x30, 0x30}, false},
      {"bad SPC mode", {0x42, 0x41}, false},
  };
  for (const Case& c : cases) {
    Serve([&](const Bytes&, int) { return c.answer; });
    EXPECT_EQ(nv.SendSpc(), c.ok) << c.what;
    // The script refers to this case's answer, so answering ends before the loop moves on.
    m_peer->Stop();
  }
}

}  // namespace
