/*
 * Assembles two crypto providers, each from a suite table, key exchange groups, verification
 * algorithms, a random source and a key provider, and keeps the process-wide default.
 * make_suites() fills both tables during static initialisation, and providers then refer to the
 * suites inside them. install_default_tls_provider() publishes the default once,
 * process_default_tls_provider() reads it without installing anything, and
 * backend_client_tls_provider() falls back to the aws-lc provider while none is installed.
 */
#include "tls/provider/crypto_provider.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <limits>
#include <mutex>

#include "tls/keys/quic_keys.hpp"

namespace tarnix::tls {
namespace {

using CS = CipherSuite;
using SS = SignatureScheme;

constexpr SignatureScheme kEcdsaSign[] = {SS::ED25519, SS::ECDSA_NISTP521_SHA512,
                                          SS::ECDSA_NISTP384_SHA384, SS::ECDSA_NISTP256_SHA256};
constexpr SignatureScheme kRsaSign[] = {SS::RSA_PSS_SHA512,   SS::RSA_PSS_SHA384,
                                        SS::RSA_PSS_SHA256,   SS::RSA_PKCS1_SHA512,
                                        SS::RSA_PKCS1_SHA384, SS::RSA_PKCS1_SHA256};

// The suites of one provider, in preference order, over its record ciphers.
struct SuiteTable {
  Tls13CipherSuite aes256_tls13, aes128_tls13, chacha_tls13;
  Tls12CipherSuite ecdsa_aes256, ecdsa_aes128, ecdsa_chacha, rsa_aes256, rsa_aes128, rsa_chacha;

