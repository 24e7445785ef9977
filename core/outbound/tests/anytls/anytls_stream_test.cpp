// The AnyTLS handshake, writer and reader over a recording inner stream:
// what each packet holds and how large it is, the reader's reaction to each
// command, and the error texts.
#include "core/outbound/anytls/anytls_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/outbound/anytls/frame.hpp"
#include "recording_stream.hpp"
#include "test_support/hex.hpp"
#include "test_support/loopback.hpp"

namespace tarnix::core::anytls {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using base::testing::run_async;
using test::hex;
using testing::Recorded;
using testing::RecordingStream;

// The handshake test compares this address and port with the literal bytes 01 7f000001 0009, so
// the two must change together.
const Address kTarget = Address::ip(asio::ip::make_address("127.0.0.1"), 9);

// Holds the command as its raw byte, so values without a named command stay visible, and copies
// the data so a frame can outlive its packet.
struct Frame {
  std::uint8_t command;
  std::uint32_t stream;
  Bytes data;
};

// Splits a packet into frames, independently of the codec under test; a
// packet that is not a whole number of frames fails the test.
std::vector<Frame> frames_of(const Bytes& packet) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < packet.size()) {
    // EXPECT records a failure but carries on, so the break below is what keeps the header reads
    // inside the packet when fewer than 7 bytes are left.
    EXPECT_GE(packet.size() - at, 7u);
    if (packet.size() - at < 7) break;
    // The length is big-endian in bytes 5 and 6 and leaves out the 7-byte header: 00 64 means 100
    // bytes of data and a frame of 107.
    const std::size_t len = std::size_t{packet[at + 5]} << 8 | packet[at + 6];
    EXPECT_LE(at + 7 + len, packet.size());
    // Without this break, a declared length running past the packet would put the copy's end
    // iterator out of range.
    if (at + 7 + len > packet.size()) break;
    const std::uint32_t id = std::uint32_t{packet[at + 1]} << 24 |
                             std::uint32_t{packet[at + 2]} << 16 |
                             std::uint32_t{packet[at + 3]} << 8 | packet[at + 4];
    frames.push_back({packet[at], id,
                      Bytes(packet.begin() + static_cast<std::ptrdiff_t>(at + 7),
                            packet.begin() + static_cast<std::ptrdiff_t>(at + 7 + len))});
    at += 7 + len;
  }
  return frames;
}

