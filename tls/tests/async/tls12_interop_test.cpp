// TLS 1.2 of our client through the connector and stream against
// `openssl s_server -tls1_2 -rev` on loopback and `gnutls-serv --echo` with
// TLS 1.2-only priorities in a network namespace: ECDHE with ECDSA and RSA
// certificates and each AEAD, the extended master secret (and a server
// without it), resumption by session id and by ticket, client certificates,
// a renegotiation request that we refuse, and tens of megabytes through the
// echo.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gnutls_server_peer.hpp"
#include "tls/provider/hash.hpp"
#include "tls13_interop_fixture.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;

// An RSA-2048 leaf for localhost issued by the interop root, made once next
// to the other certificates ("rsa.pem", "rsa.key").
const InteropPki& pki_with_rsa_leaf() {
  // A static local runs its initializer once per process, so several tests may call this and the
  // key and certificate are generated only on the first call. Later calls just return the shared
  // InteropPki.
  static const bool made = [] {
    const auto& pki = InteropPki::get();
    const std::string at = "cd " + pki.file("").string() + " && ";
    // The cd lets the commands use bare file names. root.pem, root.key and leaf.ext must already
    // lie in that directory, which is why InteropPki::get() comes first. The && chain signs only
    // after the key and request were written.
    test::run_command(at +
                      "openssl req -new -newkey rsa:2048 -nodes -subj /CN=localhost "
                      "-keyout rsa.key -out rsa.csr 2>/dev/null && "
                      "openssl x509 -req -in rsa.csr -CA root.pem -CAkey root.key "
                      "-CAcreateserial -days 2 -extfile leaf.ext -out rsa.pem 2>/dev/null");
    return true;
  }();
  (void)made;
  return InteropPki::get();
}

// Designated initializers set only what a test cares about, as in {.require_ems = true}. What is
// left out keeps its default: the interop root's verifier, no client certificate, extended master
// secret not required.
struct Tls12Options {
  std::shared_ptr<const ServerCertVerifier> verifier;
  bool client_cert = false;
  bool require_ems = false;
};

// TLS 1.2 only, verified against the interop root unless another verifier
// is given.
std::shared_ptr<const TlsClientConfig> tls12_config(Tls12Options options = {}) {
  const auto& pki = InteropPki::get();
  if (!options.verifier) options.verifier = pki.webpki_verifier();
  const std::vector<ProtocolVersion> versions = {ProtocolVersion::TLSv1_2};
  // With a single entry in the version list the client offers nothing newer, so a server that also
  // speaks TLS 1.3 cannot move the test off TLS 1.2.
  auto builder =
      tls_config_with_versions(std::make_shared<const TlsCryptoProvider>(default_tls_provider()),
                               std::make_shared<DefaultTimeProvider>(), versions);
  // ASSERT_TRUE returns void and would not compile in a function with a result. The failure is
  // recorded here and the caller gets a null pointer instead.
  EXPECT_TRUE(builder.has_value());
  if (!builder) return nullptr;
  auto with_verifier = tls_config_with_verifier(std::move(*builder), options.verifier);
  // The two branches give different types: adding a client certificate can fail and returns an
  // expected, going without one returns a plain config. Both end up in this one variable so the
  // rest is shared.
  TlsClientConfig config;
  if (options.client_cert) {
    auto built =
        tls_config_with_client_cert(std::move(with_verifier), pki.client_chain(), pki.client_key());
    EXPECT_TRUE(built.has_value()) << built.error().display();
    if (!built) return nullptr;
    config = std::move(*built);
  } else {
    config = tls_config_without_client_cert(std::move(with_verifier));
  }
  // This has to be set before the config is wrapped below, because the shared pointer is to const
  // and connections see it read-only.
  config.require_extended_master_secret = options.require_ems;
  return std::make_shared<const TlsClientConfig>(std::move(config));
}

