/*
 * Seals the client's version, the time and the short id into the 32-byte session id of a
 * ClientHello, and keeps the key used for it. The key comes from the X25519 agreement with the
 * server's public key, run through HKDF and salted from the hello's random. The hook made here
 * runs the sealing and puts the key in a shared slot, where the certificate verifier picks it up.
 * If sealing is impossible, the id is random and no key is stored.
 */
#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

#include "core/relay/reality_layer.hpp"
#include "crypto/aead.hpp"
#include "crypto/hkdf.hpp"
#include "tls/provider/secure_random.hpp"

// The sealed session id of a REALITY ClientHello, and the hook that writes it.
namespace tarnix::core::relay {

namespace {

// Offsets into the ClientHello handshake message: 4 bytes of handshake
// header, 2 of legacy version, then the 32-byte random.
constexpr std::size_t kRandomAt = 6;
constexpr std::size_t kSaltLen = 20;
// The 32-byte random is split in two: bytes 6 to 25 salt the key derivation and bytes 26 to 37 are
// the AEAD nonce. A hello must therefore have at least 38 bytes.
constexpr std::size_t kNonceAt = kRandomAt + kSaltLen;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kMinHello = kNonceAt + kNonceLen;

constexpr std::uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};

std::array<std::uint8_t, 32> random_id() {
  std::array<std::uint8_t, 32> id{};
  // The source falls back to /dev/urandom itself; should even that fail, an
  // all-zero id still lets the handshake go on (the server just won't know us).
  (void)tls::os_secure_random().fill(id);
  return id;
}

// Whole seconds since 1970 on the system clock, cut to 32 bits; 0 before 1970.
std::uint32_t reality_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The clock is clamped before the cast, since a negative count would turn into a large unsigned
  // time.
  return seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds);
}

}  // namespace

// The time is passed in, which makes the sealed result depend on the arguments alone. Whoever
// calls this must look at auth_key: when it is empty, the id is random filler.
RealitySeal seal_reality_session_id(const RealityParams& params, base::ByteSpan hello,
                                    const tls::ActiveKeyExchange* key_exchange,
                                    std::uint32_t unix_seconds) {
  const tls::RawKeyAgreement* agreement =
      key_exchange != nullptr ? key_exchange->raw_key_agreement() : nullptr;
  // A null key exchange, one without raw agreement, or a short hello ends here. This test must
  // come before the subspan calls, which need those 38 bytes.
  if (agreement == nullptr || hello.size() < kMinHello) return {random_id(), std::nullopt};

  const crypto::SecretBytes shared = agreement->shared_secret_with(params.public_key);
  RealityAuthKey auth_key{};
  if (!crypto::hkdf(crypto::HkdfHash::Sha256, shared.view(), hello.subspan(kRandomAt, kSaltLen),
                    kInfo, auth_key))
    return {random_id(), std::nullopt};

  // Layout of the 16 bytes: version at 0 to 2, a zero at 3, the time at 4 to 7 and the short id at
  // 8 to 15.
  std::array<std::uint8_t, 16> plain{};
  std::memcpy(plain.data(), params.client_version.data(), 3);
  plain[3] = 0;
  // Writes the time with its high byte first: 0x01020304 becomes 01 02 03 04 through shifts of 24,
  // 16, 8 and 0.
  for (int i = 0; i < 4; ++i)
    plain[4 + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(unix_seconds >> (24 - 8 * i));
  std::memcpy(plain.data() + 8, params.short_id.data(), 8);

  RealitySeal seal;
  auto aead = crypto::Aead::create(crypto::AeadAlgorithm::Aes256Gcm, auth_key);
  if (!aead) return {random_id(), std::nullopt};
  // The hello goes in as additional data, so the id opens only against the same hello bytes. The
  // 16 bytes of plaintext and the 16-byte GCM tag fill the 32-byte id exactly.
  const auto sealed = aead->seal(hello.subspan(kNonceAt, kNonceLen), hello, plain, seal.session_id);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!sealed || *sealed != seal.session_id.size()) {
    OPENSSL_cleanse(auth_key.data(), auth_key.size());
    return {random_id(), std::nullopt};
  }
  // Set only once sealing has succeeded, so a present key means that the id beside it was made
  // with it.
  seal.auth_key = auth_key;
  OPENSSL_cleanse(auth_key.data(), auth_key.size());
  return seal;
}

std::array<std::uint8_t, 32> reality_session_id(const RealityParams& params, base::ByteSpan hello,
                                                const tls::ActiveKeyExchange* key_exchange) {
  return seal_reality_session_id(params, hello, key_exchange, reality_now()).session_id;
}

void RealityAuthKeySlot::set(const RealityAuthKey& key) {
  std::lock_guard lock(mutex_);
  key_ = key;
}

// Returns a copy made under the lock, so the caller's key stays valid whatever happens to the slot
// later.
std::optional<RealityAuthKey> RealityAuthKeySlot::get() const {
  std::lock_guard lock(mutex_);
  return key_;
}

RealityAuthKeySlot::~RealityAuthKeySlot() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

// The hook owns copies of the parameters and a share of the slot, as it runs during the handshake,
// after this call has returned.
std::unique_ptr<tls::SessionIdHook> make_reality_session_id_hook(
    RealityParams params, std::shared_ptr<RealityAuthKeySlot> slot) {
  return tls::make_session_id_hook(
      [params, slot = std::move(slot)](base::ByteSpan hello,
                                       const tls::ActiveKeyExchange* key_exchange) {
        RealitySeal seal = seal_reality_session_id(params, hello, key_exchange, reality_now());
        // The key is stored before the id is returned, so it is in place before the server can
        // answer this hello. Without a key the slot is left untouched.
        if (seal.auth_key) {
          slot->set(*seal.auth_key);
          OPENSSL_cleanse(seal.auth_key->data(), seal.auth_key->size());
        }
        return seal.session_id;
      });
}

}  // namespace tarnix::core::relay
