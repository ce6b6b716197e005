// The normal-mode DIAG service, request by request, over a real pseudo-terminal.
#include <cstring>

#include "emulator/phone_model.h"
#include "platform/bytes.h"
#include "tests/emulator/emu_fixture.h"

namespace qx::emu::test {
namespace {

// Gives these tests their own suite name on top of EmuFixture. X takes a request as hex text and
// m_host.Xfer takes it as bytes; both return the answer, and the phone must be started first.
class DiagServerTest : public EmuFixture {};

TEST_F(DiagServerTest, VersionResponseCarriesTheModelAtByte39) {
  StartPhone();
  const auto r = X("00");
  // The size has to hold before byte 39 is read as a C string, hence an ASSERT that stops the
  // test.
  ASSERT_EQ(r.size(), 54u);
  EXPECT_EQ(r[0], 0x00);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[39])), "QX512A");
}

// One line per request family: the request and the start of the answer the phone must give.
struct Case {
  const char* what;
  const char* req;
  const char* rspPrefix;
};

TEST_F(DiagServerTest, AnswersEachRequestFamily) {
  StartPhone();
  // The rows share one phone and run in order, so a row may rely on an earlier one: the step
  // record get returns the 0E00 0100 that the set stored. Refusals start with 13 for an unknown
  // command, 14 for a bad value or 15 for a wrong length, followed by the start of the request.
  const Case cases[] = {
      {"wrong security code is refused", "46 0000000000000000", "46 00"},
      {"right security code", "46 3C915E07A2D4681F", "46 01"},
      {"security code of the wrong length", "46 3C915E", "15 46"},
      {"wrong SPC", "41 313233343536", "41 00"},
      {"offline", "29 0100", "29 0100"},
      {"unknown control mode", "29 0900", "14 29"},
      {"battery level", "4BFC0400", "4BFC0400 00000000 57"},
      {"NV id ranges", "4BFC0900", "4BFC0900 0000 7C15 2923 DD23"},
      {"PDK lock", "4BFC0D0001", "4BFC0D00 01"},
      {"unknown 0xFC command", "4BFC7700", "13 4BFC7700"},
      {"step record set", "4BFB0200 0E00 0100", "4BFB0200 0E00 0100 00000000"},
      {"step record get", "4BFB0100", "4BFB0100 0E00 0100 0000 00000000"},
      {"logo display", "4BFB0500", "4BFB0500 00000000"},
      {"step get of the wrong length", "4BFB0100 00", "15 4BFB0100"},
      {"unknown subsystem", "4B770000", "13 4B770000"},
      {"subsystem request without its command word", "4BFC", "15 4BFC"},
      {"unknown command", "99", "13 99"},
      {"DLOAD version request in normal mode", "0C", "13 0C"},
      {"NV write of the wrong length", "27 4700", "15 27"},
  };
  for (const auto& c : cases) {
    const auto r = X(c.req);
    const auto want = Hex(c.rspPrefix);
    // std::equal walks the full expected prefix, so a shorter answer must stop the test here.
    ASSERT_GE(r.size(), want.size()) << c.what;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), r.begin())) << c.what;
  }
  // The model is shared with the running phone and is read under its lock. Step 14 is the 0E00 of
  // the set request, low byte first.
  auto g = m_phone->Model().Lock();
  EXPECT_EQ(m_phone->Model().step.wStep, 14);
  EXPECT_TRUE(m_phone->Model().pdkLocked);
  // The wrong codes and malformed requests are in the phone's error record.
  EXPECT_GE(m_phone->Model().errors.size(), 5u);
}

