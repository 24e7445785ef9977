// The REALITY layer against a REALITY server of its own (tests/peers, on
// libssl) that hands clients it does not recognise to a real TLS site,
// openssl s_server here.
#include "core/relay/reality_layer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/relay/relay_connect.hpp"
#include "crypto/base64.hpp"
#include "relay_test_support.hpp"
#include "test_support/loopback.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"
#include "tls13_interop_fixture.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using tls::testing::ServerProcess;
using tls::testing::SocketStream;

// Runs the client's REALITY layer against a real server process, which in turn has a TLS site to
// hand strangers to. Each case starts the site first, then the REALITY server pointed at it, and
// takes the public key from that server's log. A recognised client gets its bytes echoed; one that
// is not recognised meets the site's certificate and must fail the handshake. The last test goes
// through connect_relay and looks at the stream and the socket slot it leaves behind, on success
// and on failure.
constexpr const char* kServerKey =
    "6868686868686868686868686868686868686868686868686868686868686868";
// Four bytes; the server's log shows them padded with zeros to eight, as 0123abcd00000000.
constexpr const char* kShortId = "0123abcd";
constexpr const char* kHandshakeFailed = "tls inner err:Reality TLS handshake failed: ";

// The real site behind the REALITY server: s_server with a P-256 certificate
// of the interop PKI, or with a self-signed Ed25519 one.
class TargetSite {
 public:
  // The certificate type decides which check of the client refuses the site: the PKI's P-256 key
  // fails on its type, while an Ed25519 key gets as far as the signature check.
  explicit TargetSite(bool ed25519) : port_(test::free_loopback_port()) {
    std::string cert = tls::testing::pki_path("leaf.pem");
    std::string key = tls::testing::pki_path("leaf.key");
    if (ed25519) {
      // The key is written without a passphrase (-nodes), so s_server can load it with nobody
      // there to type one.
      test::run_command("cd " + dir_.path().string() +
                        " && openssl req -x509 -newkey ed25519 -nodes -days 2 -subj /CN=localhost "
                        "-keyout ed.key -out ed.pem 2>/dev/null");
      cert = (dir_ / "ed.pem").string();
      key = (dir_ / "ed.key").string();
    }
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"openssl", "s_server", "-accept",
                                 "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key},
        dir_ / "s_server.log");
  }
  // s_server prints ACCEPT once it listens; connecting earlier could be refused.
  bool ready() const { return server_->wait_log("ACCEPT"); }
  std::uint16_t port() const { return port_; }

 private:
  // Declared before the process, so the directory with its log and keys is destroyed after it.
  test::TempDir dir_{"reality-target"};
  std::uint16_t port_;
  std::unique_ptr<ServerProcess> server_;
};

class RealityServer {
 public:
  // `extra` goes behind the fixed arguments and lets a row tighten the server's rules, such as its
  // lowest client version.
  explicit RealityServer(std::uint16_t target_port, std::vector<std::string> extra = {})
      : port_(test::free_loopback_port()) {
    std::vector<std::string> argv = {TARNIX_REALITY_SERVER,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--private-key",
                                     kServerKey,
                                     "--short-id",
                                     kShortId,
                                     "--target",
                                     "127.0.0.1:" + std::to_string(target_port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServerProcess>(argv, dir_ / "reality.log");
  }

  bool ready() const { return server_->wait_log("listening "); }
  // The public key the server printed.
  std::string public_key() const {
    const std::string log = server_->log();
    // The marker is 11 characters long, so the key starts at `at` + 11 and ends before the
    // newline. Without a newline the length is huge and substr stops at the end of the log;
    // without the marker the key is empty.
    const auto at = log.find("public_key ");
    if (at == std::string::npos) return {};
    return log.substr(at + 11, log.find('\n', at) - at - 11);
  }
  std::uint16_t port() const { return port_; }
  const ServerProcess& process() const { return *server_; }
  std::string log() const { return server_->log(); }

 private:
  test::TempDir dir_{"reality-server"};
  std::uint16_t port_;
  std::unique_ptr<ServerProcess> server_;
};

// `settings` is taken by value, so the coroutine owns it across its suspensions.
asio::awaitable<base::IoResult<std::unique_ptr<tls::TlsClientStream>>> connect_to(
    std::uint16_t port, RealityLayerSettings settings) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                            asio::as_tuple(asio::use_awaitable));
  // A failed TCP connect returns here, without the prefix of a REALITY failure, so the tests can
  // tell the two apart.
  if (ec) co_return std::unexpected(base::IoError(ec));
  base::IoResult<std::unique_ptr<base::ByteStream>> inner =
      std::make_unique<SocketStream>(std::move(socket));
  auto connect = connect_reality_layer(std::move(inner), std::move(settings));
  co_return co_await std::move(connect);
}

