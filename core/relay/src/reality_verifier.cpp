/*
 * Accepts a server certificate only if its signature field is an HMAC, under this connection's
 * auth key, of the Ed25519 public key it carries. The key comes from the slot that the session id
 * hook fills, so sealing must have succeeded before the certificate is checked. The TLS 1.3
 * handshake signature is then checked against the same certificate, which ties the live peer to
 * that public key. Each refusal is wrapped as a TlsError with a text of its own.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>

#include "core/relay/reality_layer.hpp"
#include "tls/error/other_error.hpp"
#include "tls/provider/handshake_signatures.hpp"

// Checking that the server is the REALITY server that derived this
// connection's auth key.
namespace tarnix::core::relay {

namespace {

// Carries a refusal's text through the TLS library's generic error type: display() gives it bare,
// debug() with the class name around it.
class RealityCertError final : public tls::ErrorObject {
 public:
  explicit RealityCertError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }
  std::string debug() const override { return "RealityCertError(\"" + text_ + "\")"; }

 private:
  std::string text_;
};

std::unexpected<tls::TlsError> refused(std::string text) {
  return std::unexpected(
      tls::TlsError::other(tls::make_other_error<RealityCertError>(std::move(text))));
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

}  // namespace

// No chain is built: the unnamed arguments, among them the intermediates and the server name, play
// no part. The proof rests on the auth key and the public key in the certificate.
std::expected<void, tls::TlsError> RealityServerVerifier::verify_server_cert(
    base::ByteSpan end_entity, std::span<const tls::OpaqueBytes>, const tls::ServerName&,
    base::ByteSpan, std::uint64_t) const {
  const auto auth_key = slot_->get();
  if (!auth_key) {
    return refused(
        "no REALITY auth key for this connection: the session id was not sealed, so no server "
        "can prove itself");
  }

  const unsigned char* der = end_entity.data();
  std::unique_ptr<X509, X509Free> cert(
      d2i_X509(nullptr, &der, static_cast<long>(end_entity.size())));
  // d2i_X509 moves `der` past what it has read, so any bytes left after the certificate cause a
  // refusal too.
  if (!cert || der != end_entity.data() + end_entity.size())
    return refused("not a REALITY server certificate: it does not parse");

  // Borrowed from `cert`, which must outlive it, and not to be freed here. It is null when the key
  // cannot be decoded.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  std::array<std::uint8_t, 32> public_key{};
  std::size_t public_key_len = public_key.size();
  // The order matters: null is ruled out first, then the key type, and only then are the raw 32
  // bytes read.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(key, public_key.data(), &public_key_len) != 1 ||
      public_key_len != public_key.size()) {
    return refused(
        "not a REALITY server certificate: its key is not Ed25519 (a real site's certificate, "
        "or a server that did not accept this client)");
  }

  // HMAC-SHA512 yields 64 bytes, the length of an Ed25519 signature, which is why it fits in the
  // certificate's signature field.
  std::array<std::uint8_t, 64> expected{};
  unsigned expected_len = 0;
  const bool computed =
      HMAC(EVP_sha512(), auth_key->data(), static_cast<int>(auth_key->size()), public_key.data(),
           public_key.size(), expected.data(), &expected_len) != nullptr &&
      expected_len == expected.size();
  const ASN1_BIT_STRING* signature = nullptr;
  // The signature pointer also belongs to `cert` and stays valid only as long as it does.
  X509_get0_signature(&signature, nullptr, cert.get());
  // The length must be tested before the comparison, which reads 64 bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  const bool matches =
      computed && signature != nullptr &&
      ASN1_STRING_length(signature) == static_cast<int>(expected.size()) &&
      CRYPTO_memcmp(ASN1_STRING_get0_data(signature), expected.data(), expected.size()) == 0;
  // Wiped before the branch, so that both outcomes leave no copy of the expected value on the
  // stack.
  OPENSSL_cleanse(expected.data(), expected.size());
  if (!matches) {
    return refused(
        "not a REALITY server certificate: it is not signed with this connection's auth key "
        "(another server, or one that did not accept this client)");
  }
  return {};
}

std::expected<void, tls::TlsError> RealityServerVerifier::verify_tls12_signature(
    base::ByteSpan, base::ByteSpan, const tls::DigitallySigned&) const {
  // The client config offers TLS 1.3 alone, so reaching this call already means the negotiation
  // went wrong.
  return refused("a REALITY server must not negotiate TLS 1.2");
}

std::expected<void, tls::TlsError> RealityServerVerifier::verify_tls13_signature(
    base::ByteSpan message, base::ByteSpan end_entity,
    const tls::DigitallySigned& signed_content) const {
  // The HMAC shows that the certificate was made for this connection. This check shows that the
  // peer also holds the private key belonging to it.
  return tls::check_tls13_handshake_signature(message, end_entity, signed_content, *algorithms_);
}

std::vector<tls::SignatureScheme> RealityServerVerifier::supported_verify_schemes() const {
  using S = tls::SignatureScheme;
  // verify_server_cert lets only Ed25519 keys through, so ED25519 is the entry that an accepted
  // server's signature depends on.
  return {S::RSA_PKCS1_SHA256,
          S::RSA_PKCS1_SHA384,
          S::RSA_PKCS1_SHA512,
          S::ECDSA_NISTP256_SHA256,
          S::ECDSA_NISTP384_SHA384,
          S::ECDSA_NISTP521_SHA512,
          S::RSA_PSS_SHA256,
          S::RSA_PSS_SHA384,
          S::RSA_PSS_SHA512,
          S::ED25519,
          S::ED448};
}

}  // namespace tarnix::core::relay