// Builds the server's side by hand, so a codec error cannot cancel itself out: frame(2, "ab")
// gives 02 00000001 0002 61 62. The length field keeps 16 bits, so data must stay within 65535
// bytes.
Bytes frame(std::uint8_t command, std::string_view data = {}, std::uint32_t id = 1) {
  Bytes out = {command,
               static_cast<std::uint8_t>(id >> 24),
               static_cast<std::uint8_t>(id >> 16),
               static_cast<std::uint8_t>(id >> 8),
               static_cast<std::uint8_t>(id),
               static_cast<std::uint8_t>(data.size() >> 8),
               static_cast<std::uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The text must parse: the EXPECT does not stop the test, and the next line uses the parsed value.
std::shared_ptr<const AnyTlsPaddingScheme> scheme_of(std::string_view text) {
  auto parsed = parse_padding_scheme(base::as_bytes(text));
  EXPECT_TRUE(parsed.has_value());
  return std::make_shared<const AnyTlsPaddingScheme>(std::move(*parsed));
}

// Runs one handshake to its end and gives back its error, or nothing on success. The caller shares
// `state` with the inner stream, so the recorded writes can still be examined after the stream is
// gone.
std::optional<base::IoError> connect_error(std::shared_ptr<Recorded> state, std::string agent,
                                           Address target = kTarget) {
  std::optional<base::IoError> error;
  run_async([&]() -> asio::awaitable<void> {
    auto inner = std::make_unique<RecordingStream>(state);
    auto connecting = anytls_connect(std::move(inner), "secret", std::move(agent), target);
    auto stream = co_await std::move(connecting);
    if (!stream) error = stream.error();
  });
  return error;
}

TEST(AnyTlsConnect, HandshakeWithTheDefaultScheme) {
  std::set<std::string> orders;
  // Padding sizes and the order of the settings vary from one handshake to the next, so the bounds
  // are checked over many rounds, not on one lucky draw.
  for (int round = 0; round < 30; ++round) {
    auto state = std::make_shared<Recorded>();
    const auto error = connect_error(state, "agent/1");
    ASSERT_FALSE(error) << error->display();
    ASSERT_EQ(state->writes.size(), 2u);

    // Packet 0: SHA-256 of the password, the padding length and padding.
    const Bytes& auth = state->writes[0];
    // Must stop the test when it fails, since bytes 32 and 33 are read below.
    ASSERT_GE(auth.size(), 34u);
    EXPECT_EQ(test::to_hex(base::ByteSpan(auth).first(32), ""),
              test::sha256_hex(base::as_bytes(std::string_view("secret"))));
    // The length is big-endian and counts the padding alone. The fixed part is 32 digest bytes
    // plus these 2, so padding of 22 to 58 bytes makes a packet of 56 to 92.
    const std::size_t p = std::size_t{auth[32]} << 8 | auth[33];
    EXPECT_EQ(auth.size(), 34 + p);
    EXPECT_GE(p, 22u);
    EXPECT_LE(p, 58u);

    // Packet 1: settings, open, the target, waste.
    const auto frames = frames_of(state->writes[1]);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].command, 4);
    EXPECT_EQ(frames[0].stream, 0u);
    const std::string settings(frames[0].data.begin(), frames[0].data.end());
    std::vector<std::string> lines;
    // Splits on newlines and keeps the last line, which has none after it. The starting value of
    // `nl` merely lets the loop begin; once find returns npos, the rest of the text is taken and
    // the condition ends the loop.
    for (std::size_t at = 0, nl = 0; nl != std::string::npos; at = nl + 1) {
      nl = settings.find('\n', at);
      lines.push_back(settings.substr(at, nl == std::string::npos ? nl : nl - at));
    }
    // Keeps the text in the order it was sent; the sorted copy below checks the content whatever
    // that order was.
    orders.insert(settings);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "client=agent/1", "padding-md5=7df74b934eefa19f64e3b331b1172562", "v=2"}));
    EXPECT_EQ(frames[1].command, 1);
    EXPECT_EQ(frames[1].stream, 1u);
    EXPECT_TRUE(frames[1].data.empty());
    EXPECT_EQ(frames[2].command, 2);
    // One leading byte, then the four address bytes and the port in big-endian order, so port 9 is
    // 0009.
    EXPECT_EQ(frames[2].data, hex("01 7f000001 0009"));
    EXPECT_EQ(frames[3].command, 0);
    EXPECT_GE(frames[3].data.size(), 180u);
    EXPECT_LE(frames[3].data.size(), 460u);
    EXPECT_TRUE(std::all_of(frames[3].data.begin(), frames[3].data.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
  // Three lines can stand in six orders. If these are equally likely, 30 rounds agreeing by chance
  // is practically impossible.
  EXPECT_GT(orders.size(), 1u) << "the settings lines always come in one order";
}

TEST(AnyTlsConnect, FailuresCarryTheHandshakeTexts) {
  const struct {
    const char* name;
    // Index of the inner write that fails: 0 is the auth header, 1 the handshake packet. A
    // successful handshake makes two writes, so 99 is out of reach and the error must come from
    // encoding.
    std::size_t fail_at;
    // Without a value, the chosen write takes zero bytes instead of reporting an error; both ways
    // must end in the same text.
    std::optional<base::IoError> failure;
    std::string agent;
    Address target;
    const char* text;
  } cases[] = {
      {"auth header refused", 0, base::IoError::custom(base::IoKind::BrokenPipe, "pipe"), "a",
       kTarget, "send auth failed,err:"},
      {"auth header takes nothing", 0, std::nullopt, "a", kTarget, "send auth failed,err:"},
      {"handshake packet refused", 1, base::IoError::custom(base::IoKind::ConnectionReset, "reset"),
       "a", kTarget, "send setting failed,err:"},
      {"handshake packet takes nothing", 1, std::nullopt, "a", kTarget, "send setting failed,err:"},
      {"client agent over a frame", 99, std::nullopt, std::string(70000, 'x'), kTarget,
       "frame encode failed"},
      {"domain over 255 bytes", 99, std::nullopt, "a", Address::domain(std::string(256, 'd'), 80),
       "frame encode failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<Recorded>();
    state->fail_at = c.fail_at;
    state->failure = c.failure;
    const auto error = connect_error(state, c.agent, c.target);
    ASSERT_TRUE(error.has_value());
    // The inner kind, such as BrokenPipe, is not passed on: each handshake failure is reported as
    // Other.
    EXPECT_EQ(error->kind(), base::IoKind::Other);
    // Compared to the letter, including the double space and the spelling, and with nothing of the
    // inner error after "err:".
    EXPECT_EQ(error->display(), std::string("anytls  protocal innner err:") + c.text);
  }
}

// Sizes a scheme asks for are bounded before anything is allocated: the
// header's padding falls back to none, the handshake's waste frame fails.
TEST(AnyTlsConnect, OversizedSchemeSizes) {
  // Both sizes are beyond the 65535 that a two-byte length can hold. The header can do without
  // padding and shrinks to digest and zero length, 32 + 2 = 34 bytes, while the settings packet
  // reports an error.
  const auto huge = scheme_of("stop=3\n0=70000-70000\n1=2000000000-2000000000");
  const Bytes header = anytls_auth_header("p", *huge);
  EXPECT_EQ(header.size(), 34u);
  EXPECT_EQ(header[32], 0);
  EXPECT_EQ(header[33], 0);
  const auto packet = anytls_settings_frames("a", *huge, kTarget);
  ASSERT_FALSE(packet.has_value());
  EXPECT_EQ(packet.error(), "frame encode failed");
  // A size whose low 32 bits are negative means no handshake padding.
  const auto wrapped =
      anytls_settings_frames("a", *scheme_of("stop=3\n1=3000000000-3000000000"), kTarget);
  // The low 32 bits of 3000000000 read as a signed number are 3000000000 - 4294967296 =
  // -1294967296. The waste frame is still sent, but empty.
  ASSERT_TRUE(wrapped.has_value());
  const auto frames = frames_of(*wrapped);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[3].data.empty());
}

// Writes each of `sizes` as one caller write on a stream with `scheme`;
// the packets as the inner stream saw them.
std::vector<Bytes> write_packets(std::string_view scheme, const std::vector<std::size_t>& sizes,
                                 std::vector<Bytes> server = {}) {
  // The stream is built directly, without a handshake, so the first recorded write is packet 2 and
  // index i in the result is packet i + 2.
  auto state = std::make_shared<Recorded>();
  for (auto& chunk : server)
    state->reads.push_back(std::move(chunk));
  run_async([&]() -> asio::awaitable<void> {
    AnyTlsStream stream(std::make_unique<RecordingStream>(state), scheme_of(scheme));
    if (!state->reads.empty()) {
      // Let the reader see the server's frames first.
      Bytes buf(16);
      auto n = co_await stream.read_some(buf);
      EXPECT_TRUE(n.has_value());
    }
    for (const std::size_t size : sizes) {
      const Bytes data(size, 0x5a);
      auto n = co_await stream.write_some(data);
      EXPECT_TRUE(n.has_value()) << n.error().display();
      if (n) {
        // One call takes at most one frame's worth of data: a write of 100000 bytes reports 65535,
        // and the rest is left to the caller.
        EXPECT_EQ(*n, std::min<std::size_t>(size, kMaxFrameData));
      }
    }
    // The count starts at 2, as if the handshake's packets 0 and 1 had gone out, and grows by one
    // for each caller write.
    EXPECT_EQ(stream.packets_written(), 2 + sizes.size());
  });
  return state->writes;
}

TEST(AnyTlsStreamWrite, EachPacketIsPaddedToItsDrawnSize) {
  // Packets 2 to 7 padded (single-value ranges, so sizes are exact), 8 on
  // not.
  const std::string scheme =
      "stop=8\n2=500-500\n3=110-110\n4=50-50\n5=c,300-300\n6=107-107\n7=70000-70000\n8=900-900";
  // A write of 100 bytes makes a 107-byte frame, and padding costs another 7 for the waste header.
  // Packet 2, drawn at 500, gets 500 - 107 - 7 = 386 bytes of waste. Packet 3 has 3 bytes to fill,
  // less than a header, and ends at 114. Packet 7 would need 69886 bytes and is capped at 65535.
  const auto packets = write_packets(scheme, {100, 100, 100, 100, 100, 100, 100, 100000});
  ASSERT_EQ(packets.size(), 8u);
  const struct {
    std::size_t total;
    std::size_t waste;  // SIZE_MAX: no waste frame
  } expected[] = {
      {500, 500 - 107 - 7},  // grown to the drawn size
      {114, 0},              // 3 bytes short: an empty waste frame
      {107, SIZE_MAX},       // already larger
      {107, SIZE_MAX},       // check mark first: not padded
      {107, SIZE_MAX},       // exactly the size
      {107 + 7 + 65535, 65535},
      {107, SIZE_MAX},  // at stop: never padded
      {7 + 65535, SIZE_MAX},
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i + 2);
    EXPECT_EQ(packets[i].size(), expected[i].total);
    const auto frames = frames_of(packets[i]);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].command, 2);
    EXPECT_EQ(frames[0].stream, 1u);
    // Index 7 is the 100000-byte write, cut to the largest frame; the other writes fit whole.
    EXPECT_EQ(frames[0].data.size(), i == 7 ? 65535u : 100u);
    if (expected[i].waste == SIZE_MAX) {
      EXPECT_EQ(frames.size(), 1u);
    } else {
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[1].command, 0);
      EXPECT_EQ(frames[1].data.size(), expected[i].waste);
    }
  }
}