TEST_F(DiagServerTest, NvReadStatusesFollowTheItem) {
  StartPhone();
  struct {
    uint16_t item;
    uint16_t status;
  } const cases[] = {
      {NV_BANNER_I, NV_DONE_S},
      {7, NV_NOTACTIVE_S},
      {4000, NV_NOTACTIVE_S},
      {7000, NV_BADPARM_S},
  };
  for (const auto& c : cases) {
    const auto r = m_host.Xfer(NvReq(0x26, c.item));
    // An answer is 1 command byte, 2 item bytes, 128 data bytes and 2 status bytes, so data starts
    // at 3 and the status at 131.
    ASSERT_EQ(r.size(), 133u) << c.item;
    EXPECT_EQ(GetLe16(&r[1]), c.item);
    EXPECT_EQ(GetLe16(&r[131]), c.status) << c.item;
  }
  const auto banner = m_host.Xfer(NvReq(0x26, NV_BANNER_I));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&banner[3])), "QX512A");
  // The IMEI item uses the nibble encoding: length 8, first digit in the high nibble of byte 1.
  const auto imei = m_host.Xfer(NvReq(0x26, NV_UE_IMEI_I));
  const std::string digits = DefaultImei(41);
  // With digits 357, byte 1 holds 3 in its high nibble and byte 2 is 0x75: the earlier digit goes
  // in the low nibble.
  EXPECT_EQ(imei[3], 8);
  EXPECT_EQ(imei[4] >> 4, digits[0] - '0');
  EXPECT_EQ(imei[5] & 0xF, digits[1] - '0');
  EXPECT_EQ(imei[5] >> 4, digits[2] - '0');
}

TEST_F(DiagServerTest, NvWriteNeedsTheSpcAndKeepsReadOnlyItems) {
  StartPhone();
  EXPECT_EQ(m_host.Xfer(NvReq(0x27, 9001, 0xAB))[0], 0x42) << "written before the SPC";
  Unlock();
  auto r = m_host.Xfer(NvReq(0x27, 9001, 0xAB));
  ASSERT_EQ(r.size(), 133u);
  EXPECT_EQ(GetLe16(&r[131]), NV_DONE_S);
  r = m_host.Xfer(NvReq(0x26, 9001));
  EXPECT_EQ(r[3], 0xAB);
  // The first and last data bytes together show that the write covered the item's whole length.
  EXPECT_EQ(r[130], 0xAB);
  // Item 31 is read-only in the default set.
  std::array<uint8_t, kNvDataSize> before{};
  {
    // The value is taken straight from the model before the refused write, for comparison
    // afterwards. The block releases the lock before the next request goes out.
    auto g = m_phone->Model().Lock();
    ASSERT_EQ(m_phone->Model().ReadNv(31, before), NV_DONE_S);
  }
  r = m_host.Xfer(NvReq(0x27, 31, 0x11));
  EXPECT_EQ(GetLe16(&r[131]), NV_READONLY_S);
  r = m_host.Xfer(NvReq(0x26, 31));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), r.begin() + 3));
}

// The calibration road of a download: backup offline, the file system erased in download mode (the
// software comes up without its calibration), restore in factory test mode.
TEST_F(DiagServerTest, CnvBackupAndRestoreFollowTheRoad) {
  StartPhone();
  Unlock();
  EXPECT_EQ(X("29 0100"), Hex("29 0100"));
  // Immediate answer: zero response count; the delayed one follows with count 1 and status 0.
  auto r = X("80370000 0000000000000000");
  ASSERT_EQ(r.size(), 12u);
  EXPECT_EQ(GetLe16(&r[10]), 0);
  std::vector<uint8_t> delayed;
  ASSERT_EQ(m_host.Recv(&delayed), CHostPort::Rx::kGood);
  ASSERT_EQ(delayed.size(), 12u);
  EXPECT_EQ(GetLe32(&delayed[4]), 0u);
  EXPECT_EQ(GetLe16(&delayed[10]), 1);
  EXPECT_EQ(GetLe16(&delayed[8]), GetLe16(&r[8])) << "delayed response id";

  {
    auto g = m_phone->Model().Lock();
    ++m_phone->Model().efsErases;
  }
  const uint32_t arrivals = m_phone->Arrivals();
  EXPECT_EQ(X("29 0200"), Hex("29 0200"));  // reset
  m_host.Close();
  ExpectArrival(arrivals + 1, PhoneMode::Normal);
  r = m_host.Xfer(NvReq(0x26, NV_WCDMA_TX_LIN_MASTER_3_I));
  ASSERT_EQ(r.size(), 133u);
  EXPECT_EQ(GetLe16(&r[131]), NV_NOTACTIVE_S) << "calibration gone with the erased file system";
  EXPECT_NE(m_phone->ReportJson().find(R"("original":false)"), std::string::npos);

  Unlock();
  EXPECT_EQ(X("29 0300"), Hex("29 0300"));
  r = X("80370100 0000000000000000");
  ASSERT_EQ(m_host.Recv(&delayed), CHostPort::Rx::kGood);
  EXPECT_EQ(GetLe32(&delayed[4]), 0u);
  EXPECT_EQ(GetLe16(&delayed[10]), 1);
  const std::string report = m_phone->ReportJson();
  EXPECT_NE(report.find(R"("original":true)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("errors":[])"), std::string::npos) << report;
}

