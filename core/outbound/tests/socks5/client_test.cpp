// The SOCKS5 client handshake against a scripted server: the exact bytes it
// sends, each way the server can refuse it, and the time limit.
#include "core/outbound/socks5/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/notify.hpp"
#include "test_support/hex.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::core::socks5 {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using test::hex;
using test::ScriptedStream;
using test::text_bytes;
namespace script = test::script;

// Joins the parts in order, so one message can mix hex bytes with readable text: the request for
// example.com is 5 header bytes, 11 name bytes and 2 port bytes, 18 in all.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Address kIpv4Target = Address::ip(asio::ip::make_address("127.0.0.1"), 80);
// Version 05, command 01 (connect), reserved 00, address type 01 (IPv4), four address bytes, then
// the port high byte first: 0x0050 is 80. It has to be kept in step with kIpv4Target, which the
// client is given to encode.
const Bytes kIpv4Request = hex("05 01 00 01 7f000001 0050");
const Bytes kReplyOk = hex("05 00 00 01 0a000001 0438");  // bound 10.0.0.1:1080
const Address kBound = Address::ip(asio::ip::make_address("10.0.0.1"), 1080);
const config::Socks5AuthSpec kAuth{.user_name = "user", .password = "pass"};
// The username/password message has its own version byte, 01, not 05. Each string follows its
// length byte: 04 "user", 04 "pass".
const Bytes kAuthRequest = hex("01 04 75736572 04 70617373");
// Named, so that no converted temporary sits inside a co_await (g++ 12).
const std::optional<config::Socks5AuthSpec> kNoAuth;
// TimeLimit advances its clock by 4999 ms and then 1 ms, which must add up to exactly this value.
constexpr base::Clock::duration kLimit = std::chrono::seconds(5);
// Used with a real clock, so it is long enough that a slow machine does not turn an expected
// refusal or success into a timeout.
constexpr base::Clock::duration kLongLimit = std::chrono::seconds(60);

// Each script ends where the client must stop reading: a finished script
// also shows that nothing past the server's message was asked for.
struct Case {
  std::string name;
  // Decides the single method the client offers: without a value the greeting is 05 01 00, with
  // one it is 05 01 02. The two are never offered together, so a server choosing the other one is
  // refused.
  std::optional<config::Socks5AuthSpec> auth;
  Address target;
  std::vector<script::Step> steps;
  // A value here selects the success checks, and error is then not looked at; nullopt means the
  // handshake must fail with that text.
  std::optional<Address> bound;  // success
  std::string error;             // else the SocksError's text
};

