// The SOCKS5 and SOCKS4 dialogues against a scripted client: the exact bytes
// of every reply and refusal, how each dialogue ends, and the handshake time
// limit. Paths that connect are covered against real peers in the interop
// tests.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/inbound/socks/socks4_request.hpp"
#include "core/inbound/socks/socks4_server.hpp"
#include "core/inbound/socks/socks5_server.hpp"
#include "core/inbound/socks/socks_server.hpp"
#include "core/relay/tcp_stream.hpp"
#include "test_support/hex.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::core::inbound::socks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Bytes;
using test::hex;
using test::ScriptedStream;
namespace script = test::script;

// The client as the dialogue sees it: 192.0.2.7 port 40000.
const tcp::endpoint kClient(asio::ip::make_address("192.0.2.7"), 40000);
const char* const kClientWire = "01 c0000207 9c40";

// Lets a case put text or a computed part between hex literals, in order. An empty part adds
// nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Settings without a routing context: every case here ends before a connect.
SocksSettings settings_for(bool with_users, InboundMode mode, bool with_outbound = true) {
  SocksSettings settings;
  auto users = std::make_shared<SocksUserTable>();
  if (with_users) users->emplace("alice", "s3cret");
  // A server without users gets an empty table here, not a null pointer.
  settings.users = std::move(users);
  settings.mode = mode;
  settings.udp_associate = SocketAddress{asio::ip::make_address("127.0.0.1"), 1086};
  if (with_outbound) {
    // A default-constructed outbound is enough, because its presence is what matters before a
    // connect.
    settings.context.outbound = [] { return std::optional<ResolvedOutbound>(ResolvedOutbound{}); };
  } else {
    // An empty optional stands for no active outbound, and a CONNECT then ends with the
    // NoFocusOutBound error.
    settings.context.outbound = [] { return std::optional<ResolvedOutbound>(); };
  }
  // This clock moves when a test advances it. The dialogue runners never do, so a slow machine
  // cannot push a case past its deadline.
  settings.context.clock = std::make_shared<base::ManualClock>();
  return settings;
}

// "ok" for success, else the kind's name and the error's text.
std::string outcome(const SocksResult& result) {
  // "ok" means that the dialogue ended without an error, not that the request was granted: a BIND
  // answered with a refusal also gives "ok".
  if (result) return "ok";
  return std::string(InboundError::name(result.error().kind())) + ": " + result.error().display();
}

// One scripted dialogue, seen from the server: Read holds bytes that reach it, Write the bytes it
// has to send, in this order. `expected` is compared with the whole text from outcome().
struct Case {
  const char* name;
  bool users;
  InboundMode mode;
  std::vector<script::Step> steps;
  std::string expected;
  bool with_outbound = true;
};

// Two checks are needed. The outcome shows how the dialogue ended, and the script shows that the
// expected bytes were exchanged on the way there.
void run_socks5(const Case& c) {
  SCOPED_TRACE(c.name);
  ScriptedStream stream(c.steps);
  // The script is taken before the dialogue runs so that its progress can still be asked for
  // afterwards.
  auto script = stream.script();
  const SocksSettings settings = settings_for(c.users, c.mode, c.with_outbound);
  std::optional<SocksResult> result;
  // The deadline is counted on the same clock that the settings carry; a time from another clock
  // would not be comparable.
  const auto deadline = settings.context.clock->now() + settings.handshake_timeout;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    result = co_await handle_socks5_connection(stream, kClient, settings, deadline);
  });
  // The result is filled inside the coroutine, so this dereference relies on run_async returning
  // after the coroutine has finished.
  EXPECT_EQ(outcome(*result), c.expected);
  // A handler that returned the right result but left out its last reply would pass the check
  // above and fail here, with the steps that were left over printed.
  EXPECT_TRUE(script->finished()) << script->unplayed();
}

// BIND serves as the request after a successful greeting because it is refused without any
// connection, which proves that the dialogue got past authentication.
const Bytes kBindRequest = hex("05 02 00 01 c000020a 0050");  // 192.0.2.10:80
// Reply code 07 with the requested address and port repeated, not the client's.
const Bytes kBindRefused = hex("05 07 00 01 c000020a 0050");

