// Each fault of the scenario language, on a real port.
#include "platform/bytes.h"
#include "tests/emulator/emu_fixture.h"

namespace qx::emu::test {
namespace {

// Loads fault rules into the scenario, starts a phone that shares it, and checks from the host
// side that a fault hits the chosen requests and leaves the rest alone. Requests go over the DIAG
// port, the download-mode port or the separate AT port. The model is then read under its lock to
// tell a spoiled answer from work that was not done. Where a phone restarts, tests wait for Off
// before they wait for the next mode, since the old mode could otherwise be taken for the new one.
class FaultTest : public EmuFixture {
 protected:
  void Rule(const std::string& line) {
    std::string err;
    ASSERT_TRUE(m_scenario->Parse(line, &err)) << err;
  }
  // Returns how the receive ended instead of only the bytes, so silence, a damaged frame and a
  // vanished port can each be expected by name.
  CHostPort::Rx Ask(const std::string& hex, std::vector<uint8_t>* r, uint32_t timeoutMs = 5000) {
    m_host.Send(Hex(hex));
    return m_host.Recv(r, timeoutMs);
  }
};

TEST_F(FaultTest, TransportFaultsHitOnlyTheChosenRequests) {
  Rule(
      "fault no-answer match=00 skip=1 count=1\n"
      "fault bad-fcs match=4BFC0900\n"
      "fault diag-error match=4BFC0400 reason=0x14\n"
      "fault late-answer match=4BFB0100 delay=3000\n"
      "fault no-answer com=42\n");
  StartPhone();
  std::vector<uint8_t> r;
  EXPECT_EQ(Ask("00", &r), CHostPort::Rx::kGood) << "skipped";
  EXPECT_EQ(Ask("00", &r, 500), CHostPort::Rx::kTimeout) << "hit";
  EXPECT_EQ(Ask("00", &r), CHostPort::Rx::kGood) << "count used up";
  EXPECT_EQ(Ask("4BFC0900", &r), CHostPort::Rx::kBad);
  ASSERT_EQ(Ask("4BFC0400", &r), CHostPort::Rx::kGood);
  // The error answer is the reason byte followed by the request as it was sent.
  EXPECT_EQ(r, Hex("14 4BFC0400"));
  const uint64_t t0 = RealMs();
  EXPECT_EQ(Ask("4BFB0100", &r), CHostPort::Rx::kGood);
  // 3000 virtual ms at scale 0.01 are 30 real ms; the bound of 25 leaves some slack for timer
  // rounding.
  EXPECT_GE(RealMs() - t0, 25u) << "3000 virtual ms at scale 0.01";
}

TEST_F(FaultTest, ServerFaultsChangeTheAnswers) {
  Rule(
      "fault battery-fail match=4BFC0400\n"
      "fault nv-inactive item=71\n"
      "fault efs-no-space\n");
  StartPhone();
  std::vector<uint8_t> r = X("4BFC0400");
  ASSERT_EQ(r.size(), 9u);
  EXPECT_NE(GetLe32(&r[4]), 0u);
  r = m_host.Xfer(NvReq(0x26, 71));
  // The status takes the last two bytes of the 133-byte NV answer, low byte first.
  EXPECT_EQ(GetLe16(&r[131]), NV_NOTACTIVE_S);
  // The flag field is 0x41, write-only with create. The rule has no match, so it applies to this
  // first file request.
  r = X("4B130200 41000000 01000000 6E657700");  // open "new" for writing
  ASSERT_EQ(r.size(), 12u);
  EXPECT_EQ(GetLe32(&r[8]), static_cast<uint32_t>(EFS_ENOSPC));
}

TEST_F(FaultTest, CablePullInTheMiddleAndBack) {
  Rule("fault cable-pull match=4BFB skip=2 delay=2000");
  StartPhone();
  EXPECT_EQ(X("4BFB0100").size(), 14u);
  EXPECT_EQ(X("4BFB0100").size(), 14u);
  std::vector<uint8_t> r;
  EXPECT_EQ(Ask("4BFB0100", &r), CHostPort::Rx::kGone);
  // The old handle belongs to a port that is gone; it is closed before ExpectReturn opens the new
  // one.
  m_host.Close();
  ExpectReturn(PhoneMode::Normal);
  EXPECT_EQ(X("4BFB0100").size(), 14u);
}

TEST_F(FaultTest, PhoneThatNeverComesBackAfterTheSwitch) {
  Rule("fault never-return match=3A");
  StartPhone();
  Unlock();
  EXPECT_EQ(X("29 0100"), Hex("29 0100"));
  EXPECT_EQ(X("3A"), Hex("3A"));
  // Seeing the phone leave first gives the next check its meaning: it went off and did not come
  // back.
  ASSERT_TRUE(m_phone->WaitForMode(PhoneMode::Off, 10000));
  // 20 times the configured switch delay.
  EXPECT_FALSE(m_phone->WaitForMode(PhoneMode::Download, 1000));
}

TEST_F(FaultTest, NakInDownloadMode) {
  Rule("fault nak mode=dload match=0C reason=0x0107");
  StartPhone(41, PhoneMode::Download);
  std::vector<uint8_t> r;
  ASSERT_TRUE(m_host.Send(Hex("0C"), false));
  ASSERT_EQ(m_host.Recv(&r), CHostPort::Rx::kGood);
  // The 16-bit reason goes out high byte first here, 0x0107 as 01 07, unlike the little-endian
  // fields of the DIAG answers.
  EXPECT_EQ(r, Hex("03 01 07"));
}

TEST_F(FaultTest, AtPortAnswersZeroToFboot) {
  Rule("fault at-fboot-zero");
  StartPhone();
  CHostPort at;
  ASSERT_TRUE(at.Open(m_phone->AtDevicePath()));
  const std::string probe = "AT\r", fboot = "AT%FBOOT\r";
  ASSERT_TRUE(at.SendBytes({reinterpret_cast<const uint8_t*>(probe.data()), probe.size()}));
  // The probe has to be answered first, because FBOOT without one is refused and would not show
  // the fault.
  ASSERT_NE(at.ReadText("OK").find("OK"), std::string::npos);
  ASSERT_TRUE(at.SendBytes({reinterpret_cast<const uint8_t*>(fboot.data()), fboot.size()}));
  // The literal is split because a hex escape takes in every hex digit after it: "\x020" would be
  // one character, not the byte 02 followed by the digit 0.
  EXPECT_NE(at.ReadText("OK").find("\x02"
                                   "0\x03"),
            std::string::npos);
  // DIAG traffic is not touched by the AT fault.
  EXPECT_EQ(X("00").size(), 54u);
}

TEST_F(FaultTest, FbootBeforeAProbeIsRefused) {
  StartPhone();
  CHostPort at;
  ASSERT_TRUE(at.Open(m_phone->AtDevicePath()));
  const std::string probe = "AT\r", fboot = "AT%FBOOT\r";
  ASSERT_TRUE(at.SendBytes({reinterpret_cast<const uint8_t*>(fboot.data()), fboot.size()}));
  const std::string refused = at.ReadText("ERROR");
  EXPECT_NE(refused.find("ERROR"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("\x02"), std::string::npos);
  {
    auto g = m_phone->Model().Lock();
    EXPECT_FALSE(m_phone->Model().fbootDone);
    // The early FBOOT is recorded in the model as an error, besides being refused on the port.
    EXPECT_EQ(m_phone->Model().errors.size(), 1u);
  }
  ASSERT_TRUE(at.SendBytes({reinterpret_cast<const uint8_t*>(probe.data()), probe.size()}));
  ASSERT_NE(at.ReadText("OK").find("OK"), std::string::npos);
  ASSERT_TRUE(at.SendBytes({reinterpret_cast<const uint8_t*>(fboot.data()), fboot.size()}));
  EXPECT_NE(at.ReadText("OK").find("\x02"
                                   "1\x03"),
            std::string::npos);
  auto g = m_phone->Model().Lock();
  EXPECT_TRUE(m_phone->Model().fbootDone);
}

// The two answers of a calibration command, each faulted alone; the other one goes out as usual.
TEST_F(FaultTest, EachAnswerOfADelayedCommandCanBeFaultedAlone) {
  using Rx = CHostPort::Rx;
  // The count at bytes 10-11 tells which answer arrived: 0 in the immediate one, 1 in the delayed
  // one. If the immediate answer is suppressed, the first frame read is the delayed one, hence 1.
  // With a damaged first frame the count is not compared, and -1 only fills the field.
  struct Case {
    const char* rule;
    Rx first;        // what the host reads first
    int firstCount;  // response count of a good first frame
    Rx second;       // then
  };
  const Case cases[] = {
      {"no-answer answer=immediate", Rx::kGood, 1, Rx::kTimeout},
      {"no-answer answer=delayed", Rx::kGood, 0, Rx::kTimeout},
      {"bad-fcs answer=immediate", Rx::kBad, -1, Rx::kGood},
      {"bad-fcs answer=delayed", Rx::kGood, 0, Rx::kBad},
      {"diag-error answer=delayed reason=0x14", Rx::kGood, 0, Rx::kGood},
      {"cable-pull answer=delayed delay=100", Rx::kGood, 0, Rx::kGone},
  };
  for (const Case& c : cases) {
    // A fresh scenario keeps rules of earlier cases out. It has to be in place before StartPhone,
    // which hands the pointer to the phone.
    m_scenario = std::make_shared<CScenario>();
    Rule(std::string("fault ") + c.rule + " match=8037");
    StartPhone();
    Unlock();
    ASSERT_EQ(X("29 0100"), Hex("29 0100"));
    std::vector<uint8_t> r;
    EXPECT_EQ(Ask("80370000 0000000000000000", &r), c.first) << c.rule;
    if (c.first == Rx::kGood) {
      ASSERT_EQ(r.size(), 12u) << c.rule;
      EXPECT_EQ(GetLe16(&r[10]), c.firstCount) << c.rule;
    }
    EXPECT_EQ(m_host.Recv(&r, 500), c.second) << c.rule;
    if (std::string(c.rule).find("diag-error") == 0) {
      EXPECT_EQ(r[0], 0x14) << c.rule;
    }
    {
      // The backup ran once in every case: these faults spoil an answer, not the work behind it.
      auto g = m_phone->Model().Lock();
      EXPECT_EQ(m_phone->Model().cnvBackups, 1u) << c.rule << ": the phone did the backup";
    }
    // Every case uses the same port number, so the phone has to be stopped before the next one
    // starts.
    m_host.Close();
    m_phone->Stop();
  }
}

TEST_F(FaultTest, CnvFailAnswersACountOfZeroAndDoesNothing) {
  Rule("fault cnv-fail match=80370000 value=7");
  StartPhone();
  Unlock();
  ASSERT_EQ(X("29 0100"), Hex("29 0100"));
  auto r = X("80370000 0000000000000000");
  ASSERT_EQ(r.size(), 12u);
  std::vector<uint8_t> delayed;
  ASSERT_EQ(m_host.Recv(&delayed), CHostPort::Rx::kGood);
  // The rule's value arrives as the status of the delayed answer, and the count stays 0 where a
  // completed backup gives 1.
  EXPECT_EQ(GetLe32(&delayed[4]), 7u);
  EXPECT_EQ(GetLe16(&delayed[10]), 0);
  auto g = m_phone->Model().Lock();
  EXPECT_EQ(m_phone->Model().cnvBackups, 0u);
  EXPECT_FALSE(m_phone->Model().cnvBackupValid);
}

TEST_F(FaultTest, AtPortFaults) {
  Rule(
      "fault no-answer mode=at match=4154 count=2\n"  // the first two commands: silence
      "fault at-fboot-zero\n");
  StartPhone();
  CHostPort at;
  ASSERT_TRUE(at.Open(m_phone->AtDevicePath()));
  const auto send = [&](const std::string& line) {
    ASSERT_TRUE(at.SendBytes({reinterpret_cast<const uint8_t*>(line.data()), line.size()}));
  };
  // 4154 is "AT" in ASCII, so the rule matches any command with that start, FBOOT included. Two
  // plain probes use up its count before FBOOT is sent.
  send("AT\r");
  EXPECT_EQ(at.ReadText("OK", 300), "");
  send("AT\r");
  EXPECT_EQ(at.ReadText("OK", 300), "");
  send("AT\r");
  EXPECT_EQ(at.ReadText("OK").substr(0, 7), "AT\r\r\nOK") << "echo, then OK";
  send("AT%FBOOT\r");
  EXPECT_NE(at.ReadText("OK").find("\x02"
                                   "0\x03"),
            std::string::npos)
      << "the FBOOT fault waits for the FBOOT command";
  // The zero answer was given once; the same command now succeeds.
  send("AT%FBOOT\r");
  EXPECT_NE(at.ReadText("OK").find("\x02"
                                   "1\x03"),
            std::string::npos);
  auto g = m_phone->Model().Lock();
  // Three probes were sent but one is counted: the two silenced ones did not reach the command
  // handling.
  EXPECT_EQ(m_phone->Model().atProbes, 1u);
  EXPECT_TRUE(m_phone->Model().fbootDone);
  EXPECT_TRUE(m_phone->Model().errors.empty());
}

TEST_F(FaultTest, RulesForTheAtPortAreChecked) {
  // No phone is started, as bad rules are rejected while parsing: a nak for the AT port, and an
  // unknown value for `answer`.
  std::string err;
  EXPECT_FALSE(m_scenario->Parse("fault nak mode=at", &err));
  EXPECT_FALSE(m_scenario->Parse("fault no-answer answer=later", &err));
}

TEST_F(FaultTest, WrongModelAndAPortThatNoLongerOpens) {
  Rule(
      "fault wrong-model match=00 phone=0\n"
      "fault no-answer match=4BFC0400 phone=1\n"  // not this phone
      "fault unopenable match=267200\n");
  StartPhone();
  auto r = X("00");
  ASSERT_EQ(r.size(), 54u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[39])), "QX999Z");
  EXPECT_EQ(X("4BFC0400").size(), 9u) << "a rule for the second phone";
  EXPECT_EQ(m_host.Xfer(NvReq(0x26, 114)).size(), 133u) << "answered, then the port is blocked";
  CHostPort again;
  EXPECT_FALSE(again.Open(m_phone->DevicePath()));
  EXPECT_EQ(X("00").size(), 54u) << "the open port still works";
  // Off the bus and back: still not.
  const uint32_t arrivals = m_phone->Arrivals();
  m_phone->PowerCycle();
  m_host.Close();
  ASSERT_TRUE(m_phone->WaitForArrival(arrivals + 1, PhoneMode::Normal, 60000));
  EXPECT_FALSE(m_host.Open(m_phone->DevicePath()));
}

TEST_F(FaultTest, PhoneThatComesBackFromTheResetInDownloadMode) {
  Rule("fault boot-dload mode=dload match=0A");
  StartPhone(41, PhoneMode::Download);
  const uint32_t arrivals = m_phone->Arrivals();
  std::vector<uint8_t> r;
  ASSERT_TRUE(m_host.Send(Hex("0A"), false));
  ASSERT_EQ(m_host.Recv(&r), CHostPort::Rx::kGood);
  m_host.Close();
  ExpectArrival(arrivals + 1, PhoneMode::Download);
}

}  // namespace
}  // namespace qx::emu::test
