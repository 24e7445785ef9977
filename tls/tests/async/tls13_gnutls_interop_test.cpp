// TLS 1.3 of our client against `gnutls-serv --echo`, a second independent
// server implementation: suites, groups (with a HelloRetryRequest), ticket
// resumption, client certificates, ALPN, megabytes through the echo and
// close_notify. gnutls-serv cannot be told which address to listen on, so it
// runs in a network namespace made for the test, and our client connects
// from a thread that entered the same namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gnutls_server_peer.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;

// Read from left to right: the NORMAL defaults, minus every protocol version, plus TLS 1.3. A
// server started with it cannot fall back to TLS 1.2.
constexpr const char* kTls13 = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

constexpr const char* kHello = kGnutlsHello;
#define MAKE_NAMESPACE(ns) MAKE_GNUTLS_NAMESPACE(ns, "gnutls")

TEST(Tls13GnutlsInterop, NegotiatesEachSuiteAndGroup) {
  MAKE_NAMESPACE(ns);
  struct Row {
    std::string priority;
    CipherSuite suite;
    NamedGroup group;
  };
  // With all ciphers removed, the one a row adds is the only one the server can pick. TLS 1.3
  // suites name no key type, so a single server certificate serves every row.
  const std::string base = std::string(kTls13) + ":-CIPHER-ALL:";
  // The first three rows keep the default groups, where the client's X25519 share is accepted at
  // once. The later rows leave the server a single group, so group is then the only possible
  // result.
  const Row rows[] = {
      {base + "+AES-128-GCM", CipherSuite::TLS13_AES_128_GCM_SHA256, NamedGroup::X25519},
      {base + "+AES-256-GCM", CipherSuite::TLS13_AES_256_GCM_SHA384, NamedGroup::X25519},
      {base + "+CHACHA20-POLY1305", CipherSuite::TLS13_CHACHA20_POLY1305_SHA256,
       NamedGroup::X25519},
      {base + "+AES-128-GCM:-GROUP-ALL:+GROUP-X25519", CipherSuite::TLS13_AES_128_GCM_SHA256,
       NamedGroup::X25519},
      // Our first key share is X25519: these two go through a
      // HelloRetryRequest.
      {base + "+AES-128-GCM:-GROUP-ALL:+GROUP-SECP256R1", CipherSuite::TLS13_AES_128_GCM_SHA256,
       NamedGroup::secp256r1},
      {base + "+AES-256-GCM:-GROUP-ALL:+GROUP-SECP384R1", CipherSuite::TLS13_AES_256_GCM_SHA384,
       NamedGroup::secp384r1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.priority);
    GnutlsServer server(*ns, row.priority);
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = interop_config();
    ns->run([&] {
      // GoogleTest traces belong to one thread. The body runs on another thread, so the trace from
      // outside would not show up in its failures.
      SCOPED_TRACE(row.priority);
      run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
        auto connected = co_await connect_tls(config, server.port(), "localhost");
        EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
        if (!connected) co_return;
        TlsClientStream& stream = **connected;
        const ClientConnectionData& data = stream.connection().data();
        EXPECT_TRUE(data.suite && data.suite->suite() == row.suite);
        // After a HelloRetryRequest this must be the group the server asked for, not the X25519 of
        // the first share: secp256r1 in the fifth row, for example.
        EXPECT_EQ(data.kx_group_started, row.group);
        EXPECT_EQ(stream.connection().core().common().negotiated_version, ProtocolVersion::TLSv1_3);
        co_await expect_echo(stream, kHello, kHello);
      });
    });
  }
}

TEST(Tls13GnutlsInterop, Alpn) {
  MAKE_NAMESPACE(ns);
  struct Row {
    std::string name;
    std::vector<std::string> offered;
    std::optional<std::string> selected;
  };
  // The server knows only h2, so the order of the client's list must not change the result, as the
  // first two rows show. nullopt means that the handshake succeeded with no protocol chosen.
  const Row rows[] = {
      {"h2 of h2,http/1.1", {"h2", "http/1.1"}, "h2"},
      {"h2 of http/1.1,h2", {"http/1.1", "h2"}, "h2"},
      // Without --alpn-fatal the server goes on without a protocol.
      {"no common protocol", {"http/1.1"}, std::nullopt},
      {"none offered", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GnutlsServer server(*ns, kTls13, {"--alpn", "h2"});
    ASSERT_TRUE(server.ready()) << server.log();
    auto shared = interop_config_offering(row.offered);
    ns->run([&] {
      SCOPED_TRACE(row.name);
      run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
        auto connected = co_await connect_tls(shared, server.port(), "localhost");
        EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
        if (!connected) co_return;
        TlsClientStream& stream = **connected;
        EXPECT_EQ(selected_alpn(stream), row.selected);
        co_await expect_echo(stream, kHello, kHello);
      });
    });
  }
}

