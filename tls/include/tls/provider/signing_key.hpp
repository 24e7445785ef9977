// Client-certificate keys: a DER private key loaded into a shared signing
// key, the signer it hands out for one of the schemes a server offers, and
// the client's TLS 1.3 CertificateVerify made with that signer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/secret.hpp"
#include "crypto/stored_pem.hpp"
#include "tls/codec/codes.hpp"
#include "tls/error/tls_error.hpp"

namespace tarnix::tls {

struct HandshakeFlight;

// The signature half of a scheme, by its TLS code.
enum class SignatureAlgorithm : std::uint8_t {
  Anonymous = 0,
  RSA = 1,
  DSA = 2,
  ECDSA = 3,
  ED25519 = 7,
  ED448 = 8,
};
// RSA for the PKCS#1 and PSS schemes, ECDSA for the ECDSA ones (SHA-1
// included), ED25519, ED448; nothing for every other scheme.
std::optional<SignatureAlgorithm> signature_algorithm_of(SignatureScheme scheme);
std::string_view debug_name(SignatureAlgorithm algorithm);

// A private key as DER bytes with their encoding.
struct PrivateKeyDer {
  enum class Format : std::uint8_t {
    Pkcs1,  // RSAPrivateKey
    Sec1,   // ECPrivateKey
    Pkcs8,  // PrivateKeyInfo / OneAsymmetricKey
  };
  Format format;
  crypto::SecretBytes der;
};

// A key read from PEM, in the form the configuration takes.
PrivateKeyDer private_key_der(crypto::PrivateKey key);

// Signs with one scheme. Made per handshake by SigningKey::choose_scheme.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string debug() const = 0;
  // A failure is General "signing failed".
  virtual std::expected<base::Bytes, TlsError> sign(base::ByteSpan message) const = 0;
  virtual SignatureScheme scheme() const = 0;
};

// A loaded private key; shared by every connection of a configuration, and
// never changed by signing.
class SigningKey {
 public:
  virtual ~SigningKey() = default;
  virtual std::string debug() const = 0;
  // A signer for a scheme of the offered list the key can serve, chosen by
  // the key's preference; nothing when there is none.
  virtual std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offered) const = 0;
  // The SubjectPublicKeyInfo DER.
  virtual base::Bytes public_key() const = 0;
  virtual SignatureAlgorithm algorithm() const = 0;
};

// A provider's key loader.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual std::string debug() const = 0;
  // RSA first, then ECDSA on each curve the provider knows, then Ed25519;
  // the first that takes the key wins. Nothing takes it: General "failed to
  // parse private key as RSA, ECDSA, or EdDSA".
  virtual std::expected<std::shared_ptr<const SigningKey>, TlsError> load_private_key(
      PrivateKeyDer key) const = 0;
  virtual bool fips() const = 0;
};

// The primary provider's loader: RSA, ECDSA P-256 and P-384, Ed25519.
std::shared_ptr<const KeyProvider> default_key_provider();
// The aws-lc provider's loader: also ECDSA P-521 and RSASSA-PSS PKCS#8 keys.
std::shared_ptr<const KeyProvider> aws_lc_key_provider();

// Signs the client's TLS 1.3 CertificateVerify content over the flight's
// transcript and adds the message to the flight (and so to the transcript).
// A signing failure is returned and nothing is added.
std::expected<void, TlsError> emit_tls13_certificate_verify(HandshakeFlight& flight,
                                                            const Signer& signer);

}  // namespace tarnix::tls
