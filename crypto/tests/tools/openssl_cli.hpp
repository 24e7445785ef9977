// Test helpers that run the openssl command: independent vectors made at
// test time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tarnix::crypto::test {

// Lower-case hex without separators, and back.
std::string hex(base::ByteSpan bytes);
base::Bytes unhex(std::string_view text);

// `openssl enc -<cipher>` of the plaintext under the key with the zero
// vector, as one base64 line. With pad false the plaintext must be whole
// blocks and no padding is added (to make ciphertexts with bad padding).
std::string openssl_encrypt(std::string_view cipher, base::ByteSpan key, base::ByteSpan plain,
                            bool pad = true);

// The key, as lower-case hex, that `openssl enc -<cipher> -md md5 -nosalt`
// derives from the password (EVP_BytesToKey, one iteration). The password
// must not contain a single quote.
std::string openssl_bytes_to_key(std::string_view cipher, std::string_view password);

// SipHash-c-d of the data under the 16-byte key, from `openssl mac SIPHASH`
// (which prints the 64-bit result as its little-endian bytes).
std::uint64_t openssl_siphash(base::ByteSpan key, int c_rounds, int d_rounds, base::ByteSpan data);

}  // namespace tarnix::crypto::test
