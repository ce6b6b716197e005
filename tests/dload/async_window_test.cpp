// The pipelined write's window on bytes: no exchange, no clock. A model phone takes the packets in order
// and queues a record every K packets and one for the final packet; the host's waits take what is queued.
#include "dload/async_window.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using EStep = CAsyncWindow::EStep;
using EFault = CAsyncWindow::EFault;

ST_ACK_RECORD Rec(uint32_t seq, uint32_t step, uint32_t err = 0) { return ST_ACK_RECORD{seq, step, err, 0}; }

// Runs a write against a phone with acknowledgement step K. Each wait takes at most `perWait` queued
// records (0: all). Returns "" on success, else what went wrong.
std::string RunWrite(uint32_t size, uint32_t pkt, uint32_t window, uint32_t K, size_t perWait = 0) {
  CAsyncWindow w(size, pkt, window);
  std::deque<ST_ACK_RECORD> queued;
  int64_t recorded = -1;
  uint64_t offset = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    const EStep s = w.Next();
    if (s == EStep::Done) return offset == size ? "" : "done after " + std::to_string(offset) + " bytes";
    if (s == EStep::Failed) return "failed " + std::to_string(static_cast<int>(w.Fault().kind));
    bool wait = true;
    if (s == EStep::Send) {
      const ST_ASYNC_PACKET p = w.Packet();
      if (p.dwOffset != offset || p.dwLen == 0 || offset + p.dwLen > size) return "bad packet";
      const uint32_t kind = p.dwSeq + 1 == w.PacketCount() ? ASYNC_KIND_FINAL : p.dwSeq ? ASYNC_KIND_NEXT : 0;
      if (p.dwKind != kind) return "kind " + std::to_string(p.dwKind) + " at " + std::to_string(p.dwSeq);
      offset += p.dwLen;
      w.OnSent();
      if (p.dwKind == ASYNC_KIND_FINAL || p.dwSeq - recorded == K) {
        queued.push_back(Rec(p.dwSeq, static_cast<uint32_t>(p.dwSeq - recorded)));
        recorded = p.dwSeq;
      }
      wait = p.bWait;
    }
    if (!wait) continue;
    // A wait with nothing due is a time-out on a real phone.
    if (queued.empty()) return "stalled at packet " + std::to_string(w.SentCount());
    std::vector<ST_ACK_RECORD> answer;
    while (!queued.empty() && (perWait == 0 || answer.size() < perWait)) {
      answer.push_back(queued.front());
      queued.pop_front();
    }
    w.OnAnswer(answer);
  }
  return "endless";
}

TEST(AsyncWindow, EveryStepUpToTheWindowFinishesWithoutAStall) {
  for (const uint32_t W : {15u, 25u}) {
    for (uint32_t K = 1; K <= W; ++K) {
      for (const uint32_t packets : {2u, W - 1, W, W + 1, 3 * W + 2}) {
        for (const size_t perWait : {size_t{0}, size_t{1}}) {
          const uint32_t size = packets * 100 - 37;
          EXPECT_EQ(RunWrite(size, 100, W, K, perWait), "")
              << "window " << W << " step " << K << " packets " << packets << " per wait " << perWait;
        }
      }
    }
  }
}

TEST(AsyncWindow, TheDefaultPhoneSendsAWholeWindowBeforeEachWait) {
  CAsyncWindow w(40 * 16384, 16384, 15);
  for (uint32_t seq = 0; seq < 15; ++seq) {
    ASSERT_EQ(w.Next(), EStep::Send);
    EXPECT_EQ(w.Packet().bWait, seq == 14) << seq;
    w.OnSent();
  }
  EXPECT_EQ(w.OnAnswer(std::vector{Rec(14, 15)}), 15u);
  EXPECT_EQ(w.Packet().dwSeq, 15u);
  EXPECT_EQ(w.Packet().dwKind, ASYNC_KIND_NEXT);
}

TEST(AsyncWindow, SmallImagesGoOutAsAFirstAndAFinalPacket) {
  struct {
    uint32_t size;
    uint32_t len0, len1;
  } cases[] = {{10000, 5000, 5000}, {16384, 8192, 8192}, {3, 2, 1}, {2, 1, 1}};
  for (const auto& c : cases) {
    CAsyncWindow w(c.size, 16384, 15);
    ASSERT_EQ(w.PacketCount(), 2u) << c.size;
    ST_ASYNC_PACKET p = w.Packet();
    EXPECT_EQ(p.dwKind, ASYNC_KIND_FIRST);
    EXPECT_FALSE(p.bWait);
    EXPECT_EQ(p.dwLen, c.len0);
    w.OnSent();
    p = w.Packet();
    EXPECT_EQ(p.dwKind, ASYNC_KIND_FINAL);
    EXPECT_TRUE(p.bWait);
    EXPECT_EQ(p.dwOffset, c.len0);
    EXPECT_EQ(p.dwLen, c.len1);
    w.OnSent();
    w.OnAnswer(std::vector{Rec(1, 2)});
    EXPECT_EQ(w.Next(), EStep::Done) << c.size;
  }
  CAsyncWindow one(1, 16384, 15);
  EXPECT_EQ(one.Next(), EStep::Failed);
  EXPECT_EQ(one.Fault().kind, EFault::TooSmall);
  // A full last packet is the final one.
  CAsyncWindow two(2 * 16384, 16384, 15);
  EXPECT_EQ(two.PacketCount(), 2u);
}

// A 40-packet write (window 25): before each answer the host sends what the window allows, `sent` in all.
struct SAnswerCase {
  const char* what;
  uint32_t sent;
  std::vector<std::vector<ST_ACK_RECORD>> answers;
  EFault fault;  // None: the write is still going and acknowledged `acked` packets
  int64_t acked;
};

