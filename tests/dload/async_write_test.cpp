// The pipelined write against a scripted phone on an in-memory line and a virtual clock: acknowledgement
// patterns a well-behaved emulator never produces (gaps, foreign frames, records for unsent packets, a
// step of 0, a drain at the image's end).
#include <gtest/gtest.h>

#include "dload/dload_comm.h"
#include "tests/dload/dload_test_support.h"

namespace {

using dltest::AckRecord;
using dltest::Bytes;
using dltest::Frames;
using dltest::SPacket;

constexpr uint32_t kPkt = 16384;
constexpr uint32_t kWindow = 15;

// Answers one record per window of the first form, and one for the final packet, each covering the
// packets since the previous record.
class CGoodAcks {
 public:
  Frames operator()(const SPacket& p) {
    if (p.kind == 2 || static_cast<int64_t>(p.seq) - m_last == kWindow) {
      const uint32_t step = static_cast<uint32_t>(p.seq - m_last);
      m_last = p.seq;
      return {AckRecord(p.seq, step)};
    }
    return {};
  }
  void Acked(uint32_t seq) { m_last = seq; }

 private:
  int64_t m_last = -1;
};

class AsyncWriteTest : public dltest::DloadLineTest {
 protected:
  using Answer = std::function<Frames(const SPacket&, size_t)>;

  // A fresh session writing an image of `size` bytes to a phone that keeps the packets' data and answers
  // each packet with the frames `answer` gives.
  void Start(size_t size, Answer answer) {
    Reopen();
    img = dltest::Pattern(size, static_cast<uint32_t>(size));
    dltest::SetImage(IMAGE_AMSS, img);
    image.assign(size, 0);
    packets.clear();
    overruns = 0;
    Serve([this, answer = std::move(answer)](const Bytes& req, int) -> Frames {
      auto pk = dltest::ReadPacket(req);
      if (!pk) return {};
      if (!qx::InBounds(image.size(), pk->offset, pk->len) || !pk->padClean || pk->len > kPkt)
        ++overruns;
      else
        std::copy(pk->data.begin(), pk->data.end(), image.begin() + pk->offset);
      pk->data = {};
      packets.push_back(*pk);
      return answer(*pk, packets.size() - 1);
    });
  }
  // Every packet in order, back to back, none past the image, the last one final.
  ::testing::AssertionResult PacketsInOrder() {
    if (overruns) return ::testing::AssertionFailure() << overruns << " overruns";
    uint64_t offset = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      const SPacket& p = packets[i];
      if (p.seq != i || p.offset != offset)
        return ::testing::AssertionFailure() << "packet " << i << ": seq " << p.seq << " offset " << p.offset;
      const uint32_t kind = i + 1 == packets.size() ? 2 : i ? 1 : 0;
      if (p.kind != kind) return ::testing::AssertionFailure() << "packet " << i << " kind " << p.kind;
      offset += p.len;
    }
    if (offset != img.size()) return ::testing::AssertionFailure() << offset << " bytes sent";
    return ::testing::AssertionSuccess();
  }
  // Frames the phone sends on its own a little later, while the host waits without sending.
  void Later(const Frames& frames) { DloadLineTest::Later(frames, 50); }

  Bytes img;
  Bytes image;  // what the phone stored
  std::vector<SPacket> packets;
  int overruns = 0;  // packets that reached past the image or carried bytes after their data
};

TEST_F(AsyncWriteTest, FortyThousandBytes) {
  CGoodAcks acks;
  Start(40000, [&](const SPacket& p, size_t) { return acks(p); });
  ASSERT_TRUE(dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS));
  EXPECT_TRUE(hdlc.ControlsClear());
  EXPECT_TRUE(PacketsInOrder());
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[2].len, 7232u);
  EXPECT_EQ(image, img);
  EXPECT_TRUE(log.Has("Dl_AsyncWrite_New : Addr -> 32768, Len -> 7232, Pos -> 32768, nPktSeq ->2"));
}

