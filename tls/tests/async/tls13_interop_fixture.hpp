// What the TLS 1.3 interop tests share: a small PKI issued with the openssl
// command at test time, a server process with a pipe on its standard input
// (s_server takes commands there), a verifier that counts full certificate
// checks (a resumed handshake makes none), and connecting our client over a
// loopback socket with a guard that ends a hung exchange by killing the peer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "async_tls_fixture.hpp"
#include "test_support/ports.hpp"
#include "test_support/socket_stream.hpp"
#include "test_support/temp_dir.hpp"
#include "tls/async/connector.hpp"
#include "tls/provider/signature_verification.hpp"
#include "tls/provider/trust_anchors.hpp"

extern char** environ;

namespace tarnix::tls::testing {

namespace asio = boost::asio;

// Certificates for one test binary run, made once: a root, a leaf for
// localhost and 127.0.0.1 and three bad leaves (another name, expired,
// self-signed), and a client certificate, all P-256 and issued by the root.
class InteropPki {
 public:
  static const InteropPki& get() {
    static const InteropPki pki;
    return pki;
  }

  std::filesystem::path file(std::string_view name) const { return dir_ / name; }

  std::shared_ptr<const ServerCertVerifier> webpki_verifier() const {
    auto store = std::make_shared<RootCertStore>();
    const std::string der = test::read_file(dir_ / "root.der");
    EXPECT_TRUE(root_store_add(*store, Bytes(der.begin(), der.end())));
    auto built = WebPkiServerVerifier::build(store, default_signature_verification_algorithms());
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  CertificateChain client_chain() const {
    const std::string der = test::read_file(dir_ / "client.der");
    return {OpaqueBytes::owned(Bytes(der.begin(), der.end()))};
  }
  PrivateKeyDer client_key() const {
    const std::string der = test::read_file(dir_ / "client.key.der");
    return {PrivateKeyDer::Format::Pkcs8, crypto::SecretBytes(Bytes(der.begin(), der.end()))};
  }

 private:
  InteropPki() {
    const std::string at = "cd " + dir_.path().string() + " && ";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const auto issue = [&](const std::string& name, const std::string& subject,
                           const std::string& ext) {
      test::run_command(at + "openssl req -new " + ec + "-subj " + subject + " -keyout " + name +
                        ".key -out " + name + ".csr 2>/dev/null && printf '" + ext + "' > " + name +
                        ".ext && openssl x509 -req -in " + name +
                        ".csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 -extfile " +
                        name + ".ext -out " + name + ".pem 2>/dev/null");
    };
    test::run_command(at + "openssl req -x509 " + ec +
                      "-days 2 -subj /CN=Interop-Root -keyout root.key -out root.pem "
                      "-addext basicConstraints=critical,CA:TRUE "
                      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
                      "openssl x509 -in root.pem -outform DER -out root.der");
    const std::string server_ext =
        "basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\nsubjectAltName=";
    issue("leaf", "/CN=localhost", server_ext + "DNS:localhost,IP:127.0.0.1\\n");
    issue("other", "/CN=other.test", server_ext + "DNS:other.test\\n");
    issue("client", "/CN=test-client",
          "basicConstraints=CA:FALSE\\nextendedKeyUsage=clientAuth\\n");
    test::run_command(at +
                      "openssl x509 -in client.pem -outform DER -out client.der && "
                      "openssl pkcs8 -topk8 -nocrypt -in client.key -outform DER "
                      "-out client.key.der");
    // A leaf whose validity ended long ago: `openssl ca` takes explicit dates.
    test::write_file(dir_ / "ca.cnf",
                     "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\n"
                     "serial=serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n");
    test::write_file(dir_ / "index.txt", "");
    test::write_file(dir_ / "serial", "1000\n");
    test::run_command(at +
                      "openssl ca -batch -notext -config ca.cnf -cert root.pem "
                      "-keyfile root.key -in leaf.csr -out expired.pem -startdate "
                      "20200101000000Z -enddate 20200201000000Z -extfile leaf.ext "
                      "2>/dev/null && cp leaf.key expired.key");
    test::run_command(at + "openssl req -x509 " + ec +
                      "-days 2 -subj /CN=localhost -keyout self.key -out self.pem "
                      "-addext subjectAltName=DNS:localhost 2>/dev/null");
  }

  test::TempDir dir_{"tls13-interop"};
};

// Counts the full certificate checks it passes on.
class CountingVerifier final : public ServerCertVerifier {
 public:
  explicit CountingVerifier(std::shared_ptr<const ServerCertVerifier> inner)
      : inner_(std::move(inner)) {}

