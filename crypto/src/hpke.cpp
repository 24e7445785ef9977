// HPKE base mode: the key schedule over the KEM's shared secret and the
// sealing and opening contexts it yields.
#include "crypto/hpke.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "hpke_internal.hpp"

namespace tarnix::crypto {

using namespace hpke_detail;

// Gives key_schedule() its way to construct a context. That function sits in an unnamed namespace,
// so a class declared in a header could not name it as a friend.
struct HpkeContextAccess {
  static HpkeContext make(Aead aead, const std::array<std::uint8_t, 12>& base_nonce) {
    return HpkeContext(std::move(aead), base_nonce);
  }
};

namespace {

// First byte of the key schedule's context, so that the derived key and nonce depend on the mode.
constexpr std::uint8_t kModeBase = 0x00;

bool kem_supported(HpkeKem kem) {
  return kem == HpkeKem::X25519HkdfSha256 || kem == HpkeKem::P256HkdfSha256;
}

bool kdf_supported(HpkeKdf kdf) {
  return kdf == HpkeKdf::HkdfSha256 || kdf == HpkeKdf::HkdfSha384 || kdf == HpkeKdf::HkdfSha512;
}

// ExportOnly and unknown values give no algorithm, which makes hpke_suite_supported() refuse them:
// a context here can only seal and open.
std::optional<AeadAlgorithm> aead_algorithm(HpkeAead aead) {
  switch (aead) {
    case HpkeAead::Aes128Gcm:
      return AeadAlgorithm::Aes128Gcm;
    case HpkeAead::Aes256Gcm:
      return AeadAlgorithm::Aes256Gcm;
    case HpkeAead::ChaCha20Poly1305:
      return AeadAlgorithm::ChaCha20Poly1305;
    case HpkeAead::ExportOnly:
      break;
  }
  return std::nullopt;
}

// KeySchedule(mode_base, shared_secret, info, default_psk, default_psk_id).
std::expected<HpkeContext, HpkeError> key_schedule(const HpkeSuite& suite,
                                                   base::ByteSpan shared_secret,
                                                   base::ByteSpan info) {
  const auto algorithm = aead_algorithm(suite.aead);
  if (!algorithm) return std::unexpected(HpkeError::UnsupportedSuite);
  const base::Bytes suite_id = hpke_suite_id(suite);
  // Base mode has no pre-shared key, yet the hash of its empty id still has a fixed place in the
  // context and cannot be left out.
  const SecretBytes psk_id_hash = labeled_extract(suite.kdf, suite_id, {}, "psk_id_hash", {});
  const SecretBytes info_hash = labeled_extract(suite.kdf, suite_id, {}, "info_hash", info);
  // Mode byte, then both hashes: 1 + 32 + 32 = 65 bytes with SHA-256 and 129 with SHA-512. Both
  // sides must build the same bytes to reach the same keys.
  base::Bytes context{kModeBase};
  context.insert(context.end(), psk_id_hash.view().begin(), psk_id_hash.view().end());
  context.insert(context.end(), info_hash.view().begin(), info_hash.view().end());

  // The shared secret is the salt here, and the input keying material is the empty pre-shared key.
  const SecretBytes secret = labeled_extract(suite.kdf, suite_id, shared_secret, "secret", {});
  // Key and nonce come from the same secret and context; their labels and lengths keep them apart.
  const SecretBytes key =
      labeled_expand(suite.kdf, suite_id, secret.view(), "key", context, aead_key_size(*algorithm));
  const SecretBytes nonce =
      labeled_expand(suite.kdf, suite_id, secret.view(), "base_nonce", context, 12);
  auto aead = Aead::create(*algorithm, key.view());
  if (!aead) return std::unexpected(HpkeError::UnsupportedSuite);
  std::array<std::uint8_t, 12> base_nonce{};
  std::copy(nonce.view().begin(), nonce.view().end(), base_nonce.begin());
  HpkeContext result = HpkeContextAccess::make(std::move(*aead), base_nonce);
  wipe(base_nonce);
  return result;
}

}  // namespace

bool hpke_suite_supported(const HpkeSuite& suite) {
  return kem_supported(suite.kem) && kdf_supported(suite.kdf) &&
         aead_algorithm(suite.aead).has_value();
}

HpkeContext::~HpkeContext() {
  wipe(base_nonce_);
}

// XORs the sequence number, big-endian, into the last 8 bytes of the base nonce. Number 0 leaves
// it unchanged, 1 flips the lowest bit of byte 11, and 256 that of byte 10; the first 4 bytes stay
// as they are. The number is used up on return, whatever the caller then does with the nonce.
std::expected<std::array<std::uint8_t, 12>, HpkeError> HpkeContext::next_nonce() {
  // The nonce is 12 bytes, but a 64-bit counter runs out first.
  if (sequence_ == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(HpkeError::MessageLimit);
  std::array<std::uint8_t, 12> nonce = base_nonce_;
  for (int i = 0; i < 8; ++i)
    nonce[11 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  ++sequence_;
  return nonce;
}

// Returns the ciphertext with room for the tag, so even an empty plaintext gives kAeadTagSize
// bytes. If the AEAD fails, the sequence number stays spent, so its nonce is not used again.
std::expected<base::Bytes, HpkeError> HpkeContext::seal(base::ByteSpan aad,
                                                        base::ByteSpan plaintext) {
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  base::Bytes out(plaintext.size() + kAeadTagSize);
  auto sealed = aead_.seal(*nonce, aad, plaintext, out);
  if (!sealed) return std::unexpected(HpkeError::MessageLimit);
  return out;
}

// Texts must be opened in the order they were sealed, since the nonce comes from this side's own
// count and not from the message.
std::expected<base::Bytes, HpkeError> HpkeContext::open(base::ByteSpan aad,
                                                        base::ByteSpan ciphertext) {
  // Without this check the size computed below would wrap around. It stands before next_nonce(),
  // so a text that is too short costs no sequence number.
  if (ciphertext.size() < kAeadTagSize) return std::unexpected(HpkeError::Authentication);
  // The sequence number moves on only for a text that opened, so a forged
  // one does not put the two sides out of step.
  const std::uint64_t sequence = sequence_;
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  base::Bytes out(ciphertext.size() - kAeadTagSize);
  auto opened = aead_.open(*nonce, aad, ciphertext, out);
  if (!opened) {
    // Takes back the step made by next_nonce(): a failure at number 5 leaves the count at 5 for
    // the next text.
    sequence_ = sequence;
    return std::unexpected(HpkeError::Authentication);
  }
  return out;
}

// With the ephemeral pair given, the result is fully determined: the same pair, recipient and info
// yield the same key and base nonce. A pair must therefore serve one setup only, or two contexts
// would repeat nonces under one key.
std::expected<HpkeSenderContext, HpkeError> hpke_setup_base_sender_with_ephemeral(
    const HpkeSuite& suite, base::ByteSpan recipient_public, base::ByteSpan info,
    const HpkeKeyPair& ephemeral) {
  if (!hpke_suite_supported(suite)) return std::unexpected(HpkeError::UnsupportedSuite);
  auto encapsulated = kem_encap(suite.kem, recipient_public, ephemeral);
  if (!encapsulated) return std::unexpected(encapsulated.error());
  auto context = key_schedule(suite, encapsulated->shared_secret.view(), info);
  if (!context) return std::unexpected(context.error());
  return HpkeSenderContext{std::move(encapsulated->enc), std::move(*context)};
}

// Draws a new ephemeral pair for each call and drops it on return; only its public half lives on,
// as enc.
std::expected<HpkeSenderContext, HpkeError> hpke_setup_base_sender(const HpkeSuite& suite,
                                                                   base::ByteSpan recipient_public,
                                                                   base::ByteSpan info) {
  if (!hpke_suite_supported(suite)) return std::unexpected(HpkeError::UnsupportedSuite);
  auto ephemeral = hpke_generate_key_pair(suite.kem);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  return hpke_setup_base_sender_with_ephemeral(suite, recipient_public, info, *ephemeral);
}

// A different info, or a valid private key that is not the recipient's, is not noticed here. It
// leads to other keys, and shows up as Authentication when open() is called.
std::expected<HpkeContext, HpkeError> hpke_setup_base_receiver(const HpkeSuite& suite,
                                                               base::ByteSpan enc,
                                                               base::ByteSpan recipient_private,
                                                               base::ByteSpan info) {
  if (!hpke_suite_supported(suite)) return std::unexpected(HpkeError::UnsupportedSuite);
  auto shared = kem_decap(suite.kem, enc, recipient_private);
  if (!shared) return std::unexpected(shared.error());
  return key_schedule(suite, shared->view(), info);
}

}  // namespace tarnix::crypto
