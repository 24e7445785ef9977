// HKDF (RFC 5869) and HMAC over libcrypto, with SHA-1 (the Shadowsocks AEAD
// session subkeys), SHA-256 or SHA-384 (the TLS key schedules). The one-shot
// hkdf() runs extract then expand; the TLS key schedule keeps a PRK and expands
// it many times, so extract and expand are offered on their own as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/bytes.hpp"

namespace tarnix::crypto {

enum class HkdfHash : std::uint8_t { Sha1, Sha256, Sha384 };

// 20, 32 or 48.
std::size_t hkdf_hash_len(HkdfHash hash);
// The longest hash length of the list above.
inline constexpr std::size_t kHmacMaxLen = 48;

enum class HkdfError : std::uint8_t {
  OutputLength,  // empty (one-shot only), or longer than 255 hash lengths
};

// Fills out with out.size() bytes of output keying material. An empty salt
// stands for a salt of hash-length zeros, as the RFC defines; an empty info is
// no info.
std::expected<void, HkdfError> hkdf(HkdfHash hash, base::ByteSpan ikm, base::ByteSpan salt,
                                    base::ByteSpan info, base::MutableByteSpan out);

// HMAC under key over the concatenation of parts, into the first hash-length
// bytes of out (which must have room for them).
void hmac(HkdfHash hash, base::ByteSpan key, std::span<const base::ByteSpan> parts,
          base::MutableByteSpan out);

// HKDF-Extract: the PRK, hash-length bytes at the start of prk. An empty salt
// is the same as hash-length zeros.
void hkdf_extract(HkdfHash hash, base::ByteSpan salt, base::ByteSpan ikm,
                  base::MutableByteSpan prk);

// HKDF-Expand of prk with the info given as consecutive pieces (their
// concatenation is the info; nothing is copied together). Fills all of out;
// an empty out is fine and computes nothing.
std::expected<void, HkdfError> hkdf_expand(HkdfHash hash, base::ByteSpan prk,
                                           std::span<const base::ByteSpan> info,
                                           base::MutableByteSpan out);

}  // namespace tarnix::crypto