TEST(AnyTlsStreamWrite, DefaultSchemePadsPackets2To9) {
  // Sizes expected of packets 2 to 9 when the data fits in the first drawn size. For packet 2 the
  // scheme says "480-1050,c,200-580,c,400-880": the 37-byte frame is used up by the first size, so
  // the check mark ends the packet there. For packet 3, a draw of 42 or 43 leaves no room for a
  // waste header and gives 44, still inside the range.
  const std::pair<std::size_t, std::size_t> ranges[] = {{480, 1050}, {42, 130},  {320, 1100},
                                                        {78, 240},   {400, 960}, {60, 180},
                                                        {380, 1080}, {70, 220}};
  for (int round = 0; round < 20; ++round) {
    const auto packets =
        write_packets(kDefaultPaddingScheme, std::vector<std::size_t>(10, 30));  // 37-byte frame
    ASSERT_EQ(packets.size(), 10u);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_GE(packets[i].size(), ranges[i].first) << i + 2;
      EXPECT_LE(packets[i].size(), ranges[i].second) << i + 2;
    }
    // Index 8 is packet 10, where the default scheme stops, so the bare frame of 7 + 30 bytes goes
    // out.
    EXPECT_EQ(packets[8].size(), 37u);
    EXPECT_EQ(packets[9].size(), 37u);
  }
}

