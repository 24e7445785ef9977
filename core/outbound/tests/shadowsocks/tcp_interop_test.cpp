// The Shadowsocks TCP stream against real servers on loopback, through the
// relay connect: ss-server (shadowsocks-libev) for the AEAD methods behind an
// echo listener of the test, and the Python 2022 server (its in-process
// "echo" target) for the 2022 methods, with its fault switches.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/outbound/obfs/obfs_http_stream.hpp"
#include "core/outbound/shadowsocks/tcp_stream.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "core/relay/relay_connect.hpp"
#include "crypto/base64.hpp"
#include "loopback_peers.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::core::shadowsocks {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Bytes;
using base::ByteSpan;

using Child = test::PeerProcess;

// Each call gives a fresh key of n bytes in base64, the form in which both the Python server's
// arguments and the client's key text take their keys.
std::string random_key_b64(std::size_t n) {
  const Bytes key = test::random_bytes(n);
  return crypto::base64_encode(key);
}

// Sends all of data, going on from wherever the last write stopped. A write may take less than it
// was offered, so the loop advances by the returned count and not by the slice's length.
asio::awaitable<base::IoResult<void>> send_all(base::ByteStream& stream, ByteSpan data) {
  // Write sizes cycle so that chunks and reads cross each other's edges.
  static constexpr std::size_t kSizes[] = {1, 1000, 0x3FFF, 0x4000, 70000, 5, 65535, 131072};
  std::size_t i = 0;
  while (!data.empty()) {
    // The index moves on with every call, also after a short write, so the sizes are offers and
    // not exact chunk lengths. The last slice is cut to what is left.
    const ByteSpan slice = data.first(std::min(data.size(), kSizes[i++ % std::size(kSizes)]));
    auto n = co_await stream.write_some(slice);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return base::IoResult<void>{};
}

// Sends and receives at once on one stream.
asio::awaitable<void> exchange(base::ByteStream& stream, ByteSpan sent, Bytes& received,
                               std::optional<base::IoError>& error) {
  // Neither coroutine starts until the && below awaits both. They have to run together: the peer
  // echoes while we are still sending, and with nobody reading, full socket buffers would stall
  // both directions.
  auto out = send_all(stream, sent);
  auto in = testing::receive(stream, received, sent.size(), 12345);
  // Failures come back as values and not as exceptions, so a failed side does not cancel the
  // other; the await ends when both have finished.
  const auto results = co_await (std::move(out) && std::move(in));
  if (!std::get<0>(results)) error = std::get<0>(results).error();
  // When both directions fail, the receiving side's error replaces the sending side's.
  if (!std::get<1>(results)) error = std::get<1>(results).error();
}

// The relay connection to a loopback server, through the real leaf path.
asio::awaitable<base::IoResult<relay::RelayStream>> connect_to(std::uint16_t server) {
  // These locals live in this coroutine's frame. Awaiting the connect here, instead of returning
  // its awaitable, keeps them alive until it has finished.
  const config::RelayConfig relay = testing::tcp_relay(server);
  const relay::RelayConnectOptions options = testing::relay_options();
  relay::SocketInfoSlot slot;
  co_return co_await relay::connect_relay(relay, options, slot);
}

// Connects through the relay to `server` and opens the stream to `target`.
// With an obfuscation host, the Shadowsocks stream runs over the simple HTTP
// obfuscation over the relay.
asio::awaitable<base::IoResult<std::unique_ptr<ShadowsocksStream>>> open_stream(
    std::uint16_t server, const ShadowsocksParams& params, const Address& target,
    std::optional<std::string> obfs_host = std::nullopt) {
  // The reference parameters are not copied into the coroutine, so the caller's arguments must
  // last until its co_await completes. Temporaries written in the same full expression as that
  // co_await do.
  auto connected = co_await connect_to(server);
  if (!connected) co_return std::unexpected(connected.error());
  std::unique_ptr<base::ByteStream> transport =
      std::make_unique<relay::RelayStream>(std::move(*connected));
  if (obfs_host)
    transport =
        std::make_unique<ObfsHttpStream>(make_obfs_stream(std::move(transport), *obfs_host, "/"));
  // Nothing is awaited here, so no bytes are exchanged yet; the salt and the target address travel
  // with the first write.
  std::unique_ptr<ShadowsocksStream> stream =
      make_shadowsocks_stream(std::move(transport), params, target);
  co_return stream;
}

// Echoes `size` random bytes through a stream, both directions at once, and
// compares the hashes.
void echo_through(std::uint16_t server, const ShadowsocksParams& params, const Address& target,
                  std::size_t size, std::optional<std::string> obfs_host = std::nullopt) {
  const Bytes sent = test::random_bytes(size);
  Bytes received;
  // The ASSERT macros contain a plain return, which a coroutine may not have. The coroutine
  // therefore stores its result in these locals, and the checks follow once run_async is done.
  std::optional<base::IoError> error;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto opened = co_await open_stream(server, params, target, obfs_host);
    if (!opened) {
      error = opened.error();
      co_return;
    }
    co_await exchange(**opened, sent, received, error);
  });
  // A fatal check leaves only this helper, so a calling loop still goes on to its next method.
  ASSERT_FALSE(error.has_value()) << error->debug();
  ASSERT_EQ(received.size(), sent.size());
  // Comparing digests keeps a mismatch readable; comparing the buffers directly could print
  // megabytes.
  EXPECT_EQ(test::sha256_hex(received), test::sha256_hex(sent));
}