TEST(AsyncWindow, RecordsMustCoverEverySentPacketExactlyOnce) {
  const SAnswerCase cases[] = {
      {"one record per window", 25, {{Rec(24, 25)}}, EFault::None, 25},
      {"several records in one answer", 25, {{Rec(6, 7), Rec(13, 7), Rec(20, 7)}}, EFault::None, 21},
      {"a repeat of the last record covers nothing", 25, {{Rec(24, 25), Rec(24, 25)}}, EFault::None, 25},
      {"a late record and the repeated packet's record in one wait",
       25,
       {{Rec(13, 14)}, {Rec(24, 11), Rec(24, 11)}},
       EFault::None,
       25},
      {"a repeat with step 0", 25, {{Rec(24, 25)}, {Rec(24, 0)}}, EFault::None, 25},
      {"record 1 answering the second window", 40, {{Rec(24, 25)}, {Rec(1, 15)}}, EFault::Sequence, 25},
      {"record 1 with a huge step", 25, {{Rec(1, 1000)}}, EFault::Sequence, 0},
      {"a record covering too few", 25, {{Rec(24, 20)}}, EFault::Sequence, 0},
      {"a record covering too many", 25, {{Rec(6, 7)}, {Rec(13, 9)}}, EFault::Sequence, 7},
      {"a gap", 25, {{Rec(4, 5), Rec(14, 5)}}, EFault::Sequence, 5},
      {"going back", 25, {{Rec(14, 15), Rec(9, 5)}}, EFault::Sequence, 15},
      {"an earlier record repeated", 25, {{Rec(9, 10), Rec(14, 5), Rec(9, 10)}}, EFault::Sequence, 15},
      {"a record for a packet not sent", 25, {{Rec(25, 26)}}, EFault::Unsent, 0},
      {"a lost packet", 25, {{Rec(9, 10), Rec(24, 12, ACK_ERR_PACKET_LOST)}}, EFault::PacketLost, 10},
      {"a write error", 25, {{Rec(24, 25, 7)}}, EFault::WriteError, 0},
  };
  for (const SAnswerCase& c : cases) {
    CAsyncWindow w(40 * 16384, 16384, 25);
    // Before each answer, as many packets as the window allows, up to `sent` in all.
    for (const auto& a : c.answers) {
      while (w.SentCount() < c.sent && w.Next() == EStep::Send) w.OnSent();
      w.OnAnswer(a);
    }
    EXPECT_EQ(w.SentCount(), c.sent) << c.what;
    EXPECT_EQ(w.Fault().kind, c.fault) << c.what;
    EXPECT_EQ(w.AckedCount(), c.acked) << c.what;
    EXPECT_EQ(w.Next() == EStep::Failed, c.fault != EFault::None) << c.what;
  }
}

TEST(AsyncWindow, TheFinalRecordMustCoverThePacketsSinceThePreviousOne) {
  // 20 packets, window 15: record 14 opens the window, then 5 more packets; the final record claims
  // fewer packets than were sent since record 14.
  for (const uint32_t step : {1u, 4u, 5u}) {
    CAsyncWindow w(20 * 16384, 16384, 15);
    while (w.Next() == EStep::Send && w.SentCount() < 15) w.OnSent();
    w.OnAnswer(std::vector{Rec(14, 15)});
    while (w.Next() == EStep::Send) w.OnSent();
    ASSERT_EQ(w.SentCount(), 20);
    w.OnAnswer(std::vector{Rec(19, step)});
    EXPECT_EQ(w.Next(), step == 5 ? EStep::Done : EStep::Failed) << step;
  }
}

TEST(AsyncWindow, AnswersThatAcknowledgeNothingNewEndTheWrite) {
  // A phone that answers every wait with its last record again: the write must give up within a bound
  // a station can live with, not after billions of answers.
  CAsyncWindow w(40 * 16384, 16384, 15);
  while (w.Next() == EStep::Send) w.OnSent();
  w.OnAnswer(std::vector{Rec(14, 15)});
  while (w.Next() == EStep::Send) w.OnSent();
  ASSERT_EQ(w.Next(), EStep::Wait);
  int answers = 0;
  while (w.Next() == EStep::Wait && answers < 200) {
    w.OnAnswer(std::vector{Rec(14, 15)});
    ++answers;
  }
  EXPECT_EQ(w.Next(), EStep::Failed) << answers << " answers";
  EXPECT_EQ(w.Fault().kind, EFault::Idle);
  EXPECT_GT(answers, 8) << "a few repeats are no reason to give up";
  // Progress in between starts the count again.
  CAsyncWindow v(40 * 16384, 16384, 15);
  while (v.Next() == EStep::Send) v.OnSent();
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 8; ++i) v.OnAnswer({});
    v.OnAnswer(std::vector{Rec(static_cast<uint32_t>(round), 1)});
  }
  EXPECT_NE(v.Next(), EStep::Failed);
}

TEST(AsyncWindow, DecodesOnlyAWholeRecord) {
  std::vector<uint8_t> b{0x50, 0x10, 7, 0, 0, 0, 8, 0, 0, 0, 0x30, 0, 0, 0, 0x22};
  const auto r = DecodeAckRecord(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dwSeq, 7u);
  EXPECT_EQ(r->dwStep, 8u);
  EXPECT_EQ(r->dwErr, ACK_ERR_PACKET_LOST);
  EXPECT_EQ(r->byNandErr, 0x22);
  EXPECT_FALSE(DecodeAckRecord(std::span(b).first(14)));
  b.push_back(0);
  EXPECT_FALSE(DecodeAckRecord(b));
  b.pop_back();
  b[1] = 0x11;
  EXPECT_FALSE(DecodeAckRecord(b));
}

}  // namespace
