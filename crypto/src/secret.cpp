/*
 * Overwrites secrets with OPENSSL_cleanse, which the optimiser does not remove, and compares
 * equal-length ones in constant time.
 */
#include "crypto/secret.hpp"

#include <openssl/crypto.h>

namespace tarnix::crypto {

void wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) {
  // Must precede clear(), which sets size() to 0.
  wipe(text.data(), text.size());
  text.clear();
}

void wipe(base::Bytes& bytes) {
  wipe(bytes.data(), bytes.size());
  bytes.clear();
}

bool equal_secret(base::ByteSpan a, base::ByteSpan b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnix::crypto