// Under -rev the server sends each line back reversed, so tests built on these options expect
// "olleh\n" for "hello\n". The extra options follow the two fixed ones and keep their order, which
// matters for those that take a value, such as "-cipher" and its name.
std::vector<std::string> openssl_options(std::initializer_list<std::string> extra) {
  std::vector<std::string> options = {"-tls1_2", "-rev"};
  options.insert(options.end(), extra);
  return options;
}

TEST(Tls12OpensslInterop, NegotiatesEachSuiteAndGroup) {
  // The "rsa" rows name files that exist only after this call, so it must come before the first
  // server starts.
  pki_with_rsa_leaf();
  // cert is the base name of the server's certificate and key files. cipher and groups narrow the
  // server to one choice each, so suite and group are the only results a successful handshake can
  // have.
  struct Row {
    std::string cipher;
    std::string cert;
    std::string groups;
    CipherSuite suite;
    NamedGroup group;
  };
  // The key type in a suite's name must match the certificate: ECDSA suites go with "leaf" and RSA
  // suites with "rsa". Three AEADs for two key types make the six rows, and each of the three
  // groups appears twice.
  const Row rows[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "leaf", "X25519",
       CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, NamedGroup::X25519},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", "leaf", "P-384",
       CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, NamedGroup::secp384r1},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "leaf", "P-256",
       CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, NamedGroup::secp256r1},
      {"ECDHE-RSA-AES128-GCM-SHA256", "rsa", "P-256",
       CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, NamedGroup::secp256r1},
      {"ECDHE-RSA-AES256-GCM-SHA384", "rsa", "X25519",
       CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, NamedGroup::X25519},
      {"ECDHE-RSA-CHACHA20-POLY1305", "rsa", "P-384",
       CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, NamedGroup::secp384r1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cipher + " " + row.groups);
    // -trace makes the server print the decoded handshake messages. The search for the extension
    // name after the exchange depends on that output.
    OpensslServer server(openssl_options({"-trace", "-cipher", row.cipher, "-groups", row.groups}),
                         row.cert);
    ASSERT_TRUE(server.ready()) << server.log();
    // Both config and server are new for each row, so there is no earlier session to resume and
    // the handshake below has to be a full one.
    auto config = tls12_config();
    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(config, server.port(), "localhost");
      // A coroutine cannot contain the plain return that ASSERT_TRUE expands to. Checks inside
      // these lambdas therefore use EXPECT and leave with co_return where going on would make no
      // sense.
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;
      const ClientConnectionData& data = stream.connection().data();
      EXPECT_TRUE(data.suite && data.suite->suite() == row.suite);
      EXPECT_EQ(data.kx_group_started, row.group);
      EXPECT_EQ(data.handshake_kind, HandshakeKind::Full);
      EXPECT_EQ(stream.connection().core().common().negotiated_version, ProtocolVersion::TLSv1_2);
      co_await expect_echo(stream, "hello\n", "olleh\n");
    });
    // Both hellos carry the extension: it was negotiated.
    const std::string log = server.log();
    const auto first = log.find("extended_master_secret");
    EXPECT_NE(first, std::string::npos);
    // The second search starts one past the first hit, so a single mention is not enough. If there
    // was no first hit, npos + 1 wraps to 0 and this search fails as well.
    EXPECT_NE(log.find("extended_master_secret", first + 1), std::string::npos) << log;
  }
}

