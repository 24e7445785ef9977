// The TLS layer of the relay chain against real servers on loopback: openssl
// s_server (echo, ALPN, client certificates, refused certificates) and nginx
// serving a file. The test PKI's root is trusted through the settings
// directory's extra relay roots; the service's client identity is the PKI's
// client certificate.
#include "core/relay/tls_layer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "core/relay/relay_connect.hpp"
#include "relay_test_support.hpp"
#include "test_support/loopback.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "tls13_interop_fixture.hpp"
#include "tls_settings_support.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using base::testing::run_async;
using tls::testing::InteropPki;
using tls::testing::OpensslServer;

// Installs the settings before each test body, so they are in place before connect_relay needs the
// trusted root or the client identity.
class TlsLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = InteropPki::get();
    testing::use_settings_once({{"relay_roots", test::read_file(pki.file("root.pem"))},
                                {"client_chain", test::read_file(pki.file("client.pem"))},
                                {"client_key", test::read_file(pki.file("client.key"))}});
  }

  // Builds a TLS layer over TCP to 127.0.0.1. The name is independent of the address dialled, so a
  // case can ask for a name that the server's certificate does not cover.
  static config::TlsRecord record(std::uint16_t port, std::string sni,
                                  std::vector<std::string> alpn = {}, bool client_cert = false) {
    return {.sni = std::move(sni),
            .alpn = std::move(alpn),
            .use_client_cert = client_cert,
            .inner = config::TcpRecord{Address::ip(ip::make_address("127.0.0.1"), port)}};
  }
};

