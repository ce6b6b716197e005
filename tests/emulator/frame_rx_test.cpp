// The phone's receive side: stuffed frames, raw frames with flags inside the payload, damaged frames.
#include "emulator/frame_rx.h"

#include <gtest/gtest.h>

namespace qx::emu {
namespace {

// A server whose 0x50 requests are 6 bytes long when sent raw; it expects raw frames unless told not to.
class RawServer : public IProtocolServer {
 public:
  const char* Name() const override { return "raw"; }
  PhoneMode Mode() const override { return PhoneMode::Download; }
  void OnFrame(CPhoneModel&, std::span<const uint8_t>, IResponder&) override {}
  // The length counts the payload alone, without flags and checksum. With a known length the
  // receiver can pass over flag bytes inside the payload; no value means that the frame is stuffed
  // and ends at the next flag.
  std::optional<size_t> RawRequestLength(std::span<const uint8_t> head) const override {
    if (raw && !head.empty() && head[0] == 0x50) return 6;
    return std::nullopt;
  }
  bool raw = true;
};

// Nothing is escaped. The checksum follows the payload low byte first, so the 6-byte payload
// becomes 10 bytes with its two flags.
std::vector<uint8_t> RawFrame(const std::vector<uint8_t>& p) {
  const uint16_t f = fcs::Compute(p.data(), p.size());
  std::vector<uint8_t> v(p.size() + 4);
  v.front() = 0x7E;
  std::copy(p.begin(), p.end(), v.begin() + 1);
  v[p.size() + 1] = static_cast<uint8_t>(f);
  v[p.size() + 2] = static_cast<uint8_t>(f >> 8);
  v.back() = 0x7E;
  return v;
}

// The bytes are copied out because the buffer is reached through the local encoder object, which
// ends with this function.
std::vector<uint8_t> StuffedFrame(const std::vector<uint8_t>& p) {
  CAsync a;
  a.ComputeTxCRC(p.data(), static_cast<int>(p.size()), 1, 0);
  return {a.m_pTxBuf, a.m_pTxBuf + a.m_nTxLen};
}

TEST(FrameRxTest, DecodesStuffedAndRawFramesWholeAndByteByByte) {
  const std::vector<uint8_t> payload = {0x50, 0x7E, 0x7D, 0x01, 0x7E, 0x02};
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool raw;  // the server expects raw frames, and the frame is one
  } const cases[] = {
      {"raw frame with flags and escapes inside", RawFrame(payload), true},
      {"the same payload stuffed, where stuffed frames are expected", StuffedFrame(payload), false},
      {"dummy flags before a raw frame",
       [&] {
         auto v = RawFrame(payload);
         v.insert(v.begin(), {0x7E, 0x7E, 0x7E});
         return v;
       }(),
       true},
  };
  for (const auto& c : cases) {
    // Whole, byte by byte and in threes: a 10-byte raw frame arrives as 3, 3, 3 and 1, so the
    // receiver has to keep its state between calls.
    for (size_t chunk : {c.bytes.size(), size_t{1}, size_t{3}}) {
      RawServer srv;
      srv.raw = c.raw;
      CPhoneFrameRx rx;
      CPhoneFrameRx::Event ev = CPhoneFrameRx::kNone;
      size_t off = 0;
      // The loop ends at the first event of any kind, so the leading dummy flags must not be
      // reported as a frame of their own.
      while (off < c.bytes.size() && ev == CPhoneFrameRx::kNone) {
        size_t used = 0;
        const size_t n = std::min(chunk, c.bytes.size() - off);
        ev = rx.Feed(c.bytes.data() + off, n, &used, &srv);
        off += used;
      }
      ASSERT_EQ(ev, CPhoneFrameRx::kGood) << c.what << " chunk " << chunk;
      EXPECT_EQ(std::vector<uint8_t>(rx.Payload().begin(), rx.Payload().end()), payload) << c.what;
      EXPECT_EQ(rx.LastWasRaw(), c.raw) << c.what;
    }
  }
}

TEST(FrameRxTest, AFrameOfTheWrongFormIsBad) {
  const std::vector<uint8_t> payload = {0x50, 0x7E, 0x7D, 0x01, 0x7E, 0x02};
  for (const bool expectRaw : {true, false}) {
    RawServer srv;
    srv.raw = expectRaw;
    const auto bytes = expectRaw ? StuffedFrame(payload) : RawFrame(payload);
    CPhoneFrameRx rx;
    size_t off = 0, used = 0;
    CPhoneFrameRx::Event ev = CPhoneFrameRx::kNone;
    bool good = false;
    // Runs through all bytes and remembers any good event, since a wrong frame may be dropped
    // early and its remainder must not pass as a frame. Read as stuffed, the raw form ends at the
    // flag right after 0x50. Read as raw, the stuffed form has 0x02 where the closing flag should
    // be.
    while (off < bytes.size()) {
      ev = rx.Feed(bytes.data() + off, bytes.size() - off, &used, &srv);
      off += used;
      good |= ev == CPhoneFrameRx::kGood;
    }
    EXPECT_FALSE(good) << (expectRaw ? "stuffed where raw is expected" : "raw where stuffed is expected");
  }
}

TEST(FrameRxTest, DamagedFramesAreReportedAndAssemblyGoesOn) {
  RawServer srv;
  CPhoneFrameRx rx;
  auto bad = StuffedFrame({0x0C});
  bad[1] ^= 0x01;
  std::vector<uint8_t> stream = bad;
  const auto good = StuffedFrame({0x0A});
  stream.insert(stream.end(), good.begin(), good.end());
  size_t used = 0;
  EXPECT_EQ(rx.Feed(stream.data(), stream.size(), &used, &srv), CPhoneFrameRx::kBad);
  size_t used2 = 0;
  EXPECT_EQ(rx.Feed(stream.data() + used, stream.size() - used, &used2, &srv), CPhoneFrameRx::kGood);
  EXPECT_EQ(rx.Payload()[0], 0x0A);
  // A frame that ends in a lone escape byte.
  const std::vector<uint8_t> esc = {0x7E, 0x0C, 0x7D, 0x7E};
  EXPECT_EQ(rx.Feed(esc.data(), esc.size(), &used, nullptr), CPhoneFrameRx::kBad);
  // No closing flag within a buffer's worth of bytes.
  std::vector<uint8_t> flood(HDLC_BUF_SIZE + 10, 0x55);
  EXPECT_EQ(rx.Feed(flood.data(), flood.size(), &used, nullptr), CPhoneFrameRx::kOverflow);
  EXPECT_EQ(used, HDLC_BUF_SIZE + 1) << "the byte that did not fit is the last one taken";
  EXPECT_EQ(rx.Pending(), 0u);
}

}  // namespace
}  // namespace qx::emu
