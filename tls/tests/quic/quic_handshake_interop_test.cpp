// A QUIC version 1 handshake against gtlsserver (ngtcp2's example server on
// GnuTLS) on loopback: ngtcp2's client transport with our TLS client handing
// over the handshake bytes, the transport parameters and every packet key,
// then one key update in each direction.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/provider/server_cert_verifier.hpp"
#include "tls/provider/signature_verification.hpp"
#include "tls/provider/trust_anchors.hpp"
#include "tls/quic/quic_tls_session.hpp"

namespace tarnix::tls::quic {
namespace {

using base::Bytes;

// ngtcp2 counts time in nanoseconds and compares the stamps it is given, so they must come from
// one clock that does not go back. The starting point of the clock does not matter.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// A root and a P-256 leaf for localhost, made with the openssl command.
struct ServerFiles {
  test::TempDir dir{"quic-interop"};

  ServerFiles() {
    const std::string at = "cd " + dir.path().string() + " && ";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    // The commands are joined with && because each step reads files from the one before. The
    // doubled backslashes leave \n for the shell's printf to turn into line ends. The DNS entry
    // localhost has to match the server name that the test passes to the session.
    test::run_command(at + "openssl req -x509 " + ec +
                      "-days 2 -subj /CN=Quic-Root -keyout root.key -out root.pem "
                      "-addext basicConstraints=critical,CA:TRUE "
                      "-addext keyUsage=critical,keyCertSign 2>/dev/null && "
                      "openssl x509 -in root.pem -outform DER -out root.der && "
                      "openssl req -new " +
                      ec +
                      "-subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null && "
                      "printf 'basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n"
                      "subjectAltName=DNS:localhost\\n' > server.ext && "
                      "openssl x509 -req -in server.csr -CA root.pem -CAkey root.key "
                      "-CAcreateserial -days 2 -extfile server.ext -out server.pem 2>/dev/null && "
                      "mkdir -p www && echo hello > www/index.txt");
  }

  std::string path(std::string_view name) const { return (dir / name).string(); }

  std::shared_ptr<const TlsClientConfig> client_config() const {
    auto store = std::make_shared<RootCertStore>();
    const std::string der = test::read_file(dir / "root.der");
    EXPECT_TRUE(root_store_add(*store, Bytes(der.begin(), der.end())));
    auto verifier = WebPkiServerVerifier::build(store, default_signature_verification_algorithms());
    EXPECT_TRUE(verifier.has_value());
    // QUIC version 1 runs on TLS 1.3, so no older version is offered.
    const std::vector<ProtocolVersion> versions = {ProtocolVersion::TLSv1_3};
    auto builder =
        tls_config_with_versions(std::make_shared<const TlsCryptoProvider>(default_tls_provider()),
                                 std::make_shared<DefaultTimeProvider>(), versions);
    EXPECT_TRUE(builder.has_value());
    TlsClientConfig config =
        tls_config_without_client_cert(tls_config_with_verifier(std::move(*builder), *verifier));
    // QUIC requires the two sides to agree on an application protocol. The test checks later that
    // h3 was the one chosen.
    config.alpn_list = {Bytes{'h', '3'}};
    return std::make_shared<const TlsClientConfig>(std::move(config));
  }
};

// A UDP socket of 127.0.0.1 connected to the server's port.
struct UdpSocket {
  // Stays or becomes -1 when the setup fails. The test checks this before it uses the socket.
  int fd = -1;
  sockaddr_storage local{};
  socklen_t local_len = sizeof(sockaddr_in);
  sockaddr_storage remote{};
  socklen_t remote_len = sizeof(sockaddr_in);

  explicit UdpSocket(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto& to = reinterpret_cast<sockaddr_in&>(remote);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto& from = reinterpret_cast<sockaddr_in&>(local);
    // The port is left at zero, so bind lets the system choose a free one.
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The order matters: getsockname comes last and replaces the zero port with the chosen one,
    // because ngtcp2 is given local as its end of the path. Connecting lets send and recv work
    // without addresses and keeps out datagrams from other senders.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), remote_len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      ::close(fd);
      // Keeps the destructor from closing the same descriptor again.
      fd = -1;
    }
  }
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs the connection until `done` holds, the connection fails or 10 s pass
// (a guard against a hang). Returns a description of what went wrong, or
// nothing.
template <class Done, class Step>
std::string drive(QuicTlsSession& session, UdpSocket& socket, Done done, Step step) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return "timed out";
    // Runs before the writes, so packets caused by the step can leave in the same round.
    step();
    // One event can produce several datagrams. They are sent until the session returns an empty
    // one, and then the loop waits for the server.
    for (;;) {
      auto datagram = session.write_datagram(now_ns());
      if (!datagram)
        return fmt::format("write: {} {}", ngtcp2_strerror(datagram.error()), session.failure());
      if (datagram->empty()) break;
      if (::send(socket.fd, datagram->data(), datagram->size(), 0) < 0) return "send failed";
    }
    const ngtcp2_tstamp now = now_ns();
    const ngtcp2_tstamp expiry = session.expiry();
    // An expiry in the past gives 0, which also avoids wrapping the unsigned subtraction. One 7.9
    // ms away gives 7, and one 120 ms away gives 50. The cap brings the loop back to check done,
    // step and the deadline, and it is applied before the cast, so a very distant expiry cannot
    // overflow int.
    const int wait_ms =
        expiry <= now ? 0 : static_cast<int>(std::min<ngtcp2_tstamp>((expiry - now) / 1000000, 50));
    pollfd pfd{socket.fd, POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) > 0) {
      std::uint8_t buffer[65536];
      const auto n = ::recv(socket.fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        // Takes one datagram per round. Whatever it calls for in reply is sent by the write loop
        // of the next round.
        if (int rv = session.read_datagram(base::ByteSpan(buffer, static_cast<std::size_t>(n)),
                                           now_ns());
            rv != 0)
          return fmt::format("read: {} {} (TLS alert {})", ngtcp2_strerror(rv), session.failure(),
                             ngtcp2_conn_get_tls_alert(session.conn()));
      }
    }
    // The expiry is asked for again because a datagram just read may have moved it. Packets that
    // become due here are written in the next round.
    if (session.expiry() <= now_ns()) {
      if (int rv = session.handle_expiry(now_ns()); rv != 0)
        return fmt::format("expiry: {} {}", ngtcp2_strerror(rv), session.failure());
    }
  }
  return {};
}

