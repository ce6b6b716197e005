// The phone's link model on numbers: a stop-and-wait exchange takes exactly the bytes over the rate plus
// the turnaround, whatever the chunks the host's bytes come in, with nothing rounded to milliseconds.
#include "emulator/link_timing.h"

#include <gtest/gtest.h>

namespace qx::emu {
namespace {

constexpr uint64_t kMs = CLinkTiming::kNsPerMs;
constexpr uint64_t kStart = 5 * 1000 * kMs;  // any virtual time

// n bytes at 1.2 MB/s, in nanoseconds, rounded down.
constexpr uint64_t At12(uint64_t n) { return n * 1000000000ull / 1200000; }

TEST(LinkTiming, AStopAndWaitExchangeTakesItsFloorWithoutRounding) {
  CLinkTiming link(LinkModel{1200000, 1});
  ASSERT_TRUE(link.Modelled());
  // A 4 KiB block request (4110 bytes framed) answered by a 5-byte acknowledgement, 100 times over.
  uint64_t now = kStart;
  for (int i = 0; i < 100; ++i) {
    const uint64_t arrived = link.Received(now, 4110);
    const uint64_t left = link.AnswerDue(arrived, 5, 0);
    now = left;  // the host sends the next request as the answer arrives
  }
  // 100 x (3.425 ms + 1 ms + 4.17 us): a model rounding each step up to a millisecond is 100 ms or more
  // longer, one that rounds down as much shorter.
  const uint64_t floor = At12(100 * (4110 + 5)) + 100 * kMs;
  EXPECT_NEAR(static_cast<double>(now - kStart), static_cast<double>(floor), 2.0);
}

TEST(LinkTiming, ChunksOfAnySizeAddUpToTheRateAndAnIdleLineStartsAfresh) {
  struct Case {
    const char* what;
    size_t chunk;
  };
  for (const Case c : {Case{"one chunk", 16464}, Case{"4095-byte reads", 4095}, Case{"byte by byte", 1},
                       Case{"odd chunks", 7}}) {
    CLinkTiming link(LinkModel{1200000, 1});
    uint64_t due = 0;
    for (size_t sent = 0; sent < 16464; sent += c.chunk)
      due = link.Received(kStart, std::min(c.chunk, 16464 - sent));
    EXPECT_NEAR(static_cast<double>(due - kStart), static_cast<double>(At12(16464)), 1.0) << c.what;
    // Bytes that come once the line is idle start from their own time, not from the last ones.
    const uint64_t later = due + 50 * kMs;
    EXPECT_EQ(link.Received(later, 12), later + At12(12)) << c.what;
  }
}

TEST(LinkTiming, AnswersQueueBehindTheLineAndDelayedOnesKeepTheirTime) {
  CLinkTiming link(LinkModel{1200000, 1});
  // Two answers of one request: the second waits for the first to have left.
  const uint64_t first = link.AnswerDue(kStart, 1200, 0);
  EXPECT_EQ(first, kStart + kMs + At12(1200));
  const uint64_t second = link.AnswerDue(kStart, 1200, 0);
  EXPECT_EQ(second, first + At12(1200));
  // The phone's own work comes before the turnaround; a delayed answer leaves at its time.
  EXPECT_EQ(link.AnswerDue(second + 10 * kMs, 6, 3), second + 10 * kMs + 4 * kMs + At12(6));
  EXPECT_EQ(link.AnswerDue(kStart, 6, 40, false), kStart + 41 * kMs);
  // No link model: the bytes arrive as read and answers leave at once.
  CLinkTiming none(LinkModel{});
  EXPECT_FALSE(none.Modelled());
  EXPECT_EQ(none.AnswerDue(kStart, 100, 0), kStart);
}

}  // namespace
}  // namespace qx::emu
