#include "link/async.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "support/files.h"

namespace {

using qxtest::Bytes;

// Returns a copy of the complete wire frame, flags included, so it outlives the local framer. A
// payload that ComputeTxCRC refuses leaves m_nTxLen at 0 and comes back as an empty vector. The
// defaults give a stuffed DIAG request.
Bytes Frame(const Bytes& payload, int diag = 1, int mode = 0) {
  CAsync a;
  a.ComputeTxCRC(payload.data(), static_cast<int>(payload.size()), diag, mode);
  return Bytes(a.m_pTxBuf, a.m_pTxBuf + a.m_nTxLen);
}

// 0x906E is the published check value of this CRC-16 for the text 123456789. The lengths sit just
// below, on and above 16 and 128 and then run to large blocks, where a block-wise path can go
// wrong at its edges or in its remainder. Starting from 0x1234 shows that an FCS already in
// progress is carried on, not restarted.
TEST(Fcs, KnownAnswersAndFastPathMatchesBytewise) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(qx::fcs::Compute(check, sizeof check), 0x906E);
  std::mt19937 rng(7);
  Bytes data(20000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 127u, 128u, 129u, 191u, 200u, 1000u, 16384u, 20000u})
    EXPECT_EQ(qx::fcs::Update(0x1234, data.data(), n), qx::fcs::UpdateBytewise(0x1234, data.data(), n)) << n;
}

// A stuffed byte becomes 7D followed by the byte XOR 20, so 7E goes out as 7D 5E. The FCS follows
// low byte first: 0x741A for 7E 01 is sent as 1A 74. The stuffed and the raw frame carry the same
// two bytes, which pins the order: FCS first, stuffing after.
TEST(AsyncTx, FramesByteForByte) {
  struct Case {
    const char* what;
    Bytes payload;
    int diag, mode;
    Bytes frame;
  } cases[] = {
      {"plain DIAG request",
       {0x4B, 0xFC, 0x04, 0x00},
       1,
       0,
       {0x7E, 0x4B, 0xFC, 0x04, 0x00, 0x8B, 0x64, 0x7E}},
      {"flag in payload stuffed, FCS over the unstuffed bytes",
       {0x7E, 0x01},
       1,
       0,
       {0x7E, 0x7D, 0x5E, 0x01, 0x1A, 0x74, 0x7E}},
      {"raw frame in framing mode 2", {0x7E, 0x01}, 0, 2, {0x7E, 0x7E, 0x01, 0x1A, 0x74, 0x7E}},
      {"DIAG request stuffed whatever the framing mode",
       {0x7E, 0x01},
       1,
       2,
       {0x7E, 0x7D, 0x5E, 0x01, 0x1A, 0x74, 0x7E}},
      {"catalogue example", {0x01, 0x02, 0x03, 0x04}, 0, 0, {0x7E, 0x01, 0x02, 0x03, 0x04, 0x91, 0x39, 0x7E}},
  };
  for (const auto& c : cases) EXPECT_EQ(Frame(c.payload, c.diag, c.mode), c.frame) << c.what;
}

TEST(AsyncTx, FcsBytesAreStuffedAndPipelinedLengthGoesRaw) {
  // Find a 2-byte payload whose FCS holds a 7D or 7E byte; it must appear escaped.
  for (int v = 0; v < 65536; ++v) {
    const Bytes p = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    // Payloads that need escaping themselves are skipped, so an escape in the frame can only come
    // from the FCS.
    if (p[0] == 0x7E || p[0] == 0x7D || p[1] == 0x7E || p[1] == 0x7D) continue;
    const uint16_t fcs = qx::fcs::Compute(p.data(), 2);
    if ((fcs & 0xFF) != 0x7E && (fcs >> 8) != 0x7D) continue;
    const Bytes f = Frame(p);
    // Unescaped, the frame is 6 bytes: two flags, two payload bytes and two FCS bytes. One escape
    // makes it at least 7.
    EXPECT_GE(f.size(), 7u);
    for (size_t i = 1; i + 1 < f.size(); ++i) EXPECT_NE(f[i], 0x7E);
    break;
  }
  // The length alone selects raw sending here, as the framing mode is 0. Raw adds only two flags
  // and two FCS bytes, 16918 in all; stuffed, each 7E takes two bytes, 2 * 16914 + 4 = 33832.
  Bytes big(HDLC_RAW_REQ_LEN, 0x7E);
  EXPECT_EQ(Frame(big, 0, 0).size(), big.size() + 4) << "16914 bytes are sent raw";
  EXPECT_EQ(Frame(big, 1, 0).size(), 2 * big.size() + 4) << "unless it is a DIAG request";
  // Stuffing would double this to 80000 bytes before flags and FCS.
  Bytes tooBig(40000, 0x7D);
  EXPECT_EQ(Frame(tooBig).size(), 0u) << "a payload that cannot fit leaves no frame";
}

