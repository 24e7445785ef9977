// Test helpers that run the openssl command: independent vectors made at
// test time.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tarnix::crypto::test {

std::string hex(base::ByteSpan bytes);

// `openssl enc -<cipher>` of the plaintext under the key with the zero
// vector, as one base64 line. With pad false the plaintext must be whole
// blocks and no padding is added (to make ciphertexts with bad padding).
std::string openssl_encrypt(std::string_view cipher, base::ByteSpan key, base::ByteSpan plain,
                            bool pad = true);

}  // namespace tarnix::crypto::test
