// connect_outbound_stream against real servers on loopback: SOCKS5 through
// microsocks (with and without a password) and danted, Shadowsocks through
// ss-server (AEAD), the Python 2022 server, and obfs-server in front of
// ss-server. Random bytes go both ways at once and are compared by hash.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "core/outbound/outbound_connect.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "crypto/base64.hpp"
#include "loopback_peers.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Bytes;
using base::ByteSpan;
using Child = test::PeerProcess;
using test::EchoServer;

// The 17 extra bytes make the total 1048593, an odd number, so no power-of-two chunk size above 1
// divides it and a stream cut into such chunks must end on a partial one.
constexpr std::size_t kExchangeSize = 1024 * 1024 + 17;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Writes all of `data`, or stops at the first failed write and returns its error. write_some
// reports how many bytes it took and only those are dropped from the front, so a short write just
// leads to another turn of the loop. `data` is a view: the caller must keep the bytes alive until
// the coroutine ends.
asio::awaitable<base::IoResult<void>> send_all(OutboundStream& stream, ByteSpan data) {
  // Slices of the stream's write unit and odd sizes, so that chunks and the
  // peer's reads cross each other's edges.
  const std::size_t sizes[] = {1, stream.write_size(), 1000, stream.write_size() + 1, 70000};
  std::size_t i = 0;
  while (!data.empty()) {
    // The size index moves on with each write, full or short, and wraps after five. The min keeps
    // the slice inside what is left: with 300 bytes to go and 1000 as the next size, the slice is
    // 300.
    const ByteSpan slice = data.first(std::min(data.size(), sizes[i++ % std::size(sizes)]));
    auto n = co_await stream.write_some(slice);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
    // `i` only grows, so this holds for one turn only, when the sizes 1, write_size() and 1000
    // have been used.
    if (i == 3) {
      // An empty write in mid-stream must leave the stream intact.
      const ByteSpan nothing;
      auto zero = co_await stream.write_some(nothing);
      if (!zero) co_return std::unexpected(zero.error());
    }
  }
  co_return base::IoResult<void>{};
}

// Sends random bytes and reads the echo at the same time; the hashes must
// match.
asio::awaitable<void> echo_both_ways(OutboundStream& stream) {
  const Bytes sent = test::random_bytes(kExchangeSize);
  Bytes received;
  // An asio awaitable does not start until it is awaited, so both halves begin at the co_await
  // below. They refer to `sent` and `received`, which live in this coroutine's frame until both
  // are done.
  auto out = send_all(stream, sent);
  auto in = testing::receive(stream, received, sent.size(), stream.read_size());
  // Reading has to go on while writing does: if nobody drained the echo, full buffers could stall
  // both ends before the whole megabyte was sent.
  const auto results = co_await (std::move(out) && std::move(in));
  // Both halves return their errors as values, so each is checked by itself. gtest evaluates the
  // streamed message only when the check fails, so error() is not called on a result that
  // succeeded.
  EXPECT_TRUE(std::get<0>(results).has_value()) << std::get<0>(results).error().debug();
  EXPECT_TRUE(std::get<1>(results).has_value()) << std::get<1>(results).error().debug();
  // The size check tells a short echo from one of full length with altered bytes; the hash alone
  // would fail alike for both.
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_EQ(test::sha256_hex(received), test::sha256_hex(sent));
}

// Connects `layer` to `target` and echoes through it; the connect's error
// when it fails.
std::optional<base::IoError> connect_and_echo(const ResolvedStream& layer, const Address& target) {
  const auto options = testing::relay_options();
  relay::SocketInfoSlot slot;
  std::optional<base::IoError> error;
  // The coroutine captures the locals by reference and hands its result out through `error`, so
  // this relies on run_async not returning before the coroutine is done.
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto connected = co_await connect_outbound_stream(layer, options, target, slot);
    if (!connected) {
      error = connected.error();
      co_return;
    }
    EXPECT_TRUE(slot.has_value());
    auto local = connected->local_address();
    EXPECT_TRUE(local.has_value());
    if (local) {
      EXPECT_EQ(local->address(), kLoopback);
    }
    co_await echo_both_ways(*connected);
  });
  return error;
}