// For the AEAD methods key_text is the password. For the 2022 methods it holds base64 keys joined
// by colons, identity keys first and the user's key last.
ShadowsocksParams params_for(ShadowsocksMethod method, const std::string& key_text) {
  auto keys = parse_identity_keys(method, key_text);
  EXPECT_TRUE(keys.has_value());
  return ShadowsocksParams{
      .method = method,
      .key = keys->key,
      .identity_keys =
          std::make_shared<const std::vector<crypto::SecretBytes>>(keys->identity_keys)};
}

// A multiple of neither chunk limit: 3145745 is 192 * 0x3FFF + 209 and also 48 * 0xFFFF + 65, so
// the total does not divide into full chunks only.
constexpr std::size_t kEchoSize = 3 * 1024 * 1024 + 17;

TEST(ShadowsocksTcpInterop, AeadAgainstSsServer) {
  for (const auto method : {ShadowsocksMethod::Aes128Gcm, ShadowsocksMethod::Aes256Gcm}) {
    SCOPED_TRACE(canonical_name(method));
    // Declared before the server so that it is destroyed after it: the server's log lies in this
    // directory. A new directory for each method also keeps an earlier server's log from
    // satisfying the wait below.
    test::TempDir dir("sstcp");
    test::EchoServer echo;
    // Chosen before the start because ss-server gets its port on the command line and the client
    // has to connect to the same one.
    const std::uint16_t port = test::free_loopback_port();
    const std::string password = "interop-pass";
    Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m",
                  std::string(canonical_name(method))},
                 dir / "ss-server.log");
    ASSERT_TRUE(server.started());
    // A started process need not be listening yet, and a connection made too early would be
    // refused. The log line marks the moment from which the client may connect.
    ASSERT_TRUE(server.wait_until([&] {
      return test::read_file(dir / "ss-server.log").find("tcp server listening") !=
             std::string::npos;
    })) << test::read_file(dir / "ss-server.log");
    // The client connects to ss-server but names the echo listener as its target, so ss-server
    // makes the second connection.
    echo_through(port, params_for(method, password), testing::loopback_address(echo.port()),
                 kEchoSize);
  }
}

