// The controller's waits for a phone that switches to download mode or restarts: plain sleeps by default,
// and with fast re-attach on, ended as soon as the phone is back, while every phone that is not back ends
// as it would have without the option.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "container/image_table.h"
#include "tests/control/station_fixture.h"

namespace {

using qx::emu::PhoneMode;
using qxtest::CSeen;
using qxtest::StationTest;

// Without the EFS GANG image the wait after the first reset is its long form, 140 s.
constexpr uint32_t kMaskLongWait = IMAGE_MASK_HOST & ~(1u << IMAGE_EFS_GANG);

class ReattachTest : public StationTest {
 protected:
  void TearDown() override {
    StationTest::TearDown();
    qx::GetSettings().Set("fast_reattach", "0");
    qx::GetSettings().Set("fast_reattach_settle_ms", "2000");
    qx::GetSettings().Set("min_protocol_timeout_ms", "500");
  }
  static void FastReattach(bool bOn) { qx::GetSettings().Set("fast_reattach", bOn ? "1" : "0"); }

  // Runs the port instance's download; its result code and the virtual time it took.
  int RunTimed(uint32_t dwMask, uint32_t* pElapsedMs) {
    CSeen seen;
    ST_DL_PARAM p = Param(&seen.sink);
    p.dwImageMask = dwMask;
    int nCode = 0;
    const uint32_t t0 = qx::GetTickCount();
    const int r = Run(seen, p, 0, &nCode);
    *pElapsedMs = qx::GetTickCount() - t0;
    EXPECT_EQ(r == 1, nCode == 0);
    return nCode;
  }

  // The "back after" times of the log, in order.
  std::vector<int> BackTimes() const {
    std::vector<int> v;
    const std::string log = Log();
    const std::string key = "[COM41] back after ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
      v.push_back(std::stoi(log.substr(at + key.size())));
    return v;
  }