// The echo origin by address and by name (the SOCKS server resolves it).
std::vector<Address> targets_of(const EchoServer& echo) {
  return {Address::ip(kLoopback, echo.port()), Address::domain("localhost", echo.port())};
}

// A microsocks process on a port of its own. Members are destroyed in reverse order, so `child`
// goes before `dir`, which holds its log. `port` is set before the constructor body runs, which
// needs it for the command line.
struct Microsocks {
  test::TempDir dir{"microsocks"};
  std::uint16_t port = test::free_loopback_port();
  std::unique_ptr<Child> child;

  explicit Microsocks(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(argv, dir / "microsocks.log");
  }
  // It prints nothing when ready: poll its port.
  bool ready() const {
    // If the process did not start, the poll is skipped and the answer is false at once.
    return child->started() && child->wait_until([&] { return test::loopback_port_open(port); });
  }
};

TEST(OutboundInterop, Socks5ThroughMicrosocks) {
  EchoServer echo;
  Microsocks open;
  Microsocks locked({"-u", "mstest", "-P", "mspass"});
  // Stops the test when either server is not up, since the connects below would then fail for a
  // reason that has nothing to do with the layer.
  ASSERT_TRUE(open.ready() && locked.ready());
  const config::Socks5AuthSpec good{.user_name = "mstest", .password = "mspass"};
  const struct {
    const char* name;
    std::uint16_t port;
    std::optional<config::Socks5AuthSpec> auth;
  } servers[] = {{"no auth", open.port, std::nullopt}, {"user and password", locked.port, good}};
  for (const auto& s : servers) {
    for (const auto& target : targets_of(echo)) {
      SCOPED_TRACE(fmt::format("{} to {}", s.name, target));
      const ResolvedStream layer =
          resolved::Socks5{.relay = testing::tcp_relay(s.port), .auth = s.auth};
      const auto error = connect_and_echo(layer, target);
      EXPECT_FALSE(error) << error->debug();
    }
  }
}

// A port with nothing listening on it: connections to it are refused.
std::uint16_t closed_port() {
  return test::free_loopback_port();
}

// One row of a refusal table: the SOCKS server's port, the credentials to offer (none when empty),
// the target to ask for, and the complete error text expected.
struct Refusal {
  const char* name;
  std::uint16_t server;
  std::optional<config::Socks5AuthSpec> auth;
  Address target;
  std::string text;
};

// Runs each row through connect_and_echo and wants a failure with exactly that text. The ASSERT
// returns from this function only: the remaining rows are skipped, while the calling test goes on.
void expect_refusals(const std::vector<Refusal>& refusals) {
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const ResolvedStream layer =
        resolved::Socks5{.relay = testing::tcp_relay(r.server), .auth = r.auth};
    const auto error = connect_and_echo(layer, r.target);
    ASSERT_TRUE(error.has_value());
    // Even "Connection refused" has kind Other here: the client did reach the SOCKS server, and
    // the refusal is what that server reported about the target, not an error of the client's own
    // socket.
    EXPECT_EQ(error->kind(), base::IoKind::Other);
    EXPECT_EQ(error->display(), r.text);
  }
}

TEST(OutboundInterop, Socks5RefusalsFromMicrosocks) {
  EchoServer echo;
  Microsocks open;
  Microsocks locked({"-u", "mstest", "-P", "mspass"});
  ASSERT_TRUE(open.ready() && locked.ready());
  const Address target = Address::ip(kLoopback, echo.port());
  const config::Socks5AuthSpec wrong{.user_name = "mstest", .password = "nope"};
  // The rows fail at different stages of the handshake: the credentials, the choice of method, and
  // the connect request. In the third row an open server turns down a client that has a password,
  // which shows that the client does not offer "no authentication" as well when `auth` is set.
  expect_refusals({
      {"wrong password", locked.port, wrong, target,
       "socks5 username/password authentication rejected (status 0x2)"},
      {"no password offered to a server that wants one", locked.port, std::nullopt, target,
       "socks5 server did not accept any offered auth method (chose 0xff)"},
      {"a password offered to a server without any", open.port, wrong, target,
       "socks5 server did not accept any offered auth method (chose 0xff)"},
      {"target refuses", open.port, std::nullopt, Address::ip(kLoopback, closed_port()),
       "Connection refused"},
  });
  // The first three rows name the echo origin but must fail before any connect request, and the
  // fourth asks for another port, so no connection may have reached the origin.
  EXPECT_EQ(echo.accepted(), 0);
}

