// QUIC packet protection (RFC 9001 5.3): the packet number (and, on a path of
// a multipath connection, the path id) XORed into the IV, the header as
// additional data, the payload sealed in place with its tag kept apart.
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "crypto/error_scope.hpp"
#include "crypto/secret.hpp"
#include "quic_keys_contexts.hpp"
#include "tls/fault.hpp"
#include "tls/keys/quic_keys.hpp"

namespace tarnix::tls {
namespace detail {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
using FetchedCipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

// Fetched once rather than looked up on every key set-up.
const EVP_CIPHER* packet_cipher(AeadCipher cipher) {
  // The first call fetches all three ciphers, whichever one is asked for, and they are kept until
  // the process exits. A failed fetch is remembered as null and not tried again, and the
  // constructor below turns that null into bad_alloc.
  static const FetchedCipher aes128(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  static const FetchedCipher aes256(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  static const FetchedCipher chacha(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  switch (cipher) {
    case AeadCipher::Aes128Gcm:
      return aes128.get();
    case AeadCipher::Aes256Gcm:
      return aes256.get();
    case AeadCipher::ChaCha20Poly1305:
      return chacha.get();
  }
  return nullptr;
}

// EVP takes lengths as int, so a larger size must be refused before the casts in seal and open.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

// Sets the cipher and key once and leaves the nonce out. Each seal or open then supplies only a
// nonce and a direction, which avoids repeating the key set-up for every packet. The encrypting
// direction given here is therefore provisional.
QuicAeadContext::QuicAeadContext(AeadCipher cipher, base::ByteSpan key) {
  const EVP_CIPHER* evp = packet_cipher(cipher);
  if (evp == nullptr) throw std::bad_alloc();
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(evp)))
    internal_fault("QUIC packet key of the wrong length");
  crypto::ErrorScope errors;
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, evp, nullptr, key.data(), nullptr, 1) != 1)
    throw std::bad_alloc();
}

QuicAeadContext::~QuicAeadContext() {
  // Freeing the context cleanses its expanded key.
  EVP_CIPHER_CTX_free(ctx_);
}

// Encrypts over the payload itself. On false the buffer may already have been changed, unless the
// sizes were refused at the start.
bool QuicAeadContext::seal(const Iv& nonce, base::ByteSpan aad, base::MutableByteSpan payload,
                           QuicTag& tag) {
  if (!fits_int(payload.size()) || !fits_int(aad.size())) return false;
  crypto::ErrorScope errors;
  int n = 0;
  // Null cipher and key arguments keep those already in the context. The order is fixed by EVP:
  // nonce, additional data (passed with a null output), payload, final, and only then can the tag
  // be read. Empty spans skip their update call.
  return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
         (aad.empty() ||
          EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
         (payload.empty() || EVP_CipherUpdate(ctx_, payload.data(), &n, payload.data(),
                                              static_cast<int>(payload.size())) == 1) &&
         EVP_CipherFinal_ex(ctx_, payload.data() + payload.size(), &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()),
                             tag.data()) == 1;
}

bool QuicAeadContext::open(const Iv& nonce, base::ByteSpan aad, base::MutableByteSpan payload,
                           const QuicTag& tag) {
  // A size refusal comes before any decryption, so the payload is left as it was.
  if (!fits_int(payload.size()) || !fits_int(aad.size())) return false;
  // EVP takes the expected tag through a non-const pointer.
  QuicTag expected = tag;
  crypto::ErrorScope errors;
  int n = 0;
  // The payload is decrypted in place before its tag has been checked, so from here on the buffer
  // holds plaintext that is not yet authenticated. The expected tag has to be set before the final
  // call, which does the comparison.
  const bool ready = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
                     (aad.empty() || EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(),
                                                      static_cast<int>(aad.size())) == 1) &&
                     (payload.empty() || EVP_CipherUpdate(ctx_, payload.data(), &n, payload.data(),
                                                          static_cast<int>(payload.size())) == 1) &&
                     EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG,
                                         static_cast<int>(expected.size()), expected.data()) == 1;
  if (ready && EVP_CipherFinal_ex(ctx_, payload.data() + payload.size(), &n) == 1) return true;
  // Unauthenticated plaintext never reaches the caller.
  crypto::wipe(payload.data(), payload.size());
  return false;
}

}  // namespace detail