TEST(Socks5Dialogue, MethodChoiceAndPassword) {
  // A greeting that breaks off ends quietly with "ok" and no reply, while a password exchange that
  // breaks off is answered and reported. The status byte tells two groups apart: 01 for an
  // exchange with a wrong version, an empty field or a missing end, ff for a wrong password or
  // text that is not UTF-8. In "empty password", 01 01 61 00 is version 1, a name of one byte "a"
  // and a password length of 0. A wrong version is refused after its single byte, with nothing
  // more read.
  const Case cases[] = {
      // A client that offers both methods to a server without users gets no
      // authentication, not a password exchange that cannot succeed.
      {"both methods, no users",
       false,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 02 02 00")}, script::Write{hex("05 00")}, script::Read{kBindRequest},
        script::Write{kBindRefused}},
       "ok"},
      {"password only, no users",
       false,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 01 02")}, script::Write{hex("05 ff")}},
       "AuthDeny: inbound auth check failed :no acceptable authentication method"},
      {"no authentication offered to a server with users",
       true,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 01 00")}, script::Write{hex("05 ff")}},
       "AuthDeny: inbound auth check failed :no acceptable authentication method"},
      {"no methods",
       false,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 00")}, script::Write{hex("05 ff")}},
       "AuthDeny: inbound auth check failed :no acceptable authentication method"},
      {"greeting cut short",
       false,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05")}, script::Eof{}},
       "ok"},
      {"methods cut short",
       false,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 02 00")}, script::Eof{}},
       "ok"},
      {"right password",
       true,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 02 00 02")}, script::Write{hex("05 02")},
        script::Read{
            cat({hex("01 05"), test::text_bytes("alice"), hex("06"), test::text_bytes("s3cret")})},
        script::Write{hex("01 00")}, script::Read{kBindRequest}, script::Write{kBindRefused}},
       "ok"},
      {"wrong password",
       true,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 01 02")}, script::Write{hex("05 02")},
        script::Read{
            cat({hex("01 05"), test::text_bytes("alice"), hex("06"), test::text_bytes("S3cret")})},
        script::Write{hex("01 ff")}},
       "AuthDeny: inbound auth check failed :Username/Password Authentication failed, user: "
       "alice"},
      {"password exchange version 2",
       true,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 01 02")}, script::Write{hex("05 02")}, script::Read{hex("02")},
        script::Write{hex("01 01")}},
       "AuthDeny: inbound auth check failed :socks Authentication Initial request failed"},
      {"empty user name",
       true,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 01 02")}, script::Write{hex("05 02")}, script::Read{hex("01 00")},
        script::Write{hex("01 01")}},
       "AuthDeny: inbound auth check failed :socks Authentication Initial request failed"},
      {"empty password",
       true,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 01 02")}, script::Write{hex("05 02")},
        script::Read{hex("01 01 61 00")}, script::Write{hex("01 01")}},
       "AuthDeny: inbound auth check failed :socks Authentication Initial request failed"},
      {"password exchange cut short",
       true,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 01 02")}, script::Write{hex("05 02")}, script::Read{hex("01 05 61")},
        script::Eof{}, script::Write{hex("01 01")}},
       "AuthDeny: inbound auth check failed :socks Authentication Initial request failed"},
      {"user name not UTF-8",
       true,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 01 02")}, script::Write{hex("05 02")},
        script::Read{hex("01 02 c3 28 01 78")}, script::Write{hex("01 ff")}},
       "AuthDeny: inbound auth check failed :socks Authentication Initial request uname contains "
       "invaid characters"},
      {"password not UTF-8",
       true,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 01 02")}, script::Write{hex("05 02")},
        script::Read{hex("01 01 61 01 ff")}, script::Write{hex("01 ff")}},
       "AuthDeny: inbound auth check failed :socks Authentication Initial request passwd contains "
       "invaid characters"},
      // The status of a malformed request is best effort.
      {"status write fails",
       true,
       InboundMode::TcpAndUdp,
       {script::Read{hex("05 01 02")}, script::Write{hex("05 02")}, script::Read{hex("02")},
        script::WriteError{base::IoError(base::IoKind::BrokenPipe)}},
       "AuthDeny: inbound auth check failed :socks Authentication Initial request failed"},
  };
  for (const auto& c : cases)
    run_socks5(c);
}