  // The returned entries point at this table's members instead of holding copies, so the table
  // must outlive every provider made from the list. The order here is the preference order: TLS
  // 1.3 first, then ECDSA, then RSA.
  std::vector<SupportedCipherSuite> list() const {
    return {aes256_tls13, aes128_tls13, chacha_tls13, ecdsa_aes256, ecdsa_aes128,
            ecdsa_chacha, rsa_aes256,   rsa_aes128,   rsa_chacha};
  }
};

// The QUIC keys that go with a provider's TLS 1.3 record cipher.
const QuicKeyAlgorithm* quic_keys_for(const Tls13Aead& aead) {
  // Compared by address first, because the switch below sees only the cipher kind: an aws-lc
  // AES-128-GCM would otherwise be given kQuicAes128Gcm from the other family.
  if (&aead == &kAwsLcTls13Aes128Gcm) return &kAwsLcQuicAes128Gcm;
  if (&aead == &kAwsLcTls13Aes256Gcm) return &kAwsLcQuicAes256Gcm;
  if (&aead == &kAwsLcTls13ChaCha20Poly1305) return &kAwsLcQuicChaCha20Poly1305;
  switch (aead.cipher()) {
    case AeadCipher::Aes128Gcm:
      return &kQuicAes128Gcm;
    case AeadCipher::Aes256Gcm:
      return &kQuicAes256Gcm;
    case AeadCipher::ChaCha20Poly1305:
      return &kQuicChaCha20Poly1305;
  }
  return nullptr;
}

// The ciphers arrive with AES-128 ahead of AES-256, while SuiteTable starts with AES-256. All
// three of a version share one type, so swapped arguments would still compile and pair a suite
// with the wrong key size.
SuiteTable make_suites(const Tls13Aead& aes128_13, const Tls13Aead& aes256_13,
                       const Tls13Aead& chacha_13, const Tls12Aead& aes128_12,
                       const Tls12Aead& aes256_12, const Tls12Aead& chacha_12,
                       const Tls12Prf& (*prf)(HashAlgorithm)) {
  constexpr auto gcm = kAesGcmConfidentialityLimit;
  constexpr auto none = kNoConfidentialityLimit;
  // The PRF is looked up from the suite's own hash, so the two cannot disagree: a suite given
  // kSha384Hash gets the PRF that prf() returns for that hash's algorithm.
  auto tls12 = [prf](CS suite, const HashProvider& hash, std::uint64_t limit,
                     std::span<const SignatureScheme> sign, const Tls12Aead& aead) {
    return Tls12CipherSuite{
        {suite, &hash, limit}, KeyExchangeAlgorithm::ECDHE, sign, &aead, &prf(hash.algorithm())};
  };
  // Filled by position, so these entries must follow the member order of SuiteTable. The AES-GCM
  // suites carry a confidentiality limit and the ChaCha20-Poly1305 ones do not.
  return SuiteTable{
      {{CS::TLS13_AES_256_GCM_SHA384, &kSha384Hash, gcm},
       &kHkdfSha384,
       &aes256_13,
       quic_keys_for(aes256_13)},
      {{CS::TLS13_AES_128_GCM_SHA256, &kSha256Hash, gcm},
       &kHkdfSha256,
       &aes128_13,
       quic_keys_for(aes128_13)},
      {{CS::TLS13_CHACHA20_POLY1305_SHA256, &kSha256Hash, none},
       &kHkdfSha256,
       &chacha_13,
       quic_keys_for(chacha_13)},
      tls12(CS::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, kSha384Hash, gcm, kEcdsaSign, aes256_12),
      tls12(CS::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, kSha256Hash, gcm, kEcdsaSign, aes128_12),
      tls12(CS::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, kSha256Hash, none, kEcdsaSign,
            chacha_12),
      tls12(CS::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, kSha384Hash, gcm, kRsaSign, aes256_12),
      tls12(CS::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, kSha256Hash, gcm, kRsaSign, aes128_12),
      tls12(CS::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, kSha256Hash, none, kRsaSign,
            chacha_12),
  };
}

const SuiteTable kDefaultSuites =
    make_suites(kTls13Aes128Gcm, kTls13Aes256Gcm, kTls13ChaCha20Poly1305, kTls12Aes128Gcm,
                kTls12Aes256Gcm, kTls12ChaCha20Poly1305, tls12_prf_hmac);
const SuiteTable kAwsLcSuites = make_suites(
    kAwsLcTls13Aes128Gcm, kAwsLcTls13Aes256Gcm, kAwsLcTls13ChaCha20Poly1305, kAwsLcTls12Aes128Gcm,
    kAwsLcTls12Aes256Gcm, kAwsLcTls12ChaCha20Poly1305, tls12_prf_aws_lc);

// The aws-lc provider's source: the library's generator.
class LibcryptoRandom final : public SecureRandom {
 public:
  // On false the buffer may be partly filled, so its contents must not be used as random data.
  bool fill(base::MutableByteSpan buffer) const override {
    if (buffer.empty()) return true;
    while (!buffer.empty()) {
      // RAND_bytes takes an int length, so larger buffers go in pieces: 3221225472 bytes become
      // one call for 2147483647 and one for 1073741825.
      auto n = std::min<std::size_t>(buffer.size(), std::numeric_limits<int>::max());
      if (RAND_bytes(buffer.data(), static_cast<int>(n)) != 1) return false;
      buffer = buffer.subspan(n);
    }
    return true;
  }
  bool fips() const override { return false; }
};

// Providers keep this object's address, so it needs static lifetime; debug() also recognises the
// source by that address.
const LibcryptoRandom kLibcryptoRandom;

template <class Groups>
std::vector<const KeyExchangeGroup*> copy_groups(Groups groups) {
  return {groups.begin(), groups.end()};
}

// The flag guards installation only. Readers do not go through it, which is why default_provider
// is accessed with atomic loads and stores.
std::once_flag default_once;
std::shared_ptr<const TlsCryptoProvider> default_provider;

}  // namespace

// Works for both versions because each suite type has a common member; the reference points into
// the suite itself and not into this wrapper.
const CipherSuiteCommon& SupportedCipherSuite::common() const {
  return std::visit([](const auto* suite) -> const CipherSuiteCommon& { return suite->common; },
                    suite_);
}

ProtocolVersion SupportedCipherSuite::version() const {
  return tls13() ? ProtocolVersion::TLSv1_3 : ProtocolVersion::TLSv1_2;
}

// Null for a TLS 1.2 suite, which is how version() and crypto_provider_fips() tell the versions
// apart.
const Tls13CipherSuite* SupportedCipherSuite::tls13() const {
  auto* p = std::get_if<const Tls13CipherSuite*>(&suite_);
  return p ? *p : nullptr;
}

const Tls12CipherSuite* SupportedCipherSuite::tls12() const {
  auto* p = std::get_if<const Tls12CipherSuite*>(&suite_);
  return p ? *p : nullptr;
}

std::string TlsCryptoProvider::debug() const {
  std::string suites, groups;
  for (const auto& s : cipher_suites)
    suites += (suites.empty() ? "" : ", ") + debug_text(s.suite());
  for (const auto* g : kx_groups)
    groups += (groups.empty() ? "" : ", ") + debug_text(g->name());
  // The random source is named by address: kLibcryptoRandom prints as AwsLcRs, any other source as
  // OsRandom.
  return fmt::format(
      "TlsCryptoProvider {{ cipher_suites: [{}], kx_groups: [{}], "
      "signature_verification_algorithms: {}, secure_random: {}, key_provider: {} }}",
      suites, groups, signature_verification_algorithms->debug(),
      secure_random == &kLibcryptoRandom ? "AwsLcRs" : "OsRandom", key_provider->debug());
}

TlsCryptoProvider default_tls_provider() {
  return {kDefaultSuites.list(), copy_groups(default_provider_kx_groups()),
          &default_signature_verification_algorithms(), &os_secure_random(),
          default_key_provider()};
}

TlsCryptoProvider aws_lc_tls_provider() {
  return {kAwsLcSuites.list(), copy_groups(aws_lc_provider_kx_groups()),
          &aws_lc_signature_verification_algorithms(), &kLibcryptoRandom, aws_lc_key_provider()};
}

// True only if no component checked here answers false; a single one is enough to fail the whole
// provider. The aws-lc provider therefore always gives false, since LibcryptoRandom does. An empty
// list of suites or groups fails nothing.
bool crypto_provider_fips(const TlsCryptoProvider& provider) {
  for (const auto& suite : provider.cipher_suites) {
    if (const auto* s = suite.tls13()) {
      if (!s->common.hash->fips() || !s->hkdf->fips() || !s->aead->fips()) return false;
    } else if (const auto* s12 = suite.tls12()) {
      if (!s12->common.hash->fips() || !s12->aead->fips()) return false;
    }
  }
  for (const auto* group : provider.kx_groups)
    if (!group->fips()) return false;
  const auto& algorithms = *provider.signature_verification_algorithms;
  for (const auto* algorithm : algorithms.all)
    if (!algorithm->fips()) return false;
  // The mapping is walked as well as the flat list, so an algorithm reachable through just one of
  // them still counts.
  for (const auto& entry : algorithms.mapping)
    for (const auto* algorithm : entry.algorithms)
      if (!algorithm->fips()) return false;
  return provider.secure_random->fips() && provider.key_provider->fips();
}

std::shared_ptr<const TlsCryptoProvider> install_default_tls_provider() {
  // Callers racing here wait for the first to finish, then all load the same provider. If building
  // it throws, the flag stays unset and a later call tries again.
  std::call_once(default_once, [] {
    // Stored atomically because process_default_tls_provider() may be loading the pointer at the
    // same moment, outside the once flag.
    std::atomic_store(&default_provider,
                      std::shared_ptr<const TlsCryptoProvider>(
                          std::make_shared<const TlsCryptoProvider>(default_tls_provider())));
  });
  return std::atomic_load(&default_provider);
}

// Null until install_default_tls_provider() has completed its store.
std::shared_ptr<const TlsCryptoProvider> process_default_tls_provider() {
  return std::atomic_load(&default_provider);
}

std::shared_ptr<const TlsCryptoProvider> backend_client_tls_provider() {
  if (auto installed = process_default_tls_provider()) return installed;
  // The fallback is not installed: each such call builds a separate provider, and a later install
  // still takes effect for subsequent calls.
  return std::make_shared<const TlsCryptoProvider>(aws_lc_tls_provider());
}

}  // namespace tarnix::tls