QuicPacketKey::QuicPacketKey(std::unique_ptr<detail::QuicAeadContext> aead, const Iv& iv,
                             std::uint64_t max_input_len, std::uint64_t confidentiality_limit,
                             std::uint64_t integrity_limit)
    : aead_(std::move(aead)),
      iv_(iv),
      max_input_len_(max_input_len),
      confidentiality_limit_(confidentiality_limit),
      integrity_limit_(integrity_limit) {}

// The move hands over the cipher context and leaves the source with a null one, so a moved-from
// key may only be assigned to or destroyed.
QuicPacketKey::QuicPacketKey(QuicPacketKey&&) noexcept = default;
QuicPacketKey& QuicPacketKey::operator=(QuicPacketKey&&) noexcept = default;

QuicPacketKey::~QuicPacketKey() {
  crypto::wipe(iv_);
}

// Builds the nonce from a copy of the IV. The path id goes big-endian into bytes 0 to 3 and the
// packet number into the last eight, so with a 12-byte IV the two do not overlap and each pair
// gives a distinct nonce. For path 1 and packet 0x0102, byte 3 is XORed with 0x01, byte 10 with
// 0x01 and byte 11 with 0x02.
Iv QuicPacketKey::nonce(std::uint32_t path_id, std::uint64_t packet_number) const {
  Iv nonce = iv_;
  for (std::size_t i = 0; i < 4; ++i)
    nonce[3 - i] ^= static_cast<std::uint8_t>(path_id >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i)
    nonce[kIvLen - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  return nonce;
}

// The payload keeps its length, and the tag is returned for the caller to place after it, where
// open expects to find it.
std::expected<QuicTag, TlsError> QuicPacketKey::seal(const Iv& nonce, base::ByteSpan header,
                                                     base::MutableByteSpan payload) {
  if (payload.size() > max_input_len_) return std::unexpected(TlsError::encrypt_error());
  QuicTag tag{};
  if (!aead_->seal(nonce, header, payload, tag)) return std::unexpected(TlsError::encrypt_error());
  return tag;
}

std::expected<base::MutableByteSpan, TlsError> QuicPacketKey::open(const Iv& nonce,
                                                                   base::ByteSpan header,
                                                                   base::MutableByteSpan payload) {
  // The first test keeps the subtraction in the second from wrapping. The limit applies to the
  // text without its tag.
  if (payload.size() < kQuicTagLen || payload.size() - kQuicTagLen > max_input_len_)
    return std::unexpected(TlsError::decrypt_error());
  // Splits the trailing tag from the ciphertext: with a 16-byte tag, a 1200-byte payload holds
  // 1184 bytes of text, and one of exactly 16 bytes holds none.
  const base::MutableByteSpan text = payload.first(payload.size() - kQuicTagLen);
  QuicTag tag;
  std::memcpy(tag.data(), payload.data() + text.size(), kQuicTagLen);
  if (!aead_->open(nonce, header, text, tag)) return std::unexpected(TlsError::decrypt_error());
  // A view into the caller's buffer, not a copy, so it is valid only as long as that buffer.
  return text;
}

std::expected<QuicTag, TlsError> QuicPacketKey::encrypt_in_place(std::uint64_t packet_number,
                                                                 base::ByteSpan header,
                                                                 base::MutableByteSpan payload) {
  // Path 0 leaves the first four IV bytes unchanged, so this is the plain single-path nonce and
  // matches the path variant called with id 0. A packet number must not be used twice under one
  // key, because the nonce would repeat.
  return seal(nonce(0, packet_number), header, payload);
}

std::expected<QuicTag, TlsError> QuicPacketKey::encrypt_in_place_for_path(
    std::uint32_t path_id, std::uint64_t packet_number, base::ByteSpan header,
    base::MutableByteSpan payload) {
  return seal(nonce(path_id, packet_number), header, payload);
}

std::expected<base::MutableByteSpan, TlsError> QuicPacketKey::decrypt_in_place(
    std::uint64_t packet_number, base::ByteSpan header, base::MutableByteSpan payload) {
  // Needs the full packet number, not the truncated form carried in the header, or the nonce will
  // differ from the sender's and the tag check will fail.
  return open(nonce(0, packet_number), header, payload);
}

std::expected<base::MutableByteSpan, TlsError> QuicPacketKey::decrypt_in_place_for_path(
    std::uint32_t path_id, std::uint64_t packet_number, base::ByteSpan header,
    base::MutableByteSpan payload) {
  return open(nonce(path_id, packet_number), header, payload);
}

}  // namespace tarnix::tls
