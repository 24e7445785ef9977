// HKDF (RFC 5869) over a suite's hash, the only extraction and expansion the
// TLS 1.3 key schedule and the QUIC keys use, and the HMAC of Finished and
// binder values.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/keys/secrets.hpp"
#include "tls/provider/hash.hpp"
#include "tls/provider/hmac.hpp"

namespace tarnix::tls {

class ActiveKeyExchange;

// More output than HKDF-Expand can give: 255 hash lengths.
struct HkdfOutputLengthError {
  friend bool operator==(HkdfOutputLengthError, HkdfOutputLengthError) = default;
};

// Expands one PRK, which it owns (a copy, wiped when dropped). The info is a
// list of pieces whose concatenation is the HKDF info, so an HKDF-Expand-Label
// is passed as its parts without joining them.
class PrkExpander {
 public:
  PrkExpander(HashAlgorithm algorithm, SecretBlock prk)
      : algorithm_(algorithm), prk_(std::move(prk)) {}

  // Fills all of out; more than 255 hash lengths fails before anything is
  // computed.
  std::expected<void, HkdfOutputLengthError> expand_slice(std::span<const base::ByteSpan> info,
                                                          base::MutableByteSpan out) const;
  std::expected<void, HkdfOutputLengthError> expand_slice(
      std::initializer_list<base::ByteSpan> info, base::MutableByteSpan out) const {
    return expand_slice(std::span(info.begin(), info.size()), out);
  }
  // One hash length of output.
  SecretBlock expand_block(std::span<const base::ByteSpan> info) const;
  SecretBlock expand_block(std::initializer_list<base::ByteSpan> info) const {
    return expand_block(std::span(info.begin(), info.size()));
  }
  std::size_t hash_len() const { return hash_output_len(algorithm_); }

 private:
  HashAlgorithm algorithm_;
  SecretBlock prk_;
};

// The HKDF of a TLS 1.3 suite. One static object per hash, shared by every
// connection; both providers compute it through the same library.
class HkdfProvider {
 public:
  constexpr explicit HkdfProvider(HashAlgorithm algorithm) : algorithm_(algorithm) {}

  // An absent salt is hash-length zeros, as is the input here.
  PrkExpander extract_from_zero_ikm(std::optional<base::ByteSpan> salt) const;
  PrkExpander extract_from_secret(std::optional<base::ByteSpan> salt, base::ByteSpan secret) const;
  // Completes the TLS 1.3 key exchange with the peer's share and extracts
  // from the shared secret, which is wiped straight after. A key-exchange
  // error is returned as it came.
  std::expected<PrkExpander, TlsError> extract_from_kx_shared_secret(
      std::optional<base::ByteSpan> salt, std::unique_ptr<ActiveKeyExchange> exchange,
      base::ByteSpan peer_pub_key) const;
  // An expander whose PRK is a copy of okm.
  PrkExpander expander_for_okm(const SecretBlock& okm) const;
  HmacTag hmac_sign(const SecretBlock& key, base::ByteSpan message) const;

  HashAlgorithm algorithm() const { return algorithm_; }
  std::size_t hash_len() const { return hash_output_len(algorithm_); }
  bool fips() const { return false; }

 private:
  HashAlgorithm algorithm_;
};

inline constexpr HkdfProvider kHkdfSha256{HashAlgorithm::Sha256};
inline constexpr HkdfProvider kHkdfSha384{HashAlgorithm::Sha384};

}  // namespace tarnix::tls