TEST(OutboundInterop, Socks5ThroughDanted) {
  test::TempDir dir("danted");
  EchoServer echo;
  const std::uint16_t port = test::free_loopback_port();
  // The file must be on disk before danted starts below. fmt::format puts the port in the single
  // {}, so the braces that danted itself needs are doubled. The rules let loopback clients connect
  // to loopback targets without authentication.
  test::write_file(dir / "danted.conf", fmt::format(R"(logoutput: stderr
internal: 127.0.0.1 port = {}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
}}
socks pass {{
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
  log: connect error
}}
)",
                                                    port));
  Child danted({"danted", "-f", (dir / "danted.conf").string(), "-N", "1", "-p",
                (dir / "danted.pid").string()},
               dir / "danted.log");
  ASSERT_TRUE(danted.started());
  // A started process need not be listening yet, so the port is polled; the log explains a
  // timeout.
  ASSERT_TRUE(danted.wait_until([&] { return test::loopback_port_open(port); })) << danted.log();
  for (const auto& target : targets_of(echo)) {
    SCOPED_TRACE(fmt::format("to {}", target));
    const auto error =
        connect_and_echo(resolved::Socks5{.relay = testing::tcp_relay(port)}, target);
    EXPECT_FALSE(error) << error->debug();
  }
  // In the second row port 9 is not contacted: the server rejects the offered method before the
  // client gets to name a target.
  expect_refusals({
      {"target refuses", port, std::nullopt, Address::ip(kLoopback, closed_port()),
       "Connection refused"},
      {"a password offered to a server without any", port,
       config::Socks5AuthSpec{.user_name = "u", .password = "p"}, Address::ip(kLoopback, 9),
       "socks5 server did not accept any offered auth method (chose 0xff)"},
  });
}

// Turns key text into the parameters of a Shadowsocks layer. The text must suit the method: the
// callers pass a plain password for aes-128-gcm and base64 of key_len(method) bytes for the 2022
// method. `server` is not set here; the callers name the server's port in the relay.
ShadowsocksParams params_for(ShadowsocksMethod method, const std::string& key_text) {
  auto keys = parse_identity_keys(method, key_text);
  EXPECT_TRUE(keys.has_value());
  return ShadowsocksParams{
      .method = method,
      .key = keys->key,
      .identity_keys =
          std::make_shared<const std::vector<crypto::SecretBytes>>(keys->identity_keys)};
}

// Connects, writes nothing (an empty first write), waits until the server
// has opened its connection to the echo origin, then echoes through.
std::optional<base::IoError> silent_start_then_echo(const ResolvedStream& layer,
                                                    const Address& target, const EchoServer* echo) {
  const auto options = testing::relay_options();
  relay::SocketInfoSlot slot;
  std::optional<base::IoError> error;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto connected = co_await connect_outbound_stream(layer, options, target, slot);
    if (!connected) {
      error = connected.error();
      co_return;
    }
    const ByteSpan nothing;
    auto n = co_await connected->write_some(nothing);
    if (!n) {
      error = n.error();
      co_return;
    }
    EXPECT_EQ(*n, 0u);
    // `echo` is null when the peer answers the target itself, and then there is no accept count to
    // watch.
    if (echo) {
      // Bounded poll, a guard against a hang and not a measure of time.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // At most 1000 waits of 10 ms, about 10 seconds. Awaiting the timer, unlike sleeping, leaves
      // the executor free for other work. The count covers the origin's whole life, so `echo` must
      // not have served a connection before this call.
      for (int i = 0; i < 1000 && echo->accepted() == 0; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(echo->accepted(), 1) << "the server did not open the target before any payload";
    }
    co_await echo_both_ways(*connected);
  });
  return error;
}