// A step that the road requires before another is refused and recorded as the host's mistake.
TEST_F(DiagServerTest, StepsOutOfOrderAreRefusedAndRecorded) {
  struct Case {
    const char* what;
    bool security;
    int control;  // -1: online, no DIAG_CONTROL_F since power-up
    bool backup;
    const char* req;
    // Text here means an outright refusal starting with these bytes. An empty string means the
    // request is first acknowledged with count 0 and refused in the delayed answer.
    const char* immediate;
    int delayedStatus;  // -1: no delayed answer
    const char* error;
  };
  const Case cases[] = {
      {"download switch while online", true, -1, false, "3A", "47 3A", -1, "online"},
      {"CNV backup before the code", false, 1, false, "80370000 0000000000000000", "47 80370000", -1,
       "security code"},
      {"CNV backup while online", true, -1, false, "80370000 0000000000000000", "", 1, "online"},
      {"CNV restore offline only", true, 1, true, "80370100 0000000000000000", "", 1, "factory test"},
      {"CNV restore without a backup", true, 3, false, "80370100 0000000000000000", "", 1, "without a CNV"},
  };
  StartPhone();
  for (const Case& c : cases) {
    {
      // The state is set directly, so a case doesn't depend on the one before it. Clearing the
      // errors lets the check below demand exactly one.
      auto g = m_phone->Model().Lock();
      CPhoneModel& m = m_phone->Model();
      m.securityUnlocked = c.security;
      m.controlModeSet = c.control >= 0;
      // The -1 of an online case can't go into an unsigned field; 0 is stored, and controlModeSet
      // is false to tell it from a mode that was set.
      m.controlMode = static_cast<uint16_t>(c.control < 0 ? 0 : c.control);
      m.cnvBackupValid = c.backup;
      m.errors.clear();
    }
    const auto r = X(c.req);
    if (*c.immediate) {
      ASSERT_GE(r.size(), Hex(c.immediate).size()) << c.what;
      EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + static_cast<long>(Hex(c.immediate).size())),
                Hex(c.immediate))
          << c.what;
    } else {
      ASSERT_EQ(r.size(), 12u) << c.what;
      EXPECT_EQ(GetLe16(&r[10]), 0) << c.what;
    }
    if (c.delayedStatus >= 0) {
      std::vector<uint8_t> delayed;
      // The delayed answer must be read here, or the next case would receive it in place of its
      // own.
      ASSERT_EQ(m_host.Recv(&delayed), CHostPort::Rx::kGood) << c.what;
      EXPECT_EQ(GetLe32(&delayed[4]), static_cast<uint32_t>(c.delayedStatus)) << c.what;
    }
    auto g = m_phone->Model().Lock();
    ASSERT_EQ(m_phone->Model().errors.size(), 1u) << c.what;
    EXPECT_NE(m_phone->Model().errors[0].text.find(c.error), std::string::npos)
        << c.what << ": " << m_phone->Model().errors[0].text;
    // The phone stays in normal mode after each refusal, above all after the download switch,
    // whose success would change the mode.
    EXPECT_EQ(m_phone->Model().mode, PhoneMode::Normal) << c.what;
  }
}

}  // namespace
}  // namespace qx::emu::test
