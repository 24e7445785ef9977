// TLS 1.3 handshakes of our client against `openssl s_server -rev` on
// loopback: what is negotiated (suites, groups, HelloRetryRequest, ALPN,
// SNI), resumption through the session cache, client certificates, and the
// refusals with the texts the rest of the system shows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tls13_interop_fixture.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;

// Every row gets its own server whose options leave one cipher suite and, in four rows, one group
// to agree on, so the negotiated values are known beforehand. The client runs the same config
// throughout; only the server's limits steer the result, and an echo afterwards shows that the
// agreed keys work in both directions.
TEST(Tls13Interop, NegotiatesEachSuiteAndGroup) {
  struct Row {
    std::vector<std::string> options;
    CipherSuite suite;
    NamedGroup group;
  };
  const Row rows[] = {
      {{"-ciphersuites", "TLS_AES_128_GCM_SHA256"},
       CipherSuite::TLS13_AES_128_GCM_SHA256,
       NamedGroup::X25519},
      {{"-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       CipherSuite::TLS13_AES_256_GCM_SHA384,
       NamedGroup::X25519},
      {{"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       CipherSuite::TLS13_CHACHA20_POLY1305_SHA256,
       NamedGroup::X25519},
      {{"-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "X25519"},
       CipherSuite::TLS13_AES_128_GCM_SHA256,
       NamedGroup::X25519},
      // Our first key share is X25519: these two go through a
      // HelloRetryRequest.
      {{"-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "P-256"},
       CipherSuite::TLS13_AES_128_GCM_SHA256,
       NamedGroup::secp256r1},
      {{"-ciphersuites", "TLS_AES_256_GCM_SHA384", "-groups", "P-384"},
       CipherSuite::TLS13_AES_256_GCM_SHA384,
       NamedGroup::secp384r1},
  };
  for (const auto& row : rows) {
    std::string trace;
    for (const auto& o : row.options)
      trace += o + " ";
    // Rows here have no name, so the joined options label a failure, such as "-ciphersuites
    // TLS_AES_128_GCM_SHA256 -groups P-256 ".
    SCOPED_TRACE(trace);
    // With -rev the server sends a received line back reversed and keeps the newline last:
    // "hello\n" returns as "olleh\n".
    std::vector<std::string> options = {"-tls1_3", "-rev"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    OpensslServer server(options);
    // Waits until the log holds ACCEPT, so the connect cannot come before the listening socket. A
    // failure here leaves the whole test, and later rows do not run.
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = interop_config();

    // The body is a coroutine, where the plain return inside an ASSERT macro does not compile;
    // hence EXPECT followed by co_return. Capturing by reference relies on run_guarded finishing
    // the body before it returns.
    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(config, server.port(), "localhost");
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;
      const ClientConnectionData& data = stream.connection().data();
      // The suite is tested for presence before it is dereferenced, so an unset one fails the
      // expectation instead of crashing.
      EXPECT_TRUE(data.suite && data.suite->suite() == row.suite);
      // In the P-256 and P-384 rows this must be the group of the second key share, not the X25519
      // sent first.
      EXPECT_EQ(data.kx_group_started, row.group);
      EXPECT_EQ(stream.connection().core().common().negotiated_version, ProtocolVersion::TLSv1_3);
      co_await expect_echo(stream, "hello\n", "olleh\n");
    });
  }
}

TEST(Tls13Interop, AlpnAndServerName) {
  struct Row {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> alpn;
    // Empty means that no protocol was agreed, which differs from an agreed protocol with an empty
    // name.
    std::optional<std::string> selected;
    std::string in_log;
  };
  const Row rows[] = {
      {"alpn h2 of h2,http/1.1", {"-alpn", "h2"}, {"h2", "http/1.1"}, "h2", "CONNECTION"},
      {"alpn http/1.1 of h2,http/1.1",
       {"-alpn", "http/1.1"},
       {"h2", "http/1.1"},
       "http/1.1",
       "CONNECTION"},
      {"no alpn offered", {"-alpn", "h2"}, {}, std::nullopt, "CONNECTION"},
      // The default certificate is for another name: only the server name
      // we send selects the one for localhost.
      {"sni selects the certificate",
       {"-servername", "localhost", "-cert2", pki_path("leaf.pem"), "-key2", pki_path("leaf.key")},
       {},
       std::nullopt,
       "CONNECTION"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> options = {"-tls1_3", "-rev"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    // The row's name decides here: a prefix of "sni" starts the server with the certificate for
    // other.test as its default, so renaming that row changes what it tests. The connect then
    // succeeds only if the server switched to -cert2, because the verifier refuses other.test for
    // localhost.
    OpensslServer server(options, row.name.starts_with("sni") ? "other" : "leaf");
    ASSERT_TRUE(server.ready()) << server.log();
    // An empty list adds nothing to the config's ALPN list, which is how the row without an offer
    // is made.
    auto shared = interop_config_offering(row.alpn);

    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(shared, server.port(), "localhost");
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;
      EXPECT_EQ(selected_alpn(stream), row.selected);
      co_await expect_echo(stream, "hello\n", "olleh\n");
    });
    EXPECT_NE(server.log().find(row.in_log), std::string::npos) << server.log();
  }
}

TEST(Tls13Interop, SecondConnectResumesThroughTheSessionCache) {
  struct Row {
    std::string name;
    std::vector<std::string> options;
    // Full certificate checks over both connections: a resumed one makes
    // none.
    int checks;
  };
  const Row rows[] = {
      {"tickets", {}, 1},
      {"two tickets, aes-256", {"-num_tickets", "2", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, 1},
      // Without stateless tickets OpenSSL still issues TLS 1.3 tickets that
      // name its own session cache.
      {"stateful tickets", {"-no_ticket"}, 1},
      {"no tickets", {"-num_tickets", "0"}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> options = {"-tls1_3", "-rev"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    OpensslServer server(options);
    ASSERT_TRUE(server.ready()) << server.log();
    // A new verifier per row starts the count at 0, so rows do not add to one another.
    auto verifier = std::make_shared<CountingVerifier>(InteropPki::get().webpki_verifier());
    // Built once, outside the connection loop: the second connect must find the session that the
    // first one left behind, and this config is what the two have in common.
    auto config = std::make_shared<const TlsClientConfig>(tls13_config(verifier));

    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto connected = co_await connect_tls(config, server.port(), "localhost");
        EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
        if (!connected) co_return;
        const auto& data = (*connected)->connection().data();
        // The expected count also tells which handshake is expected. With checks 1, i = 0 is Full
        // and i = 1 is Resumed; with checks 2, both are Full.
        const bool resumed = i == 1 && row.checks == 1;
        EXPECT_EQ(data.handshake_kind, resumed ? HandshakeKind::Resumed : HandshakeKind::Full);
        // A resumed TLS 1.3 handshake carries no certificate message, so on the second connection
        // the chain has to come from the stored session.
        EXPECT_NE(data.peer_certificates, nullptr);
        // The echo comes after the tickets, so they are stored by then.
        co_await expect_echo(**connected, "hello\n", "olleh\n");
        EXPECT_TRUE((co_await (*connected)->shutdown()));
      }
    });
    // Catches what the handshake kind alone would not: a connection reported as resumed that still
    // ran the certificate check.
    EXPECT_EQ(verifier->checks.load(), row.checks);
  }
}

TEST(Tls13Interop, ClientCertificateRequested) {
  struct Row {
    std::string name;
    std::string verify;  // -verify asks, -Verify insists
    bool send_cert;
    // Empty: the exchange succeeds. Else the error our client reports.
    std::string error;
    // Text the server prints about the client: the common name from its certificate, or the note
    // that there was none. Empty skips the check.
    std::string in_log;
  };
  const Row rows[] = {
      {"asked, sent", "-verify", true, "", "test-client"},
      {"required, sent", "-Verify", true, "", "test-client"},
      {"asked, none configured", "-verify", false, "", "No peer certificate"},
      {"required, none configured", "-Verify", false, "received fatal alert: CertificateRequired",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The "1" is the depth argument of the verify option. The CA file is the root that issued the
    // client certificate, so the server can build its chain.
    OpensslServer server({"-tls1_3", "-rev", row.verify, "1", "-CAfile", pki_path("root.pem")});
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = interop_config(row.send_cert);
    // The config is null when the client certificate could not be loaded into it.
    ASSERT_TRUE(config);

    std::string failure;
    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      // Returns the first error's text or an empty string, so one comparison covers both success
      // and refusal.
      failure = co_await exchange_line(config, server.port(), "hello\n", "olleh\n");
    });
    EXPECT_EQ(failure, row.error);
    if (!row.in_log.empty()) {
      EXPECT_NE(server.log().find(row.in_log), std::string::npos) << server.log();
    }
  }
}

TEST(Tls13Interop, RefusedServers) {
  struct Row {
    std::string name;
    std::string cert;
    std::string version;
    // The error text, or its beginning when it holds the current time.
    std::string error;
  };
  const Row rows[] = {
      {"certificate for another name", "other", "-tls1_3",
       "invalid peer certificate: certificate not valid for name \"localhost\"; certificate is "
       "only valid for other.test"},
      {"expired certificate", "expired", "-tls1_3",
       "invalid peer certificate: certificate expired: verification time "},
      {"self-signed certificate", "self", "-tls1_3", "invalid peer certificate: UnknownIssuer"},
      {"TLS 1.2 only server", "leaf", "-tls1_2", "received fatal alert: ProtocolVersion"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The certificate name picks the .pem and .key pair. The expired one reuses the leaf's request
    // and extensions, so it names localhost and only its dates are wrong.
    OpensslServer server({row.version, "-rev"}, row.cert);
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = interop_config();
    std::string failure;
    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(config, server.port(), "localhost");
      EXPECT_FALSE(connected.has_value());
      // If the connect wrongly succeeds, the text stays empty and the prefix check below fails
      // too, as no row expects an empty error.
      if (!connected) failure = connected.error().error.display();
    });
    EXPECT_TRUE(failure.starts_with(row.error)) << failure;
    // This message holds the verification time and the seconds since expiry, which change from run
    // to run. It is therefore checked in three pieces: the fixed start above, the fixed expiry in
    // the middle and the fixed ending.
    if (row.cert == "expired") {
      // Not valid after 2020-02-01T00:00:00Z.
      EXPECT_NE(failure.find("(UNIX), but certificate is not valid after 1580515200 ("),
                std::string::npos)
          << failure;
      EXPECT_TRUE(failure.ends_with(" seconds ago)")) << failure;
    }
  }
}

}  // namespace
}  // namespace tarnix::tls
