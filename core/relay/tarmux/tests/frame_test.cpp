// The frame codec, the settings of a relay record and the error texts, each
// from one table.
#include "core/relay/tarmux/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/relay/tarmux/tarmux_config.hpp"
#include "core/relay/tarmux/tarmux_error.hpp"
#include "test_support/hex.hpp"

namespace tarnix::core::tarmux {
namespace {

using test::hex;

// What one decode call gives.
struct Step {
  // Steps of one case share a decoder and a buffer, so bytes left over by one step are still there
  // for the next. An empty feed therefore asks for a frame that is already buffered.
  base::Bytes feed;                  // appended before the call
  std::optional<FrameHeader> frame;  // a frame with this header, or none
  // Compared only when a frame is expected; steps that wait for more bytes or fail leave it at 0.
  std::size_t body = 0;              // its body length
  std::string error;                 // or this error (kind InvalidData)
};

struct DecodeCase {
  std::string name;
  std::vector<Step> steps;
};

base::Bytes zeros(std::size_t n) {
  return base::Bytes(n, 0);
}
// Takes the first part by value, so data_5000 stays whole for the other rows while the copy grows.
base::Bytes concat(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The version is fixed because rows with another version byte expect an error and have no header
// to compare.
FrameHeader header(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return FrameHeader{kFrameVersion, type, flags, id, length};
}

TEST(TarmuxFrameDecoder, DecodesFromTable) {
  // Twelve header bytes, big-endian: version 62, type 00 for data, flags 0000, stream 3, length
  // 0x1388 = 5000. The split row feeds the header with 3000 body bytes, then 1999 to reach 4999,
  // and the last single byte completes the frame.
  const base::Bytes data_5000 = hex("62 00 0000 00000003 00001388");
  const std::vector<DecodeCase> cases = {
      {"11 bytes need more, the twelfth completes a header",
       {{hex("62 02 0001 00000000 000000"), std::nullopt},
        {hex("07"), header(FrameType::Ping, kFlagSyn, 0, 7)}}},
      {"a data body split 3000 + 2000 keeps the header",
       {{concat(data_5000, zeros(3000)), std::nullopt},
        {zeros(1999), std::nullopt},
        {zeros(1), header(FrameType::Data, 0, 3, 5000), 5000}}},
      {"a data header alone, then its body",
       {{data_5000, std::nullopt}, {zeros(5000), header(FrameType::Data, 0, 3, 5000), 5000}}},
      {"empty data frame",
       {{hex("62 00 0004 00000005 00000000"), header(FrameType::Data, kFlagFin, 5, 0), 0}}},
      {"ping and window update take any length",
       {{hex("62 02 0002 00000000 ffffffff 62 01 0000 00000009 ffffffff"),
         header(FrameType::Ping, kFlagAck, 0, 0xffffffff)},
        {{}, header(FrameType::WindowUpdate, 0, 9, 0xffffffff)}}},
      {"go away", {{hex("62 03 0000 00000000 00000001"), header(FrameType::GoAway, 0, 0, 1)}}},
      {"data at the body limit",
       {{concat(hex("62 00 0000 00000001 00040000"), zeros(262144)),
         header(FrameType::Data, 0, 1, 262144), 262144}}},
      {"data above the body limit, before any body byte",
       {{hex("62 00 0000 00000001 00040001"), std::nullopt, 0, "yamux.length=262145"}}},
      {"bad version", {{hex("00 00 0000 00000001 00000000"), std::nullopt, 0, "yamux.version=0"}}},
      {"bad version wins over a bad type",
       {{hex("61 09 0000 00000001 00000000"), std::nullopt, 0, "yamux.version=97"}}},
      {"bad type", {{hex("62 07 0000 00000001 00000000"), std::nullopt, 0, "yamux.type=7"}}},
      {"type 4", {{hex("62 04 0000 00000000 00000000"), std::nullopt, 0, "yamux.type=4"}}},
      {"two frames in one read",
       {{hex("62 00 0000 00000001 00000002 aabb 62 02 0001 00000000 00000009"),
         header(FrameType::Data, 0, 1, 2), 2},
        {{}, header(FrameType::Ping, kFlagSyn, 0, 9)},
        {{}, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoder and buffer are new for each case, so a failed case leaves nothing behind for the
    // next. The limit is inclusive: a length of 0x00040000 = 262144 passes, while 0x00040001 =
    // 262145 is refused from the header alone.
    FrameDecoder decoder(262144);
    ReadBuffer buffer;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      buffer.append(step.feed);
      auto got = decoder.decode(buffer);
      if (!step.error.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), base::IoKind::InvalidData);
        EXPECT_EQ(got.error().display(), step.error);
        // The result holds an error here, so the checks below would reach for a frame that does
        // not exist.
        continue;
      }
      ASSERT_TRUE(got) << got.error().display();
      // There are two levels: the outer result separates an error from success, the inner optional
      // a whole frame from a wait for more bytes.
      ASSERT_EQ(got->has_value(), step.frame.has_value());
      if (step.frame) {
        EXPECT_EQ((*got)->header, *step.frame);
        EXPECT_EQ((*got)->body.size(), step.body);
      }
    }
  }
}

// A large frame read in small pieces: the buffer grows to the frame and no
// further.
TEST(TarmuxFrameDecoder, BufferGrowsOnlyToTheFrame) {
  // 1 << 20 = 1048576 lies above the body length 0xc0000 = 786432, so the limit does not refuse
  // the frame.
  FrameDecoder decoder(1 << 20);
  ReadBuffer buffer;
  const base::Bytes frame = concat(hex("62 00 0000 00000001 000c0000"), base::Bytes(0xc0000, 7));
  std::size_t at = 0;
  std::optional<Frame> got;
  // Decoding comes before reading: the first call sees an empty buffer and must give no frame
  // rather than an error, and bytes_needed is asked after decode has looked at what is there.
  while (!got) {
    auto decoded = decoder.decode(buffer);
    ASSERT_TRUE(decoded);
    if (*decoded) {
      got = std::move(**decoded);
      break;
    }
    auto room = buffer.prepare(decoder.bytes_needed());
    // At most 1000 bytes go in per round, so the body takes several hundred rounds. room.size()
    // keeps the copy inside what prepare returned, and the rest of the frame bounds the last
    // round.
    const std::size_t n = std::min<std::size_t>({room.size(), 1000, frame.size() - at});
    std::copy_n(frame.begin() + at, n, room.begin());
    buffer.commit(n);
    at += n;
  }
  EXPECT_EQ(got->body, base::Bytes(0xc0000, 7));
  // The bound is the body length alone, without the 12 header bytes. Growth by doubling would
  // overshoot it: the step after 524288 is 1048576.
  EXPECT_LE(buffer.capacity(), 0xc0000u);
}

// A body handed back is filled again by the next data frame: a download
// reuses its few buffers instead of taking a new one for every frame.
TEST(TarmuxFrameDecoder, FillsBodiesHandedBack) {
  auto recycler = std::make_shared<BodyRecycler>();
  FrameDecoder decoder(1 << 20, recycler);
  base::Bytes returned;
  // Reserved but still empty: size 0 with room for 65536 bytes, so the 4 byte body below fits
  // without a new allocation.
  returned.reserve(0x10000);
  // Noted before the move, which hands over the storage itself. A reused buffer puts the body at
  // this address; a newly allocated one would sit elsewhere.
  const std::uint8_t* const room = returned.data();
  recycler->give(std::move(returned));
  ReadBuffer buffer;
  buffer.append(concat(hex("62 00 0000 00000001 00000004"), hex("01020304")));
  auto decoded = decoder.decode(buffer);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->body, hex("01020304"));
  EXPECT_EQ((*decoded)->body.data(), room);
}

TEST(TarmuxFrameEncoder, WritesHeaderThenBody) {
  base::Bytes out;
  encode_frame(ping_frame(kFlagSyn, 7), out);
  EXPECT_EQ(test::to_hex(out), "62 02 00 01 00 00 00 00 00 00 00 07");
  out.clear();
  // The id 0x01020304 has four different bytes, so a wrong byte order would show in the output.
  encode_frame(data_frame(0x01020304, kFlagAck, hex("aabbcc")), out);
  EXPECT_EQ(test::to_hex(out), "62 00 00 02 01 02 03 04 00 00 00 03 aa bb cc");
  out.clear();
  // encode_frame appends, so two calls with no clear between them leave 24 bytes in a row. The
  // go-away code travels in the length field, on stream 0: ProtocolError is written as 1.
  encode_frame(go_away_frame(GoAwayCode::ProtocolError), out);
  encode_frame(window_update_frame(3, kFlagFin, 0), out);
  EXPECT_EQ(test::to_hex(out, ""),
            "620300000000000000000001"
            "620100040000000300000000");
}

// The defaults are what an unchanged record gives, so a row lists just what differs. A row with an
// error text leaves the settings unused.
struct LayerCase {
  std::string name;
  config::TarmuxRelay record;
  std::string error;  // or the settings below
  std::chrono::seconds keepalive{30};
  bool keepalive_on = true;
  std::uint32_t window = 262144;
};

config::TarmuxRelay record() {
  return config::TarmuxRelay{config::TcpRecord{}, "k", {}};
}

TEST(TarmuxLayer, SettingsFromTable) {
  // Returns a changed copy of a new record, so a row names the one field it alters and rows cannot
  // affect one another.
  auto with = [](auto change) {
    auto r = record();
    change(r);
    return r;
  };
  const std::vector<LayerCase> cases = {
      {"defaults", record()},
      {"keepalive -5 is off", with([](auto& r) { r.keepalive_interval_secs = -5; }), "",
       std::chrono::seconds(0), false},
      {"keepalive 0 is off", with([](auto& r) { r.keepalive_interval_secs = 0; }), "",
       std::chrono::seconds(0), false},
      {"keepalive 7", with([](auto& r) { r.keepalive_interval_secs = 7; }), "",
       std::chrono::seconds(7)},
      {"window 262143", with([](auto& r) { r.max_stream_window_size = 262143; }),
       "tarmux: max_stream_window_size must be >= 262144 (256 KiB)"},
      {"window 1000", with([](auto& r) { r.max_stream_window_size = 1000; }),
       "tarmux: max_stream_window_size must be >= 262144 (256 KiB)"},
      {"window 262144", with([](auto& r) { r.max_stream_window_size = 262144; })},
      {"window 1 MiB", with([](auto& r) { r.max_stream_window_size = 1 << 20; }), "",
       std::chrono::seconds(30), true, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tarmux_layer(config::RelayConfig(c.record));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), base::IoKind::Other);
      EXPECT_EQ(got.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    // Keepalive that is off shows twice: the interval is 0 and the flag is false. An interval of
    // -5 becomes 0 and is not passed on as a negative time.
    EXPECT_EQ(got->keepalive_interval, c.keepalive);
    EXPECT_EQ(got->keepalive_enabled, c.keepalive_on);
    EXPECT_EQ(got->max_stream_window_size, c.window);
  }
}

TEST(TarmuxLayer, DefaultsAndPassThrough) {
  auto r = record();
  r.padding_min = 600;  // above the default maximum: accepted as it is
  r.route = {"a", ""};
  r.connection_write_timeout_secs = ~std::uint64_t{0};
  auto got = tarmux_layer(config::RelayConfig(r));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->padding_min, 600u);
  EXPECT_EQ(got->padding_max, 512u);
  // The empty key keeps its place. The chain header writes one 16 byte block per key, so dropping
  // it would change the header's length.
  EXPECT_EQ(got->route, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(got->psk, "k");
  EXPECT_EQ(got->max_streams_per_connection, 128u);
  EXPECT_EQ(got->max_connection_age, std::chrono::seconds(1800));
  EXPECT_EQ(got->inbound_backlog, 256u);
  EXPECT_EQ(got->max_streams, 65535u);
  // Held below what the clock can add to now.
  EXPECT_GT(got->connection_write_timeout, std::chrono::hours(24 * 365 * 50));
  // A signed 64-bit count of nanoseconds spans about 292 years, so a cap below 200 years leaves
  // room to add the current time without overflow.
  EXPECT_LT(got->connection_write_timeout, std::chrono::hours(24 * 365 * 200));

  // A record of another kind gives an error value, not a set of default settings.
  auto other = tarmux_layer(config::RelayConfig(config::TcpRecord{}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "tarmux_layer called on a non-tarmux RelayConfig");
}

TEST(TarmuxError, TextsAndIoForm) {
  const std::vector<std::pair<TarmuxError, std::string>> texts = {
      {TarmuxError::InvalidVersion, "Received a frame with an invalid version"},
      {TarmuxError::InvalidMsgType, "Received a frame with an invalid message type"},
      {TarmuxError::SessionShutdown, "Session shutdown"},
      {TarmuxError::StreamsExhausted, "No more stream ids to issue"},
      {TarmuxError::DuplicateStream, "Duplicate stream is opened inbound"},
      {TarmuxError::RecvWindowExceeded, "Received window was exceeded"},
      {TarmuxError::Timeout, "Reach an IO deadline"},
      {TarmuxError::StreamClosed, "Using a closed stream"},
      {TarmuxError::UnexpectedFlag, "Get an unexpected flag"},
      {TarmuxError::RemoteGoAway, "Go away message from the other side"},
      {TarmuxError::ConnectionReset, "Stream is reset"},
      {TarmuxError::ConnectionWriteTimeout, "Timeout on write to the underlying stream connection"},
      {TarmuxError::KeepAliveTimeout, "Keepalive timeout"},
      {TarmuxError::SubStreamRemoteClosing, "Remote sub stream is closed"},
      {TarmuxError::WouldBlock, "Sub stream send channel full"},
  };
  // The conversion gives kind Other for each entry, Timeout and ConnectionReset included, so the
  // text is what tells these errors apart.
  for (const auto& [error, text] : texts) {
    EXPECT_EQ(tarmux_error_text(error), text);
    const base::IoError io = tarmux_error_to_io(error);
    EXPECT_EQ(io.kind(), base::IoKind::Other);
    EXPECT_EQ(io.display(), text);
  }
  EXPECT_EQ(tarmux_error_name(TarmuxError::RemoteGoAway), "RemoteGoAway");
}

}  // namespace
}  // namespace tarnix::core::tarmux
