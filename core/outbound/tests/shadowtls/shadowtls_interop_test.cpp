// The ShadowTLS client against the test server of tests/peers, which relays
// the cover handshake to a real `openssl s_server` and then switches to the
// data records, in both versions. The cover server's certificate is checked:
// the test PKI's root is trusted through the settings directory's extra relay
// roots. Random bytes go both ways and are compared by hash; the handshake
// errors and the record stream's errors are checked against the server's
// fault switches.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/error/outbound_error.hpp"
#include "core/outbound/shadowtls/shadowtls_client.hpp"
#include "core/relay/relay_connect.hpp"
#include "core/relay/relay_stream.hpp"
#include "core/relay/tarmux_pool.hpp"
#include "loopback_peers.hpp"
#include "relay_test_support.hpp"
#include "tarmux_pooled_echoes.hpp"
#include "tarmux_test_server.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"
#include "tls13_interop_fixture.hpp"
#include "tls_settings_support.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::core::shadowtls {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Bytes;
using base::ByteSpan;
using tls::testing::InteropPki;
using tls::testing::OpensslServer;

constexpr char kPassword[] = "stls-interop-pass";
// The texts as the core's OutboundError shows them.
std::string shadow_tls_text(std::string text) {
  return OutboundError::shadow_tls_err(std::move(text)).display();
}
// Three different causes end in this one text: a cover server limited to TLS 1.2, a server that is
// not ShadowTLS at all, and a wrong password.
const std::string kStrictLimit = shadow_tls_text("V3 strict limit");

// Gives each test the test root certificate as relay_roots before it connects. Without it the
// cover server's certificate would have no trusted issuer, and the tests that expect a handshake
// to succeed would fail.
class ShadowTlsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    relay::testing::use_settings_once(
        {{"relay_roots", test::read_file(InteropPki::get().file("root.pem"))}});
  }
};

// tests/peers/shadowtls_server.py in front of a cover server; echoes the
// client's data in-process.
class StlsServer {
 public:
  // `backend`: 0 for the server's own echo.
  StlsServer(int version, std::uint16_t cover, std::string password = kPassword,
             std::string fault = {}, std::uint16_t backend = 0) {
    // No listening port is passed in; the script reports its own through the ready file, which
    // ready() waits for.
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(TARNIX_SOURCE_DIR) + "/tests/peers/shadowtls_server.py",
        "--version",        std::to_string(version),
        "--password",       password,
        "--cover",          "127.0.0.1:" + std::to_string(cover),
        "--ready-file",     (dir_ / "ready").string()};
    if (!fault.empty()) {
      argv.push_back("--fault");
      argv.push_back(fault);
    }
    if (backend != 0) {
      argv.push_back("--backend");
      argv.push_back("127.0.0.1:" + std::to_string(backend));
    }
    child_ = std::make_unique<test::PeerProcess>(argv, dir_ / "server.log");
  }
  // Must succeed before port() is used: until then port_ is 0. Returns false rather than failing
  // the test, so callers can assert on several servers at once and print the log.
  bool ready() {
    const auto port = child_->wait_ready_port(dir_ / "ready");
    if (port) port_ = *port;
    return port.has_value();
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return child_->log(); }

 private:
  // Declared before child_ so that it is destroyed after it: the directory with the ready file and
  // the log outlasts the process object.
  test::TempDir dir_{"stls-server"};
  std::unique_ptr<test::PeerProcess> child_;
  std::uint16_t port_ = 0;
};

// The defaults match the test server, localhost being a name its certificate covers, so a case
// names only what it changes.
ShadowTlsSettings settings(std::optional<std::string> mode, std::string sni = "localhost",
                           std::string password = kPassword) {
  return {.password = std::move(password), .sni = std::move(sni), .alpn = {}, .mode = mode};
}

// Two stages with one error path: a plain TCP relay to the port, then the ShadowTLS handshake on
// top of it. The relay stream is moved into the client, so nothing else here reads or writes the
// socket.
asio::awaitable<base::IoResult<ShadowTlsStream>> connect_to(std::uint16_t port,
                                                            ShadowTlsSettings s) {
  const auto options = testing::relay_options();
  relay::SocketInfoSlot slot;
  auto relay = co_await relay::connect_relay(testing::tcp_relay(port), options, slot);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  auto stream =
      connect_shadowtls(std::make_unique<relay::RelayStream>(std::move(*relay)), std::move(s));
  co_return co_await std::move(stream);
}