TEST(Tls12OpensslInterop, SecondConnectResumes) {
  struct Row {
    std::string name;
    std::vector<std::string> options;
    // Full certificate checks over both connections: a resumed one makes
    // none.
    int checks;
    HandshakeKind second;
  };
  // A TLS 1.2 server has two ways to resume. The first row leaves tickets on, the second turns
  // them off so that only the session cache can serve, and the third turns off both, so the second
  // connection must be a full handshake.
  const Row rows[] = {
      {"by ticket", {}, 1, HandshakeKind::Resumed},
      {"by session id", {"-no_ticket"}, 1, HandshakeKind::Resumed},
      {"neither", {"-no_ticket", "-no_cache"}, 2, HandshakeKind::Full},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = openssl_options({});
    options.insert(options.end(), row.options.begin(), row.options.end());
    OpensslServer server(options);
    ASSERT_TRUE(server.ready()) << server.log();
    // One verifier and one config serve both connections. The config is the only client object
    // they share, so building it inside the loop would leave the second connect with nothing to
    // resume from.
    auto verifier = std::make_shared<CountingVerifier>(InteropPki::get().webpki_verifier());
    auto config = tls12_config({.verifier = verifier});

    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto connected = co_await connect_tls(config, server.port(), "localhost");
        EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
        if (!connected) co_return;
        // Checked on each pass: the first connection is Full in every row, and only the second
        // depends on the row.
        EXPECT_EQ((*connected)->connection().data().handshake_kind,
                  i == 0 ? HandshakeKind::Full : row.second);
        co_await expect_echo(**connected, "hello\n", "olleh\n");
        // s_server handles one connection at a time, so the first is closed before the loop makes
        // the second.
        EXPECT_TRUE((co_await (*connected)->shutdown()));
      }
    });
    // A full handshake adds one check and a resumed one adds none: 1 + 0 = 1 for the ticket and
    // session id rows, 1 + 1 = 2 when neither is available.
    EXPECT_EQ(verifier->checks.load(), row.checks);
  }
}

TEST(Tls12OpensslInterop, ClientCertificateRequested) {
  struct Row {
    std::string name;
    std::string verify;  // -verify asks, -Verify insists
    bool send_cert;
    // Empty: the exchange succeeds. Else the error our client reports.
    std::string error;
    std::string in_log;
  };
  // With -verify the server accepts a client that has no certificate and goes on, so the third row
  // still echoes. With -Verify the same empty answer ends the handshake with an alert, which is
  // the error in the fourth row.
  const Row rows[] = {
      {"asked, sent", "-verify", true, "", "test-client"},
      {"required, sent", "-Verify", true, "", "test-client"},
      {"asked, none configured", "-verify", false, "", "No peer certificate"},
      {"required, none configured", "-Verify", false, "received fatal alert: HandshakeFailure", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The "1" is the depth argument of the verify option. -CAfile gives the server the root that
    // issued the client's chain.
    OpensslServer server(openssl_options({row.verify, "1", "-CAfile", pki_path("root.pem")}));
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = tls12_config({.client_cert = row.send_cert});
    // A config with a client certificate can fail to build and come back null, so stop before
    // connecting with it.
    ASSERT_TRUE(config);

    std::string failure;
    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      // The helper returns an error text, empty on success. Storing it lets one comparison below
      // cover both the rows that work and the one that must fail.
      failure = co_await exchange_line(config, server.port(), "hello\n", "olleh\n");
    });
    EXPECT_EQ(failure, row.error) << server.log();
    // The row without an expected log text skips the search, since an empty string would be found
    // in every log and prove nothing.
    if (!row.in_log.empty()) {
      EXPECT_NE(server.log().find(row.in_log), std::string::npos) << server.log();
    }
  }
}