TEST(AnyTlsStreamWrite, HeartbeatIsAnsweredByTheFirstUnpaddedPacket) {
  // The data frame after the heartbeat gives the helper's first read something to return; by then
  // the heartbeat has been handled and its answer is pending before the first write.
  const auto packets = write_packets("stop=4\n2=300-300\n3=300-300", {10, 10, 10, 10},
                                     {concat({frame(8), frame(2, "x")})});
  ASSERT_EQ(packets.size(), 4u);
  // Packets 2 and 3 are below stop=4 and carry data and waste. Packet 4 is the first unpadded one
  // and takes the answer, command 9, behind its data; packet 5 shows that it is sent once.
  const std::vector<std::vector<std::uint8_t>> commands = {{2, 0}, {2, 0}, {2, 9}, {2}};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::vector<std::uint8_t> got;
    for (const auto& f : frames_of(packets[i]))
      got.push_back(f.command);
    EXPECT_EQ(got, commands[i]) << "packet " << i + 2;
  }
  EXPECT_EQ(frames_of(packets[2])[1].stream, 1u);
}

TEST(AnyTlsStreamWrite, PartialInnerWritesFinishThePacketAndZeroFails) {
  auto state = std::make_shared<Recorded>();
  state->max_per_write = 5;
  run_async([&]() -> asio::awaitable<void> {
    // With stop=0 no packet is padded, so the written bytes can be compared exactly.
    AnyTlsStream stream(std::make_unique<RecordingStream>(state), scheme_of("stop=0"));
    const Bytes data(20, 1);
    auto n = co_await stream.write_some(data);
    // The result counts the caller's 20 bytes, not the 7 of the header.
    EXPECT_EQ(n.value_or(0), 20u);
    EXPECT_EQ(state->written(), concat({frame(2, std::string(20, '\1'))}));
    // The frame has 27 bytes, so at 5 per call it takes five full writes and one of 2.
    EXPECT_EQ(state->writes.size(), 6u);
    // An empty write sends nothing.
    auto none = co_await stream.write_some({});
    // The fallback of 1 makes an error fail here instead of passing for zero bytes written.
    EXPECT_EQ(none.value_or(1), 0u);
    EXPECT_EQ(state->writes.size(), 6u);
    // Aims at the very next inner write. No failure is set, so that write takes zero bytes, which
    // must become an error and not an endless retry.
    state->fail_at = state->write_calls;
    auto zero = co_await stream.write_some(data);
    EXPECT_FALSE(zero.has_value());
    if (!zero) {
      EXPECT_EQ(zero.error().kind(), base::IoKind::WriteZero);
      EXPECT_EQ(zero.error().display(), "failed to write whole data");
    }
  });
}

