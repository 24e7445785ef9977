// AES in CBC mode with a zero initialisation vector and PKCS#7 padding (block
// size 16), the construction the service shares with the UI and the backend.
// The key length selects the variant: 16 bytes AES-128, 24 AES-192, 32
// AES-256. The vector is never transmitted, so equal plaintexts under one key
// give equal ciphertexts; callers accept that for their payloads.
#pragma once

#include <cstdint>
#include <expected>

#include "base/bytes.hpp"

namespace tarnix::crypto {

enum class AesCbcError : std::uint8_t {
  KeyLength,    // the key is not 16, 24 or 32 bytes long
  InputLength,  // the ciphertext is empty or not a multiple of 16 bytes
  Padding,      // the last block does not end in valid PKCS#7 padding
};

// Always whole blocks: one more block than the plaintext fills, the empty
// plaintext included.
std::expected<base::Bytes, AesCbcError> aes_cbc_encrypt(base::ByteSpan key, base::ByteSpan plain);

// The plaintext without its padding. Nothing of a failed decryption remains
// in memory.
std::expected<base::Bytes, AesCbcError> aes_cbc_decrypt(base::ByteSpan key, base::ByteSpan cipher);

}  // namespace tarnix::crypto