// Builds a fresh table on each call, so the caller may move the steps out of it. Where a script
// stops shows how far the client reads before it judges: a reply with a wrong version is refused
// after three bytes (04 00 00), an unknown address type after the fourth.
std::vector<Case> cases() {
  // Ports and lengths can be checked by hand: 0b is 11 for "example.com", 01bb is 443, 1f90 is
  // 8080, 20fb is 8443. The byte-at-a-time case spreads the ten reply bytes over eight reads
  // (1+1+1+1+2+2+1+1), so the client has to gather partial reads. In c328, c3 opens a two-byte
  // UTF-8 sequence that 28 cannot continue. The reply cut short after RSV carries code 05, yet
  // must report the early end and not a refused connection.
  std::vector<Case> out = {
      {"no auth, IPv4 target",
       std::nullopt,
       kIpv4Target,
       {script::Write{hex("05 01 00")}, script::Read{hex("05 00")}, script::Write{kIpv4Request},
        script::Read{kReplyOk}},
       kBound,
       ""},
      {"user and password accepted, 11-byte name to port 443, name bound",
       kAuth,
       Address::domain("example.com", 443),
       {script::Write{hex("05 01 02")}, script::Read{hex("05 02")}, script::Write{kAuthRequest},
        script::Read{hex("01 00")},
        script::Write{cat({hex("05 01 00 03 0b"), text_bytes("example.com"), hex("01bb")})},
        script::Read{cat({hex("05 00 00 03 05"), text_bytes("proxy"), hex("1f90")})}},
       Address::domain("proxy", 8080),
       ""},
      {"IPv6 target and bound address, RSV ignored",
       std::nullopt,
       Address::ip(asio::ip::make_address("2001:db8::1"), 8443),
       {script::Write{hex("05 01 00")}, script::Read{hex("05 00")},
        script::Write{hex("05 01 00 04 20010db8000000000000000000000001 20fb")},
        script::Read{hex("05 00 07 04 00000000000000000000000000000001 0001")}},
       Address::ip(asio::ip::make_address("::1"), 1),
       ""},
      {"server answers a byte at a time, takes one byte per write",
       kAuth,
       kIpv4Target,
       {script::Write{hex("05 01 02"), 1}, script::Read{hex("05")}, script::Read{hex("02")},
        script::Write{kAuthRequest, 1}, script::Read{hex("01")}, script::Read{hex("00")},
        script::Write{kIpv4Request, 3}, script::Read{hex("05")}, script::Read{hex("00")},
        script::Read{hex("00")}, script::Read{hex("01")}, script::Read{hex("0a00")},
        script::Read{hex("0001")}, script::Read{hex("04")}, script::Read{hex("38")}},
       kBound,
       ""},
      {"no method acceptable",
       std::nullopt,
       kIpv4Target,
       {script::Write{hex("05 01 00")}, script::Read{hex("05 ff")}},
       std::nullopt,
       "socks5 server did not accept any offered auth method (chose 0xff)"},
      {"server picks none when a password was offered",
       kAuth,
       kIpv4Target,
       {script::Write{hex("05 01 02")}, script::Read{hex("05 00")}},
       std::nullopt,
       "socks5 server did not accept any offered auth method (chose 0x0)"},
      {"server picks a password when none was offered",
       std::nullopt,
       kIpv4Target,
       {script::Write{hex("05 01 00")}, script::Read{hex("05 02")}},
       std::nullopt,
       "socks5 server did not accept any offered auth method (chose 0x2)"},
      {"SOCKS4 server",
       std::nullopt,
       kIpv4Target,
       {script::Write{hex("05 01 00")}, script::Read{hex("04 00")}},
       std::nullopt,
       "unsupported socks version 0x4"},
      {"password refused",
       kAuth,
       kIpv4Target,
       {script::Write{hex("05 01 02")}, script::Read{hex("05 02")}, script::Write{kAuthRequest},
        script::Read{hex("01 01")}},
       std::nullopt,
       "socks5 username/password authentication rejected (status 0x1)"},
      {"auth response of another version",
       kAuth,
       kIpv4Target,
       {script::Write{hex("05 01 02")}, script::Read{hex("05 02")}, script::Write{kAuthRequest},
        script::Read{hex("05 00")}},
       std::nullopt,
       "unsupported username/password authentication version 0x5"},
      {"reply of another version",
       std::nullopt,
       kIpv4Target,
       {script::Write{hex("05 01 00")}, script::Read{hex("05 00")}, script::Write{kIpv4Request},
        script::Read{hex("04 00 00")}},
       std::nullopt,
       "unsupported socks version 0x4"},
      {"failure reply cut short after RSV",
       std::nullopt,
       kIpv4Target,
       {script::Write{hex("05 01 00")}, script::Read{hex("05 00")}, script::Write{kIpv4Request},
        script::Read{hex("05 05 00")}, script::Eof{}},
       std::nullopt,
       "early eof"},
      {"server ends in the method selection",
       std::nullopt,
       kIpv4Target,
       {script::Write{hex("05 01 00")}, script::Read{hex("05")}, script::Eof{}},
       std::nullopt,
       "early eof"},
      {"bound address of type 02",
       std::nullopt,
       kIpv4Target,
       {script::Write{hex("05 01 00")}, script::Read{hex("05 00")}, script::Write{kIpv4Request},
        script::Read{hex("05 00 00 02")}},
       std::nullopt,
       "address typr not support"},
      {"bound name not UTF-8",
       std::nullopt,
       kIpv4Target,
       {script::Write{hex("05 01 00")}, script::Read{hex("05 00")}, script::Write{kIpv4Request},
        script::Read{hex("05 00 00 03 02 c328 0050")}},
       std::nullopt,
       "address read error"},
      {"greeting write fails",
       std::nullopt,
       kIpv4Target,
       {script::WriteError{base::IoError(base::IoKind::ConnectionReset)}},
       std::nullopt,
       base::IoError(base::IoKind::ConnectionReset).display()},
      // Neither can be said by its length byte: refused before anything is
      // sent, so the script expects no write.
      {"user name over 255 bytes",
       config::Socks5AuthSpec{.user_name = std::string(256, 'u'), .password = "p"},
       kIpv4Target,
       {},
       std::nullopt,
       "username/password authentication invalid request"},
      {"target name over 255 bytes",
       std::nullopt,
       Address::domain(std::string(256, 'n'), 80),
       {},
       std::nullopt,
       "address domain name longer than 255 bytes"},
  };
  // Every failure code, judged only after the bound address has been read.
  const std::pair<std::uint8_t, const char*> replies[] = {
      {0x01, "General failure"},       {0x02, "Connection not allowed"},
      {0x03, "Network unreachable"},   {0x04, "Host unreachable"},
      {0x05, "Connection refused"},    {0x06, "TTL expired"},
      {0x07, "Command not supported"}, {0x08, "Address type not supported"},
      {0x09, "Other reply (9)"},       {0xff, "Other reply (255)"},
  };
  // Each code comes with a complete address and port. A client that stopped at the code would
  // leave bytes of the script unread and fail the finished() check. Codes 09 and ff have no name
  // of their own and are shown in decimal.
  for (const auto& [code, text] : replies) {
    Bytes reply = kReplyOk;
    // The second byte is the reply code; the rest stays as in the success reply, so code 05 gives
    // 05 05 00 01 0a000001 0438.
    reply[1] = code;
    // The width of 4 counts the 0x prefix, so code 1 is named "reply 0x01".
    out.push_back({fmt::format("reply {:#04x}", code),
                   std::nullopt,
                   kIpv4Target,
                   {script::Write{hex("05 01 00")}, script::Read{hex("05 00")},
                    script::Write{kIpv4Request}, script::Read{reply}},
                   std::nullopt,
                   text});
  }
  return out;
}