// s_server (without -rev, it takes commands on its input) sends a
// HelloRequest for "r". We answer the first with a warning no_renegotiation
// and read on; a second one ends the connection. s_server itself ends the
// connection with handshake_failure once our refusal reaches it.
TEST(Tls12OpensslInterop, RenegotiationRequestIsRefused) {
  // -msg logs each protocol message, among them HelloRequest and alerts. The wait_log calls below
  // use those entries to keep in step with the server.
  OpensslServer server({"-tls1_2", "-msg"});
  ASSERT_TRUE(server.ready()) << server.log();
  auto config = tls12_config();
  run_guarded(server.process(), 60, [&]() -> asio::awaitable<void> {
    {
      // Two requests.
      auto connected = co_await connect_tls(config, server.port(), "localhost");
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;
      std::string pending;
      EXPECT_TRUE(server.process().write_stdin("r\n"));
      // Waiting for the log entry fixes the order on the wire: the request goes out first and the
      // text after it. Reading the text then proves that our client has met the HelloRequest and
      // survived it.
      EXPECT_TRUE(server.process().wait_log("HelloRequest"));
      EXPECT_TRUE(server.process().write_stdin("after the first\n"));
      auto line = co_await read_line(stream, pending);
      EXPECT_TRUE(line.has_value()) << line.error().display();
      if (line) {
        EXPECT_EQ(*line, "after the first\n");
      }
      // The first request used up the allowance, so the next one is fatal. Nothing is written or
      // flushed in this block on purpose: a refusal that reached the server would make it end the
      // connection before the second request.
      EXPECT_EQ(stream.connection().core().common().renegotiation_allowance, 0);

      EXPECT_TRUE(server.process().write_stdin("r\n"));
      // The count is over the server's whole log, so this waits for the second HelloRequest. The
      // later connection to the same server waits for the third.
      EXPECT_TRUE(server.process().wait_log("HelloRequest", 2));
      line = co_await read_line(stream, pending);
      EXPECT_FALSE(line.has_value());
      const TlsError* error = stream.connection().core().error();
      // The pointer is null when the connection has no error, so it is tested before it is
      // followed. The error is our own verdict on the peer, not an alert received from it.
      EXPECT_TRUE(error &&
                  *error == TlsError::peer_misbehaved(PeerMisbehaved::TooManyRenegotiationRequests))
          << (error ? error->debug() : "no error");
    }
    {
      // One request, and our refusal reaches the server.
      auto connected = co_await connect_tls(config, server.port(), "localhost");
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;
      std::string pending;
      EXPECT_TRUE(server.process().write_stdin("r\n"));
      EXPECT_TRUE(server.process().wait_log("HelloRequest", 3));
      EXPECT_TRUE(server.process().write_stdin("after the request\n"));
      // Reading this line makes the client process the HelloRequest ahead of it, which queues the
      // refusal that the flush below sends. Flushing before this read could find nothing to send.
      auto line = co_await read_line(stream, pending);
      EXPECT_TRUE(line.has_value()) << line.error().display();
      // The refusal waits in our outgoing records until something writes
      // them.
      EXPECT_TRUE((co_await stream.flush()));
      EXPECT_TRUE(server.process().wait_log("warning no_renegotiation"));
      // Here the server is the one to give up, so the read fails with an alert received from it.
      // In the first connection our client failed by itself with peer_misbehaved.
      line = co_await read_line(stream, pending);
      EXPECT_FALSE(line.has_value());
      const TlsError* error = stream.connection().core().error();
      EXPECT_TRUE(error && *error == TlsError::alert_received(AlertDescription::HandshakeFailure))
          << (error ? error->debug() : "no error");
    }
  });
}

