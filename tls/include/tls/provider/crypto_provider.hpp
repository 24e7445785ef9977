// A crypto provider: the one record from which the TLS client takes every
// cryptographic choice — the cipher suites and key-exchange groups it offers,
// in preference order, the signature schemes it can verify, its random source
// and its private-key loader. Two are built: the primary provider, which the
// service installs as the process default, and the "aws-lc" provider of the
// backend HTTPS client (here on the same libcrypto primitives; it differs in
// its group and scheme lists and in its AES-GCM sealing keys). A provider is
// immutable once built and shared by everything made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tls/codec/codes.hpp"
#include "tls/keys/hkdf.hpp"
#include "tls/keys/record_protection.hpp"
#include "tls/keys/tls12_secrets.hpp"
#include "tls/provider/hash.hpp"
#include "tls/provider/kx_group.hpp"
#include "tls/provider/secure_random.hpp"
#include "tls/provider/signature_verification.hpp"
#include "tls/provider/signing_key.hpp"

namespace tarnix::tls {

// Records one key may protect before it is renewed (TLS 1.3) or the
// connection closes (TLS 1.2).
inline constexpr std::uint64_t kAesGcmConfidentialityLimit = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kNoConfidentialityLimit = ~std::uint64_t{0};

struct CipherSuiteCommon {
  CipherSuite suite;
  const HashProvider* hash;
  std::uint64_t confidentiality_limit;
};

class QuicKeyAlgorithm;

struct Tls13CipherSuite {
  CipherSuiteCommon common;
  const HkdfProvider* hkdf;
  const Tls13Aead* aead;
  // The QUIC packet and header keys of this suite (tls/keys/quic_keys.hpp);
  // a suite without them is never offered over QUIC.
  const QuicKeyAlgorithm* quic;
};

struct Tls12CipherSuite {
  CipherSuiteCommon common;
  KeyExchangeAlgorithm kx;
  // The schemes the server may sign its key exchange with under this suite.
  std::span<const SignatureScheme> sign;
  const Tls12Aead* aead;
  const Tls12Prf* prf;
};

class SupportedCipherSuite {
 public:
  SupportedCipherSuite(const Tls13CipherSuite& suite) : suite_(&suite) {}
  SupportedCipherSuite(const Tls12CipherSuite& suite) : suite_(&suite) {}

  const CipherSuiteCommon& common() const;
  CipherSuite suite() const { return common().suite; }
  ProtocolVersion version() const;
  // The TLS 1.3 or TLS 1.2 record, or nothing for the other version.
  const Tls13CipherSuite* tls13() const;
  const Tls12CipherSuite* tls12() const;

  friend bool operator==(const SupportedCipherSuite&, const SupportedCipherSuite&) = default;

 private:
  std::variant<const Tls13CipherSuite*, const Tls12CipherSuite*> suite_;
};

struct TlsCryptoProvider {
  std::vector<SupportedCipherSuite> cipher_suites;
  std::vector<const KeyExchangeGroup*> kx_groups;
  const WebPkiSupportedAlgorithms* signature_verification_algorithms;
  const SecureRandom* secure_random;
  std::shared_ptr<const KeyProvider> key_provider;

  std::string debug() const;
};

// Each call builds a new provider: fresh copies of the suite and group lists,
// everything else shared static objects.
TlsCryptoProvider default_tls_provider();
TlsCryptoProvider aws_lc_tls_provider();

// True only when every component is (none is, in this build).
bool crypto_provider_fips(const TlsCryptoProvider& provider);

// The process-wide default: the first installation wins and is never
// replaced; concurrent installers wait for it. Returns the installed one.
std::shared_ptr<const TlsCryptoProvider> install_default_tls_provider();
// Nothing until installed.
std::shared_ptr<const TlsCryptoProvider> process_default_tls_provider();
// The backend HTTPS client's provider: the process default when installed,
// otherwise an aws-lc provider of its own.
std::shared_ptr<const TlsCryptoProvider> backend_client_tls_provider();

}  // namespace tarnix::tls
