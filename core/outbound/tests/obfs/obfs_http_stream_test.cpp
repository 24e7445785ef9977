#include "core/outbound/obfs/obfs_http_stream.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async_test_support.hpp"
#include "test_support/hex.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
namespace script = test::script;
using base::testing::run_async;
using test::hex;
using test::ScriptedStream;
using test::text_bytes;

constexpr std::string_view kHost = "cdn.example.com";
constexpr std::string_view kUrl = "/chat?room=1";

// Random bytes in a fixed order: 0xffffffff for the minor version (0 modulo
// 51), 101 for the patch (odd), then a key of sixteen 0xfb bytes.
RandomFill fixed_random() {
  // The bytes sit behind a shared pointer so that copies of the returned function draw from one
  // queue; a copy with its own queue would start again at the first byte.
  auto bytes = std::make_shared<std::deque<std::uint8_t>>();
  // The two words are laid out low byte first: 65 00 00 00 is 0x65, which is 101.
  for (auto b : hex("ffffffff 65000000"))
    bytes->push_back(b);
  for (int i = 0; i < 16; ++i)
    bytes->push_back(0xfb);
  return [bytes](base::MutableByteSpan out) {
    for (auto& b : out) {
      // The queue holds 24 bytes: 4 for the minor version, 4 for the patch and 16 for the key. A
      // further draw fails the test and leaves the rest of the span as it was.
      if (bytes->empty()) {
        ADD_FAILURE() << "more random bytes asked for than a connection uses";
        return;
      }
      b = bytes->front();
      bytes->pop_front();
    }
  };
}