TEST(Tls12OpensslInterop, TensOfMegabytesEchoedAndHashed) {
  OpensslServer server(
      openssl_options({"-naccept", "1", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}));
  ASSERT_TRUE(server.ready()) << server.log();
  auto config = tls12_config();
  // 24 MiB is 25,165,824 bytes. Lines of 1023 characters and a newline make 1024 bytes, and 64 of
  // them make a batch of 65,536, so the loop runs 384 times.
  constexpr std::size_t kTotal = std::size_t{24} << 20;
  constexpr std::size_t kLine = 1023;  // plus '\n'
  // The client does not read while it writes a batch. Without this bound the echoes could fill the
  // socket buffers in one direction and our data in the other, and both sides would wait for each
  // other.
  constexpr std::size_t kBatch = 64;   // lines written before reading back
  // The send loop stops once sent reaches kTotal. If batches did not divide it evenly, the last
  // one would overshoot and the equality check on echoed would fail.
  static_assert(kTotal % (kBatch * (kLine + 1)) == 0);

  std::size_t echoed = 0;
  // Hashing both directions as they go compares the content and its order without holding 24 MiB
  // in memory.
  HashContext expected_hash(HashAlgorithm::Sha256);
  HashContext received_hash(HashAlgorithm::Sha256);
  run_guarded(server.process(), 240, [&]() -> asio::awaitable<void> {
    auto connected = co_await connect_tls(config, server.port(), "localhost");
    EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
    if (!connected) co_return;
    TlsClientStream& stream = **connected;
    // A fixed seed gives the same data on every run. It must not be zero, because the shifts and
    // xors below would then yield zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::string pending;
    std::size_t sent = 0;
    while (sent < kTotal) {
      std::string batch;
      for (std::size_t i = 0; i < kBatch; ++i) {
        std::string line(kLine, ' ');
        for (char& c : line) {
          state ^= state << 13;
          state ^= state >> 7;
          state ^= state << 17;
          // The result lies between '!' (33) and '~' (33 + 93 = 126). Space and newline are
          // outside that range, so a line cannot be split by its own content.
          c = static_cast<char>('!' + state % 94);
        }
        // The server reverses the text but keeps the newline at the end, so the newline is added
        // after reversing: "ab\n" is expected back as "ba\n".
        const std::string reversed = std::string(line.rbegin(), line.rend()) + "\n";
        expected_hash.update(base::as_bytes(reversed));
        batch += line + "\n";
      }
      auto wrote = co_await base::write_all(stream, base::as_bytes(batch));
      EXPECT_TRUE(wrote.has_value()) << wrote.error().display();
      if (!wrote) co_return;
      sent += batch.size();
      for (std::size_t i = 0; i < kBatch; ++i) {
        auto got = co_await read_line(stream, pending);
        EXPECT_TRUE(got.has_value()) << got.error().display();
        // Each echo holds at least its newline, so an empty result cannot be one. Leaving here
        // makes the byte count below fall short.
        if (!got || got->empty()) co_return;
        received_hash.update(base::as_bytes(*got));
        echoed += got->size();
      }
    }
    EXPECT_TRUE((co_await stream.shutdown()));
  });
  EXPECT_EQ(echoed, kTotal);
  // finish() consumes the context, hence the moves. Both hashes are finished only here, after the
  // last update.
  EXPECT_EQ(std::move(expected_hash).finish(), std::move(received_hash).finish());
}

// ---- gnutls-serv ----

constexpr const char* kTls12Only = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
// gnutls-serv echoes a line unchanged, so this text serves both as what is sent and as what is
// expected back.
constexpr const char* kHello = kGnutlsHello;
#define MAKE_NAMESPACE(ns) MAKE_GNUTLS_NAMESPACE(ns, "gnutls12")

TEST(Tls12GnutlsInterop, NegotiatesEachSuite) {
  MAKE_NAMESPACE(ns);
  pki_with_rsa_leaf();
  struct Row {
    std::string cert;
    std::string cipher;
    CipherSuite suite;
  };
  const Row rows[] = {
      {"leaf", "+AES-128-GCM", CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256},
      {"leaf", "+AES-256-GCM", CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384},
      {"leaf", "+CHACHA20-POLY1305", CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256},
      {"rsa", "+AES-128-GCM", CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256},
      {"rsa", "+AES-256-GCM", CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384},
      {"rsa", "+CHACHA20-POLY1305", CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cert + " " + row.cipher);
    // The first row becomes "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM". The cipher
    // settles the AEAD, while the certificate's key type settles whether the suite is ECDSA or
    // RSA.
    GnutlsServer server(*ns, std::string(kTls12Only) + ":-CIPHER-ALL:" + row.cipher, {}, row.cert);
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = tls12_config();
    ns->run([&] {
      // GoogleTest keeps traces per thread, and this body runs on a thread inside the namespace.
      // Without a second trace here, failures in the body would not name the row.
      SCOPED_TRACE(row.cert + " " + row.cipher);
      run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
        auto connected = co_await connect_tls(config, server.port(), "localhost");
        EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
        if (!connected) co_return;
        TlsClientStream& stream = **connected;
        const ClientConnectionData& data = stream.connection().data();
        EXPECT_TRUE(data.suite && data.suite->suite() == row.suite);
        EXPECT_EQ(stream.connection().core().common().negotiated_version, ProtocolVersion::TLSv1_2);
        co_await expect_echo(stream, kHello, kHello);
      });
    });
  }
}