TEST(Socks5Client, Handshakes) {
  // The reference is not const because the steps are moved out of each case below; the temporary
  // vector lives until the loop ends.
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(std::move(c.steps));
    // Taken before the handshake and asked afterwards whether any step was left unplayed.
    const auto played = stream.script();
    // The outer optional tells whether the coroutine got as far as storing an outcome, the inner
    // expected what that outcome was.
    std::optional<std::expected<Address, SocksError>> result;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      result = co_await socks5_handshake(stream, Command::Connect, c.target, c.auth);
    });
    ASSERT_TRUE(result.has_value());
    // Checked for failures as well as successes, and before the result. It does not stop the test,
    // so a mismatch shows both the unplayed steps and the outcome.
    EXPECT_TRUE(played->finished()) << played->unplayed();
    if (c.bound) {
      ASSERT_TRUE(result->has_value()) << result->error().display();
      // The first star opens the optional, the second the expected; both were asserted to hold a
      // value.
      EXPECT_EQ(**result, *c.bound);
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().display(), c.error);
    }
  }
}

// UDP ASSOCIATE differs in the command byte only; the bound address is the
// relay's.
TEST(Socks5Client, UdpAssociateCommand) {
  ScriptedStream stream({script::Write{hex("05 01 00")}, script::Read{hex("05 00")},
                         script::Write{hex("05 03 00 01 7f000001 0050")}, script::Read{kReplyOk}});
  std::optional<std::expected<Address, SocksError>> result;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    result = co_await socks5_handshake(stream, Command::UdpAssociate, kIpv4Target, kNoAuth);
  });
  // The optional is tested first, because has_value() may not be reached through an empty one.
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, kBound);
}