// The request the server must see around a first write of `body`.
base::Bytes request(std::string_view body) {
  // The version and key follow from fixed_random: minor 0 and patch 1 give 7.0.1. Three 0xfb bytes
  // split into the 6-bit values 62, 63, 47 and 59, which are "-_v7"; five such groups use 15
  // bytes, and the sixteenth becomes "-w==".
  auto wire = text_bytes(
      "GET /chat?room=1 HTTP/1.1\r\n"
      "Host: cdn.example.com\r\n"
      "User-Agent: curl/7.0.1\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-Websocket-Key: -_v7-_v7-_v7-_v7-_v7-w==\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  wire.insert(wire.end(), body.begin(), body.end());
  return wire;
}

// Takes the relay by value and moves it onto the heap, so a caller that wants to inspect the
// script must fetch its handle before calling this.
ObfsHttpStream over(ScriptedStream scripted) {
  return ObfsHttpStream(std::make_unique<ScriptedStream>(std::move(scripted)), kHost, kUrl,
                        fixed_random());
}

base::IoError obfs_error(std::string_view text) {
  return base::IoError::custom(base::IoKind::Other, std::string(text));
}
const base::IoError kReset{base::IoKind::ConnectionReset};

// A bytes count, or the failure.
using Outcome = std::variant<std::size_t, base::IoError>;

// Outcomes are compared through their texts, which show the kind and text of
// an error.
std::string describe(const std::variant<std::size_t, base::IoError>& outcome) {
  if (const auto* n = std::get_if<std::size_t>(&outcome)) return std::to_string(*n);
  return std::get<base::IoError>(outcome).debug();
}
std::string describe(const std::variant<std::string, base::IoError>& outcome) {
  // The "bytes " prefix keeps data apart from an error's text, and hex keeps line breaks readable
  // in a failure message. An empty read shows as the prefix alone.
  if (const auto* bytes = std::get_if<std::string>(&outcome))
    return "bytes " + test::to_hex(base::as_bytes(*bytes));
  return std::get<base::IoError>(outcome).debug();
}

const std::string kPayload100(100, 'p');

TEST(ObfsHttpStreamWrite, Cases) {
  // Kept as one named object because a case below takes its first 10 bytes by iterator pair, and
  // both iterators must come from the same vector.
  const base::Bytes abc_request = request("abc");
  struct Call {
    std::string data;
    Outcome expected;
  };
  // A first write reports the caller's bytes, not the wire's: the request around 100 bytes is 183
  // + 100 = 283 bytes, so at 7 a call it takes 41 relay writes, yet the result is 100. An error
  // before the last request byte fails the whole call, even with 10 bytes already gone. Later
  // writes report what the relay took, so a relay taking only "nex" of "next" gives 3. A second
  // empty write must not send the head again.
  const struct {
    std::string_view name;
    std::vector<script::Step> steps;
    std::vector<Call> calls;
    bool drains = true;  // every step is played
  } cases[] = {
      {"first write of 100 bytes, then one passing through",
       {script::Write{request(kPayload100)}, script::Write{text_bytes("next")}},
       {{kPayload100, std::size_t{100}}, {"next", std::size_t{4}}}},
      {"relay takes the request 7 bytes a call",
       {script::Write{request(kPayload100), 7}, script::Write{text_bytes("nex")}},
       {{kPayload100, std::size_t{100}}, {"next", std::size_t{3}}}},
      {"empty first write sends the head alone",
       {script::Write{request("")}, script::Write{text_bytes("x")}},
       {{"", std::size_t{0}}, {"", std::size_t{0}}, {"x", std::size_t{1}}}},
      {"relay takes nothing of the request",
       {script::Write{request("abc"), 0}},
       {{"abc", base::write_zero()}},
       false},
      {"relay fails inside the request",
       {script::Write{base::Bytes(abc_request.begin(), abc_request.begin() + 10)},
        script::WriteError{kReset}},
       {{"abc", kReset}}},
      {"relay fails after the request",
       {script::Write{request("abc")}, script::WriteError{kReset}},
       {{"abc", std::size_t{3}}, {"def", kReset}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream scripted(c.steps);
    // The handle must be taken before the move on the next line; it is what still reaches the
    // script once the stream owns the relay.
    const auto played = scripted.script();
    auto stream = over(std::move(scripted));
    std::vector<Outcome> got;
    run_async([&]() -> asio::awaitable<void> {
      for (const auto& call : c.calls) {
        const base::ByteSpan data = base::as_bytes(call.data);
        auto n = co_await stream.write_some(data);
        if (!n) {
          got.emplace_back(n.error());
          // Stopping at the first failure means an error can only be the last entry in the
          // results.
          break;
        }
        got.emplace_back(*n);
      }
    });
    // Asserted, not just expected: an early failure leaves fewer results than calls, and the loop
    // below indexes both lists together.
    ASSERT_EQ(got.size(), c.calls.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(describe(got[i]), describe(c.calls[i].expected));
    }
    if (c.drains) {
      EXPECT_TRUE(played->finished()) << played->unplayed();
    }
  }
}

TEST(ObfsHttpStreamRead, Cases) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  std::string long_head = "HTTP/1.1 101 Switching Protocols\r\n";
  while (long_head.size() < 900)
    long_head += "X-Filler: " + std::string(40, 'f') + "\r\n";
  long_head += "\r\n";
  const std::string fifty(50, 'd');
  // The status line with its line break is 17 bytes, hence the subtraction. Four more bytes, the
  // blank line, make exactly 1024 and are accepted; with "hh" in between, only the first half of
  // "\r\n\r\n" falls within the 1024 bytes and the head is refused.
  const std::string no_blank_1020 = "HTTP/1.1 101 OK\r\n" + std::string(1020 - 17, 'h');

  // A read's result: its bytes ("" is the end of the stream) or its failure.
  using Expected = std::variant<std::string, base::IoError>;
  // A result of 0 means the end of the stream, so a read that has consumed only the head must go
  // on to the relay instead of returning 0. The blank line has to be found across segment borders,
  // and only the first one counts, since later ones are data. Leftover bytes are not topped up
  // from the relay: 10 bytes through a buffer of 4 come out as 4, 4 and 2, and "tail" needs a read
  // of its own. An end inside the head is an error, while the relay's own errors pass through
  // unchanged.
  const struct {
    std::string_view name;
    std::vector<script::Step> steps;
    std::vector<Expected> reads;
    std::size_t buf_size = 4096;
    bool drains = true;
  } cases[] = {
      {"head and 50 bytes in one segment",
       {script::Read{text_bytes(head + fifty)}, script::Eof{}},
       {fifty, ""}},
      {"head ends with its segment: the same read goes on",
       {script::Read{text_bytes(head)}, script::Read{text_bytes("next")}, script::Eof{}},
       {"next", ""}},
      {"head ends with its segment, then the end",
       {script::Read{text_bytes(head)}, script::Eof{}},
       {""}},
      {"blank line split over three segments",
       {script::Read{text_bytes("HTTP/1.1 101 OK\r")}, script::Read{text_bytes("\n\r")},
        script::Read{text_bytes("\ndata")}},
       {"data"}},
      {"head longer than one segment",
       {script::Read{text_bytes(long_head.substr(0, 300))},
        script::Read{text_bytes(long_head.substr(300, 300))},
        script::Read{text_bytes(long_head.substr(600) + "data")}},
       {"data"}},
      {"leftover handed out before the relay is read again",
       {script::Read{text_bytes(head + "0123456789")}, script::Read{text_bytes("tail")}},
       {"0123", "4567", "89", "tail"},
       4},
      {"the first blank line ends the head",
       {script::Read{text_bytes("HTTP/1.1 101 X\r\n\r\nbody\r\n\r\nmore")}},
       {"body\r\n\r\nmore"}},
      {"a bare blank line in two short segments",
       {script::Read{text_bytes("\r\n")}, script::Read{text_bytes("\r\nok")}},
       {"ok"}},
      {"head filling the buffer exactly",
       {script::Read{text_bytes(no_blank_1020 + "\r\n\r\n")}, script::Read{text_bytes("after")}},
       {"after"}},
      {"1024 bytes without a blank line",
       {script::Read{base::Bytes(1024, 'a')}},
       {obfs_error("obfs response too large")}},
      {"1024 bytes over two segments",
       {script::Read{base::Bytes(1000, 'a')}, script::Read{base::Bytes(24, 'a')}},
       {obfs_error("obfs response too large")}},
      // Only 1024 bytes are read while awaiting the head; the rest stays unread.
      {"blank line past the buffer",
       {script::Read{text_bytes(no_blank_1020 + "hh" + "\r\n\r\n")}},
       {obfs_error("obfs response too large")},
       4096,
       false},
      {"end after the status line",
       {script::Read{text_bytes("HTTP/1.1 101 Switching Protocols\r\n")}, script::Eof{}},
       {obfs_error("obfs response too short")}},
      {"end at once", {script::Eof{}}, {obfs_error("obfs response too short")}},
      {"end inside the blank line",
       {script::Read{text_bytes("HTTP/1.1 101 OK\r\n\r")}, script::Eof{}},
       {obfs_error("obfs response too short")}},
      {"relay error inside the head",
       {script::Read{text_bytes("HTTP/1.1")}, script::ReadError{kReset}},
       {kReset}},
      {"relay error right after the head",
       {script::Read{text_bytes(head)}, script::ReadError{kReset}},
       {kReset}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream scripted(c.steps);
    const auto played = scripted.script();
    auto stream = over(std::move(scripted));
    std::vector<Expected> got;
    run_async([&]() -> asio::awaitable<void> {
      base::Bytes buf(c.buf_size);
      for (std::size_t i = 0; i < c.reads.size(); ++i) {
        const base::MutableByteSpan into(buf);
        auto n = co_await stream.read_some(into);
        if (!n) {
          got.emplace_back(n.error());
          break;
        }
        // Copies the bytes out, because the next read overwrites the same buffer. Only the first n
        // bytes belong to this read.
        got.emplace_back(std::string(base::as_text(base::ByteSpan(buf).first(*n))));
      }
    });
    ASSERT_EQ(got.size(), c.reads.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(describe(got[i]), describe(c.reads[i]));
    }
    if (c.drains) {
      EXPECT_TRUE(played->finished()) << played->unplayed();
    }
  }
}

// The response may come before the request is written, and reading it does not
// start the request.
TEST(ObfsHttpStream, DirectionsAreIndependent) {
  // The script's order is the point here: response, then request, then more data.
  ScriptedStream scripted({script::Read{text_bytes("HTTP/1.1 101 OK\r\n\r\nhi")},
                           script::Write{request("x")}, script::Read{text_bytes("more")}});
  const auto played = scripted.script();
  auto stream = over(std::move(scripted));
  run_async([&]() -> asio::awaitable<void> {
    base::Bytes buf(16);
    const base::MutableByteSpan into(buf);
    auto n = co_await stream.read_some(into);
    EXPECT_EQ(n, base::IoResult<std::size_t>(2));
    const auto x = text_bytes("x");
    const base::ByteSpan data(x);
    // The result is 1, the caller's single byte, although the whole request goes out with it.
    EXPECT_EQ(co_await stream.write_some(data), base::IoResult<std::size_t>(1));
    // "more" holds no blank line, so this read succeeds only if the head search ended for good
    // with the first read.
    n = co_await stream.read_some(into);
    EXPECT_EQ(n, base::IoResult<std::size_t>(4));
  });
  EXPECT_TRUE(played->finished()) << played->unplayed();
}

TEST(ObfsHttpStream, FlushShutdownAndAddressReachTheRelay) {
  const asio::ip::tcp::endpoint local(asio::ip::make_address("192.0.2.7"), 40000);
  // Shutdown is the only step: neither the flush nor the shutdown may send the request when
  // nothing has been written.
  ScriptedStream scripted({script::Shutdown{}}, {.local_address = local});
  const auto played = scripted.script();
  auto stream = over(std::move(scripted));
  EXPECT_EQ(stream.local_address(), base::IoResult<asio::ip::tcp::endpoint>(local));
  run_async([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await stream.flush()).has_value());
    EXPECT_TRUE((co_await stream.shutdown()).has_value());
  });
  EXPECT_EQ(played->flushes(), 1u);
  EXPECT_TRUE(played->finished()) << played->unplayed();
}

// Takes every write whole and keeps it.
class CapturingStream final : public base::ByteStream {
 public:
  // The buffer is shared with the test, which reads it after handing the stream over.
  explicit CapturingStream(std::shared_ptr<base::Bytes> out) : out_(std::move(out)) {}
  asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan) override {
    // Zero bytes is the end of the stream; the test that uses this class only writes.
    co_return std::size_t{0};
  }
  asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    out_->insert(out_->end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>{}; }

 private:
  std::shared_ptr<base::Bytes> out_;
};

