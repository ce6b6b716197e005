// The port instance identifies a phone that answers only the download protocol, through the real
// controller, command sets and link, in each of its three reporting variants.
#include <gtest/gtest.h>

#include <atomic>

#include "emulator/phone_model.h"
#include "plugin/biz_download.h"
#include "tests/control/station_fixture.h"
#include "tests/plugin/plugin_fakes.h"

namespace {

using qx::emu::PhoneMode;
using qxtest::CRecordingHost;
using qxtest::Note;
using qxtest::SNote;

// The real port test and box link, except that the first look reports the port free: the previous
// phone has gone, so the wait for release ends at once and the phone on the port is the next one.
class CFirstLookFree final : public qx::IPortTest, public qx::IPortBox {
 public:
  bool IsPresent(int c) override {
    return m_bFirst.exchange(false) ? false : qx::DefaultPortSeams().pPortTest->IsPresent(c);
  }
  int Init() override { return Box().Init(); }
  int Cleanup() override { return Box().Cleanup(); }
  int Open(int c) override { return Box().Open(c); }
  int Close(int c) override { return Box().Close(c); }
  int IsConnected(int c, int* pb) override {
    if (m_bFirst.exchange(false)) {
      *pb = 0;
      return 0;
    }
    return Box().IsConnected(c, pb);
  }
  int ResetPort(int c) override { return Box().ResetPort(c); }

 private:
  static qx::IPortBox& Box() { return *qx::DefaultPortSeams().pPortBox; }
  std::atomic<bool> m_bFirst{true};
};

// The port instance of port 1 (COM41) with the real seams and a recording host, initialised.
struct SPortInstance {
  SPortInstance() {
    EXPECT_EQ(biz.SetHost(&host), 1);
    EXPECT_EQ(biz.Initialize(0), 1);
  }
  CFirstLookFree look;
  CRecordingHost host;
  CBizDownload biz{1, MakeSeams()};

 private:
  qx::SPortSeams MakeSeams() {
    qx::SPortSeams s = qx::DefaultPortSeams();
    s.pPortTest = &look;
    s.pPortBox = &look;
    return s;
  }
};

struct SVariant {
  const char* name;
  bool box;
  int hostType;
  int nCode;         // the identification's notification
  bool bTextIsInfo;  // its text is the factory information (else empty)
  bool bStringsSet;  // GetPhoneInfo gives the factory information and the IMEI
};

void PrintTo(const SVariant& v, std::ostream* os) { *os << v.name; }

class IdentifyTest : public qxtest::StationTest, public ::testing::WithParamInterface<SVariant> {};

TEST_P(IdentifyTest, PhoneInDownloadModeReportsItsFactoryInformationAndImei) {
  const SVariant& v = GetParam();
  StartStation({.box = v.box, .hostType = v.hostType, .startMode = PhoneMode::Download});
  const std::string strInfo = qx::emu::DefaultFactoryInfo(41);
  const std::string strImei = qx::emu::DefaultImei(41);

  SPortInstance port;
  CBizDownload& biz = port.biz;
  CRecordingHost& host = port.host;
  EXPECT_EQ(qxtest::RunPumping([&] { return biz.WaitForPhone(); }), 1);

  const std::vector<SNote> notes = host.Notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), Note(v.nCode, 0, v.bTextIsInfo ? strInfo : ""));
  char sz[CBizDownload::kPhoneInfoSize];
  ASSERT_EQ(biz.GetPhoneInfo(1, sz), 1);
  EXPECT_EQ(std::string(sz), strImei) << "every variant reads the IMEI with the download-mode read";
  ASSERT_EQ(biz.GetPhoneInfo(0, sz), 1);
  EXPECT_EQ(std::string(sz), v.bStringsSet ? strInfo : "");
  EXPECT_EQ(Log().find("DLOAD_READ_FAIL"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Variants, IdentifyTest,
                         ::testing::Values(SVariant{"BoxStationHost", true, 21, 5, true, true},
                                           SVariant{"ComStationHost", false, 21, 16, true, false},
                                           SVariant{"OtherHost", false, 20, 16, false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The station host in the box transport: a first attempt that fails (the phone drops off the bus in
// download mode and stays off) stays quiet, the box power-cycles the port, and the second attempt flashes
// the phone; the host hears of the reset, not of the failure.
class PortInstanceDownloadTest : public qxtest::StationTest {};

TEST_F(PortInstanceDownloadTest, BoxStationRetriesQuietlyAfterAPowerCycle) {
  StartStation({.box = true, .hostType = 21, .scenario = "cable-pull mode=dload match=48"});
  SPortInstance port;
  CBizDownload& biz = port.biz;
  CRecordingHost& host = port.host;
  ASSERT_EQ(qxtest::RunPumping([&] { return biz.WaitForPhone(); }), 1);
  EXPECT_EQ(qxtest::RunPumping([&] { return biz.Download(); }), 1);

  const std::vector<SNote> notes = host.Notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), Note(2, 0, "Pebble Port Reset...")), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), Note(2, 0, "OK")), notes.end());
  for (const SNote& n : notes) EXPECT_EQ(n.strText.rfind("-.ERROR", 0), std::string::npos) << n.strText;
  auto lock = Phone().Model().Lock();
  EXPECT_EQ(Phone().Model().nand["AMSS"].data, qxtest::CTestFirmware::Bytes(IMAGE_AMSS));
}

}  // namespace