TEST(Socks5Dialogue, Requests) {
  const Bytes greeting = hex("05 01 00");
  const Bytes chosen = hex("05 00");
  // Puts the same greeting without authentication in front of a request, so that a row holds just
  // the request and what has to follow it. `after` may be empty when the dialogue ends without a
  // reply.
  auto request_case = [&](const char* name, InboundMode mode, Bytes request,
                          std::vector<script::Step> after, std::string expected,
                          bool with_outbound = true) {
    std::vector<script::Step> steps{script::Read{greeting}, script::Write{chosen},
                                    script::Read{std::move(request)}};
    steps.insert(steps.end(), after.begin(), after.end());
    // No users are configured, since the greeting offers method 00 alone and a server with users
    // would refuse it.
    return Case{name, false, mode, std::move(steps), std::move(expected), with_outbound};
  };
  const Bytes client_reply_tail = hex(kClientWire);
  // Two kinds of refusal differ in their address. A known command that the mode does not allow,
  // and BIND, repeat the requested target, even as a name: 03 09 and the nine bytes of
  // "localhost". Malformed requests and unknown commands get the client's address instead,
  // although "unknown command" carries a complete target. Address type 02 is refused after four
  // bytes, as the length of such an address is unknown. Without an active outbound the connection
  // ends with no reply at all.
  const Case cases[] = {
      request_case("bind", InboundMode::TcpAndUdp, kBindRequest, {script::Write{kBindRefused}},
                   "ok"),
      request_case("unknown command", InboundMode::TcpAndUdp, hex("05 09 00 01 c000020a 0050"),
                   {script::Write{cat({hex("05 07 00"), client_reply_tail})}},
                   "SocksErr: unsupported command 0x9"),
      request_case("address type 02", InboundMode::TcpAndUdp, hex("05 01 00 02"),
                   {script::Write{cat({hex("05 01 00"), client_reply_tail})}},
                   "SocksErr: address typr not support"),
      request_case("request version 04", InboundMode::TcpAndUdp, hex("04 01 00 01 c000020a 0050"),
                   {script::Write{cat({hex("05 01 00"), client_reply_tail})}},
                   "SocksErr: unsupported socks version 0x4"),
      request_case("request cut short", InboundMode::TcpAndUdp, hex("05 01 00 01 c0 00"),
                   {script::Eof{}, script::Write{cat({hex("05 01 00"), client_reply_tail})}},
                   "SocksErr: early eof"),
      request_case("name not UTF-8", InboundMode::TcpAndUdp, hex("05 01 00 03 02 c328 0050"),
                   {script::Write{cat({hex("05 01 00"), client_reply_tail})}},
                   "SocksErr: address read error"),
      // The association lives on the UDP side; the TCP connection only
      // marks its lifetime, and what arrives on it is dropped.
      request_case("udp associate", InboundMode::TcpAndUdp, hex("05 03 00 01 00000000 0000"),
                   {script::Write{hex("05 00 00 01 7f000001 043e")},
                    script::Read{test::text_bytes("ignored")}, script::Eof{}},
                   "ok"),
      request_case("udp associate, tcp only", InboundMode::TcpOnly,
                   hex("05 03 00 01 c000020a 1234"),
                   {script::Write{hex("05 07 00 01 c000020a 1234")}}, "ok"),
      request_case("connect, udp only", InboundMode::UdpOnly,
                   hex("05 01 00 03 09 6c6f63616c686f7374 0050"),
                   {script::Write{hex("05 07 00 03 09 6c6f63616c686f7374 0050")}}, "ok"),
      request_case("connect without an active outbound", InboundMode::TcpAndUdp,
                   hex("05 01 00 01 c000020a 0050"), {}, "NoFocusOutBound: no focus outbound",
                   false),
  };
  for (const auto& c : cases)
    run_socks5(c);
}

// The SOCKS4 counterpart of run_socks5, with the same two checks. The settings hold no users, and
// the handler takes no client address: the refusals here carry zeros in its place.
void run_socks4(const char* name, InboundMode mode, std::vector<script::Step> steps,
                const std::string& expected, bool with_outbound = true) {
  SCOPED_TRACE(name);
  ScriptedStream stream(std::move(steps));
  auto script = stream.script();
  const SocksSettings settings = settings_for(false, mode, with_outbound);
  std::optional<SocksResult> result;
  const auto deadline = settings.context.clock->now() + settings.handshake_timeout;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    result = co_await handle_socks4_connection(stream, settings, deadline);
  });
  EXPECT_EQ(outcome(*result), expected);
  EXPECT_TRUE(script->finished()) << script->unplayed();
}

