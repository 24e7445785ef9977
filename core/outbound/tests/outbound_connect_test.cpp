// connect_outbound_stream against loopback listeners the test drives by hand:
// the forms refused before any socket, the time limit of a silent SOCKS5
// server, and what the Shadowsocks forms send (nothing at connect; salt and
// request header, behind the HTTP head with the obfuscation, at an empty
// first write).
#include "core/outbound/outbound_connect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "async_test_support.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "loopback_peers.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using test::LoopbackListener;

ShadowsocksParams params_for(ShadowsocksMethod method, const std::string& key_text) {
  auto keys = parse_identity_keys(method, key_text);
  EXPECT_TRUE(keys.has_value());
  return ShadowsocksParams{.method = method, .key = keys->key};
}

const Address kTarget = Address::ip(asio::ip::make_address("127.0.0.1"), 9);

TEST(OutboundConnect, FormsRefusedBeforeAnySocket) {
  LoopbackListener server;
  const config::RelayConfig relay = testing::tcp_relay(server.port());
  const struct {
    const char* name;
    ResolvedStream layer;
    base::IoKind kind;
    std::string text;
  } cases[] = {
      {"vless over xhttp on h3", resolved::VlessXhttpH3{}, base::IoKind::Other,
       "vless+tls+xhttp+h3 does not use the generic connect path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = testing::relay_options();
    relay::SocketInfoSlot slot;
    std::optional<base::IoError> error;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto connected = co_await connect_outbound_stream(c.layer, options, kTarget, slot);
      if (!connected) error = connected.error();
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->display(), c.text);
    EXPECT_FALSE(slot.has_value());
    EXPECT_FALSE(server.pending()) << "a connection was opened";
  }
}

// A server that accepts, reads the first three bytes and never answers: the
// handshake after the relay connect gives up after the relay's connect
// time-out. SOCKS5 sends its greeting first, ShadowTLS a TLS handshake record.
TEST(OutboundConnect, SilentServersTimeOut) {
  struct Case {
    const char* name;
    std::function<ResolvedStream(std::uint16_t port)> layer;
    Bytes first_bytes;  // compared on their first `compared` bytes
    std::size_t compared;
    const char* text;
  };
  const Case cases[] = {
      {"socks5",
       [](std::uint16_t port) -> ResolvedStream {
         return resolved::Socks5{.relay = testing::tcp_relay(port)};
       },
       Bytes{0x05, 0x01, 0x00}, 3, "socks5 handshake timeout"},
      {"shadowtls",
       [](std::uint16_t port) -> ResolvedStream {
         return resolved::ShadowsocksShadowTls{
             .relay = testing::tcp_relay(port),
             .password = "pw",
             .sni = "cover.test",
             .params = params_for(ShadowsocksMethod::Aes128Gcm, "pw")};
       },
       Bytes{0x16}, 1, "shadowtls handshake timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackListener server;
    auto clock = std::make_shared<base::ManualClock>();
    const auto options = testing::relay_options(clock);
    const ResolvedStream layer = c.layer(server.port());
    Bytes head(3);
    std::atomic<bool> greeted{false};
    std::thread silent([&] {
      auto conn = server.accept();
      if (!conn) return;
      ::recv(conn.get(), head.data(), head.size(), MSG_WAITALL);
      greeted = true;
      // Hold the connection open, silent, until the client gives up.
      test::read_to_end(conn.get());
    });
    relay::SocketInfoSlot slot;
    // Set when the connect has ended; the stream never leaves the io_context.
    std::optional<std::optional<base::IoError>> result;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto connect = [&]() -> asio::awaitable<void> {
        auto connected = co_await connect_outbound_stream(layer, options, kTarget, slot);
        result = connected ? std::nullopt : std::optional<base::IoError>(connected.error());
      };
      auto expire = [&]() -> asio::awaitable<void> {
        // One sleeper: the handshake's limit (the leaf's has gone with the
        // leaf connect, which loopback completes at once).
        while ((!greeted || clock->sleepers() != 1) && !result)
          co_await base::testing::yield();
        if (!result) clock->advance(options.connect_timeout);
      };
      auto connect_op = connect();
      auto expire_op = expire();
      co_await (std::move(connect_op) && std::move(expire_op));
    });
    silent.join();
    EXPECT_EQ(Bytes(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(c.compared)),
              c.first_bytes);
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ((*result)->kind(), base::IoKind::TimedOut);
    EXPECT_EQ((*result)->display(), c.text);
    EXPECT_TRUE(slot.has_value()) << "the leaf's facts stay recorded";
  }
}