// A phone that sends a record every K packets as they arrive, and one for the final packet.
class CStepAcks {
 public:
  explicit CStepAcks(uint32_t k) : m_k(k) {}
  Frames operator()(const SPacket& p) {
    if (p.kind != 2 && static_cast<int64_t>(p.seq) - m_last != m_k) return {};
    const uint32_t step = static_cast<uint32_t>(p.seq - m_last);
    m_last = p.seq;
    return {AckRecord(p.seq, step)};
  }

 private:
  uint32_t m_k;
  int64_t m_last = -1;
};

TEST_F(AsyncWriteTest, StepsThatDoNotDivideTheWindowFinishWithoutATimeOut) {
  struct {
    uint32_t step;
    size_t size;
  } cases[] = {{7, 15 * kPkt + 1000}, {10, 40 * kPkt}, {14, 31 * kPkt + 5}, {4, 16 * kPkt}};
  for (const auto& c : cases) {
    CStepAcks acks(c.step);
    Start(c.size, [&](const SPacket& p, size_t) { return acks(p); });
    log.Mark();
    ASSERT_TRUE(dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS)) << c.step;
    EXPECT_FALSE(log.Has("RX Timeout")) << c.step;
    EXPECT_TRUE(PacketsInOrder()) << c.step;
    EXPECT_EQ(image, img) << c.step;
    EXPECT_TRUE(hdlc.ControlsClear());
  }
}

TEST_F(AsyncWriteTest, AnImageOfLessThanOnePacketIsAFirstAndAFinalPacket) {
  CStepAcks acks(15);
  Start(10000, [&](const SPacket& p, size_t) { return acks(p); });
  ASSERT_TRUE(dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS));
  EXPECT_TRUE(PacketsInOrder());
  EXPECT_EQ(packets.size(), 2u);
  EXPECT_EQ(image, img);
}

TEST_F(AsyncWriteTest, ALateRecordAndTheRepeatedPacketsRecordInOneWaitAreNoLoss) {
  // The record of the waited packet 14 misses the first wait; the exchange sends packet 14 again and
  // the late record arrives together with the phone's record for the repeat.
  CStepAcks acks(15);
  int seen14 = 0;
  Start(20 * kPkt, [&](const SPacket& p, size_t) -> Frames {
    if (p.seq == 14 && ++seen14 == 1) return {};
    if (p.seq == 14) return {AckRecord(14, 15), AckRecord(14, 15)};
    return acks(p);
  });
  SPacket late;
  late.seq = 14;
  late.kind = 1;
  acks(late);  // packets up to 14 are the late record's
  log.Mark();
  ASSERT_TRUE(dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS)) << log.Since().substr(0, 3000);
  EXPECT_TRUE(log.Has("RX Timeout"));
  EXPECT_EQ(image, img);
}

TEST_F(AsyncWriteTest, StepZeroCountsNoPacketAsSent) {
  // The second window's waited packet gets a repeat of the first record with step 0, the real record
  // only later: the host must wait without sending, then go on from packet 30.
  CGoodAcks acks;
  Start(40 * kPkt, [&](const SPacket& p, size_t) -> Frames {
    if (p.seq == 29) {
      Later({AckRecord(29, 15)});
      acks.Acked(29);
      return {AckRecord(14, 0)};
    }
    return acks(p);
  });
  ASSERT_TRUE(dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS));
  EXPECT_TRUE(PacketsInOrder());
  EXPECT_EQ(image, img);
  EXPECT_TRUE(hdlc.ControlsClear());
}

TEST_F(AsyncWriteTest, FinalPacketWaitsForItsOwnRecord) {
  // The answer to the final packet acknowledges the one before it; the final record comes later.
  CGoodAcks acks;
  Start(16 * kPkt + 5, [&](const SPacket& p, size_t) -> Frames {
    if (p.kind == 2) {
      Later({AckRecord(p.seq, 1)});
      return {AckRecord(p.seq - 1, 1)};
    }
    return acks(p);
  });
  ASSERT_TRUE(dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS));
  EXPECT_TRUE(PacketsInOrder());
  EXPECT_EQ(image, img);
}