TEST(Socks4Dialogue, RepliesAndRefusals) {
  // A zero byte, code 5b, then two port bytes and four address bytes, all zero.
  const Bytes rejected = hex("00 5b 000000000000");
  run_socks4("bind", InboundMode::TcpAndUdp,
             {script::Read{hex("04 02 0050 c000020a 00")}, script::Write{rejected}}, "ok");
  // The pieces join to 04 02 0050 c000020a 75 00, a BIND with user id "u". They split the port and
  // the address, so the reader has to keep what it has until the request is complete.
  run_socks4("bind sent a byte at a time", InboundMode::TcpAndUdp,
             {script::Read{hex("04")}, script::Read{hex("02")}, script::Read{hex("00")},
              script::Read{hex("50 c0")}, script::Read{hex("00 02 0a")}, script::Read{hex("75")},
              script::Read{hex("00")}, script::Write{rejected}},
             "ok");
  // Unlike SOCKS5, an unknown command is reported without any reply to the client.
  run_socks4("unknown command", InboundMode::TcpAndUdp,
             {script::Read{hex("04 03 0050 c000020a 00")}}, "Socks4Err: unsupported command 0x3");
  // The end of the stream inside a request counts as a client that left, so it gives "ok"; the
  // connection reset further down is an error.
  run_socks4("closed in the user id", InboundMode::TcpAndUdp,
             {script::Read{hex("04 01 0050 c000020a 7573")}, script::Eof{}}, "ok");
  run_socks4("socks4a host not UTF-8", InboundMode::TcpAndUdp,
             {script::Read{hex("04 01 01bb 00000001 00 c328 00")}},
             "Socks4Err: host must be UTF-8 encoding");
  run_socks4("connect, udp only", InboundMode::UdpOnly,
             {script::Read{hex("04 01 0050 c000020a 00")}, script::Write{rejected}}, "ok");
  // This ends without a reply, as the same case does in SOCKS5.
  run_socks4("connect without an active outbound", InboundMode::TcpAndUdp,
             {script::Read{hex("04 01 0050 c000020a 00")}}, "NoFocusOutBound: no focus outbound",
             false);
  run_socks4(
      "read error", InboundMode::TcpAndUdp,
      {script::Read{hex("04 01")}, script::ReadError{base::IoError(base::IoKind::ConnectionReset)}},
      "Socks4Err: connection reset");
  // A user id without end is not buffered for ever.
  run_socks4("endless user id", InboundMode::TcpAndUdp,
             {script::Read{cat({hex("04 01 0050 c000020a"), Bytes(kMaxSocks4Request - 8, 'u')})}},
             "Socks4Err: socks4 request too long");
}

// The parser has three results: an error, an empty optional when more bytes are needed, and a
// request with its size.
TEST(Socks4Request, TargetsAndSizes) {
  struct Row {
    const char* bytes;
    std::optional<Address> target;  // nothing: incomplete
    // The number of bytes that belong to the request; what follows is payload and must not be
    // counted.
    std::size_t size = 0;
  };
  // The second row has three payload bytes behind the request, and its size stays 9. The SOCKS4a
  // row counts 8 bytes of header, "us" and its zero (3), then "example.test" and its zero (13),
  // which makes 24; the final ff is left over.
  const Row rows[] = {
      {"04 01 0050 c000020a 00", Address::ip(asio::ip::make_address("192.0.2.10"), 80), 9},
      {"04 01 0050 c000020a 00 474554", Address::ip(asio::ip::make_address("192.0.2.10"), 80), 9},
      {"04 01 01bb 00000001 7573 00 6578616d706c652e74657374 00 ff",
       Address::domain("example.test", 443), 24},
      // 0.0.0.0 is an address, not the SOCKS4a mark.
      {"04 01 0050 00000000 00", Address::ip(asio::ip::make_address("0.0.0.0"), 80), 9},
      {"04 01 01bb 00000001 00 6578", std::nullopt},
      {"04 01 0050 c000020a", std::nullopt},
      {"04 01 00", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    const Bytes data = hex(row.bytes);
    auto parsed = parse_socks4_request(data);
    // These have to be ASSERTs, because the lines below dereference both layers of the result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    ASSERT_EQ(parsed->has_value(), row.target.has_value());
    // An incomplete request has no target or size to compare.
    if (!row.target) continue;
    EXPECT_EQ((*parsed)->target, *row.target);
    EXPECT_EQ((*parsed)->size, row.size);
  }
  const Bytes bad_version = hex("05 01 0050 c000020a 00");
  EXPECT_EQ(parse_socks4_request(bad_version).error().display(), "unsupported socks version 0x5");
}

TEST(SocksReplies, ConnectFailures) {
  struct Row {
    base::IoError error;
    std::uint8_t socks5;
    std::uint8_t socks4;
  };
  // A refused connect has to give the same codes whether it arrives as an IoKind or as a system
  // error code. An aborted one has its own SOCKS5 code, 04, but shares 5c with refusals in SOCKS4.
  // The remaining rows, including an error that is plain text, get the general codes 03 and 5b.
  const Row rows[] = {
      {base::IoError(base::IoKind::ConnectionRefused), 0x05, 0x5c},
      {base::IoError(std::make_error_code(std::errc::connection_refused)), 0x05, 0x5c},
      {base::IoError(base::IoKind::ConnectionAborted), 0x04, 0x5c},
      {base::IoError::other("block"), 0x03, 0x5b},
      {base::IoError(base::IoKind::TimedOut), 0x03, 0x5b},
      {base::IoError(base::IoKind::HostUnreachable), 0x03, 0x5b},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.debug());
    EXPECT_EQ(socks5_connect_failure_reply(row.error).to_byte(), row.socks5);
    EXPECT_EQ(socks4_connect_failure_reply(row.error).to_byte(), row.socks4);
  }
}

