/*
 * Puts a client TLS session on top of a byte stream that is already connected. connect_tls_layer
 * is the whole path: it builds a client config, parses the server name, then runs the handshake
 * over the stream, which it owns from the start. The config is made in two steps, a verifier over
 * the root certificates in build_tls_client_config and the optional client certificate in
 * finish_relay_tls_config. The steps before the handshake report OutboundError values, which
 * connect_tls_layer turns into I/O errors.
 */
#include "core/relay/tls_layer.hpp"

#include <fmt/format.h>

#include <utility>

#include "tls/async/connector.hpp"
#include "tls/provider/crypto_provider.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

// The function-local static makes the install run once per process, even when several threads
// build their first config at the same moment.
void ensure_default_provider() {
  static const bool installed = [] {
    tls::install_default_tls_provider();
    return true;
  }();
  (void)installed;
}

}  // namespace

std::expected<tls::ServerName, OutboundError> relay_server_name(std::string_view sni) {
  auto name = tls::ServerName::parse(sni);
  if (!name) return std::unexpected(OutboundError::not_support_protocal("invalid SNI"));
  return std::move(*name);
}

// Both branches consume the builder. The identity is loaded anew on each call that asks for it,
// and a failed load and a rejected chain or key share one message prefix.
std::expected<tls::TlsClientConfig, OutboundError> finish_relay_tls_config(
    tls::TlsConfigBuilderWithVerifier builder, bool use_client_cert) {
  if (!use_client_cert) return tls::tls_config_without_client_cert(std::move(builder));
  auto identity = load_client_identity();
  if (!identity)
    return std::unexpected(
        OutboundError::tls_err(fmt::format("client cert setup failed: {}", identity.error())));
  auto config = tls::tls_config_with_client_cert(std::move(builder), std::move(identity->chain),
                                                 std::move(identity->key));
  if (!config)
    return std::unexpected(OutboundError::tls_err(
        fmt::format("client cert setup failed: {}", config.error().display())));
  return std::move(*config);
}

std::expected<std::shared_ptr<const tls::TlsClientConfig>, OutboundError> build_tls_client_config(
    std::vector<std::string> alpn, bool use_client_cert) {
  // Has to come before the builder is made, whose crypto provider is dereferenced below for the
  // verifier.
  ensure_default_provider();
  auto roots = std::make_shared<const tls::RootCertStore>(relay_trust_anchors());
  auto builder = tls::tls_client_config_builder();
  auto verifier = tls::WebPkiServerVerifier::build(
      std::move(roots), *builder.crypto_provider->signature_verification_algorithms);
  // Only a machine without any root certificate gets here.
  if (!verifier)
    return std::unexpected(OutboundError::tls_err(std::string(display(verifier.error()))));
  auto config = finish_relay_tls_config(
      tls::tls_config_with_verifier(std::move(builder), std::move(*verifier)), use_client_cert);
  if (!config) return std::unexpected(std::move(config.error()));
  // Protocol names go in as raw bytes in the caller's order: "h3" becomes one entry of two bytes.
  config->alpn_list.reserve(alpn.size());
  for (const auto& protocol : alpn)
    config->alpn_list.emplace_back(protocol.begin(), protocol.end());
  return std::make_shared<const tls::TlsClientConfig>(std::move(*config));
}

asio::awaitable<base::IoResult<std::unique_ptr<tls::TlsClientStream>>> connect_tls_layer(
    base::IoResult<std::unique_ptr<base::ByteStream>> inner, TlsLayerSettings settings) {
  // Taking the inner stream as a result lets a caller pass on a connect outcome unchecked; its
  // error comes out unchanged.
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  auto config = build_tls_client_config(std::move(settings.alpn), settings.use_client_cert);
  if (!config) co_return std::unexpected(config.error().to_io_error());
  auto name = relay_server_name(settings.sni);
  if (!name) co_return std::unexpected(name.error().to_io_error());

  tls::TlsConnector connector{std::move(*config), false};
  auto handshake = tls::tls_connect(std::move(connector), std::move(*name), std::move(*inner));
  auto result = co_await std::move(handshake);
  if (!result) {
    // The failure carries the inner stream back; it is closed here.
    auto error = OutboundError::tls_err(
        fmt::format("TLS handshake failed: {}", result.error().error.display()));
    result.error().transport.reset();
    co_return std::unexpected(error.to_io_error());
  }
  co_return std::move(*result);
}

}  // namespace tarnix::core::relay
