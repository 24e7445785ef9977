/*
 * Turns Base64 text into checked UTF-8 through AES-CBC decryption, and encrypts bytes the opposite
 * way, AES-CBC first and Base64 second. A separate routine XORs stored bytes with a repeating key.
 */
#include "crypto/payload_cipher.hpp"

#include <stdexcept>

#include "base/utf8.hpp"
#include "crypto/aes_cbc.hpp"
#include "crypto/base64.hpp"
#include "crypto/secret.hpp"

namespace tarnix::crypto {

std::expected<std::string, PayloadFailure> decrypt_text(std::string_view text, base::ByteSpan key) {
  auto cipher = base64_decode(text);
  if (!cipher) return std::unexpected(PayloadFailure::NotBase64);
  auto plain = aes_cbc_decrypt(key, *cipher);
  if (!plain) return std::unexpected(PayloadFailure::Cipher);
  // Starts out as the failure so that valid and invalid text both reach the wipe below; the string
  // returned is a separate copy.
  std::expected<std::string, PayloadFailure> out = std::unexpected(PayloadFailure::NotUtf8);
  if (base::is_valid_utf8(*plain)) out = std::string(base::as_text(*plain));
  wipe(*plain);
  return out;
}

std::expected<std::string, PayloadFailure> decrypt_payload(std::string_view text, PayloadKey key) {
  return decrypt_text(text, key);
}

std::string encrypt_payload(base::ByteSpan data, PayloadKey key) {
  // A 32-byte key always selects AES-256; only an input beyond EVP's int
  // lengths (2 GiB) is refused, and no payload comes near that.
  auto cipher = aes_cbc_encrypt(key, data);
  if (!cipher) throw std::length_error("payload too large to encrypt");
  return base64_encode(*cipher);
}

base::Bytes unscramble_api_path(base::ByteSpan stored, PayloadKey key) {
  base::Bytes out(stored.size());
  // XOR undoes itself, so the same call also scrambles. The key repeats: with 32 key bytes,
  // stored[33] meets key[1].
  for (std::size_t i = 0; i < stored.size(); ++i)
    out[i] = stored[i] ^ key[i % key.size()];
  return out;
}

}  // namespace tarnix::crypto
