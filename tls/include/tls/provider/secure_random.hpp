// Where the client's random bytes come from: client randoms, ephemeral
// keys, disguised PSK binders. A provider holds one shared source.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <ranges>
#include <vector>

#include "base/bytes.hpp"
#include "tls/error/tls_error.hpp"

namespace tarnix::tls {

class SecureRandom {
 public:
  virtual ~SecureRandom() = default;
  // Fills the whole buffer, or reports false when no source could.
  [[nodiscard]] virtual bool fill(base::MutableByteSpan buffer) const = 0;
  virtual bool fips() const = 0;
};

// The operating system's generator: getrandom(2), asked in pieces; a piece it
// fails is asked of /dev/urandom instead, and only when both fail does the
// fill fail. Filling nothing asks neither.
class OsSecureRandom final : public SecureRandom {
 public:
  // Fills a whole piece or reports false.
  using Source = std::function<bool(base::MutableByteSpan piece)>;

  // getrandom(2) returns at most this many bytes per call.
  static constexpr std::size_t kMaxPiece = 33554431;

  OsSecureRandom();
  // With other sources and piece size, so tests can make either fail.
  OsSecureRandom(Source primary, Source fallback, std::size_t max_piece = kMaxPiece);

  bool fill(base::MutableByteSpan buffer) const override;
  bool fips() const override { return false; }

 private:
  Source primary_;
  Source fallback_;
  std::size_t max_piece_;
};

// The one shared instance of the operating system's source.
const OsSecureRandom& os_secure_random();

// fill, with the handshake's error for a failed source.
std::expected<void, TlsError> fill_random(const SecureRandom& random, base::MutableByteSpan buffer);

// One new random vector per byte string of `like`, each of that string's
// length (PSK binders disguised in an outer ClientHello).
template <std::ranges::input_range R>
std::expected<std::vector<base::Bytes>, TlsError> random_byte_vectors(const R& like,
                                                                      const SecureRandom& random) {
  std::vector<base::Bytes> out;
  for (const auto& bytes : like) {
    base::Bytes vector(std::ranges::size(bytes));
    if (!random.fill(vector)) return std::unexpected(TlsError::failed_to_get_random_bytes());
    out.push_back(std::move(vector));
  }
  return out;
}

}  // namespace tarnix::tls