// With the secure generator: the version and key have their forms, and each
// connection draws a key of its own.
TEST(ObfsHttpStream, SecureRandomValues) {
  // The request is cut into fixed parts around the random fields: the text up to the minor
  // version, the text between patch and key, and the rest with the payload.
  const std::string_view before_version =
      "GET /chat?room=1 HTTP/1.1\r\nHost: cdn.example.com\r\nUser-Agent: curl/7.";
  const std::string_view before_key =
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-Websocket-Key: ";
  const std::string_view after_key = "\r\nContent-Length: 3\r\n\r\nabc";
  const std::string_view url_safe =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> keys;
  constexpr int kConnections = 20;
  for (int i = 0; i < kConnections; ++i) {
    auto wire = std::make_shared<base::Bytes>();
    auto stream = make_obfs_stream(std::make_unique<CapturingStream>(wire), kHost, kUrl);
    run_async(
        [&]() -> asio::awaitable<void> {
          const auto abc = text_bytes("abc");
          const base::ByteSpan data(abc);
          EXPECT_EQ(co_await stream.write_some(data), base::IoResult<std::size_t>(3));
        },
        1);
    // A view into the captured bytes, shortened from the front as each part is checked.
    std::string_view text = base::as_text(*wire);
    SCOPED_TRACE(std::string(text));
    ASSERT_TRUE(text.starts_with(before_version));
    text.remove_prefix(before_version.size());
    // <minor>.<patch>: 0 to 50, then 0 or 1.
    const auto dot = text.find('.');
    ASSERT_TRUE(dot == 1 || dot == 2);
    const int minor = std::stoi(std::string(text.substr(0, dot)));
    EXPECT_LE(minor, 50);
    // Turning the number back into text rules out a leading zero: "07" would come back as "7".
    EXPECT_EQ(std::to_string(minor), text.substr(0, dot));
    ASSERT_GT(text.size(), dot + 1);
    EXPECT_TRUE(text[dot + 1] == '0' || text[dot + 1] == '1');
    text.remove_prefix(dot + 2);
    ASSERT_TRUE(text.starts_with(before_key));
    text.remove_prefix(before_key.size());
    // Sixteen bytes are 128 bits, which need 22 symbols of 6 bits, and two "=" pad them to 24. The
    // exact total also rules out extra bytes after the payload and makes the cuts below valid.
    ASSERT_EQ(text.size(), 24 + after_key.size());
    const auto key = text.substr(0, 24);
    // The alphabet leaves out "=", so the first character outside it must be the padding at index
    // 22.
    EXPECT_EQ(key.find_first_not_of(url_safe), 22u);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_EQ(text.substr(24), after_key);
    // Stored as a string of its own, since the view's bytes go away with this round's buffer.
    keys.emplace(key);
  }
  // A set drops duplicates, so a repeated key would leave fewer than 20 entries.
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kConnections));
}

}  // namespace
}  // namespace tarnix::core