// Sends `data`, ends the sending side and reads until the server's
// close_notify; what came back.
asio::awaitable<base::IoResult<base::Bytes>> echo(tls::TlsClientStream& stream,
                                                  base::ByteSpan data) {
  if (auto wrote = co_await base::write_all(stream, data); !wrote)
    co_return std::unexpected(wrote.error());
  if (auto flushed = co_await stream.flush(); !flushed) co_return std::unexpected(flushed.error());
  // Only the sending side ends here; the stream must still be readable for the loop below.
  if (auto shut = co_await stream.shutdown(); !shut) co_return std::unexpected(shut.error());
  base::Bytes back;
  base::Bytes buf(65536);
  for (;;) {
    auto got = co_await stream.read_some(buf);
    if (!got) co_return std::unexpected(got.error());
    // Zero bytes mean an orderly end of the stream. A read error is returned instead and drops
    // what had arrived.
    if (*got == 0) co_return back;
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

// Each row is checked from both ends: the client's result, and the server's log with its reason
// for knowing the client or not.
TEST(RealityLayerInterop, OnlyTheServerThatKnowsTheClientIsAccepted) {
  // A well-formed key of the right length, so the settings parse and the failure can only come
  // from the handshake.
  const auto other_key = crypto::base64_encode(test::random_bytes(32));
  struct Row {
    const char* name;
    bool right_key;
    std::string short_id;
    std::optional<std::string> client_version;
    std::vector<std::string> server_args;
    bool ed25519_target;
    std::string server_log;
    std::string reason;  // empty: authenticated and echoed
  };
  // With no configured version the client reports 26.3.27. The short id may be given in short or
  // full form; both authenticate as the same eight bytes. The reason texts are prefixes, which is
  // why the last row can stop at "it is not signed".
  const Row rows[] = {
      {"authenticated",
       true,
       kShortId,
       std::nullopt,
       {},
       false,
       "authenticated: version 26.3.27 short id 0123abcd00000000",
       ""},
      {"configured version",
       true,
       "0123abcd00000000",
       "1.8.4",
       {},
       false,
       "authenticated: version 1.8.4 short id 0123abcd00000000",
       ""},
      {"wrong public key: the real site's P-256 certificate",
       false,
       kShortId,
       std::nullopt,
       {},
       false,
       "not authenticated: session id does not open",
       "other error: not a REALITY server certificate: its key is not Ed25519"},
      {"unknown short id: the real site's Ed25519 certificate",
       true,
       "ffff",
       std::nullopt,
       {},
       true,
       "not authenticated: unknown short id ffff000000000000",
       "other error: not a REALITY server certificate: it is not signed with this connection's "
       "auth key"},
      {"client version the server refuses",
       true,
       kShortId,
       "1.0.0",
       {"--min-client-version", "26.0.0"},
       true,
       "not authenticated: client version 1.0.0",
       "other error: not a REALITY server certificate: it is not signed"},
  };
  // 1 MiB does not fit into one TLS record of at most 16 KiB, so the echo takes at least 64
  // records each way.
  const auto data = test::random_bytes(1 << 20);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both servers are new for each row, so a log line cannot come from an earlier one. The
    // REALITY server, declared later, is destroyed before its target.
    TargetSite target(row.ed25519_target);
    ASSERT_TRUE(target.ready());
    RealityServer server(target.port(), row.server_args);
    ASSERT_TRUE(server.ready()) << server.log();

    RealityLayerSettings settings;
    settings.sni = "localhost";
    settings.public_key = row.right_key ? server.public_key() : other_key;
    settings.short_id = row.short_id;
    settings.client_version = row.client_version;
    tls::testing::run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      auto connect = connect_to(server.port(), settings);
      auto stream = co_await std::move(connect);
      if (!row.reason.empty()) {
        EXPECT_FALSE(stream.has_value());
        // A stream that was wrongly accepted has no error to look at, so the row ends here after
        // the failed expectation.
        if (stream) co_return;
        EXPECT_EQ(stream.error().kind(), base::IoKind::Other);
        const std::string text = stream.error().display();
        EXPECT_TRUE(text.starts_with(kHandshakeFailed + row.reason)) << text;
        co_return;
      }
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on a good stream.
      EXPECT_TRUE(stream.has_value()) << stream.error().display();
      if (!stream) co_return;
      auto round_trip = echo(**stream, data);
      auto back = co_await std::move(round_trip);
      EXPECT_TRUE(back.has_value()) << back.error().display();
      if (!back) co_return;
      EXPECT_EQ(back->size(), data.size());
      // The form of std::equal with both ends compares lengths too, so a short echo cannot read
      // past either buffer.
      EXPECT_TRUE(std::equal(back->begin(), back->end(), data.begin(), data.end()));
    });
    EXPECT_NE(server.log().find(row.server_log), std::string::npos) << server.log();
    if (!row.reason.empty()) {
      // Refusal alone is not enough: the log must also show that the server passed the client on
      // to the target.
      EXPECT_NE(server.log().find("to the target"), std::string::npos) << server.log();
    }
  }
}

