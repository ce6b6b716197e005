#include "control/dload_step.h"

#include "../diag/diag_peer.h"

namespace {

using qxtest::Bytes;
using qxtest::DiagPeerTest;

// The phone side of the step record in both protocols, with a status word the test can set.
class DloadStepTest : public DiagPeerTest {
 protected:
  void SetUp() override {
    DiagPeerTest::SetUp();
    step.Init(hdlc.Comm(), nullptr, nullptr);
  }
  void ServeRecord() {
    Serve([this](const Bytes& req, int) {
      const bool dload = req[0] == 0x60;
      const size_t head = dload ? 2 : 4;
      const bool get = dload ? req[1] == 0 : req[2] == 1;
      if (!dload && req[2] == 5) return Status(Bytes(req.begin(), req.begin() + 4));
      if (!get && req.size() >= head + 4) {
        rec = {qx::GetLe16(req.data() + head), qx::GetLe16(req.data() + head + 2), rec.wExtra};
      }
      Bytes r(req.begin(), req.begin() + head);
      for (uint16_t w : {rec.wStep, rec.wAuthMark}) r.insert(r.end(), {uint8_t(w), uint8_t(w >> 8)});
      if (get) r.insert(r.end(), {uint8_t(rec.wExtra), uint8_t(rec.wExtra >> 8)});
      return Status(r);
    });
  }
  Bytes Status(Bytes r) const {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(status >> (8 * i)));
    return r;
  }
  CDloadStep step;
  STEP_INFO rec{14, 0, 0x77};
  uint32_t status = 0;
};

TEST_F(DloadStepTest, SameCallInBothProtocols) {
  ServeRecord();
  hdlc.SetCommMode(COMM_MODE_DLOAD);
  EXPECT_TRUE(step.SetCurrentStep(12, 0));
  hdlc.SetCommMode(COMM_MODE_DIAG);
  EXPECT_TRUE(step.SetCurrentStep(30, 1));
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], (Bytes{0x60, 0x01, 12, 0, 0, 0}));
  EXPECT_EQ(reqs[1], (Bytes{0x4B, 0xFB, 0x02, 0x00, 30, 0, 1, 0}));
  EXPECT_EQ(rec.wStep, 30);
  const Bytes wire = m_peer->Received();
  ASSERT_GE(wire.size(), 3u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), (Bytes{0x7E, 0x7E, 0x7E}))
      << "download mode resynchronises";
  EXPECT_NE(station.Log().find("[COM41] >>Set Current Step [DLOAD_DIAG_SET_CURRENT_STEP]"),
            std::string::npos);
}

TEST_F(DloadStepTest, ReadsInBothProtocols) {
  ServeRecord();
  for (int mode : {COMM_MODE_DLOAD, COMM_MODE_DIAG}) {
    SCOPED_TRACE(mode);
    hdlc.SetCommMode(mode);
    // The previous pass left the mark at 0, so each pass starts from a fresh record.
    Locked([&] { rec = {14, 1, 0x77}; });
    STEP_INFO info;
    ASSERT_TRUE(step.GetCurrentStep(info));
    EXPECT_EQ(info.wStep, 14);
    EXPECT_EQ(info.wAuthMark, 1);
    EXPECT_EQ(info.wExtra, 0x77);
    ASSERT_TRUE(step.GetCnvFlag(info));
    // info still held 14 from the read before, so 0 proves the call cleared it.
    EXPECT_EQ(info.wStep, 0) << "the CNV read leaves the step out";
    EXPECT_EQ(info.wAuthMark, 1);
    // The flag update keeps the phone's step.
    ASSERT_TRUE(step.SetCnvFlag(0));
    const STEP_INFO now = Locked([&] { return rec; });
    // The peer replaces both words on a write, so 14 survives only if the flag request carried the
    // step.
    EXPECT_EQ(now.wStep, 14);
    EXPECT_EQ(now.wAuthMark, 0);
  }
  const std::string log = station.Log();
  EXPECT_NE(log.find("[COM41] >>Get Current Step [DLOAD_GET_CURRENT_STEP]"), std::string::npos);
  EXPECT_NE(log.find("[COM41]   AUTH Mark    = 1"), std::string::npos);
  EXPECT_NE(log.find("[COM41]   CNV Flag    = 1"), std::string::npos);
  EXPECT_NE(log.find("[COM41] >>Set CNV Flag 0"), std::string::npos);
}