// Feeds the stream in chunks and returns the payloads of the good frames and the count of bad ones.
struct FeedResult {
  // Each entry is the decoded frame with its two FCS bytes still at the end.
  std::vector<Bytes> good;
  int bad = 0;
};
// One FeedRx call reports at most one frame, so the offset moves by what was used and the rest of
// the chunk is offered again. The loop ends only because each call takes at least one byte. A good
// frame is copied before the next call.
FeedResult FeedAll(CAsync& a, const Bytes& s, size_t chunk) {
  FeedResult r;
  for (size_t off = 0; off < s.size();) {
    const size_t n = std::min(chunk, s.size() - off);
    size_t used = 0;
    const auto ev = a.FeedRx(s.data() + off, n, &used);
    EXPECT_LE(used, n);
    if (ev == CAsync::RX_GOOD) r.good.emplace_back(a.m_pRxBuf, a.m_pRxBuf + a.m_nRxLen);
    if (ev == CAsync::RX_BAD) ++r.bad;
    // Bytes may be left over only when a frame ended; without an event the whole piece must have
    // been taken.
    if (ev == CAsync::RX_NONE) {
      EXPECT_EQ(used, n);
    }
    off += used;
  }
  return r;
}

TEST(AsyncRx, AssemblyInAnyChunking) {
  const Bytes f1 = Frame({0x7E, 0x01});
  const Bytes f2 = Frame({0x4B, 0xFC, 0x04, 0x00});
  Bytes corrupt = f2;
  // FC becomes FD in the second payload byte while the FCS stays as it was, so the check must
  // fail.
  corrupt[2] ^= 0x01;
  // An escape byte needs a partner, but here the closing flag follows it directly.
  Bytes escEnd = {0x7E, 0x01, 0x02, 0x7D, 0x7E};
  struct Case {
    const char* what;
    Bytes stream;
    size_t good;
    int bad;
  } cases[] = {
      {"leading flags dropped", Bytes{0x7E, 0x7E, 0x7E}, 0, 0},
      {"two frames back to back sharing no flag",
       [&] {
         Bytes s = f1;
         s.insert(s.end(), f2.begin(), f2.end());
         return s;
       }(),
       2, 0},
      {"flags between frames produce nothing",
       [&] {
         Bytes s = {0x7E, 0x7E, 0x7E};
         // The opening flag is cut off, so the last of the three flags before it has to open the
         // frame. The second frame likewise relies on the idle flags ahead of it.
         s.insert(s.end(), f1.begin() + 1, f1.end());
         s.insert(s.end(), {0x7E, 0x7E});
         s.insert(s.end(), f2.begin() + 1, f2.end());
         return s;
       }(),
       2, 0},
      {"one altered bit fails", corrupt, 0, 1},
      {"frame ending in the escape byte is rejected", escEnd, 0, 1},
  };
  for (const auto& c : cases) {
    // Size 1 puts a call boundary between all bytes, 3 cuts frames at odd places, and 1024 holds
    // each whole stream, so two frames arrive in one piece.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1024}}) {
      CAsync a;
      const auto r = FeedAll(a, c.stream, chunk);
      EXPECT_EQ(r.good.size(), c.good) << c.what << " chunk " << chunk;
      EXPECT_EQ(r.bad, c.bad) << c.what << " chunk " << chunk;
    }
  }
  CAsync a;
  // In pieces of 2 the first one is 7E 7D and the next starts with 5E: the pending escape must
  // survive from one call to the next.
  const auto r = FeedAll(a, f1, 2);
  ASSERT_EQ(r.good.size(), 1u);
  EXPECT_EQ(r.good[0], (Bytes{0x7E, 0x01, 0x1A, 0x74})) << "decoded payload keeps its FCS bytes";
}