// Reads until the end or an error; the payload, and the error if any.
std::pair<std::string, std::optional<base::IoError>> read_all(std::vector<Bytes> chunks,
                                                              std::size_t buffer = 4096) {
  auto state = std::make_shared<Recorded>();
  for (auto& c : chunks)
    state->reads.push_back(std::move(c));
  std::string got;
  std::optional<base::IoError> error;
  run_async([&]() -> asio::awaitable<void> {
    AnyTlsStream stream(std::make_unique<RecordingStream>(state), scheme_of("stop=0"));
    Bytes buf(buffer);
    while (true) {
      auto n = co_await stream.read_some(buf);
      if (!n) {
        error = n.error();
        // Payload received before the error stays in `got`. Returning here also skips the check
        // below, which holds for a clean end.
        co_return;
      }
      // Zero bytes means the end of the stream, so the reader must not return zero for an empty
      // data frame.
      if (*n == 0) break;
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // The end stays the end.
    auto again = co_await stream.read_some(buf);
    EXPECT_EQ(again.value_or(1), 0u);
  });
  return {got, error};
}

// Every chunking of the same bytes gives the same result.
std::vector<std::vector<Bytes>> chunkings(const Bytes& all) {
  // The first entry is everything in one chunk, the second starts empty and gets one chunk per
  // byte, which splits each header and payload at every possible place.
  std::vector<std::vector<Bytes>> out = {{all}, {}};
  for (auto b : all)
    out[1].push_back({b});
  return out;
}

TEST(AnyTlsStreamRead, CommandsAndSplits) {
  const std::string big(65535, 'B');
  // The data frame with id 77 shows that the reader does not filter on the stream id. Bytes behind
  // a close are dropped even when they arrived in the same chunk.
  const struct {
    const char* name;
    Bytes server;
    std::string payload;
  } cases[] = {
      {"two data frames", concat({frame(2, "ab"), frame(2, "cd")}), "abcd"},
      {"ignored commands of any id",
       concat({frame(0, "zz"), frame(1), frame(4, "v=2", 0), frame(7, "err"), frame(9),
               frame(10, "x=y", 0), frame(11, "q"), frame(255, "qq"), frame(2, "ok", 77)}),
       "ok"},
      {"empty data frame skipped", concat({frame(2), frame(2, "next")}), "next"},
      {"close ends the stream", concat({frame(2, "a"), frame(3, "bye"), frame(2, "never")}), "a"},
      {"largest frame", concat({frame(2, big), frame(2, "!")}), big + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& chunks : chunkings(c.server)) {
      // A buffer of 3 bytes is smaller than most of these payloads, so the reader has to keep the
      // rest of a frame for later reads without losing or reordering it.
      const auto [got, error] = read_all(chunks, 3);
      EXPECT_FALSE(error) << error->display();
      EXPECT_EQ(got, c.payload);
    }
  }
}

TEST(AnyTlsStreamRead, Failures) {
  // Each case first sends a good frame, so the payload before the failure must still arrive. An
  // alert's own text does not show up in the error. In the last case the header announces 0x0010 =
  // 16 bytes and one follows.
  const struct {
    const char* name;
    Bytes server;
    base::IoKind kind;
    const char* text;
  } cases[] = {
      {"alert", concat({frame(2, "a"), frame(5, "server says no")}), base::IoKind::Interrupted,
       "failed to read data from inner stream"},
      {"ends inside a header", concat({frame(2, "a"), hex("02 0000")}), base::IoKind::UnexpectedEof,
       "anytls stream closed in the middle of a frame"},
      {"ends inside the data", concat({frame(2, "a"), hex("02 00000001 0010 41")}),
       base::IoKind::UnexpectedEof, "anytls stream closed in the middle of a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& chunks : chunkings(c.server)) {
      const auto [got, error] = read_all(chunks);
      EXPECT_EQ(got, "a");
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), c.kind);
      EXPECT_EQ(error->display(), c.text);
    }
  }
}

