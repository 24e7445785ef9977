// HMAC with a suite's hash: the TLS 1.2 PRF's MAC and, through the HKDF
// provider, the TLS 1.3 Finished and binder MAC.
#pragma once

#include <cstddef>
#include <span>

#include "base/bytes.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/secret.hpp"
#include "tls/keys/secrets.hpp"
#include "tls/provider/hash.hpp"

namespace tarnix::tls {

// A MAC tag of the hash length; Finished values are tags, so it is compared in
// constant time and wiped like any secret.
using HmacTag = SecretBlock;

// The libcrypto HMAC digest of a suite hash.
crypto::HkdfHash hmac_hash(HashAlgorithm algorithm);

// An HMAC key; every sign starts from the key afresh.
class HmacKey {
 public:
  HmacKey(HashAlgorithm algorithm, base::ByteSpan key) : algorithm_(algorithm), key_(key) {}

  HmacTag sign(base::ByteSpan data) const { return sign_concat({}, std::span(&data, 1), {}); }
  // The MAC of first ‖ middle… ‖ last, without joining them.
  HmacTag sign_concat(base::ByteSpan first, std::span<const base::ByteSpan> middle,
                      base::ByteSpan last) const;
  std::size_t tag_len() const { return hash_output_len(algorithm_); }

 private:
  HashAlgorithm algorithm_;
  crypto::SecretBytes key_;
};

class HmacProvider {
 public:
  constexpr explicit HmacProvider(HashAlgorithm algorithm) : algorithm_(algorithm) {}

  HmacKey with_key(base::ByteSpan key) const { return HmacKey(algorithm_, key); }
  std::size_t hash_output_len() const { return tls::hash_output_len(algorithm_); }
  HashAlgorithm algorithm() const { return algorithm_; }
  bool fips() const { return false; }

 private:
  HashAlgorithm algorithm_;
};

inline constexpr HmacProvider kHmacSha256{HashAlgorithm::Sha256};
inline constexpr HmacProvider kHmacSha384{HashAlgorithm::Sha384};

}  // namespace tarnix::tls
