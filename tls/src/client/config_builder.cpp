/*
 * Builds a client TLS configuration in steps: provider and versions, then the server verifier,
 * then the client's certificate or resolver. Each step takes the previous builder by value and
 * moves its parts onward, and tls_config_finish turns the last one into the configuration.
 * Mistakes are caught on the way: a provider whose cipher suites and key exchange groups do not
 * fit together is refused in the first step, and a private key that does not belong to the
 * certificate in the last.
 */
#include "tls/client/config_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "../provider/x509_chain.hpp"
#include "tls/client/cert_compression.hpp"
#include "tls/fault.hpp"
#include "tls/provider/der.hpp"

namespace tarnix::tls {
namespace {

std::string bracketed(std::span<const KeyExchangeAlgorithm> algorithms) {
  std::string out = "[";
  for (std::size_t i = 0; i < algorithms.size(); ++i) {
    if (i > 0) out += ", ";
    out += code_name(algorithms[i]);
  }
  return out + "]";
}

// The key exchanges the provider's groups cover: finite-field groups are DHE,
// every other group ECDHE.
struct CoveredKx {
  bool ecdhe = false;
  bool dhe = false;
  bool has(KeyExchangeAlgorithm kx) const { return kx == KeyExchangeAlgorithm::DHE ? dhe : ecdhe; }
};

// Stops as soon as both kinds have been seen, since further groups cannot change the result.
CoveredKx covered_kx(std::span<const KeyExchangeGroup* const> groups) {
  CoveredKx covered;
  for (const auto* group : groups) {
    (is_ffdhe(group->name()) ? covered.dhe : covered.ecdhe) = true;
    if (covered.dhe && covered.ecdhe) break;
  }
  return covered;
}

// Checks run from coarse to fine: at least one suite for an enabled version, at least one group,
// then a matching group for every suite. The last check looks at all of the provider's suites,
// whether or not their version is enabled.
std::expected<void, TlsError> check_provider(const TlsCryptoProvider& provider,
                                             EnabledVersions versions) {
  if (std::ranges::none_of(provider.cipher_suites, [&](const SupportedCipherSuite& suite) {
        return versions.contains(suite.version());
      }))
    return std::unexpected(TlsError::general("no usable cipher suites configured"));
  if (provider.kx_groups.empty())
    return std::unexpected(TlsError::general("no kx groups configured"));

  const CoveredKx covered = covered_kx(provider.kx_groups);
  static constexpr std::array kTls13Kx = {KeyExchangeAlgorithm::ECDHE, KeyExchangeAlgorithm::DHE};
  for (const auto& suite : provider.cipher_suites) {
    std::span<const KeyExchangeAlgorithm> accepted = kTls13Kx;
    // A TLS 1.3 suite does not fix the key exchange, so either kind will do; a TLS 1.2 suite names
    // exactly one. With only finite-field groups configured, a TLS 1.2 suite using ECDHE is
    // refused while a TLS 1.3 suite passes. The one-element span points into the suite itself,
    // which outlives the loop body.
    if (const auto* tls12 = suite.tls12()) accepted = std::span(&tls12->kx, 1);
    if (std::ranges::any_of(accepted, [&](KeyExchangeAlgorithm kx) { return covered.has(kx); }))
      continue;
    const std::string list = bracketed(accepted);
    return std::unexpected(TlsError::general(
        fmt::format("Ciphersuite {} requires {} key exchange, but no {}-compatible key exchange "
                    "groups were present in `CryptoProvider`'s `kx_groups` field",
                    debug_text(suite.suite()), list, list)));
  }
  return {};
}

// The end entity's subjectPublicKeyInfo as a complete DER SEQUENCE, read from
// the certificate as encoded; nothing when the certificate is not DER.
std::optional<base::Bytes> subject_public_key_info(base::ByteSpan certificate) {
  auto cert = der::single(certificate, der::kSequence);
  if (!cert) return std::nullopt;
  der::Reader outer(*cert);
  auto tbs = outer.expect(der::kSequence);
  if (!tbs) return std::nullopt;
  der::Reader fields(*tbs);
  constexpr std::uint8_t kExplicitVersion = 0xA0;
  // The version field is optional in X.509 and absent from version 1 certificates, so it is
  // skipped only when its tag is there. Without this the serial number would be looked for in the
  // wrong place.
  if (fields.peek_tag() == kExplicitVersion && !fields.next()) return std::nullopt;
  // serialNumber, signature, issuer, validity, subject, then the key.
  if (!fields.expect(der::kInteger)) return std::nullopt;
  // These four are all SEQUENCEs and are read only to move past them; their contents are not
  // looked at.
  for (int i = 0; i < 4; ++i)
    if (!fields.expect(der::kSequence)) return std::nullopt;
  auto spki = fields.expect(der::kSequence);
  if (!spki) return std::nullopt;
  // The reader hands back the contents without tag and length, so the header is put on again to
  // give bytes that can be compared with the key's encoding.
  return der::wrap(der::kSequence, *spki);
}

std::expected<void, TlsError> check_key_matches(const SigningKey& key,
                                                const CertificateChain& chain) {
  const base::Bytes public_key = key.public_key();
  if (public_key.empty()) return {};  // a key that cannot tell is taken on trust
  if (chain.empty()) return std::unexpected(TlsError::no_certificates_presented());
  const auto end_entity = chain.front().view();
  // The certificate must parse as a whole before the key is cut out of it. Failure of either step
  // ends in the same BadEncoding error.
  auto spki =
      parse_whole_certificate(end_entity) ? subject_public_key_info(end_entity) : std::nullopt;
  if (!spki)
    return std::unexpected(TlsError::invalid_certificate(PeerCertificateError::Kind::BadEncoding));
  // The comparison is byte for byte, so public_key() has to return the complete DER
  // subjectPublicKeyInfo, outer SEQUENCE included.
  if (!std::ranges::equal(*spki, public_key))
    return std::unexpected(TlsError::inconsistent_keys(InconsistentKeys::KeyMismatch));
  return {};
}

}  // namespace

// Both failures here are treated as programming errors and end in internal_fault. A caller that
// wants to handle an unsuitable provider as an error passes its own to tls_config_with_versions.
TlsConfigBuilder tls_client_config_builder() {
  auto provider = process_default_tls_provider();
  if (!provider)
    internal_fault(
        "no process-level crypto provider could be determined: install the default provider "
        "(install_default_tls_provider) before building a TLS configuration");
  static constexpr std::array kVersions = {ProtocolVersion::TLSv1_3, ProtocolVersion::TLSv1_2};
  auto builder = tls_config_with_versions(std::move(provider),
                                          std::make_shared<const DefaultTimeProvider>(), kVersions);
  if (!builder)
    internal_fault(
        fmt::format("the default crypto provider cannot serve TLS: {}", builder.error().display()));
  return std::move(*builder);
}

// Only the presence of a version in the list counts, so order and duplicates make no difference.
// The provider is checked through the pointer before it is moved into the builder.
std::expected<TlsConfigBuilder, TlsError> tls_config_with_versions(
    std::shared_ptr<const TlsCryptoProvider> provider, std::shared_ptr<const TimeProvider> time,
    std::span<const ProtocolVersion> versions) {
  const EnabledVersions enabled{
      .tls12 = std::ranges::find(versions, ProtocolVersion::TLSv1_2) != versions.end(),
      .tls13 = std::ranges::find(versions, ProtocolVersion::TLSv1_3) != versions.end(),
  };
  if (auto checked = check_provider(*provider, enabled); !checked)
    return std::unexpected(std::move(checked.error()));
  return TlsConfigBuilder{
      .crypto_provider = std::move(provider),
      .time_provider = std::move(time),
      .versions = enabled,
      .ech_setting = {},
  };
}

TlsConfigBuilderWithVerifier tls_config_with_verifier(
    TlsConfigBuilder builder, std::shared_ptr<const ServerCertVerifier> verifier) {
  return {std::move(builder), std::move(verifier)};
}

TlsClientConfig tls_config_without_client_cert(TlsConfigBuilderWithVerifier builder) {
  return tls_config_finish(std::move(builder), std::make_shared<const FailResolveClientCert>());
}

std::expected<TlsClientConfig, TlsError> tls_config_with_client_cert(
    TlsConfigBuilderWithVerifier builder, CertificateChain chain, PrivateKeyDer key) {
  // The key is loaded by the builder's own provider, so that provider must support the key's type.
  // A key that fails to load is reported before the chain is looked at.
  auto signing_key = builder.base.crypto_provider->key_provider->load_private_key(std::move(key));
  if (!signing_key) return std::unexpected(std::move(signing_key.error()));
  // The configuration may outlive the buffers the caller's chain refers to, so the chain is made
  // to own its bytes before it is stored.
  chain = certificate_chain_into_owned(std::move(chain));
  if (auto matches = check_key_matches(**signing_key, chain); !matches)
    return std::unexpected(std::move(matches.error()));
  auto certified =
      std::make_shared<const CertifiedKey>(CertifiedKey{std::move(chain), std::move(*signing_key)});
  return tls_config_finish(std::move(builder),
                           std::make_shared<const SingleCertAndKey>(std::move(certified)));
}

// The common last step for configurations with and without a client certificate; a caller with its
// own resolver can also come here directly. Session store and compression cache are created fresh,
// so two configurations do not share them unless someone assigns the same ones later.
TlsClientConfig tls_config_finish(TlsConfigBuilderWithVerifier builder,
                                  std::shared_ptr<const ClientCertResolver> resolver) {
  TlsConfigBuilder& base = builder.base;
  TlsClientConfig config;
  config.ech_setting = std::move(base.ech_setting);
  config.session_store = std::make_shared<TlsSessionCache>(256);
  config.compression_cache = std::make_shared<CertCompressionCache>(4);
  config.client_cert_resolver = std::move(resolver);
  config.key_log = std::make_shared<const NoKeyLog>();
  config.time_provider = std::move(base.time_provider);
  // Has to be read before the next line moves the provider out of the builder; afterwards
  // base.crypto_provider is null.
  config.require_extended_master_secret = crypto_provider_fips(*base.crypto_provider);
  config.crypto_provider = std::move(base.crypto_provider);
  config.server_cert_verifier = std::move(builder.verifier);
  config.enabled_versions = base.versions;
  return config;
}

}  // namespace tarnix::tls