TEST(AnyTlsStreamRead, PaddingSchemeUpdates) {
  const std::string fresh = "stop=3\n0=5-5\n1=6-6";
  const struct {
    const char* name;
    std::string update;
    bool replaces;
  } cases[] = {
      {"valid", fresh, true},
      {"lacks stop", "0=5-5", false},
      {"bad stop", "stop=-1", false},
      {"packet 1 over a frame", "stop=3\n1=65536-65536", false},
      {"invalid utf-8", "\xff\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Command 6 carries a new scheme. A refused one must not break the stream, which the data
    // frame behind it proves.
    const auto [got, error] = read_all({concat({frame(6, c.update), frame(2, "still")})});
    EXPECT_FALSE(error);
    EXPECT_EQ(got, "still");
    const auto now = current_padding_scheme();
    ASSERT_TRUE(now);
    // The update acts on the scheme shared by the whole process, not on this stream's own, which
    // was built with stop=0.
    EXPECT_EQ((*now)->raw == Bytes(fresh.begin(), fresh.end()), c.replaces);
    // Puts the default back, because the next case and the handshake test depend on the shared
    // scheme.
    ASSERT_TRUE(replace_padding_scheme(base::as_bytes(kDefaultPaddingScheme)));
  }
}

}  // namespace
}  // namespace tarnix::core::anytls