struct SBadCase {
  const char* what;
  uint32_t packets;
  std::function<Frames(const SPacket&)> answer;
  const char* line;
};

TEST_F(AsyncWriteTest, BadAcknowledgementsEndTheWrite) {
  const SBadCase cases[] = {
      {"sequence gap", 20,
       [](const SPacket& p) { return p.seq == 3 ? Frames{} : Frames{AckRecord(p.seq, 1)}; },
       "[COM41] Dl_AsyncOptimizeWrite() - Lost packet seq : 3, Recieved packet seq : 4"},
      {"not a record", 20,
       [](const SPacket& p) {
         Bytes r = AckRecord(p.seq, 15);
         r[1] = 0x11;
         return p.seq == 14 ? Frames{r} : Frames{};
       },
       "Dl_AsyncOptimizeWrite - answer 0 is no acknowledgement record (15 bytes, 50 11)"},
      {"short record", 20,
       [](const SPacket& p) {
         Bytes r = AckRecord(p.seq, 15);
         r.pop_back();
         return p.seq == 14 ? Frames{r} : Frames{};
       },
       "is no acknowledgement record (14 bytes, 50 10)"},
      {"write error", 20,
       [](const SPacket& p) { return p.seq == 14 ? Frames{AckRecord(14, 15, 7, 0x22)} : Frames{}; },
       "[COM41] Dl_AsyncOptimizeWrite - ErrNo(7), Addr(0x00038000), NandErrNo(0x22)"},
      {"lost packet", 20,
       [](const SPacket& p) { return p.seq == 14 ? Frames{AckRecord(14, 9, 48)} : Frames{}; },
       "Dl_AsyncOptimizeWrite - Packet is lost! : Sent packet(14), Lost packet(9)"},
      {"record for a packet not sent", 20,
       [](const SPacket& p) { return p.seq == 14 ? Frames{AckRecord(29, 30)} : Frames{}; },
       "Record for packet seq 29, last sent packet seq : 14"},
      {"final record covering too few", 20,
       [](const SPacket& p) {
         return p.seq == 14 ? Frames{AckRecord(14, 15)} : p.kind == 2 ? Frames{AckRecord(19, 1)} : Frames{};
       },
       "[COM41] Dl_AsyncOptimizeWrite() - Lost packet seq : 15, Recieved packet seq : 19"},
      {"record 1 answering the second window, then the final record", 40,
       [](const SPacket& p) {
         return p.seq == 14   ? Frames{AckRecord(14, 15)}
                : p.seq == 29 ? Frames{AckRecord(1, 15)}
                : p.kind == 2 ? Frames{AckRecord(39, 10)}
                              : Frames{};
       },
       "[COM41] Dl_AsyncOptimizeWrite() - Lost packet seq : 29, Recieved packet seq : 1"},
      {"record 1 with a huge step", 40,
       [](const SPacket& p) {
         return p.seq == 14 ? Frames{AckRecord(1, 1000)} : p.kind == 2 ? Frames{AckRecord(39, 38)} : Frames{};
       },
       "Recieved packet seq : 1"},
      {"no acknowledgement", 3, [](const SPacket&) { return Frames{}; },
       "nResult==END_COMM || m_bRxOK == FALSE"},
      {"flood of large frames", 20,
       [](const SPacket& p) { return p.seq == 14 ? Frames(10, Bytes(30000, 0x50)) : Frames{}; },
       "Dl_AsyncOptimizeWrite - "},
  };
  for (const SBadCase& c : cases) {
    Start(c.packets * kPkt - 1, [&](const SPacket& p, size_t) { return c.answer(p); });
    log.Mark();
    EXPECT_FALSE(dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS)) << c.what;
    EXPECT_TRUE(log.Has(c.line)) << c.what << "\n" << log.Since().substr(0, 3000);
    EXPECT_TRUE(hdlc.ControlsClear()) << c.what;
    EXPECT_EQ(overruns, 0) << c.what;
  }
}

}  // namespace
