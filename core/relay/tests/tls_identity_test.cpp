// The TLS layer with a client identity the TLS client cannot use: the
// certificate of one key paired with another key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "async_test_support.hpp"
#include "core/relay/relay_connect.hpp"
#include "core/relay/tls_layer.hpp"
#include "relay_test_support.hpp"
#include "tls13_interop_fixture.hpp"
#include "tls_settings_support.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using base::testing::run_async;
using tls::testing::InteropPki;

// Drives connect_relay against a plain listener that never answers, so each error must come from
// the client's own checks and not from a handshake.
TEST(TlsLayerIdentity, AnUnusableIdentityFailsBeforeTheNameAndBeforeAnyByte) {
  const auto& pki = InteropPki::get();
  testing::use_settings_once({{"client_chain", test::read_file(pki.file("client.pem"))},
                              {"client_key", test::read_file(pki.file("leaf.key"))}});
  const std::string cert_error = "tls inner err:client cert setup failed: ";
  const struct {
    const char* name;
    std::string sni;
    bool use_client_cert;
    std::string expected;
  } cases[] = {
      {"identity asked for", "localhost", true, cert_error},
      {"identity wins over a bad name", "a b", true, cert_error},
      {"no identity asked for, bad name", "a b", false, "not support protocal:invalid SNI"},
  };
  // The second case has both faults and must report the identity, which fixes the order of the two
  // checks. The third has the same mismatched pair in the settings but does not ask for it, so
  // only the name is reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Listener listener;
    const config::RelayConfig relay =
        config::TlsRecord{.sni = c.sni,
                          .use_client_cert = c.use_client_cert,
                          .inner = config::TcpRecord{listener.address()}};
    const RelayConnectOptions options{.context = testing::make_context()};
    SocketInfoSlot slot;
    std::optional<base::IoError> error;
    run_async([&]() -> asio::awaitable<void> {
      error = testing::error_of(co_await connect_relay(relay, options, slot));
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), base::IoKind::Other);
    // The identity error ends in a reason that is not fixed here, so only its prefix and the
    // presence of more text are checked; the name error is compared whole.
    if (c.expected == cert_error) {
      EXPECT_TRUE(error->display().starts_with(cert_error)) << error->display();
      EXPECT_GT(error->display().size(), cert_error.size());  // the TLS client's reason
    } else {
      EXPECT_EQ(error->display(), c.expected);
    }
    // The TCP connection was made before the TLS layer failed, so it is waiting in the queue. An
    // empty read shows that no ClientHello was sent on it.
    auto peer = listener.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(testing::read_some_text(peer.get()), "");
  }
  // The QUIC users get the same error from the configuration builder.
  auto config = build_tls_client_config({"h3"}, true);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), OutboundError::Kind::TlsErr);
  EXPECT_TRUE(config.error().text().starts_with("client cert setup failed: "));
}

}  // namespace
}  // namespace tarnix::core::relay
