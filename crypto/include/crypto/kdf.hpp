// Key derivation from a password text.
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/secret.hpp"

namespace tarnix::crypto {

// OpenSSL's EVP_BytesToKey with MD5, no salt and one iteration: the key is
// the first key_len bytes of D1 D2 ..., where D1 = MD5(password) and
// Di = MD5(Di-1 followed by password). The derivation of the classic
// Shadowsocks AEAD methods; a weak one (unsalted, a single fast hash), kept
// for compatibility with servers that expect it.
SecretBytes bytes_to_key_md5(std::string_view password, std::size_t key_len);

}  // namespace tarnix::crypto
