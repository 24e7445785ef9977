// Building a client configuration in three steps: the provider, clock and
// versions (checked against each other), then the server-certificate
// verifier, then the client certificate, which yields the configuration with
// its defaults. Each step consumes the builder of the step before.
//
//   auto config = tls_config_without_client_cert(
//       tls_config_with_verifier(tls_client_config_builder(), verifier));
//   config.alpn_list = {...};
//   auto shared = std::make_shared<const TlsClientConfig>(std::move(config));
#pragma once

#include <expected>
#include <memory>
#include <span>

#include "tls/client/config.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/provider/signing_key.hpp"

namespace tarnix::tls {

// Provider, clock and versions chosen; no ECH setting from either start.
struct TlsConfigBuilder {
  std::shared_ptr<const TlsCryptoProvider> crypto_provider;
  std::shared_ptr<const TimeProvider> time_provider;
  EnabledVersions versions;
  EchSetting ech_setting;
};

// The server-certificate verifier chosen as well.
struct TlsConfigBuilderWithVerifier {
  TlsConfigBuilder base;
  std::shared_ptr<const ServerCertVerifier> verifier;
};

// From the process-default provider (install_default_tls_provider) with both
// versions and the system clock. No default installed, or a provider that
// fails the checks of tls_config_with_versions, stops the process.
TlsConfigBuilder tls_client_config_builder();

// Checks that the provider can serve the versions: a cipher suite of an
// enabled version, a key-exchange group, and for every suite a group of a key
// exchange it accepts. Versions other than TLS 1.2 and 1.3 are ignored.
std::expected<TlsConfigBuilder, TlsError> tls_config_with_versions(
    std::shared_ptr<const TlsCryptoProvider> provider, std::shared_ptr<const TimeProvider> time,
    std::span<const ProtocolVersion> versions);

TlsConfigBuilderWithVerifier tls_config_with_verifier(
    TlsConfigBuilder builder, std::shared_ptr<const ServerCertVerifier> verifier);

// Never offers a client certificate.
TlsClientConfig tls_config_without_client_cert(TlsConfigBuilderWithVerifier builder);

// Always offers this chain (end entity first) and key. The key is loaded by
// the provider's key loader (its error is returned as it is), and when it can
// tell its public key, that must be the end entity's subjectPublicKeyInfo:
// NoCertificatesPresented for an empty chain, InvalidCertificate when the end
// entity does not parse, InconsistentKeys(KeyMismatch) when they differ.
std::expected<TlsClientConfig, TlsError> tls_config_with_client_cert(
    TlsConfigBuilderWithVerifier builder, CertificateChain chain, PrivateKeyDer key);

// The configuration with every default: a new TlsSessionCache for 256
// tickets, NoKeyLog, no ALPN, TLS 1.2 resumption by id or ticket, the
// extended master secret required exactly when the provider is FIPS.
TlsClientConfig tls_config_finish(TlsConfigBuilderWithVerifier builder,
                                  std::shared_ptr<const ClientCertResolver> resolver);

}  // namespace tarnix::tls