asio::awaitable<base::IoResult<void>> send_all(base::ByteStream& stream, ByteSpan data) {
  // Odd sizes and more than one record's worth, so records cross the
  // server's reads.
  const std::size_t sizes[] = {1, 70000, 1000, 65531, 3};
  std::size_t i = 0;
  while (!data.empty()) {
    // write_some may take less than it is given, so the position moves by *n and not by the slice.
    // In version 3 a slice of 70000 bytes is cut to 65531, the room left in one record after the
    // 4-byte tag.
    const ByteSpan slice = data.first(std::min(data.size(), sizes[i++ % std::size(sizes)]));
    auto n = co_await stream.write_some(slice);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return base::IoResult<void>{};
}

// The connect's error, or the echo's outcome checked inside.
std::optional<base::IoError> connect_and_echo(std::uint16_t port, ShadowTlsSettings s,
                                              std::size_t size = 1024 * 1024 + 17) {
  // Filled through the reference capture, so run_async has to finish the coroutine before this
  // function returns.
  std::optional<base::IoError> error;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto connected = co_await connect_to(port, std::move(s));
    if (!connected) {
      error = connected.error();
      co_return;
    }
    const Bytes sent = test::random_bytes(size);
    Bytes received;
    auto out = send_all(*connected, sent);
    auto in = testing::receive(*connected, received, sent.size(), 16384);
    // Sending and receiving must run together: with an echoing peer, a megabyte sent while nobody
    // reads back could fill the socket buffers and stall both ends. An IoResult error is a normal
    // return and cancels nothing, so both results are checked.
    const auto results = co_await (std::move(out) && std::move(in));
    EXPECT_TRUE(std::get<0>(results).has_value()) << std::get<0>(results).error().debug();
    EXPECT_TRUE(std::get<1>(results).has_value()) << std::get<1>(results).error().debug();
    EXPECT_EQ(test::sha256_hex(received), test::sha256_hex(sent));
  });
  return error;
}

// The upper-case "V2" case runs against a version 3 server because only the exact text "v2"
// selects version 2. Version 2 alone is tried over a TLS 1.2 cover; version 3 refuses one, as
// HandshakeFailures shows.
TEST_F(ShadowTlsInterop, EchoThroughTheServerInBothVersions) {
  OpensslServer tls13({"-tls1_3"});
  OpensslServer tls12({"-tls1_2"});
  ASSERT_TRUE(tls13.ready() && tls12.ready());
  const struct {
    const char* name;
    int version;
    std::uint16_t cover;
    std::optional<std::string> mode;
  } cases[] = {
      {"version 3, mode absent", 3, tls13.port(), std::nullopt},
      {"version 3, mode V2 in upper case", 3, tls13.port(), "V2"},
      {"version 2", 2, tls13.port(), "v2"},
      {"version 2 over a TLS 1.2 cover", 2, tls12.port(), "v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StlsServer server(c.version, c.cover);
    ASSERT_TRUE(server.ready()) << server.log();
    const auto error = connect_and_echo(server.port(), settings(c.mode));
    // The message after the check is built only when it fails, so error is dereferenced only when
    // it holds a value.
    EXPECT_FALSE(error) << error->debug() << server.log();
  }
}

TEST_F(ShadowTlsInterop, HandshakeFailures) {
  OpensslServer tls13({"-tls1_3"});
  OpensslServer tls12({"-tls1_2"});
  // Started without a version option and contacted directly, with no ShadowTLS server in front.
  OpensslServer plain({});
  ASSERT_TRUE(tls13.ready() && tls12.ready() && plain.ready());
  StlsServer v3(3, tls13.port());
  StlsServer v3_over_tls12(3, tls12.port());
  StlsServer v3_other_password(3, tls13.port(), "another password");
  StlsServer v2(2, tls13.port());
  ASSERT_TRUE(v3.ready() && v3_over_tls12.ready() && v3_other_password.ready() && v2.ready());
  // For a certificate that does not match, version 3 reports a fixed text, while version 2 passes
  // on the verifier's whole message. The text for a malformed sni is compared bare, without the
  // shadow_tls_text wrapping.
  const struct {
    const char* name;
    std::uint16_t port;
    ShadowTlsSettings settings;
    std::string text;
  } cases[] = {
      {"a TLS 1.2 cover server", v3_over_tls12.port(), settings(std::nullopt), kStrictLimit},
      {"a plain TLS server", plain.port(), settings(std::nullopt), kStrictLimit},
      {"a server with another password", v3_other_password.port(), settings(std::nullopt),
       kStrictLimit},
      {"a certificate not valid for sni", v3.port(), settings(std::nullopt, "other.test"),
       shadow_tls_text("hand shake failed")},
      {"version 2, a certificate not valid for sni", v2.port(), settings("v2", "other.test"),
       shadow_tls_text("v2 hand shake failed:invalid peer certificate: certificate not valid for "
                       "name \"other.test\"; certificate is only valid for localhost or "
                       "127.0.0.1")},
      {"sni neither a name nor an address", v3.port(), settings(std::nullopt, "not a name!"),
       "not support protocal:sni wrong!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size hardly matters since the connect itself must fail; a connect that succeeds gives no
    // error and stops at the next line.
    const auto error = connect_and_echo(c.port, c.settings, 100);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), base::IoKind::Other);
    EXPECT_EQ(error->display(), c.text);
  }
}

