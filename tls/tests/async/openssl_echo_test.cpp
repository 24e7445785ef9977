// A whole handshake and a round trip against `openssl s_server -rev` on
// loopback: the server reverses each line we send and closes with
// close_notify when the line is "CLOSE". The certificate chain is issued with
// the openssl command at test time and verified against its root.

#include <gtest/gtest.h>

#include <string>

#include "tls13_interop_fixture.hpp"

namespace tarnix::tls {
namespace {

namespace asio = boost::asio;
using namespace testing;

TEST(TlsOpensslEcho, HandshakeRoundTripAndCloseNotifyBothWays) {
  for (const std::string version : {"-tls1_3"}) {
    SCOPED_TRACE(version);
    OpensslServer server({version, "-rev", "-naccept", "1"});
    ASSERT_TRUE(server.ready()) << server.log();
    auto config =
        std::make_shared<const TlsClientConfig>(test_config(InteropPki::get().webpki_verifier()));

    std::string answer;
    bool peer_closed = false;
    run_guarded(server.process(), 20, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(config, server.port(), "localhost");
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;

      const std::string hello = "hello\n";
      const std::string close = "CLOSE\n";
      EXPECT_TRUE((co_await base::write_all(stream, base::as_bytes(hello))));
      EXPECT_TRUE((co_await stream.flush()));
      Bytes buf(64);
      while (answer.find('\n') == std::string::npos) {
        auto got = co_await stream.read_some(buf);
        EXPECT_TRUE(got.has_value()) << got.error().display();
        if (!got || *got == 0) co_return;
        answer.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      }
      // "CLOSE" makes s_server send its close_notify.
      EXPECT_TRUE((co_await base::write_all(stream, base::as_bytes(close))));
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
