// ML-KEM-768 (FIPS 203) as a key-exchange group: the client's share is the
// encapsulation key, the server's the ciphertext.
#include <utility>

#include "crypto/mlkem768.hpp"
#include "tls/provider/kx_group.hpp"

namespace tarnix::tls {
namespace {

namespace mlkem = crypto::mlkem768;

TlsError invalid_key_share() {
  return TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare);
}

// The client's side: holds the key pair from sending the encapsulation key until the server's
// ciphertext arrives.
class MlKemKeyExchange final : public ActiveKeyExchange {
 public:
  explicit MlKemKeyExchange(mlkem::KeyPair pair)
      : decapsulation_key_(std::move(pair.decapsulation_key)),
        encapsulation_key_(pair.encapsulation_key.begin(), pair.encapsulation_key.end()) {}

  std::expected<SharedSecret, TlsError> complete(base::ByteSpan ciphertext) && override {
    // The decapsulation key goes when this returns, whatever the result.
    mlkem::DecapsulationKey key = std::move(decapsulation_key_);
    // The exact length is required before first<kCiphertextLen>(), which has no check of its own
    // to rely on.
    if (ciphertext.size() != mlkem::kCiphertextLen) return std::unexpected(invalid_key_share());
    // Decapsulation reports no error: under ML-KEM's implicit rejection a corrupted ciphertext of
    // the right length yields an unrelated secret, and the mismatch only shows later in the
    // handshake.
    auto secret = mlkem::decapsulate(key, ciphertext.first<mlkem::kCiphertextLen>());
    SharedSecret out{base::ByteSpan(secret)};
    // Wiped only after out has been built from it; the other order would build the secret from
    // wiped bytes.
    crypto::wipe(secret);
    return out;
  }
  // A view into this object, valid only while the exchange lives.
  base::ByteSpan pub_key() const override { return encapsulation_key_; }
  NamedGroup group() const override { return NamedGroup::MLKEM768; }

 private:
  mlkem::DecapsulationKey decapsulation_key_;
  base::Bytes encapsulation_key_;
};

class MlKemGroup final : public KeyExchangeGroup {
 public:
  std::string debug() const override { return "MlKem { alg: ML_KEM_768, group: MLKEM768 }"; }
  std::expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start() const override {
    auto pair = mlkem::generate_key_pair();
    if (!pair) return std::unexpected(TlsError::general("key generation failed"));
    return std::make_unique<MlKemKeyExchange>(std::move(*pair));
  }
  // Replaces the inherited version, which would start a key pair and complete with it. A KEM
  // server has no key pair; it encapsulates to the client's key.
  std::expected<CompletedKeyExchange, TlsError> start_and_complete(
      base::ByteSpan peer) const override {
    return mlkem_encapsulate(peer);
  }
  NamedGroup name() const override { return NamedGroup::MLKEM768; }
  bool fips() const override { return false; }
  bool usable_for_version(ProtocolVersion version) const override {
    return version == ProtocolVersion::TLSv1_3;
  }
};

// constinit makes the compiler reject any run-time initialisation, so the group is usable even
// from other static initialisers.
constinit const MlKemGroup kMlKem768;

}  // namespace

const KeyExchangeGroup& mlkem768_group() {
  return kMlKem768;
}

// The server's side: the ciphertext takes the place of a public key in the result, and the secret
// goes with it.
std::expected<CompletedKeyExchange, TlsError> mlkem_encapsulate(base::ByteSpan encapsulation_key) {
  if (encapsulation_key.size() != mlkem::kEncapsulationKeyLen)
    return std::unexpected(invalid_key_share());
  // A key whose coefficients are not reduced mod q is refused here.
  auto result = mlkem::encapsulate(encapsulation_key.first<mlkem::kEncapsulationKeyLen>());
  // A wrong length and a refused key give the same error, as both mean the client sent a bad
  // share.
  if (!result) return std::unexpected(invalid_key_share());
  CompletedKeyExchange out{NamedGroup::MLKEM768,
                           base::Bytes(result->ciphertext.begin(), result->ciphertext.end()),
                           SharedSecret(base::ByteSpan(result->shared_secret))};
  crypto::wipe(result->shared_secret);
  return out;
}

}  // namespace tarnix::tls