// Writes `line` and reads until a line comes back; the line, or the error.
asio::awaitable<base::IoResult<std::string>> exchange(base::ByteStream& stream, std::string line) {
  // The line must end in a newline, because the reply is only complete once one arrives. The flush
  // comes before the first read: if a layer still held the bytes, both sides would wait for each
  // other.
  if (auto wrote = co_await base::write_all(stream, base::as_bytes(line)); !wrote)
    co_return std::unexpected(wrote.error());
  if (auto flushed = co_await stream.flush(); !flushed) co_return std::unexpected(flushed.error());
  std::string got;
  base::Bytes buf(4096);
  // A reply may arrive in pieces, so reads are joined until the newline shows up. If the stream
  // ends first, the text so far is returned as a success, possibly empty; only a failed read or
  // write gives an error.
  while (got.find('\n') == std::string::npos) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

TEST_F(TlsLayerTest, CarriesDataOverTheChainWithTheConfiguredNameAndAlpn) {
  // In the last case the client offers http/1.1 first, while the server lists h2 first. The
  // expected h2 shows that the server's preference decides; without an offer nothing is selected.
  const struct {
    const char* name;
    std::string sni;
    std::vector<std::string> alpn;
    std::optional<std::string> selected;
  } cases[] = {
      {"dns name, no alpn", "localhost", {}, std::nullopt},
      {"ipv4 literal", "127.0.0.1", {}, std::nullopt},
      {"two protocols", "localhost", {"http/1.1", "h2"}, "h2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -rev sends each line back reversed, and -trace logs the handshake messages that are searched
    // after the connection.
    OpensslServer server({"-rev", "-alpn", "h2,http/1.1", "-trace"});
    ASSERT_TRUE(server.ready()) << server.log();
    const config::RelayConfig relay = record(server.port(), c.sni, c.alpn);
    const RelayConnectOptions options{.context = testing::make_context()};
    SocketInfoSlot slot;
    tls::testing::run_guarded(server.process(), 20, [&]() -> asio::awaitable<void> {
      auto stream = co_await connect_relay(relay, options, slot);
      EXPECT_TRUE(stream.has_value()) << stream.error().display();
      if (!stream) co_return;
      // The variant's alternative is itself pointer-like, so get_if's result is dereferenced twice
      // to reach the TLS stream.
      auto* tls_stream = std::get_if<RelayStream::Tls>(&stream->value());
      EXPECT_NE(tls_stream, nullptr);
      if (tls_stream == nullptr) co_return;
      EXPECT_EQ(tls::testing::selected_alpn(**tls_stream), c.selected);
      // The leaf's local address shows through the TLS stream.
      EXPECT_TRUE(slot.has_value());
      if (slot) {
        EXPECT_EQ(relay_stream_local_addr(*stream), slot->local_addr);
      }
      auto echoed = co_await exchange(*stream, "relay tls\n");
      EXPECT_TRUE(echoed.has_value()) << echoed.error().display();
      if (echoed) {
        // The server reverses the characters but keeps the newline at the end: "relay tls" comes
        // back as "slt yaler".
        EXPECT_EQ(*echoed, "slt yaler\n");
      }
    });
    // The offer as the server traced it: ALPN only when configured, in the
    // configured order; never a pre-shared key.
    const std::string log = server.log();
    const auto alpn_at = log.find("application_layer_protocol_negotiation");
    if (c.alpn.empty()) {
      EXPECT_EQ(alpn_at, std::string::npos);
    } else {
      ASSERT_NE(alpn_at, std::string::npos) << log;
      // The search starts at the first ALPN extension in the trace, which belongs to the
      // ClientHello since that is the first message. In it http/1.1 must stand before h2, the
      // configured order and not the server's.
      const auto first = log.find(c.alpn[0], alpn_at);
      const auto second = log.find(c.alpn[1], alpn_at);
      EXPECT_LT(first, second) << log.substr(alpn_at, 400);
    }
    EXPECT_EQ(log.find("pre_shared_key"), std::string::npos);
  }
}

TEST_F(TlsLayerTest, BadServerNamesFailBeforeAnythingIsSent) {
  // Covers an empty name, characters not allowed in a host name, an IPv6 literal in brackets and a
  // label that starts with a hyphen. Without brackets ::1 is a valid name: the next test gets as
  // far as the certificate check with it.
  for (const std::string sni : {"", "a b", "bad!name", "under score.test", "[::1]", "-x.test"}) {
    SCOPED_TRACE(sni);
    testing::Listener listener;
    const config::RelayConfig relay =
        config::TlsRecord{.sni = sni, .inner = config::TcpRecord{listener.address()}};
    const RelayConnectOptions options{.context = testing::make_context()};
    SocketInfoSlot slot;
    std::optional<base::IoError> error;
    run_async([&]() -> asio::awaitable<void> {
      error = testing::error_of(co_await connect_relay(relay, options, slot));
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), base::IoKind::Other);
    EXPECT_EQ(error->display(), "not support protocal:invalid SNI");
    // The leaf connects before the name is refused, so a connection is waiting here even though
    // connect_relay failed.
    auto peer = listener.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(testing::read_some_text(peer.get()), "");  // closed, nothing written
  }
}

TEST_F(TlsLayerTest, RefusedCertificatesAndBrokenHandshakesAreHandshakeFailures) {
  const struct {
    const char* name;
    std::string cert;  // of the test PKI; empty: a listener that closes at once
    std::string sni;
    std::string cause;  // the handshake's own text after the prefix
  } cases[] = {
      {"certificate for another name", "other", "localhost", "invalid peer certificate: "},
      {"self-signed certificate", "self", "localhost", "invalid peer certificate: "},
      {"expired certificate", "expired", "localhost", "invalid peer certificate: "},
      {"ipv6 literal not in the certificate", "leaf", "::1", "invalid peer certificate: "},
      {"server closes at once", "", "localhost", "tls handshake eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one of these is filled per case, chosen by whether a certificate is named. Both live
    // outside the branch because the port, and the thread below, use them until the connect has
    // ended.
    std::optional<OpensslServer> server;
    std::optional<testing::Listener> closer;
    std::uint16_t port = 0;
    if (c.cert.empty()) {
      closer.emplace();
      port = closer->endpoint().port();
    } else {
      server.emplace(std::vector<std::string>{"-rev"}, c.cert);
      ASSERT_TRUE(server->ready()) << server->log();
      port = server->port();
    }
    // The closing peer needs its own thread, started before the connect, because run_async keeps
    // this thread busy until connect_relay returns.
    std::thread close_at_once;
    // The server's end is closed gracefully: closed with the ClientHello
    // unread, it would be a reset instead.
    if (closer)
      close_at_once = std::thread([&] {
        const testing::Fd conn = closer->accept();
        if (!conn) return;
        ::shutdown(conn.get(), SHUT_WR);
        char sink[4096];
        // The write side is already shut, so the client sees the end while its ClientHello is
        // drained here. The loop stops when the client closes, a read fails, or nothing arrives
        // for 10 seconds, so the join below cannot wait forever on a silent client.
        while (testing::wait_ready(conn.get(), POLLIN, 10'000) &&
               ::read(conn.get(), sink, sizeof sink) > 0) {
        }
      });
    const config::RelayConfig relay = record(port, c.sni);
    const RelayConnectOptions options{.context = testing::make_context()};
    SocketInfoSlot slot;
    std::optional<base::IoError> error;
    run_async([&]() -> asio::awaitable<void> {
      error = testing::error_of(co_await connect_relay(relay, options, slot));
    });
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the process.
    if (close_at_once.joinable()) close_at_once.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), base::IoKind::Other);
    // Only the start is compared. For "localhost" against the certificate "other", the text must
    // begin "tls inner err:TLS handshake failed: invalid peer certificate: ", and the exact reason
    // after it is left open.
    EXPECT_TRUE(error->display().starts_with("tls inner err:TLS handshake failed: " + c.cause))
        << error->display();
  }
}

TEST_F(TlsLayerTest, PresentsTheServiceIdentityOnlyWhenAsked) {
  const struct {
    const char* name;
    bool use_client_cert;
    bool accepted;
  } cases[] = {
      {"identity presented", true, true},
      {"no identity", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a capital V, s_server demands a client certificate and fails the handshake without one;
    // the lower-case option would only request it. The CA file is what it checks the certificate
    // against.
    OpensslServer server({"-rev", "-Verify", "1", "-CAfile", tls::testing::pki_path("root.pem")});
    ASSERT_TRUE(server.ready()) << server.log();
    const config::RelayConfig relay = record(server.port(), "localhost", {}, c.use_client_cert);
    const RelayConnectOptions options{.context = testing::make_context()};
    SocketInfoSlot slot;
    tls::testing::run_guarded(server.process(), 20, [&]() -> asio::awaitable<void> {
      auto stream = co_await connect_relay(relay, options, slot);
      // TLS 1.3 finishes our side before the server judges the client, so
      // a refusal shows on the first read.
      EXPECT_TRUE(stream.has_value()) << stream.error().display();
      if (!stream) co_return;
      auto echoed = co_await exchange(*stream, "who\n");
      // Without an identity connect_relay still succeeds, and it is this exchange that must return
      // an error.
      EXPECT_EQ(echoed.has_value(), c.accepted);
      if (echoed) {
        EXPECT_EQ(*echoed, "ohw\n");
      }
    });
    if (c.accepted) {
      // The subject in the server's log proves which certificate arrived, beyond the fact that the
      // server accepted the connection.
      EXPECT_NE(server.log().find("Peer certificate: CN = test-client"), std::string::npos)
          << server.log();
    }
  }
}

// nginx over TLS in front of a file; the file fetched through the layer.
class NginxFile {
 public:
  // The order matters: the port is chosen first because the configuration names it, and the file
  // and configuration must be on disk before the process starts and reads them.
  NginxFile() : port_(test::free_loopback_port()) {
    // One MiB is 1,048,576 bytes. http_get reads at most 16,384 at a time, so the body takes at
    // least 64 reads and crosses many TLS records.
    const auto bytes = test::random_bytes(1 << 20);
    file_.assign(bytes.begin(), bytes.end());
    std::filesystem::create_directories(dir_ / "www");
    test::write_file(dir_ / "www" / "file.bin", file_, 0644);
    const std::string d = dir_.path().string();
    // No daemon and no master process: nginx stays a single foreground process, the very one that
    // PeerProcess started. The pid file, error log and temporary paths all point into the test's
    // own directory, so nothing depends on the system's nginx directories.
    test::write_file(
        dir_ / "nginx.conf",
        "daemon off; master_process off; user root; pid " + d + "/nginx.pid;\n" + "error_log " + d +
            "/error.log info;\nevents { worker_connections 16; }\n" +
            "http { access_log off; client_body_temp_path " + d + "/b; proxy_temp_path " + d +
            "/p; fastcgi_temp_path " + d + "/f; uwsgi_temp_path " + d + "/u; scgi_temp_path " + d +
            "/s;\n  server { listen 127.0.0.1:" + std::to_string(port_) + " ssl; ssl_certificate " +
            tls::testing::pki_path("leaf.pem") + "; ssl_certificate_key " +
            tls::testing::pki_path("leaf.key") + "; root " + d + "/www; }\n}\n");
    nginx_ = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{"nginx", "-p", d, "-c", (dir_ / "nginx.conf").string()},
        dir_ / "nginx.out");
  }

  bool ready() const {
    // Probes with a bare TCP connect, which succeeds once nginx listens; no TLS is spoken. Each
    // try opens a new socket, because one whose connect failed should not be used again.
    return nginx_->wait_until([&] {
      testing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const ip::tcp::endpoint at(ip::make_address("127.0.0.1"), port_);
      return ::connect(fd.get(), at.data(), at.size()) == 0;
    });
  }
  std::uint16_t port() const { return port_; }
  const std::string& file() const { return file_; }
  // Joins both places where a failure can show: what the process printed, and the error log that
  // the configuration sends to a file.
  std::string log() const { return nginx_->log() + test::read_file(dir_ / "error.log"); }

 private:
  test::TempDir dir_{"relay-tls-nginx"};
  std::uint16_t port_;
  std::string file_;
  // Declared last and so destroyed first, while the directory the process works in still exists.
  std::unique_ptr<test::PeerProcess> nginx_;
};

// An HTTP/1.1 GET; the body as Content-Length gives it, or the error.
asio::awaitable<base::IoResult<std::string>> http_get(base::ByteStream& stream, std::string path) {
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (auto wrote = co_await base::write_all(stream, base::as_bytes(request)); !wrote)
    co_return std::unexpected(wrote.error());
  if (auto flushed = co_await stream.flush(); !flushed) co_return std::unexpected(flushed.error());
  std::string got;
  base::Bytes buf(16384);
  // Size of the whole response, head included. It stays empty until the head has arrived, and
  // until then the loop keeps reading however much has come.
  std::optional<std::size_t> total;
  while (!total || got.size() < *total) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    // An early end is not an error here: a short body is returned as it is, and the caller notices
    // by comparing the size.
    if (*n == 0) break;
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    const auto head_end = got.find("\r\n\r\n");
    if (!total && head_end != std::string::npos) {
      const auto at = got.find("Content-Length: ");
      // A match behind the head belongs to the body and does not count. Without a length in the
      // head, everything read so far is returned, head included.
      if (at == std::string::npos || at > head_end) co_return got;
      // Adds the blank line's 4 bytes and the announced length to the head; 16 is the length of
      // "Content-Length: ", and stoul stops at the carriage return. With the head ending at 230
      // and a body of 1,048,576, total is 1,048,810.
      total = head_end + 4 + std::stoul(got.substr(at + 16));
    }
  }
  const auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) co_return got;
  co_return got.substr(head_end + 4);
}