  // Real milliseconds between the first log line holding `from` and the next one after it holding `to`
  // (from the log's time stamps), -1 when either is missing.
  int64_t LogGapMs(const std::string& from, const std::string& to) const {
    const std::string log = Log();
    const size_t a = log.find(from);
    if (a == std::string::npos) return -1;
    const size_t b = log.find(to, a);
    if (b == std::string::npos) return -1;
    auto stamp = [&](size_t pos) {
      const size_t open = log.rfind("\n[", pos);
      const size_t s = open == std::string::npos ? 0 : open + 1;
      unsigned h = 0, m = 0, sec = 0, ms = 0;
      if (std::sscanf(log.c_str() + s, "[%u:%u:%u:%u]", &h, &m, &sec, &ms) != 4) return int64_t{-1};
      return ((static_cast<int64_t>(h) * 60 + m) * 60 + sec) * 1000 + ms;
    };
    int64_t gap = stamp(b) - stamp(a);
    if (gap < 0) gap += 24 * 3600 * 1000;  // past midnight
    return gap;
  }
};

const std::vector<std::string> kQuickPhone = {"dload-switch-ms=3000", "reset-ms=20000"};

// Off: a phone back after 3 s and 20 s is still given the whole 40 s and 140 s. The gaps are read from
// the log's real-time stamps at the test's scale (0.01): a wait that ended early shows as a short gap.
TEST_F(ReattachTest, OffWaitsTheWholeTimeEvenForAPhoneThatIsBackEarly) {
  StartStation({.phoneSettings = kQuickPhone});
  uint32_t nElapsed = 0;
  EXPECT_EQ(RunTimed(kMaskLongWait, &nElapsed), 0);
  EXPECT_GE(LogGapMs("Change Dload Mode [DIAG_DLOAD_F]", "[DLOAD_VERREQ_F]"), 400);
  EXPECT_GE(LogGapMs("Reset [DLOAD]", "[DIAG_VERNO_F]"), 1400);
  EXPECT_GE(nElapsed, 180000u);
  EXPECT_TRUE(BackTimes().empty());
}

// On, in both transports: the run goes on about as soon as the phone is back and settled, and flashes the
// phone as without the option. The bounds compare virtual waits with a whole download's exchanges, whose
// real time a loaded machine stretches: a clock 10 times faster (not 100) keeps them apart.
TEST_F(ReattachTest, OnGoesOnWhenThePhoneIsBack) {
  FastReattach(true);
  StartStation({.phoneSettings = kQuickPhone, .timeScale = 0.1});
  uint32_t nElapsed = 0;
  EXPECT_EQ(RunTimed(kMaskLongWait, &nElapsed), 0);
  const std::vector<int> back = BackTimes();
  ASSERT_EQ(back.size(), 2u) << Log();
  // Back, then 2 s settled; the upper ends leave a loaded machine room but stay far below 40 s and 140 s.
  EXPECT_GE(back[0], 4000);
  EXPECT_LT(back[0], 20000);
  EXPECT_GE(back[1], 20000);
  EXPECT_LT(back[1], 70000);
  EXPECT_LT(nElapsed, 140000u);
  {
    auto lock = Phone().Model().Lock();
    EXPECT_EQ(Phone().Model().nand.at("AMSS").data, qxtest::CTestFirmware::Bytes(IMAGE_AMSS));
    EXPECT_TRUE(Phone().Model().errors.empty());
  }
  StopStation();

  // The box transport tells presence through the box link. Its open waits up to 3 s for the box, which
  // a protocol floor of 500 ms would stretch past the 10 s wait at this scale: a lower floor and a slower
  // clock let the polls run.
  qx::GetSettings().Set("min_protocol_timeout_ms", "50");
  StartStation({.box = true, .timeScale = 0.05});
  EXPECT_EQ(RunTimed(IMAGE_MASK_HOST, &nElapsed), 0);
  const std::vector<int> boxBack = BackTimes();
  ASSERT_EQ(boxBack.size(), 2u) << Log();
  EXPECT_LT(boxBack[0], 10000);
  EXPECT_LT(boxBack[1], 50000);
}

// The file-system procedure's wait after its reset ends the same way: the phone answers its software.
TEST_F(ReattachTest, FileSystemProcedureGoesOnWhenThePhoneAnswersItsSoftware) {
  FastReattach(true);
  // At the clock of the test above: the 13 s between the phone back and settled (7 s) and the bound are
  // 1.3 s of real exchanges, not 130 ms.
  StartStation({.phoneSettings = {"reset-ms=5000"}, .startMode = PhoneMode::Download, .timeScale = 0.1});
  CSeen seen;
  ST_DL_PARAM p = Param(&seen.sink, CTRL_MODE_EFS_GANG);
  p.dwImageMask = 1u << IMAGE_EFS_GANG;
  EXPECT_EQ(Run(seen, p), 1);
  const std::vector<int> back = BackTimes();
  ASSERT_EQ(back.size(), 1u) << Log();
  EXPECT_GE(back[0], 5000);
  EXPECT_LT(back[0], 20000);  // of 30 s
  EXPECT_EQ(Phone().Mode(), PhoneMode::Normal);
}

// A phone that is not back ends as it does with the option off: the same result code, and not before
// the whole wait has passed.
struct SNotBackCase {
  const char* name;
  std::string scenario;
  int nExpected;
  uint32_t nMinElapsedMs;  // the wait the phone is not back from
};

void PrintTo(const SNotBackCase& c, std::ostream* os) { *os << c.name; }

class ReattachNotBackTest : public ReattachTest, public ::testing::WithParamInterface<SNotBackCase> {};

TEST_P(ReattachNotBackTest, EndsAsWithTheOptionOff) {
  const SNotBackCase& c = GetParam();
  int nCodes[2] = {0, 0};
  for (bool bOn : {false, true}) {
    SCOPED_TRACE(bOn ? "on" : "off");
    FastReattach(bOn);
    StartStation({.scenario = c.scenario});
    uint32_t nElapsed = 0;
    nCodes[bOn] = RunTimed(IMAGE_MASK_HOST, &nElapsed);
    if (nCodes[bOn] != c.nExpected) PrintLogTail(200);
    EXPECT_GE(nElapsed, c.nMinElapsedMs);
    if (bOn) {
      const std::string log = Log();
      EXPECT_EQ(log.find("[COM41] back after ", log.find("Reset [DLOAD]")), std::string::npos);
    }
    StopStation();
  }
  EXPECT_EQ(nCodes[0], c.nExpected);
  EXPECT_EQ(nCodes[1], c.nExpected);
}

const SNotBackCase kNotBack[] = {
    // The phone never answers the switch and stays on the bus in its normal software.
    {"NeverLeavesAfterTheSwitch", "no-answer mode=diag match=3A count=3", QX3G_ERROR_EMERGENCY_MODEL, 40000},
    {"BackInTheWrongModeAfterTheReset", "cable-pull mode=dload match=0A delay=1000", QX3G_ERROR_BOOT_MODE,
     100000},
    {"NeverBackAfterTheReset", "never-return mode=dload match=0A", QX3G_ERROR_REOPEN_PORT, 100000},
};

INSTANTIATE_TEST_SUITE_P(Phones, ReattachNotBackTest, ::testing::ValuesIn(kNotBack),
                         [](const auto& i) { return std::string(i.param.name); });

// A phone that answers, then drops off during the settle time is waited for again, within the same 40 s.
TEST_F(ReattachTest, PhoneThatDropsOffWhileSettlingIsWaitedForAgain) {
  FastReattach(true);
  qx::GetSettings().Set("fast_reattach_settle_ms", "10000");
  StartStation({.phoneSettings = {"dload-switch-ms=1000"}});
  std::atomic<bool> bDone{false};
  std::thread pull([&] {
    // As soon as the phone has answered in download mode: off the bus for a while, then back.
    const uint64_t end = qx::RealMs() + 20000;
    while (!bDone && qx::RealMs() < end && Log().find("[COM41] answers after") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (bDone || qx::RealMs() >= end) return;
    Phone().Unplug();
    qx::Sleep(3000);
    Phone().Plug(PhoneMode::Download);
  });
  uint32_t nElapsed = 0;
  const int nCode = RunTimed(IMAGE_MASK_HOST, &nElapsed);
  bDone = true;
  pull.join();
  EXPECT_EQ(nCode, 0);
  EXPECT_NE(Log().find("[COM41] off the bus again"), std::string::npos);
  const std::vector<int> back = BackTimes();
  ASSERT_FALSE(back.empty());
  // Back 1 s after the switch, 3 s off, then the whole settle time again.
  EXPECT_GE(back[0], 1000 + 3000 + 10000);
  EXPECT_LT(back[0], 40000);
}

}  // namespace