TEST(AsyncRx, BadFrameDumpAndOverlongFrame) {
  CAsync a;
  const Bytes bad = {0x7E, 0x7E, 0x10, 0x20, 0x30, 0x7E};
  size_t used = 0;
  ASSERT_EQ(a.FeedRx(bad.data(), bad.size(), &used), CAsync::RX_BAD);
  const auto dump = a.LastAssembled();
  // The dump drops both leading flags but keeps the closing one.
  EXPECT_EQ(Bytes(dump.begin(), dump.end()), (Bytes{0x10, 0x20, 0x30, 0x7E}));

  // More than a buffer's worth without a flag: discarded, and the next frame still decodes.
  Bytes junk(HDLC_BUF_SIZE + 100, 0x55);
  EXPECT_EQ(a.FeedRx(junk.data(), junk.size(), &used), CAsync::RX_NONE);
  // The overflow is counted but raises no event. The bytes after it start a new partial frame,
  // still open when the call returns.
  EXPECT_EQ(a.OverflowCount(), 1u);
  const Bytes f = Frame({0x01, 0x02});
  EXPECT_EQ(a.FeedRx(f.data(), f.size(), &used), CAsync::RX_BAD) << "the tail of the junk ends at the flag";
  // The first flag of f closed the junk and also serves as the opening flag of the real frame, so
  // feeding goes on from the second byte.
  EXPECT_EQ(a.FeedRx(f.data() + 1, f.size() - 1, &used), CAsync::RX_GOOD);
}

TEST(AsyncRx, RealModemFrameAndRoundTrips) {
  std::ifstream in(QX_VECTORS_DIR "/real-diag-frame-0x40.bin", std::ios::binary);
  ASSERT_TRUE(in) << "vector file missing";
  const Bytes raw((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(raw.size(), 221u);
  CAsync a;
  size_t used = 0;
  ASSERT_EQ(a.FeedRx(raw.data(), raw.size(), &used), CAsync::RX_GOOD);
  EXPECT_EQ(used, raw.size());
  // The 216 bytes are 214 of payload and 2 of FCS. With the closing flag that makes 217, so 4
  // bytes of the 221 in the capture are escapes.
  EXPECT_EQ(a.m_nRxLen, 216);
  EXPECT_EQ(a.m_pRxBuf[0], 0x40);
  // Re-encoding the decoded payload gives the captured frame back (the capture has no opening flag).
  const Bytes payload(a.m_pRxBuf, a.m_pRxBuf + 214);
  const Bytes again = Frame(payload);
  EXPECT_EQ(Bytes(again.begin() + 1, again.end()), raw);

  std::mt19937 rng(3);
  for (size_t n : {size_t{1}, size_t{100}, size_t{4096}, size_t{16384}}) {
    Bytes p(n);
    // About one byte in four is forced to 7D or 7E, so even the short payloads are likely to
    // exercise stuffing, and the long ones do so heavily.
    for (auto& b : p) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x7D + rng() % 2 : rng());
    for (int mode : {0, 2}) {
      const Bytes f = Frame(p, 0, mode);
      CAsync rx;
      if (mode == 2) {
        // A raw frame of these bytes cannot be assembled (flags inside); only check its layout.
        EXPECT_EQ(f.size(), n + 4);
        continue;
      }
      ASSERT_EQ(rx.FeedRx(f.data(), f.size(), &used), CAsync::RX_GOOD) << n;
      // RxPayload leaves out the FCS, unlike m_pRxBuf with m_nRxLen, so it can be compared with
      // the input directly.
      EXPECT_EQ(Bytes(rx.RxPayload().begin(), rx.RxPayload().end()), p);
    }
  }
}

}  // namespace
