#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { qx::SetTimeScale(1.0); }
};

// At scale 0.01 a 2000 ms sleep takes about 20 ms of real time, while the tick count advances by at
// least the full 2000 virtual milliseconds.
TEST_F(ClockTest, ScaledSleepAdvancesVirtualTicks) {
  qx::SetTimeScale(0.01);
  const uint64_t real0 = qx::RealMs();
  const uint32_t tick0 = qx::GetTickCount();
  qx::Sleep(2000);
  const uint32_t elapsed = qx::GetTickCount() - tick0;
  EXPECT_GE(elapsed, 2000u);
  // The real sleep is the scaled duration; only a sleep that ignored the scale takes the whole 2000 ms
  // (a loaded machine's delay before this thread runs again is far below that).
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(qx::ScaledDuration(2000)).count(), 20);
  EXPECT_LT(qx::RealMs() - real0, 2000u);
}

TEST_F(ClockTest, ProtocolDeadlineKeepsARealFloor) {
  qx::SetTimeScale(0.0001);
  // 3000 ms scaled would be 0.3 ms; the floor keeps it at min(3000, 500) ms of real time.
  const uint64_t t0 = qx::RealMs();
  qx::ProtocolDeadline d(3000);
  const bool expired = d.Expired();
  const uint32_t left = d.RemainingRealMs();
  const uint64_t taken = qx::RealMs() - t0;
  // Its end lies 500 ms after its start, whatever time this thread lost meanwhile on a busy machine.
  if (taken < 499) {
    EXPECT_FALSE(expired);
    EXPECT_GE(left + taken, 499u);
  }
  EXPECT_LE(left, 501u);
  // A short time-out is not stretched beyond itself.
  qx::ProtocolDeadline shortOne(2);
  EXPECT_LE(shortOne.RemainingRealMs(), 3u);
  while (!shortOne.Expired()) qx::Sleep(1);
  // The elapsed time is reported in the caller's terms, close to the requested time-out.
  EXPECT_GE(shortOne.ElapsedMs(), 2u);
}

TEST_F(ClockTest, TickCountWrapsAt32BitsAndDifferencesSurviveIt) {
  // Elapsed times are unsigned 32-bit differences of the tick count, so a start just before the wrap
  // still measures right: the count must wrap, not stop at its top.
  qx::VirtualClock clock(0xFFFFFF00u);
  const uint32_t start = qx::GetTickCount();
  EXPECT_EQ(start, 0xFFFFFF00u);
  qx::Sleep(0x200);
  EXPECT_EQ(qx::GetTickCount(), 0x100u) << "wrapped";
  EXPECT_EQ(qx::GetTickCount() - start, 0x200u);
}

TEST_F(ClockTest, ProtocolDeadlineRunsOnTheVirtualClockWithoutTheFloor) {
  qx::VirtualClock clock;
  const qx::ProtocolDeadline deadline(3000);
  qx::Sleep(2999);
  EXPECT_FALSE(deadline.Expired());
  EXPECT_EQ(deadline.RemainingRealMs(), 1u);
  clock.Advance(1);
  EXPECT_TRUE(deadline.Expired());
  EXPECT_EQ(deadline.ElapsedMs(), 3000u);
}

// The emulator's link model runs on virtual nanoseconds: the tick count's time without its wrap, and waits
// for them that are never short.
TEST_F(ClockTest, NanosecondTimeRunsWithTheTickCountWithoutItsWrap) {
  {
    qx::VirtualClock clock(0xFFFFFF00u);
    EXPECT_EQ(qx::VirtualNs(), 0xFFFFFF00ull * 1000000);
    qx::Sleep(0x200);
    EXPECT_EQ(qx::GetTickCount(), 0x100u);
    EXPECT_EQ(qx::VirtualNs(), (0xFFFFFF00ull + 0x200) * 1000000) << "no wrap";
  }
  qx::SetTimeScale(0.01);
  const uint32_t before = qx::GetTickCount();
  const uint64_t ns = qx::VirtualNs();
  const uint32_t after = qx::GetTickCount();
  EXPECT_LE(before, ns / 1000000 + 1);
  EXPECT_LE(ns / 1000000, after + 1ull);
  EXPECT_EQ(qx::ScaledDurationNs(1000000001).count(), 10000001) << "rounded up";
  qx::SetTimeScale(1.0);
  EXPECT_EQ(qx::ScaledDurationNs(1234567).count(), 1234567);
}

}  // namespace
