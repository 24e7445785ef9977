// HKDF (RFC 5869) over libcrypto: extract then expand, with SHA-1 (the
// Shadowsocks AEAD session subkeys) or SHA-256.
#pragma once

#include <cstdint>
#include <expected>

#include "base/bytes.hpp"

namespace tarnix::crypto {

enum class HkdfHash : std::uint8_t { Sha1, Sha256 };

enum class HkdfError : std::uint8_t {
  OutputLength,  // empty, or longer than 255 hash lengths
};

// Fills out with out.size() bytes of output keying material. An empty salt
// stands for a salt of hash-length zeros, as the RFC defines; an empty info is
// no info.
std::expected<void, HkdfError> hkdf(HkdfHash hash, base::ByteSpan ikm, base::ByteSpan salt,
                                    base::ByteSpan info, base::MutableByteSpan out);

}  // namespace tarnix::crypto
