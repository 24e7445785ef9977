// A whole handshake and a round trip against `openssl s_server -rev` on
// loopback: the server reverses each line we send and closes with
// close_notify when the line is "CLOSE". The certificate chain is issued with
// the openssl command at test time and verified against its root.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "async_test_support.hpp"
#include "async_tls_fixture.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"
#include "tls/async/connector.hpp"
#include "tls/provider/signature_verification.hpp"
#include "tls/provider/trust_anchors.hpp"

namespace tarnix::tls {
namespace {

namespace asio = boost::asio;
using base::testing::run_async;
using namespace testing;

// A connected TCP socket as a byte stream.
class SocketStream final : public core::ByteStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(IoError(ec));
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(IoError(ec));
    co_return n;
  }
  asio::awaitable<IoResult<void>> shutdown() override {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(IoError(ec));
    co_return IoResult<void>{};
  }

 private:
  asio::ip::tcp::socket socket_;
};

class OpensslEcho {
 public:
  explicit OpensslEcho(const std::string& version_flag)
      : port_(test::free_loopback_port()), issued_(issue(dir_)) {
    server_ = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{
            "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
            (dir_ / "leaf.pem").string(), "-key", (dir_ / "leaf.key").string(), "-cert_chain",
            (dir_ / "root.pem").string(), version_flag, "-rev", "-naccept", "1"},
        dir_ / "s_server.log");
  }

  bool ready() const { return server_->wait_log("ACCEPT"); }
  std::string log() const { return server_->log(); }
  std::uint16_t port() const { return port_; }

  std::shared_ptr<const ServerCertVerifier> verifier() const {
    auto store = std::make_shared<RootCertStore>();
    const std::string der = test::read_file(dir_ / "root.der");
    EXPECT_TRUE(root_store_add(*store, Bytes(der.begin(), der.end())));
    auto built = WebPkiServerVerifier::build(store, default_signature_verification_algorithms());
    EXPECT_TRUE(built.has_value());
    return *built;
  }

 private:
  static bool issue(const test::TempDir& dir) {
    const std::string at = "cd " + dir.path().string() + " && ";
    test::run_command(at +
                      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-days 1 -subj /CN=Echo-Root -keyout root.key -out root.pem 2>/dev/null && "
                      "openssl x509 -in root.pem -outform DER -out root.der && "
                      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=localhost -keyout leaf.key -out leaf.csr 2>/dev/null && "
                      "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
                      "extendedKeyUsage=serverAuth\\n' > leaf.ext && "
                      "openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key "
                      "-CAcreateserial -days 1 -extfile leaf.ext -out leaf.pem 2>/dev/null");
    return true;
  }

  test::TempDir dir_;
  std::uint16_t port_;
  bool issued_;
  std::unique_ptr<test::PeerProcess> server_;
};

TEST(TlsOpensslEcho, HandshakeRoundTripAndCloseNotifyBothWays) {
  for (const std::string version : {"-tls1_3"}) {
    SCOPED_TRACE(version);
    OpensslEcho server(version);
    ASSERT_TRUE(server.ready()) << server.log();
    TlsConnector connector{std::make_shared<const TlsClientConfig>(test_config(server.verifier())),
                           false};

    std::string answer;
    bool peer_closed = false;
    run_async([&]() -> asio::awaitable<void> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      auto [ec] =
          co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                        asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      if (ec) co_return;
      auto connected = co_await tls_connect(connector, dns("localhost"),
                                            std::make_unique<SocketStream>(std::move(socket)));
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;

      const std::string hello = "hello\n";
      const std::string close = "CLOSE\n";
      EXPECT_TRUE((co_await core::write_all(stream, base::as_bytes(hello))));
      EXPECT_TRUE((co_await stream.flush()));
      Bytes buf(64);
      while (answer.find('\n') == std::string::npos) {
        auto got = co_await stream.read_some(buf);
        EXPECT_TRUE(got.has_value()) << got.error().display();
        if (!got || *got == 0) co_return;
        answer.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      }
      // "CLOSE" makes s_server send its close_notify.
      EXPECT_TRUE((co_await core::write_all(stream, base::as_bytes(close))));
      for (;;) {
        auto got = co_await stream.read_some(buf);
        if (!got) {
          ADD_FAILURE() << got.error().display();
          break;
        }
        if (*got == 0) {
          peer_closed = true;
          break;
        }
      }
      EXPECT_EQ(stream.state(), TlsStreamState::ReadClosed);
      EXPECT_TRUE((co_await stream.shutdown()));
      EXPECT_EQ(stream.state(), TlsStreamState::Closed);
    });
    EXPECT_EQ(answer, "olleh\n") << server.log();
    EXPECT_TRUE(peer_closed) << server.log();
  }
}

}  // namespace
}  // namespace tarnix::tls
