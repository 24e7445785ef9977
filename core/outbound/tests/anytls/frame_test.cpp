/*
 * Checks the frame codec in both directions against bytes written out by hand: a command byte, a
 * four-byte stream id and a two-byte length, both big-endian, then the data. Encoding appends to
 * the caller's buffer and refuses data over the length field's limit. Decoding works on a buffered
 * prefix, with frame_bytes_needed telling a reader how much must be there before
 * decode_anytls_frame can succeed.
 */
#include "core/outbound/anytls/frame.hpp"

#include <gtest/gtest.h>

#include "test_support/hex.hpp"

namespace tarnix::core::anytls {
namespace {

using test::hex;

TEST(AnyTlsFrame, EncodesHeaderAndData) {
  // The leading aa must survive, since the encoders append and do not overwrite.
  base::Bytes out = hex("aa");
  ASSERT_TRUE(encode_anytls_frame(Command::Push, 0x01020304, hex("0b0c"), out));
  ASSERT_TRUE(encode_anytls_frame(Command::Syn, 1, {}, out));
  ASSERT_TRUE(encode_waste_frame(1, 3, out));
  EXPECT_EQ(out, hex("aa 02 01020304 0002 0b0c  01 00000001 0000  00 00000001 0003 000000"));

  base::Bytes largest;
  ASSERT_TRUE(encode_waste_frame(7, kMaxFrameData, largest));
  EXPECT_EQ(largest.size(), kMaxFrameSize);
  EXPECT_EQ(largest[5], 0xff);
  EXPECT_EQ(largest[6], 0xff);
}

TEST(AnyTlsFrame, OversizedFramesAreRefusedAndLeaveTheBufferAlone) {
  // One byte more than the length field can express: 65535 + 1 = 65536.
  const base::Bytes big(kMaxFrameData + 1);
  base::Bytes out = hex("01 02");
  const auto data = encode_anytls_frame(Command::Push, 1, big, out);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind(), base::IoKind::InvalidInput);
  EXPECT_EQ(data.error().display(), "anytls frame too large: 65536 bytes");
  // A size taken from a padding scheme is checked before anything is
  // allocated for it.
  const auto waste = encode_waste_frame(1, std::size_t{1} << 40, out);
  ASSERT_FALSE(waste);
  EXPECT_EQ(waste.error().display(), "anytls frame too large: 1099511627776 bytes");
  EXPECT_EQ(out, hex("01 02"));
  // Shows that the 2^40 bytes asked for were not reserved before the refusal.
  EXPECT_LT(out.capacity(), 4096u);
}

TEST(AnyTlsFrame, DecodesOnlyWholeFrames) {
  const base::Bytes two = hex("02 00000001 0003 616263  03 00000009 0000");
  // Below 7 bytes the header itself is what is needed; from 7 on, the length 0003 is known and the
  // answer is 7 + 3 = 10. With all 17 bytes present it stays 10, as the second frame is not
  // counted.
  const struct {
    std::size_t have;
    std::size_t needed;
    bool whole;
  } cases[] = {{0, 7, false},  {6, 7, false},  {7, 10, false},
               {9, 10, false}, {10, 10, true}, {17, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.have);
    const base::ByteSpan buffered = base::ByteSpan(two).first(c.have);
    EXPECT_EQ(frame_bytes_needed(buffered), c.needed);
    const auto frame = decode_anytls_frame(buffered);
    ASSERT_EQ(frame.has_value(), c.whole);
    if (!frame) continue;
    EXPECT_EQ(frame->command, Command::Push);
    EXPECT_EQ(frame->stream_id, 1u);
    EXPECT_EQ(base::Bytes(frame->data.begin(), frame->data.end()), hex("616263"));
    // The size includes the header, so it is the offset of the next frame, used below to reach the
    // second one.
    EXPECT_EQ(frame->size, 10u);
  }
  const auto fin = decode_anytls_frame(base::ByteSpan(two).subspan(10));
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->command, Command::Fin);
  EXPECT_EQ(fin->stream_id, 9u);
  EXPECT_TRUE(fin->data.empty());
  // The largest length field asks for one whole frame and no more.
  EXPECT_EQ(frame_bytes_needed(hex("02 00000001 ffff")), kMaxFrameSize);
}

TEST(AnyTlsFrame, CommandBytesOutsideTheKnownOnesAreWaste) {
  // 10 is the last known command here and 11 the first beyond it, so the edge is tested from both
  // sides.
  const struct {
    std::uint8_t byte;
    Command command;
  } cases[] = {{0, Command::Waste},           {1, Command::Syn},    {5, Command::Alert},
               {10, Command::ServerSettings}, {11, Command::Waste}, {255, Command::Waste}};
  for (const auto& c : cases)
    EXPECT_EQ(command_of(c.byte), c.command) << int{c.byte};
}

}  // namespace
}  // namespace tarnix::core::anytls