  std::string debug() const override { return "CountingVerifier"; }
  std::expected<void, TlsError> verify_server_cert(ByteSpan end_entity,
                                                   std::span<const OpaqueBytes> intermediates,
                                                   const ServerName& name, ByteSpan ocsp,
                                                   std::uint64_t now) const override {
    ++checks;
    return inner_->verify_server_cert(end_entity, intermediates, name, ocsp, now);
  }
  std::expected<void, TlsError> verify_tls12_signature(ByteSpan message, ByteSpan cert,
                                                       const DigitallySigned& dss) const override {
    return inner_->verify_tls12_signature(message, cert, dss);
  }
  std::expected<void, TlsError> verify_tls13_signature(ByteSpan message, ByteSpan cert,
                                                       const DigitallySigned& dss) const override {
    return inner_->verify_tls13_signature(message, cert, dss);
  }
  std::vector<SignatureScheme> supported_verify_schemes() const override {
    return inner_->supported_verify_schemes();
  }

  mutable std::atomic<int> checks{0};

 private:
  std::shared_ptr<const ServerCertVerifier> inner_;
};

// TLS 1.3 only, verified against the test root.
inline TlsConfigBuilderWithVerifier tls13_builder(
    std::shared_ptr<const ServerCertVerifier> verifier) {
  const std::vector<ProtocolVersion> versions = {ProtocolVersion::TLSv1_3};
  auto builder =
      tls_config_with_versions(std::make_shared<const TlsCryptoProvider>(default_tls_provider()),
                               std::make_shared<DefaultTimeProvider>(), versions);
  EXPECT_TRUE(builder.has_value());
  return tls_config_with_verifier(std::move(*builder), std::move(verifier));
}
inline TlsClientConfig tls13_config(std::shared_ptr<const ServerCertVerifier> verifier) {
  return tls_config_without_client_cert(tls13_builder(std::move(verifier)));
}

// A file of the test PKI, as a command-line argument.
inline std::string pki_path(std::string_view name) {
  return InteropPki::get().file(name).string();
}

// TLS 1.3 verified against the test root, presenting the PKI's client
// certificate when `with_client_cert`; null (with a failure) when it cannot
// be built.
inline std::shared_ptr<const TlsClientConfig> interop_config(bool with_client_cert = false) {
  const auto& pki = InteropPki::get();
  if (!with_client_cert)
    return std::make_shared<const TlsClientConfig>(tls13_config(pki.webpki_verifier()));
  auto built = tls_config_with_client_cert(tls13_builder(pki.webpki_verifier()), pki.client_chain(),
                                           pki.client_key());
  EXPECT_TRUE(built.has_value()) << built.error().display();
  if (!built) return nullptr;
  return std::make_shared<const TlsClientConfig>(std::move(*built));
}

// interop_config() offering `protocols` in ALPN, in that order.
inline std::shared_ptr<const TlsClientConfig> interop_config_offering(
    const std::vector<std::string>& protocols) {
  TlsClientConfig config = tls13_config(InteropPki::get().webpki_verifier());
  for (const auto& p : protocols)
    config.alpn_list.emplace_back(p.begin(), p.end());
  return std::make_shared<const TlsClientConfig>(std::move(config));
}

// A server run as a child of the test with its output in a log file and a
// pipe on its standard input, held open until the object goes (s_server
// without -rev ends when its input does). Ended with SIGTERM.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& argv, std::filesystem::path log)
      : log_(std::move(log)) {
    // A server that ended must fail the write to its input, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdin_ = fds[1];
  }
  ~ServerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string log() const { return test::read_file(log_); }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void kill_now() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  bool write_stdin(std::string_view text) const {
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Polls the log while the server runs: false when it ended first or after
  // 20 s (a guard against a hang).
  bool wait_log(std::string_view needle, std::size_t occurrences = 1) const {
    for (int i = 0; i < 2000; ++i) {
      const std::string text = log();
      std::size_t found = 0;
      for (auto at = text.find(needle); at != std::string::npos;
           at = text.find(needle, at + needle.size()))
        ++found;
      if (found >= occurrences) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// `openssl s_server` on a free loopback port with the leaf (or another of the
// PKI's server certificates) and the given extra options.
class OpensslServer {
 public:
  explicit OpensslServer(std::vector<std::string> options, std::string cert = "leaf")
      : port_(test::free_loopback_port()) {
    const auto& pki = InteropPki::get();
    std::vector<std::string> argv = {"openssl", "s_server",
                                     "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert",   pki.file(cert + ".pem").string(),
                                     "-key",    pki.file(cert + ".key").string()};
    if (cert != "self") {
      argv.push_back("-cert_chain");
      argv.push_back(pki.file("root.pem").string());
    }
    argv.insert(argv.end(), options.begin(), options.end());
    server_ = std::make_unique<ServerProcess>(argv, dir_ / "s_server.log");
  }

  bool ready() const { return server_->wait_log("ACCEPT"); }
  std::uint16_t port() const { return port_; }
  const ServerProcess& process() const { return *server_; }
  std::string log() const { return server_->log(); }

 private:
  test::TempDir dir_{"s-server"};
  std::uint16_t port_;
  std::unique_ptr<ServerProcess> server_;
};

// A connected TCP socket as a byte stream.
using SocketStream = test::SocketStream<asio::ip::tcp::socket>;

// Connects to 127.0.0.1:port and runs our handshake for `name`.
inline asio::awaitable<TlsConnectResult> connect_tls(std::shared_ptr<const TlsClientConfig> config,
                                                     std::uint16_t port, std::string_view name) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(TlsConnectFailure{IoError(ec), nullptr});
  // Named locals: g++ 12 destroys aggregate temporaries built inside a
  // co_await expression twice.
  TlsConnector connector{std::move(config), false};
  ServerName server_name = dns(name);
  std::unique_ptr<base::ByteStream> transport = std::make_unique<SocketStream>(std::move(socket));
  co_return co_await tls_connect(std::move(connector), std::move(server_name),
                                 std::move(transport));
}

// Runs `body` on an io_context; a body still running after `seconds` gets its
// peer killed, so that its reads end and the test fails instead of hanging.
template <class Body>
void run_guarded(const ServerProcess& peer, int seconds, Body body) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool fired = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (!done_cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
      fired = true;
      peer.kill_now();
    }
  });
  base::testing::run_async(std::move(body));
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_all();
  guard.join();
  EXPECT_FALSE(fired) << "guard timeout: the peer was killed";
}

// Reads until `pending` holds a '\n' and takes that line (or the stream ends or fails).
inline asio::awaitable<IoResult<std::string>> read_line(base::ByteStream& stream,
                                                        std::string& pending) {
  Bytes buf(4096);
  for (;;) {
    if (auto at = pending.find('\n'); at != std::string::npos) {
      std::string line = pending.substr(0, at + 1);
      pending.erase(0, at + 1);
      co_return line;
    }
    auto got = co_await stream.read_some(buf);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::string();
    pending.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

// One line through an established stream; `reply` is what must come back.
inline asio::awaitable<void> expect_echo(TlsClientStream& stream, std::string line,
                                         std::string reply) {
  EXPECT_TRUE((co_await base::write_all(stream, base::as_bytes(line))));
  EXPECT_TRUE((co_await stream.flush()));
  std::string pending;
  auto got = co_await read_line(stream, pending);
  EXPECT_TRUE(got.has_value()) << got.error().display();
  if (got) {
    EXPECT_EQ(*got, reply);
  }
}

// The protocol ALPN settled on, if any.
inline std::optional<std::string> selected_alpn(TlsClientStream& stream) {
  const auto& alpn = stream.connection().core().common().alpn_protocol;
  if (!alpn) return std::nullopt;
  return std::string(alpn->begin(), alpn->end());
}

// Connects, sends `line` and expects `reply` back; the text of the first
// error on the way, empty when none. Our side of a TLS 1.3 handshake ends
// before the server judges a client certificate, so a refusal arrives as an
// alert on the read after the handshake.
inline asio::awaitable<std::string> exchange_line(std::shared_ptr<const TlsClientConfig> config,
                                                  std::uint16_t port, std::string line,
                                                  std::string reply) {
  auto connected = co_await connect_tls(std::move(config), port, "localhost");
  if (!connected) co_return connected.error().error.display();
  TlsClientStream& stream = **connected;
  auto wrote = co_await base::write_all(stream, base::as_bytes(line));
  if (!wrote) co_return wrote.error().display();
  std::string pending;
  auto got = co_await read_line(stream, pending);
  if (!got) co_return got.error().display();
  EXPECT_EQ(*got, reply);
  co_return std::string();
}

}  // namespace tarnix::tls::testing
