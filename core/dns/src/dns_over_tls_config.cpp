#include "dns_over_tls_config.hpp"

#include <utility>

#include "platform/builtin_identity.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/provider/server_cert_verifier.hpp"
#include "tls/provider/trust_anchors.hpp"

namespace tarnix::core::dns::detail {

namespace {

std::shared_ptr<const tls::RootCertStore> secure_dns_roots() {
  auto roots = std::make_shared<tls::RootCertStore>();
  roots->extend(tls::builtin_trust_anchors());
  // A missing list is an empty one; a refused one was logged where it was read.
  if (const auto& certs = platform::builtin_dns_certs(); certs) {
    for (const base::Bytes& der : *certs)
      (void)tls::root_store_add(*roots, der);
  }
  return roots;
}

std::expected<SharedTlsConfig, std::string> build_config(
    std::shared_ptr<const tls::ServerCertVerifier> verifier, std::string_view alpn) {
  auto builder =
      tls::tls_config_with_verifier(tls::tls_client_config_builder(), std::move(verifier));
  tls::TlsClientConfig config;
  // Without an identity (none configured, or its files refused and logged)
  // the servers are asked without a client certificate.
  if (auto identity = platform::builtin_client_cert(); identity) {
    tls::CertificateChain chain;
    for (base::Bytes& der : identity->chain)
      chain.push_back(tls::OpaqueBytes::owned(std::move(der)));
    tls::PrivateKeyDer key = tls::private_key_der(std::move(identity->key));
    auto with_cert =
        tls::tls_config_with_client_cert(std::move(builder), std::move(chain), std::move(key));
    if (!with_cert) return std::unexpected(with_cert.error().display());
    config = std::move(*with_cert);
  } else {
    config = tls::tls_config_without_client_cert(std::move(builder));
  }
  if (!alpn.empty()) config.alpn_list.emplace_back(alpn.begin(), alpn.end());
  return std::make_shared<const tls::TlsClientConfig>(std::move(config));
}

}  // namespace

SecureDnsConfig build_secure_dns_config() {
  const auto provider = tls::install_default_tls_provider();
  auto verifier = tls::WebPkiServerVerifier::build(secure_dns_roots(),
                                                   *provider->signature_verification_algorithms);
  if (!verifier) {
    const std::string reason(tls::display(verifier.error()));
    return {std::unexpected(reason), std::unexpected(reason)};
  }
  // Each has its own session cache: a ticket of one transport is not offered
  // to the other.
  return {build_config(*verifier, {}), build_config(*verifier, "h2")};
}

}  // namespace tarnix::core::dns::detail
