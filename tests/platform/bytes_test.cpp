/*
 * Checks the byte-order helpers, the range test and the bounded reader against small fixed values,
 * including sizes near SIZE_MAX.
 */
#include "platform/bytes.h"

#include <gtest/gtest.h>

namespace {

TEST(Bytes, EndianHelpersRoundTrip) {
  uint8_t b[4];
  qx::PutLe32(b, 0x11223344);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(qx::GetLe32(b), 0x11223344u);
  EXPECT_EQ(qx::GetBe32(b), 0x44332211u);
  qx::PutBe16(b, 0xABCD);
  EXPECT_EQ(b[0], 0xAB);
  EXPECT_EQ(qx::GetLe16(b), 0xCDABu);
}

TEST(Bytes, InBoundsCannotOverflow) {
  EXPECT_TRUE(qx::InBounds(10, 0, 10));
  EXPECT_TRUE(qx::InBounds(10, 10, 0));
  EXPECT_FALSE(qx::InBounds(10, 11, 0));
  EXPECT_FALSE(qx::InBounds(10, 5, 6));
  EXPECT_FALSE(qx::InBounds(10, 1, SIZE_MAX));
  // SIZE_MAX + 2 wraps to 1, so a plain offset + length <= size test would accept this range.
  EXPECT_FALSE(qx::InBounds(10, SIZE_MAX, 2));
}

TEST(Bytes, ReaderStopsAtTheEnd) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  qx::ByteReader r(data, sizeof data);
  uint32_t v = 0;
  uint16_t w = 0;
  ASSERT_TRUE(r.Le32(v));
  EXPECT_EQ(v, 0x04030201u);
  EXPECT_FALSE(r.Le16(w));  // one byte left
  // The refused read left the offset at 4, so the last byte is still readable below.
  EXPECT_EQ(r.Offset(), 4u);
  uint8_t u = 0;
  EXPECT_TRUE(r.U8(u));
  EXPECT_EQ(u, 5);
  EXPECT_FALSE(r.Skip(1));
  EXPECT_FALSE(r.Seek(6));
}

}  // namespace
