#include "ffi/pipe_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::ffi {
namespace {

using base::Bytes;

struct FrameCase {
  const char* name;
  AppMsg msg;
  Bytes frame;
};

const std::vector<FrameCase>& frame_cases() {
  static const std::vector<FrameCase> cases = {
      {"hello", Hello{1}, {0, 0, 0, 2, 0x07, 0x01}},
      {"hello_reply", HelloReply{1}, {0, 0, 0, 2, 0x08, 0x01}},
      {"stop", Stop{}, {0, 0, 0, 1, 0x04}},
      {"exit", Exit{}, {0, 0, 0, 1, 0x05}},
      {"proxy_mode_251_is_a_raw_byte", SetProxyPolicy{251}, {0, 0, 0, 2, 0x03, 0xFB}},
      {"result_start_4", Result{2, 4}, {0, 0, 0, 3, 0x0A, 0x02, 0x08}},
      {"result_setup_minus_1", Result{1, -1}, {0, 0, 0, 3, 0x0A, 0x01, 0x01}},
      {"result_start_2001", Result{2, 2001}, {0, 0, 0, 5, 0x0A, 0x02, 0xFB, 0xA2, 0x0F}},
      {"event_started",
       Event{"Started|"},
       {0, 0, 0, 0x0A, 0x06, 0x08, 'S', 't', 'a', 'r', 't', 'e', 'd', '|'}},
      {"setup_two_strings", Setup{"e", "{}"}, {0, 0, 0, 6, 0x09, 0x01, 'e', 0x02, '{', '}'}},
      {"start_tun", StartTun{"x"}, {0, 0, 0, 3, 0x00, 0x01, 'x'}},
      {"start_system", StartSystem{""}, {0, 0, 0, 2, 0x01, 0x00}},
      {"ping", Ping{"a|b"}, {0, 0, 0, 5, 0x02, 0x03, 'a', '|', 'b'}},
      {"result_min_code",
       Result{2, INT32_MIN},
       {0, 0, 0, 7, 0x0A, 0x02, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  return cases;
}

TEST(PipeCodec, WorkedFramesBothWays) {
  for (const auto& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    auto frame = encode_frame(c.msg);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, c.frame);

    auto len = decode_frame_length(base::ByteSpan(c.frame).first(4));
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, c.frame.size() - 4);
    auto msg = decode_payload(base::ByteSpan(c.frame).subspan(4));
    ASSERT_TRUE(msg) << msg.error().message;
    EXPECT_EQ(*msg, c.msg);
  }
}

TEST(PipeCodec, ReaderAcceptsLongerIntegerFormsAndIgnoresTrailingBytes) {
  // Hello with version 5 written as FB 05 00, then junk after the message.
  const Bytes payload{0x07, 0xFB, 0x05, 0x00, 0xEE, 0xEE};
  auto msg = decode_payload(payload);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, AppMsg{Hello{5}});
}

struct DecodeFailure {
  const char* name;
  Bytes payload;
  const char* description;
};

TEST(PipeCodec, DecodeFailuresAreInvalidDataWithTheirDescription) {
  const std::vector<DecodeFailure> cases = {
      {"empty_payload", {}, "unexpected end of input"},
      {"unknown_index", {11}, "unknown variant index 11 of AppMsg"},
      {"index_marker_253",
       {253, 0, 0, 0, 0, 0, 0, 0, 0},
       "invalid integer width: expected u32, found u64"},
      {"index_marker_254", {254}, "invalid integer width: expected u32, found u128"},
      {"index_marker_255", {255}, "invalid integer width: expected u32, found an invalid marker"},
      {"hello_without_version", {0x07}, "unexpected end of input"},
      {"marker_without_value", {0x07, 0xFB, 0x01}, "unexpected end of input"},
      {"string_longer_than_frame",  // announces 2^40 bytes in a tiny frame
       {0x06, 253, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'},
       "unexpected end of input"},
      {"string_not_utf8", {0x06, 0x02, 0xC3, 0x28}, "invalid utf-8 in string"},
      {"result_without_code", {0x0A, 0x02}, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = decode_payload(c.payload);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().kind, PipeErrorKind::InvalidData);
    EXPECT_EQ(msg.error().message, std::string("recv msg,decode err:") + c.description);
  }
}

TEST(PipeCodec, FrameLimitIsInclusive) {
  const Bytes at_limit{0x00, 0x40, 0x00, 0x00};
  EXPECT_EQ(decode_frame_length(at_limit), 4194304u);

  const Bytes over{0x00, 0x40, 0x00, 0x01};
  auto len = decode_frame_length(over);
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().kind, PipeErrorKind::InvalidData);
  EXPECT_EQ(len.error().message, "frame len 4194305 exceeds limit");
}

TEST(PipeCodec, WriterRefusesMessagesOverTheLimit) {
  // Payload = index 1 byte + 5-byte length + text: exactly at the limit passes.
  std::string text(kFrameLimit - 6, 'a');
  auto ok = encode_frame(Event{text});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4 + kFrameLimit);

  text.push_back('a');
  auto too_big = encode_frame(Event{text});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, PipeErrorKind::InvalidInput);
  EXPECT_EQ(too_big.error().message, "frame too large");
}

}  // namespace
}  // namespace tarnix::ffi