// What reaches the server for a Shadowsocks connect and an empty first
// write: nothing at the connect, then the salt and the first chunk holding
// the target alone, behind the HTTP request head with the obfuscation.
TEST(OutboundConnect, ShadowsocksEmptyFirstWriteSendsTheRequest) {
  const auto params = params_for(ShadowsocksMethod::Aes128Gcm, "pw");
  // 16 salt + (2 + 16) sealed length + (7 + 16) sealed IPv4 address
  constexpr std::size_t kRequestLen = 16 + 18 + 23;
  for (const bool obfs : {false, true}) {
    SCOPED_TRACE(obfs ? "over the HTTP obfuscation" : "over the relay");
    LoopbackListener server;
    const auto relay = testing::tcp_relay(server.port());
    const ResolvedStream layer =
        obfs ? ResolvedStream(resolved::ShadowsocksObfs{
                   .relay = relay, .host = "cdn.test", .url = "/path", .params = params})
             : ResolvedStream(resolved::Shadowsocks{.relay = relay, .params = params});
    const auto options = testing::relay_options();
    relay::SocketInfoSlot slot;
    std::optional<base::IoError> error;
    std::optional<std::size_t> reported;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto connected = co_await connect_outbound_stream(layer, options, kTarget, slot);
      if (!connected) {
        error = connected.error();
        co_return;
      }
      EXPECT_EQ(connected->read_size(), 131072u);
      EXPECT_EQ(connected->write_size(), 114681u);
      const base::ByteSpan nothing;
      auto n = co_await connected->write_some(nothing);
      if (!n)
        error = n.error();
      else
        reported = *n;
    });
    ASSERT_FALSE(error) << error->debug();
    EXPECT_EQ(reported, 0u);
    EXPECT_TRUE(slot.has_value());
    auto c = server.accept();
    ASSERT_TRUE(c);
    const Bytes sent = test::read_to_end(c.get());
    if (!obfs) {
      EXPECT_EQ(sent.size(), kRequestLen);
      continue;
    }
    const std::string text(sent.begin(), sent.end());
    const auto head_end = text.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = text.substr(0, head_end);
    EXPECT_TRUE(head.starts_with("GET /path HTTP/1.1\r\nHost: cdn.test\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 57"), std::string::npos) << head;
    EXPECT_EQ(sent.size() - head_end - 4, kRequestLen);
  }
}

TEST(OutboundConnect, ShadowsocksUnitSizes) {
  const struct {
    ShadowsocksMethod method;
    const char* key;
    std::size_t read, write;
  } cases[] = {
      {ShadowsocksMethod::Aes256Gcm, "pw", 131072, 114681},
      {ShadowsocksMethod::Blake3Aes128Gcm, "AAAAAAAAAAAAAAAAAAAAAA==", 131072, 65535},
      {ShadowsocksMethod::Blake3Chacha20Poly1305,
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 131072, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(canonical_name(c.method));
    LoopbackListener server;
    const ResolvedStream layer = resolved::Shadowsocks{.relay = testing::tcp_relay(server.port()),
                                                       .params = params_for(c.method, c.key)};
    const auto options = testing::relay_options();
    relay::SocketInfoSlot slot;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto connected = co_await connect_outbound_stream(layer, options, kTarget, slot);
      EXPECT_TRUE(connected.has_value());
      if (!connected) co_return;
      EXPECT_EQ(connected->read_size(), c.read);
      EXPECT_EQ(connected->write_size(), c.write);
    });
  }
}

}  // namespace
}  // namespace tarnix::core