TEST_F(TlsLayerTest, FetchesAFileFromNginx) {
  NginxFile nginx;
  ASSERT_TRUE(nginx.ready()) << nginx.log();
  const config::RelayConfig relay = record(nginx.port(), "localhost", {"http/1.1"});
  const RelayConnectOptions options{.context = testing::make_context()};
  SocketInfoSlot slot;
  // The outer optional tells whether the coroutine got as far as a result, the inner value whether
  // that result is a body or an error.
  std::optional<base::IoResult<std::string>> body;
  run_async([&]() -> asio::awaitable<void> {
    auto stream = co_await connect_relay(relay, options, slot);
    if (!stream) {
      body = std::unexpected(stream.error());
      co_return;
    }
    body = co_await http_get(*stream, "/file.bin");
    // Closing the TLS stream must also succeed after the server was asked to close the connection
    // itself.
    EXPECT_TRUE((co_await stream->shutdown()).has_value());
  });
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(body->has_value()) << body->error().display() << nginx.log();
  EXPECT_EQ((*body)->size(), nginx.file().size());
  // Comparing digests keeps a failure readable: it prints two short strings instead of a megabyte
  // of random bytes.
  EXPECT_EQ(test::sha256_hex(base::as_bytes(**body)),
            test::sha256_hex(base::as_bytes(nginx.file())));
}

}  // namespace
}  // namespace tarnix::core::relay
