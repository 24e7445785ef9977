/*
 * Sets up TLS towards origins: a process-wide client configuration is built lazily, and each
 * handshake shares it through a pointer. A target address becomes text, the text becomes a parsed
 * server name, and connector, name and stream then go into the handshake. The negotiated protocol
 * is reduced to one flag beside the encrypted stream. Failures travel as IoError values, whichever
 * step produced them.
 */
#include "upstream_tls.hpp"

#include <fmt/format.h>

#include <string_view>

#include "tls/async/connector.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/provider/server_cert_verifier.hpp"
#include "tls/provider/trust_anchors.hpp"

namespace tarnix::core::inbound::http {

namespace asio = boost::asio;

namespace {

base::IoResult<std::shared_ptr<const tls::TlsClientConfig>> build_upstream_tls_config() {
  tls::install_default_tls_provider();
  auto roots = std::make_shared<tls::RootCertStore>();
  roots->extend(tls::builtin_trust_anchors());
  auto builder = tls::tls_client_config_builder();
  // Reads the provider's algorithms from the builder, so it has to run before the builder is moved
  // into the next step.
  auto verifier = tls::WebPkiServerVerifier::build(
      std::move(roots), *builder.crypto_provider->signature_verification_algorithms);
  // Only a machine without any root certificate gets here.
  if (!verifier)
    return std::unexpected(base::IoError::other(std::string(display(verifier.error()))));
  auto config = tls::tls_config_without_client_cert(
      tls::tls_config_with_verifier(std::move(builder), std::move(*verifier)));
  for (const std::string_view protocol : {"h2", "http/1.1"})
    config.alpn_list.emplace_back(protocol.begin(), protocol.end());
  return std::make_shared<const tls::TlsClientConfig>(std::move(config));
}

}  // namespace

base::IoResult<std::shared_ptr<const tls::TlsClientConfig>> upstream_tls_config() {
  // The result is kept whatever it is, so an error from the first build is returned to later
  // callers too, without another attempt.
  static const auto config = build_upstream_tls_config();
  return config;
}

std::string upstream_host_text(const Address& target) {
  if (const auto* name = target.domain_name()) return name->name;
  return target.socket_address()->ip.to_string();
}

asio::awaitable<base::IoResult<UpstreamTls>> start_upstream_tls(
    std::unique_ptr<base::ByteStream> stream, const Address& target) {
  auto config = upstream_tls_config();
  if (!config) co_return std::unexpected(config.error());
  const auto host = upstream_host_text(target);
  auto name = tls::ServerName::parse(host);
  if (!name)
    co_return std::unexpected(base::IoError::custom(base::IoKind::InvalidInput,
                                                    fmt::format("invalid dnsname \"{}\"", host)));

  // config is this call's own copy of the result, so moving the pointer out leaves the
  // process-wide one intact.
  tls::TlsConnector connector{std::move(*config), false};
  auto connected =
      co_await tls::tls_connect(std::move(connector), std::move(*name), std::move(stream));
  if (!connected) co_return std::unexpected(std::move(connected.error().error));
  const auto& alpn = (*connected)->connection().core().common().alpn_protocol;
  // Without an ALPN answer alpn is empty and the flag is false, just as it is for http/1.1.
  const bool h2 = alpn && alpn->size() == 2 && (*alpn)[0] == 'h' && (*alpn)[1] == '2';
  co_return UpstreamTls{std::move(*connected), h2};
}

}  // namespace tarnix::core::inbound::http