// Writes a short message and reads until the stream ends or fails.
struct ReadOutcome {
  Bytes data;
  std::optional<base::IoError> error;  // none: a clean end
};

// Unlike connect_and_echo it does not know how much will come back, so it reads until an error or
// a zero-length read and keeps both the bytes and the ending for the caller.
ReadOutcome ping_and_read(std::uint16_t port, ShadowTlsSettings s) {
  ReadOutcome outcome;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto connected = co_await connect_to(port, std::move(s));
    if (!connected) {
      ADD_FAILURE() << connected.error().debug();
      co_return;
    }
    // One record: the server's faults act on its first record back.
    const std::string ping = "ping";
    auto wrote = co_await connected->write_some(base::as_bytes(ping));
    EXPECT_EQ(wrote.value_or(0), ping.size());
    Bytes buf(4096);
    for (;;) {
      auto n = co_await connected->read_some(buf);
      if (!n) {
        outcome.error = n.error();
        break;
      }
      if (*n == 0) break;
      outcome.data.insert(outcome.data.end(), buf.begin(), buf.begin() + *n);
      // Stops a peer that keeps sending from feeding the loop without end; the limit is 1048576
      // bytes.
      if (outcome.data.size() > 1 << 20) break;
    }
  });
  return outcome;
}

TEST_F(ShadowTlsInterop, RecordStreamAgainstServerFaults) {
  OpensslServer cover({"-tls1_3"});
  ASSERT_TRUE(cover.ready());
  const Bytes ping = {'p', 'i', 'n', 'g'};
  const struct {
    const char* name;
    int version;
    const char* fault;
    std::optional<base::IoKind> kind;  // none: the echo, then a clean end
    std::string text;
  } cases[] = {
      {"a forged tag", 3, "bad-tag", base::IoKind::InvalidData, "appdata verify failed"},
      {"version bytes other than 03 03", 3, "bad-version", base::IoKind::InvalidData,
       "appdata verify failed"},
      {"closing inside a record", 3, "close-mid-record", base::IoKind::UnexpectedEof,
       "unexpected eof"},
      {"closing between records", 3, "close-after-first", std::nullopt, ""},
      {"an alert and a cover-handshake record first", 3, "noise-first", std::nullopt, ""},
      {"version 2, closing inside a record", 2, "close-mid-record", base::IoKind::UnexpectedEof,
       "unexpected eof"},
      {"version 2, closing between records", 2, "close-after-first", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StlsServer server(c.version, cover.port(), kPassword, c.fault);
    ASSERT_TRUE(server.ready()) << server.log();
    // Held as a string so that the comparison below is of text, not of pointers.
    const std::string fault = c.fault;
    if (fault == "noise-first") {
      // The server ends only when we do: read the echo alone.
      const auto error = connect_and_echo(server.port(), settings(std::nullopt), 4);
      EXPECT_FALSE(error) << error->debug();
      continue;
    }
    // The client's mode has to match the server's version so that the handshake succeeds and the
    // fault is what ends the stream.
    const auto got = ping_and_read(server.port(), settings(c.version == 2 ? "v2" : "v3"));
    if (!c.kind) {
      EXPECT_FALSE(got.error) << got.error->debug() << server.log();
      EXPECT_EQ(got.data, ping);
      continue;
    }
    ASSERT_TRUE(got.error.has_value()) << server.log();
    EXPECT_EQ(got.error->kind(), *c.kind);
    EXPECT_EQ(got.error->display(), c.text);
    // No byte of a forged or cut record may reach the reader, even though an error follows.
    EXPECT_TRUE(got.data.empty());
  }
}

// Version 2 has no check of its own in the handshake: with another password
// the server never switches, our first record goes to the cover server, and
// nothing of ours comes back.
TEST_F(ShadowTlsInterop, Version2WithAnotherPasswordCarriesNothing) {
  OpensslServer cover({"-tls1_3"});
  ASSERT_TRUE(cover.ready());
  StlsServer server(2, cover.port(), "another password");
  ASSERT_TRUE(server.ready()) << server.log();
  const auto got = ping_and_read(server.port(), settings("v2"));
  // Only the echo is ruled out: the cover server may answer our record with bytes or an error of
  // its own, and got.error is left unchecked.
  EXPECT_NE(got.data, (Bytes{'p', 'i', 'n', 'g'}));
  // The log is the second witness: a "data phase" entry would mean that the server had switched.
  EXPECT_EQ(server.log().find("data phase"), std::string::npos) << server.log();
}

// A tarmux relay over ShadowTLS: the tarmux test server behind the ShadowTLS
// test server. The chain header and every frame must leave in ShadowTLS
// records, or the ShadowTLS server would not pass them on. One unpooled
// chain, then three pooled streams sharing one connection, in both versions.
TEST_F(ShadowTlsInterop, TarmuxRunsOverIt) {
  OpensslServer cover({"-tls1_3"});
  relay::testing::TarmuxTestServer mux;
  ASSERT_TRUE(cover.ready() && mux.ready()) << mux.log();
  const std::optional<std::string> modes[] = {std::nullopt, "v2"};
  // Runs across both modes because one tarmux server serves them and its reports add up: 2
  // expected after the first pass, 4 after the second.
  int connections = 0;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.value_or("v3"));
    StlsServer server(mode ? 2 : 3, cover.port(), kPassword, {}, mux.port());
    ASSERT_TRUE(server.ready()) << server.log();
    config::TarmuxRelay tarmux = mux.relay();
    // The tarmux relay keeps its other settings; only the transport under it changes, so that it
    // dials the ShadowTLS server, which has the tarmux port as its backend.
    tarmux.inner = config::ShadowTlsInner{.password = kPassword,
                                          .sni = "localhost",
                                          .alpn = {},
                                          .mode = mode,
                                          .inner = config::TcpRecord{Address::ip(
                                              asio::ip::make_address("127.0.0.1"), server.port())}};
    const config::RelayConfig relay = tarmux;
    auto context = relay::testing::make_context();
    // The relay code reaches ShadowTLS through this hook; left unset, the connect ends as in
    // TarmuxWithoutTheLayerIsUnsupported.
    context->shadowtls_layer = connect_shadowtls_layer;
    const relay::RelayConnectOptions options{.context = context};
    base::testing::run_async([&]() -> asio::awaitable<void> {
      relay::SocketInfoSlot slot;
      auto stream = co_await relay::connect_relay(relay, options, slot);
      // An ASSERT would expand to a plain return, which a coroutine does not allow, hence the
      // expectation followed by an if.
      EXPECT_TRUE(stream) << stream.error().display();
      if (stream) {
        EXPECT_TRUE(co_await relay::testing::echo_through(*stream, 300000));
      }

      relay::TarmuxPoolRegistry registry;
      const std::vector<std::size_t> sizes = {1000, 200000, 700000};
      EXPECT_EQ(co_await relay::testing::pooled_echoes(registry, relay, *context, sizes), 3u);
      // Three echoes but one build: the streams shared a connection rather than opening one each.
      EXPECT_EQ(registry.slot_for(1)->builds, 1u);
    });
    // One connection for the unpooled chain and one for the three pooled streams.
    connections += 2;
    const std::string reports = mux.reports(connections);
    EXPECT_EQ(test::count_of(reports, "\"auth\": \"ok\""), connections) << reports << server.log();
  }
}

// Without a ShadowTLS layer in the context, such a relay says so.
TEST_F(ShadowTlsInterop, TarmuxWithoutTheLayerIsUnsupported) {
  relay::testing::TarmuxTestServer mux;
  ASSERT_TRUE(mux.ready()) << mux.log();
  config::TarmuxRelay tarmux = mux.relay();
  // Points straight at the tarmux port: the refusal is expected before any ShadowTLS peer would
  // matter, so none is started.
  tarmux.inner = config::ShadowTlsInner{
      .password = kPassword,
      .sni = "localhost",
      .inner = config::TcpRecord{Address::ip(asio::ip::make_address("127.0.0.1"), mux.port())}};
  const relay::RelayConnectOptions options{.context = relay::testing::make_context()};
  base::testing::run_async([&]() -> asio::awaitable<void> {
    relay::SocketInfoSlot slot;
    auto stream = co_await relay::connect_relay(tarmux, options, slot);
    EXPECT_FALSE(stream);
    if (!stream) {
      EXPECT_EQ(stream.error().kind(), base::IoKind::Unsupported);
      EXPECT_EQ(stream.error().display(), "tarmux over shadow_tls is not available");
    }
  });
}

}  // namespace
}  // namespace tarnix::core::shadowtls
