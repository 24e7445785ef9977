// The payload cipher the service shares with the UI and the backend: a payload
// travels as the base64 text (strict decoder) of its AES-CBC ciphertext (zero
// vector, PKCS#7). The payload key is 32 bytes (AES-256); the link decryption
// uses the same construction with the user's token as the key.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tarnix::crypto {

using PayloadKey = std::span<const std::uint8_t, 32>;

// The codes callers log. A cipher failure has the code 0, the same number as
// Setup's success result; the codes are carried in this enumeration, never as
// a plain integer, so that a failed decryption cannot be taken for success by
// an accidental conversion. Read the number with failure_code() only where it
// is logged.
enum class PayloadFailure : std::int32_t {
  NotBase64 = -1,  // the text is not valid base64
  Cipher = 0,      // empty, not whole blocks, or bad padding
  NotUtf8 = -2,    // the plaintext is not valid UTF-8
};
constexpr std::int32_t failure_code(PayloadFailure f) {
  return static_cast<std::int32_t>(f);
}

// The payload construction under a key of any AES length (16, 24 or 32
// bytes); a key of another length is a cipher failure.
std::expected<std::string, PayloadFailure> decrypt_text(std::string_view text, base::ByteSpan key);

std::expected<std::string, PayloadFailure> decrypt_payload(std::string_view text, PayloadKey key);

// Cannot fail. The empty input gives one block (24 characters).
std::string encrypt_payload(base::ByteSpan data, PayloadKey key);
inline std::string encrypt_payload(std::string_view data, PayloadKey key) {
  return encrypt_payload(base::as_bytes(data), key);
}

// Byte i XOR key byte (i mod 32). The backend request paths are kept in the
// program in this form; the same call scrambles a plain path.
base::Bytes unscramble_api_path(base::ByteSpan stored, PayloadKey key);

}  // namespace tarnix::crypto