// The Child is built directly in the caller's variable, with no copy or move. Its log lies in
// `dir`, so callers declare the directory first and it outlives the process object.
Child start_ss_server(const test::TempDir& dir, std::uint16_t port, const std::string& password,
                      ShadowsocksMethod method) {
  return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m",
                std::string(canonical_name(method))},
               dir / "ss-server.log");
}

TEST(OutboundInterop, ShadowsocksThroughSsServer) {
  test::TempDir dir("ssout");
  EchoServer echo;
  const std::uint16_t port = test::free_loopback_port();
  const auto method = ShadowsocksMethod::Aes128Gcm;
  Child ss = start_ss_server(dir, port, "interop-pass", method);
  ASSERT_TRUE(ss.started());
  ASSERT_TRUE(ss.wait_log("tcp server listening")) << ss.log();
  const ResolvedStream layer = resolved::Shadowsocks{.relay = testing::tcp_relay(port),
                                                     .params = params_for(method, "interop-pass")};
  // This has to come before connect_and_echo: it expects an accept count of exactly 1, and an
  // earlier connection would already have raised it.
  const auto error = silent_start_then_echo(layer, Address::ip(kLoopback, echo.port()), &echo);
  EXPECT_FALSE(error) << error->debug();
  // And the usual start: the first write carries data.
  const auto direct = connect_and_echo(layer, Address::ip(kLoopback, echo.port()));
  EXPECT_FALSE(direct) << direct->debug();
}

TEST(OutboundInterop, ShadowsocksOverObfsThroughObfsServer) {
  test::TempDir dir("ssobfsout");
  EchoServer echo;
  const std::uint16_t ss_port = test::free_loopback_port();
  const std::uint16_t obfs_port = test::free_loopback_port();
  const auto method = ShadowsocksMethod::Aes128Gcm;
  Child ss = start_ss_server(dir, ss_port, "interop-pass", method);
  // The path is client, obfs_port, ss_port, echo origin. ss_port is given to obfs-server alone as
  // its forward address, while the layer below connects to obfs_port.
  Child obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(obfs_port), "--obfs", "http",
              "-r", "127.0.0.1:" + std::to_string(ss_port)},
             dir / "obfs-server.log");
  ASSERT_TRUE(ss.started() && obfs.started());
  ASSERT_TRUE(ss.wait_log("tcp server listening")) << ss.log();
  ASSERT_TRUE(obfs.wait_log("listening at")) << obfs.log();
  const ResolvedStream layer =
      resolved::ShadowsocksObfs{.relay = testing::tcp_relay(obfs_port),
                                .host = "cdn.test",
                                .url = "/",
                                .params = params_for(method, "interop-pass")};
  const auto error = silent_start_then_echo(layer, Address::ip(kLoopback, echo.port()), &echo);
  EXPECT_FALSE(error) << error->debug();
}

// The 2022 server of tests/peers; its "echo" target answers in-process.
TEST(OutboundInterop, Shadowsocks2022ThroughPythonServer) {
  test::TempDir dir("ss2022out");
  const auto method = ShadowsocksMethod::Blake3Aes256Gcm;
  Bytes raw_key = test::random_bytes(key_len(method));
  // The same text goes to the server's command line and to params_for, so both ends hold one key.
  const std::string key = crypto::base64_encode(raw_key);
  // Port 0 lets the system choose. The ready file then carries the chosen port, so the test must
  // wait for the file before it can build the relay.
  Child server(
      {"/usr/bin/python3", std::string(TARNIX_SOURCE_DIR) + "/tests/peers/ss2022_server.py",
       "--method", std::string(canonical_name(method)), "--key", key, "--listen", "127.0.0.1:0",
       "--ready-file", (dir / "ready").string()},
      dir / "server.log");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_until([&] { return std::filesystem::exists(dir / "ready"); }))
      << server.log();
  const auto port = static_cast<std::uint16_t>(std::stoi(test::read_file(dir / "ready")));
  const ResolvedStream layer =
      resolved::Shadowsocks{.relay = testing::tcp_relay(port), .params = params_for(method, key)};
  // An empty first write carries padding and no payload; the data follows.
  const auto error = silent_start_then_echo(layer, Address::domain("echo", 7), nullptr);
  EXPECT_FALSE(error) << error->debug() << server.log();
}

}  // namespace
}  // namespace tarnix::core