// ss-server behind obfs-server: the Shadowsocks stream over the HTTP
// obfuscation, both directions, with a few megabytes.
TEST(ShadowsocksTcpInterop, AeadOverHttpObfuscationAgainstObfsServer) {
  test::TempDir dir("ssobfs");
  test::EchoServer echo;
  const std::uint16_t ss_port = test::free_loopback_port();
  const std::uint16_t obfs_port = test::free_loopback_port();
  const std::string password = "interop-pass";
  Child ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", password, "-m",
            "aes-128-gcm"},
           dir / "ss-server.log");
  // The path is client, obfs-server, ss-server, echo listener: -r hands the unwrapped bytes to the
  // Shadowsocks port.
  Child obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(obfs_port), "--obfs", "http",
              "-r", "127.0.0.1:" + std::to_string(ss_port)},
             dir / "obfs-server.log");
  ASSERT_TRUE(ss.started() && obfs.started());
  ASSERT_TRUE(ss.wait_until([&] {
    return test::read_file(dir / "ss-server.log").find("tcp server listening") != std::string::npos;
  })) << test::read_file(dir / "ss-server.log");
  // Both servers must be listening before the client connects, since obfs-server depends on the
  // one behind it. Each writes a different line when it is ready.
  ASSERT_TRUE(obfs.wait_until([&] {
    return test::read_file(dir / "obfs-server.log").find("listening at") != std::string::npos;
  })) << test::read_file(dir / "obfs-server.log");
  // The port is that of obfs-server, not of ss-server, and passing a host is what makes
  // open_stream add the HTTP layer.
  echo_through(obfs_port, params_for(ShadowsocksMethod::Aes128Gcm, password),
               testing::loopback_address(echo.port()), kEchoSize, "cdn.test");
}

// Starts the Python 2022 server; empty when it did not come up.
struct Ss2022Server {
  // Must stay ahead of child: members are destroyed in reverse order, so the process goes before
  // the directory with its log and ready file.
  test::TempDir dir{"ss2022"};
  std::unique_ptr<Child> child;
  // Stays 0 unless the server reported its port; the tests check for that before they connect.
  std::uint16_t port = 0;

  Ss2022Server(ShadowsocksMethod method, const std::string& user_key,
               const std::vector<std::string>& identity_keys,
               const std::vector<std::string>& extra = {}) {
    // Listening on port 0 lets the system pick a free port. The server writes the chosen number to
    // the ready file, which thus serves both as the signal and as the way to learn the port.
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(TARNIX_SOURCE_DIR) + "/tests/peers/ss2022_server.py",
        "--method",
        std::string(canonical_name(method)),
        "--key",
        user_key,
        "--listen",
        "127.0.0.1:0",
        "--ready-file",
        (dir / "ready").string()};
    // One flag per key, in the order the caller gives, which must match the order in the client's
    // key text.
    for (const auto& k : identity_keys) {
      argv.push_back("--identity-key");
      argv.push_back(k);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(argv, dir / "server.log");
    // Leaves port at 0, as a timeout below does, so that the test can report the failure together
    // with the log.
    if (!child->started()) return;
    if (child->wait_until([&] { return std::filesystem::exists(dir / "ready"); }))
      port = static_cast<std::uint16_t>(std::stoi(test::read_file(dir / "ready")));
  }
  std::string log() const { return test::read_file(dir / "server.log"); }
};

TEST(ShadowsocksTcpInterop, Ss2022AgainstPythonServer) {
  // Identity keys are tried with the AES methods only, once with a single key and once with two.
  const struct {
    ShadowsocksMethod method;
    int identity_keys;
  } cases[] = {
      {ShadowsocksMethod::Blake3Aes128Gcm, 0},        {ShadowsocksMethod::Blake3Aes256Gcm, 0},
      {ShadowsocksMethod::Blake3Chacha20Poly1305, 0}, {ShadowsocksMethod::Blake3Aes128Gcm, 1},
      {ShadowsocksMethod::Blake3Aes256Gcm, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} with {} identity keys", canonical_name(c.method), c.identity_keys));
    const std::size_t n = key_len(c.method);
    const std::string user = random_key_b64(n);
    std::vector<std::string> ids;
    std::string key_text;
    // Two identity keys give "id1:id2:user", and none gives just the user's key. The same order
    // goes to the server through ids.
    for (int i = 0; i < c.identity_keys; ++i) {
      ids.push_back(random_key_b64(n));
      key_text += ids.back() + ":";
    }
    key_text += user;
    Ss2022Server server(c.method, user, ids);
    ASSERT_NE(server.port, 0) << server.log();
    echo_through(server.port, params_for(c.method, key_text), Address::domain("echo", 7),
                 kEchoSize);
  }
}