// Bytes the server sends right behind its reply are the caller's first.
TEST(Socks5Client, BytesAfterTheReplyStayInTheStream) {
  // The last read offers 22 bytes at once: ten of reply and twelve of text. The client may take
  // only the ten, since whatever it read ahead into a buffer of its own would be lost to the
  // caller.
  ScriptedStream stream({script::Write{hex("05 01 00")}, script::Read{hex("05 00")},
                         script::Write{kIpv4Request},
                         script::Read{cat({kReplyOk, text_bytes("HTTP/1.1 200")})}});
  std::optional<std::expected<void, SocksError>> result;
  // Larger than the twelve bytes expected, so reply bytes left in front of the text would show up
  // too.
  Bytes first(64);
  std::size_t got = 0;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    // This entry point reports success without the bound address, hence the void result.
    result = co_await socks5_client_connect(stream, kIpv4Target, kNoAuth);
    const base::MutableByteSpan into(first);
    auto n = co_await stream.read_some(into);
    // A failed read counts as no bytes, which makes the comparison below fail instead of passing
    // unnoticed.
    got = n.value_or(0);
  });
  ASSERT_TRUE(result && result->has_value());
  // Cuts off the unused zero bytes, which would otherwise make the comparison fail. The span made
  // above refers to this buffer, so the resize has to wait until the read is over.
  first.resize(got);
  EXPECT_EQ(first, text_bytes("HTTP/1.1 200"));
}

// A server that takes the greeting and never answers.
class SilentServer final : public base::ByteStream {
 public:
  asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan) override {
    // Nothing signals never_, so the read stays suspended until it is cancelled; the return after
    // it only completes the function.
    co_await never_.notified();
    co_return 0;
  }
  // Takes the whole span without suspending, so the client goes straight on to the read that
  // hangs.
  asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    written_ += data.size();
    co_return data.size();
  }
  asio::awaitable<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>{}; }
  std::size_t written() const { return written_; }

 private:
  base::Notify never_;
  std::size_t written_ = 0;
};

// Runs the handshake and a clock driver side by side: the limit must not strike at 4999 ms and
// must strike at 5000 ms.
TEST(Socks5Client, TimeLimit) {
  using namespace asio::experimental::awaitable_operators;
  base::ManualClock clock;
  SilentServer server;
  std::optional<base::IoResult<Address>> result;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto handshake = [&]() -> asio::awaitable<void> {
      result = co_await socks5_handshake_within(clock, kLimit, server, Command::Connect,
                                                kIpv4Target, kNoAuth);
    };
    auto expire = [&]() -> asio::awaitable<void> {
      // Waits until the time limit is sleeping on the clock. Advancing earlier could start the
      // limit at 4999 ms, and the remaining millisecond would then never reach its end.
      co_await clock.wait_for_sleepers(1);
      clock.advance(std::chrono::milliseconds(4999));
      // Lets the handshake coroutine run, so that a limit that had ended too early would have
      // stored its result before the check.
      co_await base::testing::yield();
      EXPECT_FALSE(result.has_value()) << "gave up before its time";
      clock.advance(std::chrono::milliseconds(1));
    };
    // The awaitables are named and then moved into the operator. The lambdas are named too,
    // because their coroutines use the captures and must not outlive them.
    auto handshake_op = handshake();
    auto expire_op = expire();
    // Completes when both sides have, so the result is there once the run ends.
    co_await (std::move(handshake_op) && std::move(expire_op));
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), base::IoKind::TimedOut);
  EXPECT_EQ(result->error().display(), "socks5 handshake timeout");
  EXPECT_EQ(server.written(), 3u);  // the greeting went out, then nothing came
}

// Within the limit, a refusal keeps its text and becomes kind Other.
TEST(Socks5Client, TimeLimitPassesResultsThrough) {
  base::SteadyClock clock;
  ScriptedStream refusing({script::Write{hex("05 01 00")}, script::Read{hex("05 ff")}});
  ScriptedStream accepting({script::Write{hex("05 01 00")}, script::Read{hex("05 00")},
                            script::Write{kIpv4Request}, script::Read{kReplyOk}});
  std::optional<base::IoResult<Address>> refused;
  std::optional<base::IoResult<Address>> accepted;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    // Each handshake gets its own stream, as the refusal ends the first script after the method
    // selection.
    refused = co_await socks5_handshake_within(clock, kLongLimit, refusing, Command::Connect,
                                               kIpv4Target, kNoAuth);
    accepted = co_await socks5_handshake_within(clock, kLongLimit, accepting, Command::Connect,
                                                kIpv4Target, kNoAuth);
  });
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().kind(), base::IoKind::Other);
  EXPECT_EQ(refused->error().display(),
            "socks5 server did not accept any offered auth method (chose 0xff)");
  ASSERT_TRUE(accepted && accepted->has_value()) << accepted->error().display();
  EXPECT_EQ(**accepted, kBound);
}

}  // namespace
}  // namespace tarnix::core::socks5