TEST_F(DloadStepTest, RefusalsAndShortAnswers) {
  status = 3;
  ServeRecord();
  // The nines show that a refused read clears the fields instead of leaving them.
  STEP_INFO info{9, 9, 9};
  EXPECT_FALSE(step.GetCurrentStep(info));
  EXPECT_EQ(info.wStep, 0);
  EXPECT_EQ(info.wAuthMark, 0);
  EXPECT_EQ(station.Log().find("Current Step ="), std::string::npos) << "a refusal is not logged";
  EXPECT_FALSE(step.SetCurrentStep(2, 0));
  EXPECT_FALSE(step.DisplayLogo());
  Locked([&] { status = 0; });
  EXPECT_TRUE(step.DisplayLogo());
  m_peer->Stop();

  // A download-mode acknowledgement carries no record.
  const size_t before = Requests().size();
  Serve([](const Bytes&, int) { return Bytes{0x02}; });
  hdlc.SetCommMode(COMM_MODE_DLOAD);
  EXPECT_FALSE(step.GetCurrentStep(info));
  EXPECT_FALSE(step.DisplayLogo()) << "download mode";
  const size_t sent = Requests().size();
  // The one extra request is the read.
  EXPECT_EQ(sent, before + 1) << "the logo request was not sent in download mode";

  hdlc.Close();
  EXPECT_FALSE(step.GetCurrentStep(info));
  EXPECT_FALSE(step.SetCnvFlag(1));
  EXPECT_EQ(Requests().size(), sent) << "nothing sent on a closed port";
}

// The record's requests and answers on their own bytes, in both forms.
TEST(StepRecordPackets, RequestsAndAnswersOfBothForms) {
  const struct {
    const char* what;
    std::function<size_t(std::span<uint8_t>)> encode;
    const char* bytes;
  } requests[] = {
      {"get, download mode", [](auto o) { return EncodeStepGet(o, true); }, "60 00"},
      {"get, DIAG", [](auto o) { return EncodeStepGet(o, false); }, "4B FB 0100"},
      {"set, download mode", [](auto o) { return EncodeStepSet(o, true, 12, 0x0102); }, "60 01 0C00 0201"},
      {"set, DIAG", [](auto o) { return EncodeStepSet(o, false, 30, 1); }, "4B FB 0200 1E00 0100"},
      {"logo", [](auto o) { return EncodeLogoDisplay(o); }, "4B FB 0500"},
  };
  for (const auto& c : requests) {
    Bytes buf(64, 0xEE);
    const size_t n = c.encode(buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(n)), qxtest::Hex(c.bytes)) << c.what;
    Bytes small(1);
    EXPECT_EQ(c.encode(small), 0u) << c.what << ": no room";
  }
  const auto text = [](const std::optional<SStepAnswer>& a) {
    if (!a) return std::string("none");
    return std::to_string(a->info.wStep) + " " + std::to_string(a->info.wAuthMark) + " " +
           std::to_string(a->info.wExtra) + " status " + std::to_string(a->status);
  };
  const struct {
    const char* what;
    bool bSet, bDload;
    const char* answer;
    const char* fields;
  } answers[] = {
      {"get, download mode", false, true, "60 00 0E00 0100 7700 00000000", "14 1 119 status 0"},
      {"get, DIAG", false, false, "4B FB 0100 0E00 0100 7700 03000000", "14 1 119 status 3"},
      {"get one byte short", false, true, "60 00 0E00 0100 7700 000000", "none"},
      {"a bare acknowledgement", false, true, "02", "none"},
      {"set, download mode", true, true, "60 01 0C00 0201 00000000", "12 258 0 status 0"},
      {"set, DIAG", true, false, "4B FB 0200 1E00 0100 00000000", "30 1 0 status 0"},
      {"set one byte short", true, false, "4B FB 0200 1E00 0100 000000", "none"},
  };
  for (const auto& c : answers) {
    const Bytes a = qxtest::Hex(c.answer);
    EXPECT_EQ(text(c.bSet ? DecodeStepSet(a, c.bDload) : DecodeStepGet(a, c.bDload)), c.fields) << c.what;
  }
  EXPECT_EQ(DecodeLogoStatus(qxtest::Hex("4B FB 0500 00000000")), 0u);
  EXPECT_EQ(DecodeLogoStatus(qxtest::Hex("4B FB 0500 000000")), std::nullopt);
}

}  // namespace