TEST(Tls12GnutlsInterop, ExtendedMasterSecretRequired) {
  MAKE_NAMESPACE(ns);
  struct Row {
    std::string name;
    std::string priority;
    bool require_ems;
    std::string error;  // empty: the echo works
  };
  // %NO_SESSION_HASH turns the extended master secret off in the server, which stands in for an
  // old peer that lacks the extension.
  const std::string no_ems = std::string(kTls12Only) + ":%NO_SESSION_HASH";
  // Only the combination of a server without the extension and a client that insists on it fails.
  // The error is raised by our client, so it reads as an incompatible peer and not as an alert
  // received.
  const Row rows[] = {
      {"with, required", kTls12Only, true, ""},
      {"without, not required", no_ems, false, ""},
      {"without, required", no_ems, true,
       "peer is incompatible: ExtendedMasterSecretExtensionRequired"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GnutlsServer server(*ns, row.priority);
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = tls12_config({.require_ems = row.require_ems});
    std::string failure;
    ns->run([&] {
      run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
        failure = co_await exchange_line(config, server.port(), kHello, kHello);
      });
    });
    EXPECT_EQ(failure, row.error);
  }
}

TEST(Tls12GnutlsInterop, SecondConnectResumes) {
  MAKE_NAMESPACE(ns);
  struct Row {
    std::string name;
    std::vector<std::string> options;
  };
  // --noticket leaves only the server's session cache, so the second row can resume by session id
  // alone.
  const Row rows[] = {
      {"by ticket", {}},
      {"by session id", {"--noticket"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GnutlsServer server(*ns, kTls12Only, row.options);
    ASSERT_TRUE(server.ready()) << server.log();
    auto verifier = std::make_shared<CountingVerifier>(InteropPki::get().webpki_verifier());
    auto config = tls12_config({.verifier = verifier});
    ns->run([&] {
      SCOPED_TRACE(row.name);
      run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto connected = co_await connect_tls(config, server.port(), "localhost");
          EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
          if (!connected) co_return;
          EXPECT_EQ((*connected)->connection().data().handshake_kind,
                    i == 0 ? HandshakeKind::Full : HandshakeKind::Resumed);
          co_await expect_echo(**connected, kHello, kHello);
          EXPECT_TRUE((co_await (*connected)->shutdown()));
        }
      });
    });
    // Only the first, full handshake checks the chain, whichever way the second one resumes.
    EXPECT_EQ(verifier->checks.load(), 1);
  }
}

TEST(Tls12GnutlsInterop, ClientCertificateRequired) {
  MAKE_NAMESPACE(ns);
  struct Row {
    std::string name;
    bool send_cert;
    std::string error;
  };
  const Row rows[] = {
      {"sent", true, ""},
      // gnutls-serv reads our empty Certificate ("No certificate was
      // found") and under TLS 1.2 answers with decode_error.
      {"none configured", false, "received fatal alert: DecodeError"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GnutlsServer server(*ns, kTls12Only,
                        {"--require-client-cert", "--x509cafile", pki_path("root.pem")});
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = tls12_config({.client_cert = row.send_cert});
    ASSERT_TRUE(config);
    std::string failure;
    ns->run([&] {
      run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
        failure = co_await exchange_line(config, server.port(), kHello, kHello);
      });
    });
    EXPECT_EQ(failure, row.error) << server.log();
    if (!row.send_cert) {
      // This shows that the server got as far as our Certificate message and found it empty, which
      // ties the alert to the missing certificate and not to some earlier failure.
      EXPECT_NE(server.log().find("No certificate was found"), std::string::npos) << server.log();
    }
  }
}

}  // namespace
}  // namespace tarnix::tls