// A reality record through connect_relay: the Tls variant over the leaf, or a
// failure after the leaf connected that closes it.
TEST(RealityRelayChain, YieldsTlsOverTheLeafOrClosesTheLeaf) {
  TargetSite target(false);
  ASSERT_TRUE(target.ready());
  RealityServer server(target.port());
  ASSERT_TRUE(server.ready()) << server.log();
  const RelayConnectOptions options{.context = testing::make_context()};

  config::RealityRecord record;
  record.sni = "localhost";
  record.public_key = server.public_key();
  record.short_id = kShortId;
  record.inner = config::TcpRecord{Address::ip(asio::ip::make_address("127.0.0.1"), server.port())};
  // A copy of the record, so the changes made to `record` for the second half leave this one as it
  // is.
  const config::RelayConfig relay = record;
  tls::testing::run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
    SocketInfoSlot slot;
    auto connect = connect_relay(relay, options, slot);
    auto stream = co_await std::move(connect);
    EXPECT_TRUE(stream.has_value()) << stream.error().display();
    if (!stream) co_return;
    EXPECT_TRUE(std::holds_alternative<RelayStream::Tls>(stream->value()));
    EXPECT_TRUE(slot.has_value() && slot->local_addr.has_value());
    if (slot && slot->local_addr) {
      // The slot describes the TCP leaf's socket; the TLS stream on top has to report the same
      // local address.
      EXPECT_EQ(relay_stream_local_addr(*stream).value(), *slot->local_addr);
    }
    const std::string line = "through the chain\n";
    auto round_trip = echo(*std::get<RelayStream::Tls>(stream->value()), base::as_bytes(line));
    auto back = co_await std::move(round_trip);
    // A failed echo becomes an empty buffer, which cannot equal the line, so no separate check is
    // needed.
    EXPECT_EQ(back.value_or(base::Bytes()), base::Bytes(line.begin(), line.end()));
  });

  testing::Listener listener;
  // Valid base64 but only three bytes, so the length check refuses it rather than the decoder.
  record.public_key = "AAAA";
  record.inner = config::TcpRecord{listener.address()};
  const config::RelayConfig bad = record;
  SocketInfoSlot slot;
  std::optional<base::IoError> error;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    error = testing::error_of(co_await connect_relay(bad, options, slot));
  });
  // The error was carried out of the coroutine, so ASSERT may be used here before it is
  // dereferenced.
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), "parse outbound setting err:reality public_key must be 32 bytes");
  // The leaf had connected and filled the slot before the key was refused, so a filled slot does
  // not mean that the relay was opened.
  EXPECT_TRUE(slot.has_value());
  auto peer = listener.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(testing::read_some_text(peer.get()), "");  // closed, nothing sent
}

}  // namespace
}  // namespace tarnix::core::relay
