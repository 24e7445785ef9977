/*
 * Checks integer byte order, length prefixes and the refusal of reads or prefixes that do not fit.
 * Each reader moves through fixed data, so an expectation depends on the reads before it.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

namespace tarnix::base {
namespace {

TEST(ByteReader, ReadsIntegersBothOrdersAndStopsAtEnd) {
  const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteReader r(data);
  EXPECT_EQ(r.u16_be(), 0x0102);
  EXPECT_EQ(r.u16_le(), 0x0403);
  EXPECT_FALSE(r.u32_be().has_value());  // only three bytes left
  EXPECT_EQ(r.remaining(), 3u);          // a failed step consumes nothing
  EXPECT_EQ(r.u8(), 0x05);
  EXPECT_EQ(r.bytes(2)->size(), 2u);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8().has_value());
}

TEST(ByteReader, PrefixedBodyMustFit) {
  const Bytes ok{0x00, 0x02, 0xAA, 0xBB, 0xCC};
  ByteReader r(ok);
  auto body = r.prefixed_u16();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->remaining(), 2u);
  // The prefix covers AA BB only; CC stays with the outer reader.
  EXPECT_EQ(r.remaining(), 1u);

  const Bytes short_body{0x03, 0xAA};
  ByteReader s(short_body);
  EXPECT_FALSE(s.prefixed_u8());
  // The prefix asks for three bytes and one is there. The prefix byte itself is not consumed
  // either.
  EXPECT_EQ(s.remaining(), 2u);
}

TEST(ByteWriter, FillsLengthPrefixAfterBody) {
  ByteWriter w;
  w.u8(0x16);
  auto at = w.begin_prefix(3);
  w.text("abc");
  w.u32_le(0x01020304);
  // Three text bytes and four integer bytes make 7, stored big-endian in the three reserved bytes.
  ASSERT_TRUE(w.finish_prefix(at, 3));
  EXPECT_EQ(w.take(), (Bytes{0x16, 0x00, 0x00, 0x07, 'a', 'b', 'c', 0x04, 0x03, 0x02, 0x01}));

  ByteWriter big;
  auto p = big.begin_prefix(1);
  // One byte more than the 255 a one-byte prefix can express.
  big.bytes(Bytes(256, 0));
  EXPECT_FALSE(big.finish_prefix(p, 1));
}

}  // namespace
}  // namespace tarnix::base