// What the client sees when the server misbehaves: it writes a greeting and
// reads until an error or the end.
TEST(ShadowsocksTcpInterop, Ss2022ServerFaults) {
  // Only the bad length tag leaves data behind: one byte is handed out before the failing length
  // is reached. In the other cases nothing may come out.
  const struct {
    const char* fault;
    base::IoKind kind;  // UnexpectedEof, Other, or Interrupted for a clean end
    std::string text;   // the error's text, or its start for the timestamp
    std::size_t data;   // bytes read before
  } cases[] = {
      {"bad-salt-echo", base::IoKind::Other, "received TCP response header with unmatched salt", 0},
      {"timestamp-skew", base::IoKind::Other, "invalid timestamp ", 0},
      {"wrong-type", base::IoKind::Other, "invalid stream type, expecting 0x1, but found 0x0", 0},
      {"truncated-chunk", base::IoKind::UnexpectedEof, "early eof", 0},
      {"bad-tag", base::IoKind::Other, "decrypt data failed", 0},
      {"bad-header-tag", base::IoKind::Other, "decrypt header chunk failed", 0},
      {"bad-length-tag", base::IoKind::Other, "decrypt length failed", 1},
      {"close-silent", base::IoKind::Interrupted, "", 0},
  };
  const auto method = ShadowsocksMethod::Blake3Aes256Gcm;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string user = random_key_b64(key_len(method));
    // Every case gets its own server and key, because the fault is fixed when the process starts.
    Ss2022Server server(method, user, {}, {"--fault", c.fault});
    ASSERT_NE(server.port, 0) << server.log();
    std::optional<base::IoError> error;
    bool ended = false;
    std::size_t got = 0;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto opened =
          co_await open_stream(server.port, params_for(method, user), Address::domain("echo", 7));
      if (!opened) {
        error = opened.error();
        co_return;
      }
      const Bytes greeting(64, 'g');
      if (auto w = co_await base::write_all(**opened, greeting); !w) {
        error = w.error();
        co_return;
      }
      // Ending our side ends the echo, so a client that wrongly accepts
      // the response sees the end rather than waiting for more.
      if (auto s = co_await (*opened)->shutdown(); !s) {
        error = s.error();
        co_return;
      }
      // The sending side is gone for good; reading goes on.
      auto late = co_await (*opened)->write_some(greeting);
      EXPECT_FALSE(late);
      // Guards the next check, since an expected that holds a value has no error to ask for.
      if (!late) {
        EXPECT_EQ(late.error().kind(), base::IoKind::BrokenPipe);
      }
      Bytes buf(4096);
      for (;;) {
        const base::MutableByteSpan into(buf);
        auto n = co_await (*opened)->read_some(into);
        if (!n) {
          error = n.error();
          co_return;
        }
        // A read of 0 bytes is the orderly end and is recorded apart from an error, so the checks
        // below can tell the two outcomes apart.
        if (*n == 0) {
          ended = true;
          co_return;
        }
        got += *n;
      }
    });
    EXPECT_EQ(got, c.data);
    // Interrupted is only this table's mark for a clean end, never an expected error kind. The
    // checks after the continue need an error to look at.
    if (c.kind == base::IoKind::Interrupted) {
      EXPECT_TRUE(ended);
      EXPECT_FALSE(error.has_value()) << error->debug();
      continue;
    }
    ASSERT_TRUE(error.has_value()) << server.log();
    EXPECT_EQ(error->kind(), c.kind);
    // Compares the start only, since the timestamp message goes on with clock values that differ
    // from run to run.
    EXPECT_TRUE(error->display().starts_with(c.text)) << error->display();
  }
}

}  // namespace
}  // namespace tarnix::core::shadowsocks