TEST(Tls13GnutlsInterop, SecondConnectResumesWithATicket) {
  MAKE_NAMESPACE(ns);
  struct Row {
    std::string name;
    std::string priority;
    std::vector<std::string> options;
    // Full certificate checks over both connections: a resumed one makes
    // none.
    int checks;
  };
  const std::string base = std::string(kTls13) + ":-CIPHER-ALL:";
  // TLS 1.3 binds a ticket to the hash of its suite, so the rows cover both: SHA-384 with AES-256
  // and SHA-256 with the other two. There is no resumption by session id in TLS 1.3, so --noticket
  // forces two full handshakes.
  const Row rows[] = {
      {"tickets, aes-128", base + "+AES-128-GCM", {}, 1},
      {"tickets, aes-256", base + "+AES-256-GCM", {}, 1},
      {"tickets, chacha20", base + "+CHACHA20-POLY1305", {}, 1},
      {"no tickets", kTls13, {"--noticket"}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GnutlsServer server(*ns, row.priority, row.options);
    ASSERT_TRUE(server.ready()) << server.log();
    // Both connections use the same config and verifier: the config carries what the second needs
    // to resume, and the verifier adds up the checks of both.
    auto verifier = std::make_shared<CountingVerifier>(InteropPki::get().webpki_verifier());
    auto config = std::make_shared<const TlsClientConfig>(tls13_config(verifier));
    ns->run([&] {
      SCOPED_TRACE(row.name);
      run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto connected = co_await connect_tls(config, server.port(), "localhost");
          EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
          if (!connected) co_return;
          // The ticket comes before the echo, so it is stored by then.
          co_await expect_echo(**connected, kHello, kHello);
          EXPECT_TRUE((co_await (*connected)->shutdown()));
        }
      });
    });
    // The count alone tells resumption from a second full handshake: 1 + 0 = 1 with a ticket, 1 +
    // 1 = 2 without.
    EXPECT_EQ(verifier->checks.load(), row.checks);
  }
}

TEST(Tls13GnutlsInterop, ClientCertificateRequested) {
  MAKE_NAMESPACE(ns);
  struct Row {
    std::string name;
    std::vector<std::string> options;
    bool send_cert;
    // Empty: the exchange succeeds. Else the error our client reports.
    std::string error;
  };
  const std::vector<std::string> ca = {"--x509cafile", pki_path("root.pem")};
  // The list is taken by value, extended and returned, so with_ca({}) is just the two CA
  // arguments. Each row gets the root this way, whether or not it demands a certificate.
  const auto with_ca = [&](std::vector<std::string> options) {
    options.insert(options.end(), ca.begin(), ca.end());
    return options;
  };
  const Row rows[] = {
      // gnutls-serv asks for a certificate unless told otherwise.
      {"asked, sent", with_ca({}), true, ""},
      {"asked, none configured", with_ca({}), false, ""},
      {"required and verified, sent", with_ca({"--require-client-cert", "--verify-client-cert"}),
       true, ""},
      {"required, none configured", with_ca({"--require-client-cert", "--verify-client-cert"}),
       false, "received fatal alert: CertificateRequired"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GnutlsServer server(*ns, kTls13, row.options);
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = interop_config(row.send_cert);
    ASSERT_TRUE(config);
    std::string failure;
    ns->run([&] {
      SCOPED_TRACE(row.name);
      run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
        // In TLS 1.3 the client finishes its side of the handshake before the server has judged
        // the certificate. A rejection can therefore arrive after the connect has succeeded, on
        // the first read, so the whole exchange is tested and not the connect alone.
        failure = co_await exchange_line(config, server.port(), "hello\n", "hello\n");
      });
    });
    EXPECT_EQ(failure, row.error) << server.log();
    if (row.send_cert) {
      const std::string log = server.log();
      EXPECT_NE(log.find("Subject: CN=test-client"), std::string::npos) << log;
      // The signature line shows that the client also proved it holds the key, which the subject
      // alone would not.
      EXPECT_NE(log.find("Client Signature: ECDSA-SECP256R1-SHA256"), std::string::npos) << log;
      // Only --verify-client-cert checks the chain against the root.
      if (std::ranges::find(row.options, "--verify-client-cert") != row.options.end()) {
        EXPECT_NE(log.find("The certificate is trusted."), std::string::npos) << log;
      }
    }
  }
}

