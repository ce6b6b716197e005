// Each fault of the scenario language, on a real port.
#include "platform/bytes.h"
#include "tests/emulator/emu_fixture.h"

namespace qx::emu::test {
namespace {

class FaultTest : public EmuFixture {
 protected:
  void Rule(const std::string& line) {
    std::string err;
    ASSERT_TRUE(m_scenario->Parse(line, &err)) << err;
  }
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
  EXPECT_EQ(r, Hex("14 4BFC0400"));
  const uint64_t t0 = RealMs();
  EXPECT_EQ(Ask("4BFB0100", &r), CHostPort::Rx::kGood);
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
  EXPECT_EQ(GetLe16(&r[131]), NV_NOTACTIVE_S);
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
  m_host.Close();
  ExpectReturn(PhoneMode::Normal);
  EXPECT_EQ(X("4BFB0100").size(), 14u);
}

TEST_F(FaultTest, PhoneThatNeverComesBackAfterTheSwitch) {
  Rule("fault never-return match=3A");
  StartPhone();
  Unlock();
  EXPECT_EQ(X("3A"), Hex("3A"));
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
  EXPECT_EQ(r, Hex("03 01 07"));
}

TEST_F(FaultTest, AtPortAnswersZeroToFboot) {
  Rule("fault at-fboot-zero");
  StartPhone();
  CHostPort at;
  ASSERT_TRUE(at.Open(m_phone->AtDevicePath()));
  const std::string fboot = "AT%FBOOT\r";
  ASSERT_TRUE(at.SendBytes({reinterpret_cast<const uint8_t*>(fboot.data()), fboot.size()}));
  EXPECT_NE(at.ReadText("OK").find("\x02"
                                   "0\x03"),
            std::string::npos);
  // DIAG traffic is not touched by the AT fault.
  EXPECT_EQ(X("00").size(), 54u);
}

}  // namespace
}  // namespace qx::emu::test