TEST(SocksUsers, ExactMatchOnly) {
  // bob has an empty password so that the check for carol means something: an unknown name with an
  // empty password must not pass for a user whose password is empty.
  const SocksUserTable users{{"alice", "s3cret"}, {"bob", ""}};
  EXPECT_TRUE(check_socks_user(users, "alice", "s3cret"));
  EXPECT_FALSE(check_socks_user(users, "alice", "S3cret"));
  EXPECT_FALSE(check_socks_user(users, "alice", "s3cret "));
  EXPECT_FALSE(check_socks_user(users, "Alice", "s3cret"));
  EXPECT_FALSE(check_socks_user(users, "carol", ""));
  // An empty table matches nobody, not even empty credentials. Serving clients without a password
  // is decided earlier, when the method is chosen.
  EXPECT_FALSE(check_socks_user(SocksUserTable{}, "", ""));
}

// A client that connects and then says nothing (or stops half-way through its
// greeting) is dropped after the handshake limit, on the listener's clock.
TEST(SocksHandshake, SilentClientsAreDroppedAfterTheLimit) {
  struct Row {
    const char* name;
    Bytes sent;  // before falling silent
  };
  const Row rows[] = {
      {"nothing", {}},
      {"half a socks5 greeting", hex("05 02 00")},
      {"half a socks4 request", hex("04 01 0050 c0")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto clock = std::make_shared<base::ManualClock>();
    SocksSettings settings = settings_for(false, InboundMode::TcpOnly);
    // Replaces the clock from settings_for so that the test keeps a handle to advance, and does so
    // before the handler is created.
    settings.context.clock = clock;
    std::optional<SocksResult> result;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free port. The acceptor listens from here on, so the connect
      // below can complete before accept is called.
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // The client socket stays open until the handler has ended, so the limit ends the connection
      // and not an end of stream.
      tcp::socket client(ex);
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
      if (!row.sent.empty())
        co_await asio::async_write(client, asio::buffer(row.sent), asio::use_awaitable);
      const auto peer = server.remote_endpoint();
      auto serve = handle_socks_connection(std::move(server), peer, settings, {});
      // The lambda moves `serve` out, so it can be called just once, and `serve` has to outlive
      // the start of the task.
      auto task = base::spawn(ex, [&serve]() { return std::move(serve); });
      // Time may move only after the handler sleeps on this clock. Advancing earlier could let it
      // start its wait from the later time, and the limit would then not be reached below.
      co_await clock->wait_for_sleepers(1);
      clock->advance(kHandshakeTimeout - std::chrono::milliseconds(1));
      // Gives the handler a turn, so that one ending too early would be seen by the next check.
      co_await base::testing::yield();
      EXPECT_FALSE(task.is_finished());
      // The clock now stands exactly at the limit, which must already be enough.
      clock->advance(std::chrono::milliseconds(1));
      auto joined = co_await task.join();
      // A task that failed to join leaves the result empty, and the ASSERT below reports it
      // instead of dereferencing nothing.
      if (joined) result = std::move(*joined);
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(outcome(*result), "Io: socks handshake timed out");
  }
}

}  // namespace
}  // namespace tarnix::core::inbound::socks