TEST(QuicHandshakeInterop, GtlsserverHandshakeAndKeyUpdate) {
  const ServerFiles files;
  // A GnuTLS priority string that removes all versions and ciphers and puts back TLS 1.3. It ends
  // in a colon so that a row can append its one cipher, which forces the suite.
  const std::string tls13_only = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:";
  const struct {
    const char* name;
    std::vector<std::string> args;
    // Without a value the row accepts whatever suite the server picks and checks just that there
    // is one.
    std::optional<CipherSuite> suite;
    int retries = 0;
  } rows[] = {
      {"server defaults", {}, std::nullopt},
      {"AES-256-GCM",
       {"--ciphers=" + tls13_only + "+AES-256-GCM"},
       CipherSuite::TLS13_AES_256_GCM_SHA384},
      {"ChaCha20-Poly1305",
       {"--ciphers=" + tls13_only + "+CHACHA20-POLY1305"},
       CipherSuite::TLS13_CHACHA20_POLY1305_SHA256},
      {"address validation by Retry", {"-V"}, std::nullopt, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts its own server on its own port, so nothing carries over from the row before.
    const std::uint16_t port = test::free_loopback_port();
    std::vector<std::string> argv = {"gtlsserver", "-q", "-d", files.path("www")};
    // The row's options go before the positional arguments: address, port, key and certificate.
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), files.path("server.key"),
                             files.path("server.pem")});
    test::PeerProcess server(argv, files.dir / fmt::format("server-{}.log", port));
    ASSERT_TRUE(server.started());
    // A datagram sent before the server has bound its port would be lost, and on a connected
    // socket the error can come back from a later send.
    ASSERT_TRUE(server.wait_until([&] { return test::loopback_udp_bound(port); })) << server.log();

    UdpSocket socket(port);
    ASSERT_GE(socket.fd, 0);
    auto started = QuicTlsSession::start({files.client_config(),
                                          *ServerName::parse("localhost"),
                                          socket.local,
                                          socket.local_len,
                                          socket.remote,
                                          socket.remote_len,
                                          {}},
                                         now_ns());
    ASSERT_TRUE(started.has_value()) << started.error();
    // Refers into started, which has to live as long as session is used.
    QuicTlsSession& session = **started;

    // Waits for confirmation, which comes after completion, because QUIC does not allow a key
    // update before the handshake is confirmed.
    auto failed = drive(
        session, socket, [&] { return session.handshake_confirmed(); }, [] {});
    ASSERT_EQ(failed, "") << server.log();
    EXPECT_TRUE(session.handshake_completed());
    const TlsClientConnection& tls = session.tls();
    EXPECT_EQ(tls.core().common().alpn_protocol, Bytes({'h', '3'}));
    ASSERT_TRUE(tls.data().suite.has_value());
    if (row.suite) {
      EXPECT_EQ(tls.data().suite->suite(), *row.suite);
    }
    // Every slot was handed over and nothing waits for the transport.
    EXPECT_FALSE(tls.core().common().quic_handshake_secrets.has_value());
    EXPECT_FALSE(tls.core().common().quic_application_secrets.has_value());
    EXPECT_TRUE(tls.core().common().quic_handshake_queue.empty());
    EXPECT_FALSE(tls.core().common().quic_alert.has_value());
    // Generation 0 is the first set of 1-RTT keys. At least one packet must have been opened with
    // it before the update begins.
    EXPECT_GT(session.opened_by_generation().count(0), 0u);
    EXPECT_EQ(session.retries(), row.retries);

    // Our side starts a key update once ngtcp2 allows it; keep-alive PINGs
    // make the server answer under its next keys, which only open if both
    // sides derived the same next generation.
    bool initiated = false;
    // A PING every 20 ms keeps packets moving on a connection that carries no streams here.
    // Without them the server might have no cause to send anything under its new keys.
    ngtcp2_conn_set_keep_alive_timeout(session.conn(), 20 * NGTCP2_MILLISECONDS);
    // Starting the update is not enough. Generation 1 gets its entry when a packet from the server
    // has been opened with the new keys.
    failed = drive(
        session, socket, [&] { return initiated && session.opened_by_generation().count(1) > 0; },
        [&] {
          // ngtcp2 returns an error while an update is not yet allowed, so the call is tried again
          // each round. After the first success it stops, so our side starts a single update.
          if (!initiated)
            initiated = ngtcp2_conn_initiate_key_update(session.conn(), now_ns()) == 0;
        });
    ASSERT_EQ(failed, "") << server.log();
    EXPECT_GE(session.key_updates(), 1);
  }
}

}  // namespace
}  // namespace tarnix::tls::quic