// A few MiB each way as lines of pseudo-random letters and digits (nothing
// the echo server takes for a command): every byte must come back in order.
TEST(Tls13GnutlsInterop, MegabytesThroughTheEcho) {
  MAKE_NAMESPACE(ns);
  for (const std::string cipher : {"+AES-128-GCM", "+AES-256-GCM", "+CHACHA20-POLY1305"}) {
    SCOPED_TRACE(cipher);
    GnutlsServer server(*ns, std::string(kTls13) + ":-CIPHER-ALL:" + cipher, {"--noticket"});
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = interop_config();
    // 4 MiB is 4,194,304 bytes. A chunk is 64 lines of 1024 bytes, or 65,536, so the loop below
    // makes 64 round trips for each cipher.
    constexpr std::size_t kTotal = std::size_t{4} << 20;
    // The echo server answers whole lines only.
    constexpr std::size_t kLine = 1024;
    // A TLS record carries at most 16,384 bytes of plaintext, so a chunk needs at least four.
    // Reading each chunk back before sending the next also limits how much can pile up in the
    // socket buffers.
    constexpr std::size_t kChunk = 64 * kLine;  // several records per write
    static_assert(kTotal % kChunk == 0);

    std::size_t echoed = 0;
    ns->run([&] {
      SCOPED_TRACE(cipher);
      run_guarded(server.process(), 120, [&]() -> asio::awaitable<void> {
        auto connected = co_await connect_tls(config, server.port(), "localhost");
        EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
        if (!connected) co_return;
        TlsClientStream& stream = **connected;
        static constexpr char kAlphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        // The seed is fixed so that runs repeat, and nonzero because this generator would stay at
        // zero. The state runs on from chunk to chunk, so an echo of an earlier chunk would not
        // match the current one.
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        Bytes buf(64 * 1024);
        std::size_t sent = 0;
        while (sent < kTotal) {
          std::string chunk(kChunk, ' ');
          for (std::size_t i = 0; i < chunk.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // The last byte of each 1024-byte line, at i = 1023, 2047 and so on, is the newline
            // the server waits for. The array has 62 characters and a terminating NUL, so the
            // index is taken modulo 63 - 1 = 62.
            chunk[i] = i % kLine == kLine - 1 ? '\n' : kAlphabet[state % (sizeof kAlphabet - 1)];
          }
          auto wrote = co_await base::write_all(stream, base::as_bytes(chunk));
          EXPECT_TRUE(wrote.has_value()) << wrote.error().display();
          if (!wrote) co_return;
          EXPECT_TRUE((co_await stream.flush()));
          sent += chunk.size();
          std::string back;
          // A read may return any part of the echo, cut anywhere, so pieces are collected until
          // they match the chunk in length.
          while (back.size() < chunk.size()) {
            auto got = co_await stream.read_some(buf);
            EXPECT_TRUE(got.has_value()) << got.error().display();
            if (!got) co_return;
            // Zero bytes means the stream has ended. Without this exit the loop would never reach
            // the chunk's length.
            if (*got == 0) {
              ADD_FAILURE() << "stream ended after " << echoed + back.size() << " bytes";
              co_return;
            }
            back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
          }
          if (back != chunk) {
            ADD_FAILURE() << "echo differs after " << echoed << " bytes";
            co_return;
          }
          // Added only once the chunk has compared equal, so echoed counts verified bytes and a
          // message about a difference gives the start of the bad chunk.
          echoed += back.size();
        }
        EXPECT_TRUE((co_await stream.shutdown()));
      });
    });
    const std::string log = server.log();
    // Only the last 3000 characters of the log are shown. The size is compared first because the
    // subtraction is unsigned: a log of 2000 characters would otherwise wrap to a huge offset, and
    // substr would throw.
    EXPECT_EQ(echoed, kTotal) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
}

// We close first: our close_notify goes out, and the server's answer ends
// the stream cleanly.
TEST(Tls13GnutlsInterop, CloseNotify) {
  MAKE_NAMESPACE(ns);
  GnutlsServer server(*ns, kTls13, {"--noticket"});
  ASSERT_TRUE(server.ready()) << server.log();
  auto config = interop_config();
  ns->run([&] {
    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(config, server.port(), "localhost");
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;
      co_await expect_echo(stream, kHello, kHello);
      EXPECT_TRUE((co_await stream.shutdown()));
      // Our close_notify closes just the sending half. The stream stays readable until the
      // server's own close_notify arrives.
      EXPECT_EQ(stream.state(), TlsStreamState::WriteClosed);
      Bytes buf(256);
      // The echo was already read, so all that is left is the server's close_notify. It must show
      // up as a successful read of 0 bytes, not as an error, and it moves the state from
      // WriteClosed to Closed.
      auto end = co_await stream.read_some(buf);
      EXPECT_TRUE(end.has_value()) << end.error().display();
      if (end) {
        EXPECT_EQ(*end, 0U);
      }
      EXPECT_EQ(stream.state(), TlsStreamState::Closed);
    });
  });
}

}  // namespace
}  // namespace tarnix::tls
