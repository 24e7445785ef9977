/*
 * Runs a TLS 1.3 client handshake in which both sides prove themselves through a key derived
 * during the handshake, not through a certificate authority. Settings are decoded first, then a
 * client config is built around a verifier, and a session id hook is passed to the connector. Hook
 * and verifier belong to one connection and share one key slot: the hook fills it while the
 * ClientHello is made, and the verifier reads it when the server's certificate arrives.
 */
#include "core/relay/reality_layer.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/relay/tls_layer.hpp"
#include "tls/async/connector.hpp"
#include "tls/client/time_provider.hpp"
#include "tls/provider/crypto_provider.hpp"

// The REALITY handshake over a connected inner stream.
namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

// TLS 1.3 only, with X25519 as the one group, verified by the auth key in
// `slot`; the default provider's suites and signature algorithms.
std::expected<std::shared_ptr<const tls::TlsClientConfig>, OutboundError> reality_client_config(
    const RealityLayerSettings& settings, std::shared_ptr<const RealityAuthKeySlot> slot) {
  // A copy of the default provider, so that narrowing the groups to X25519 leaves the default as
  // it is for other TLS users.
  auto provider = std::make_shared<tls::TlsCryptoProvider>(tls::default_tls_provider());
  provider->kx_groups = {&tls::reality_x25519_group()};
  // Has to be read before `provider` is moved into the builder below, after which the pointer can
  // no longer be followed.
  const auto& algorithms = *provider->signature_verification_algorithms;
  const tls::ProtocolVersion versions[] = {tls::ProtocolVersion::TLSv1_3};
  auto builder = tls::tls_config_with_versions(
      std::move(provider), std::make_shared<tls::DefaultTimeProvider>(), versions);
  if (!builder)
    return std::unexpected(OutboundError::not_support_protocal("reality requires TLS1.3"));

  auto verifier = std::make_shared<const RealityServerVerifier>(std::move(slot), algorithms);
  auto config = finish_relay_tls_config(
      tls::tls_config_with_verifier(std::move(*builder), std::move(verifier)),
      settings.use_client_cert);
  if (!config) return std::unexpected(std::move(config.error()));
  // The config is still a plain value here, so the protocols can be appended in the caller's order
  // before it is frozen as const.
  config->alpn_list.reserve(settings.alpn.size());
  for (const auto& protocol : settings.alpn)
    config->alpn_list.emplace_back(protocol.begin(), protocol.end());
  return std::make_shared<const tls::TlsClientConfig>(std::move(*config));
}

}  // namespace

asio::awaitable<base::IoResult<std::unique_ptr<tls::TlsClientStream>>> connect_reality_layer(
    base::IoResult<std::unique_ptr<base::ByteStream>> inner, RealityLayerSettings settings) {
  // The layer below hands over its result unopened, so a failure there passes through with its own
  // error.
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  // Key, short id and version are decoded before the handshake starts, so a bad setting ends the
  // call without this layer writing to `inner`.
  auto params =
      parse_reality_params(settings.public_key, settings.short_id, settings.client_version);
  if (!params) co_return std::unexpected(params.error().to_io_error());

  // The hook leaves the auth key here for the verifier of this connection.
  auto slot = std::make_shared<RealityAuthKeySlot>();
  // The slot is copied here and moved into the hook further down. Both must hold the same object,
  // made anew for each call, or the verifier would find no key.
  auto config = reality_client_config(settings, slot);
  if (!config) co_return std::unexpected(config.error().to_io_error());
  auto name = relay_server_name(settings.sni);
  if (!name) co_return std::unexpected(name.error().to_io_error());

  tls::TlsConnector connector{std::move(*config), false};
  auto hook = make_reality_session_id_hook(*params, std::move(slot));
  auto handshake = tls::tls_connect_with_hook(std::move(connector), std::move(*name),
                                              std::move(*inner), std::move(hook));
  auto result = co_await std::move(handshake);
  if (!result) {
    auto error = OutboundError::tls_err(
        fmt::format("Reality TLS handshake failed: {}", result.error().error.display()));
    // A failed handshake gives the transport back inside its error. It is dropped here, after the
    // text has been taken from that same error.
    result.error().transport.reset();
    co_return std::unexpected(error.to_io_error());
  }
  co_return std::move(*result);
}

}  // namespace tarnix::core::relay
