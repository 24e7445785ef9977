// HpkeProvider and HpkeSealingContext over crypto/hpke. The identifiers of
// the TLS codec and of the crypto library are the registry values, so they
// convert by value.
#include "tls/provider/hpke_provider.hpp"

#include "crypto/hpke.hpp"

namespace tarnix::tls {
namespace {

// The casts check nothing, so an identifier the library does not know passes through unchanged;
// crypto_hpke_provider asks hpke_suite_supported before it builds anything on the result.
crypto::HpkeSuite crypto_suite(HpkeKem kem, HpkeSymmetricCipherSuite suite) {
  return {static_cast<crypto::HpkeKem>(kem), static_cast<crypto::HpkeKdf>(suite.kdf_id),
          static_cast<crypto::HpkeAead>(suite.aead_id)};
}

// Authentication leaves the switch for the last return, which also takes a value outside the
// enumeration, so each path yields an error.
TlsError to_tls_error(crypto::HpkeError error) {
  switch (error) {
    case crypto::HpkeError::RandomFailure:
      return TlsError::failed_to_get_random_bytes();
    case crypto::HpkeError::InvalidKey:
      return TlsError::general("HPKE: invalid ECH public key");
    case crypto::HpkeError::UnsupportedSuite:
      return TlsError::general("HPKE: unsupported suite");
    case crypto::HpkeError::MessageLimit:
      return TlsError::general("HPKE: message limit reached");
    case crypto::HpkeError::Authentication:
      break;
  }
  return TlsError::general("HPKE: authentication failed");
}

// Owns the library's context for as long as the caller keeps sealing, and turns its errors into
// TlsError.
class CryptoSealingContext final : public HpkeSealingContext {
 public:
  explicit CryptoSealingContext(crypto::HpkeContext context) : context_(std::move(context)) {}

  std::expected<Bytes, TlsError> seal(ByteSpan aad, ByteSpan plaintext) override {
    auto sealed = context_.seal(aad, plaintext);
    if (!sealed) return std::unexpected(to_tls_error(sealed.error()));
    return std::move(*sealed);
  }

 private:
  crypto::HpkeContext context_;
};

class CryptoHpkeProvider final : public HpkeProvider {
 public:
  CryptoHpkeProvider(HpkeKem kem, HpkeSymmetricCipherSuite suite) : ids_{kem, suite} {}

  // Sets up a fresh sender context for the receiver's public key on each call. The receiver needs
  // the returned enc to derive the same context, so it has to be sent along with the first sealed
  // message.
  std::expected<HpkeSealer, TlsError> start_sealer(ByteSpan info,
                                                   ByteSpan public_key) const override {
    auto sender =
        crypto::hpke_setup_base_sender(crypto_suite(ids_.kem, ids_.symmetric), public_key, info);
    if (!sender) return std::unexpected(to_tls_error(sender.error()));
    return HpkeSealer{std::move(sender->enc),
                      std::make_unique<CryptoSealingContext>(std::move(sender->context))};
  }

  HpkeSuiteIds suite_ids() const override { return ids_; }

 private:
  HpkeSuiteIds ids_;
};

}  // namespace

// Returns null for a suite the library does not support, so callers must test the pointer before
// use.
std::shared_ptr<const HpkeProvider> crypto_hpke_provider(HpkeKem kem,
                                                         HpkeSymmetricCipherSuite suite) {
  if (!crypto::hpke_suite_supported(crypto_suite(kem, suite))) return nullptr;
  return std::make_shared<CryptoHpkeProvider>(kem, suite);
}

}  // namespace tarnix::tls
