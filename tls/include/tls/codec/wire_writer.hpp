// The encoding side of the TLS message codec. Encoders append to a byte vector
// the caller owns and never fail. A length-prefixed field is written by
// reserving its prefix, appending the body and filling the prefix in with the
// number of bytes appended after it; the non-empty and maximum rules are
// enforced only when decoding, and callers keep every count within its prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"

namespace tarnix::tls {

using base::Bytes;
using base::ByteSpan;

// A reserved length prefix of 1, 2 or 3 bytes.
struct LengthPrefixMark {
  std::size_t at;
  std::uint8_t width;
};

inline LengthPrefixMark begin_length_prefix(Bytes& out, std::uint8_t width) {
  LengthPrefixMark mark{out.size(), width};
  out.insert(out.end(), width, 0xFF);
  return mark;
}

// Overwrites the reserved bytes with the count of bytes appended after them.
inline void finish_length_prefix(Bytes& out, LengthPrefixMark mark) {
  std::size_t n = out.size() - mark.at - mark.width;
  for (std::size_t i = 0; i < mark.width; ++i)
    out[mark.at + i] = static_cast<std::uint8_t>(n >> (8 * (mark.width - 1 - i)));
}

inline void put_u8(std::uint8_t v, Bytes& out) {
  out.push_back(v);
}
inline void put_u16(std::uint16_t v, Bytes& out) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_uint24(std::uint32_t v, Bytes& out) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_uint32(std::uint32_t v, Bytes& out) {
  put_u16(static_cast<std::uint16_t>(v >> 16), out);
  put_u16(static_cast<std::uint16_t>(v), out);
}
inline void put_raw(ByteSpan bytes, Bytes& out) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void put_vec8(ByteSpan bytes, Bytes& out) {
  put_u8(static_cast<std::uint8_t>(bytes.size()), out);
  put_raw(bytes, out);
}
inline void put_vec16(ByteSpan bytes, Bytes& out) {
  put_u16(static_cast<std::uint16_t>(bytes.size()), out);
  put_raw(bytes, out);
}
inline void put_vec24(ByteSpan bytes, Bytes& out) {
  put_uint24(static_cast<std::uint32_t>(bytes.size()), out);
  put_raw(bytes, out);
}

// An enumeration's wire code in its own width; an unnamed value writes the
// code it carries.
template <class E>
requires std::is_enum_v<E>
void put_code(E value, Bytes& out) {
  if constexpr (sizeof(E) == 1)
    put_u8(to_code(value), out);
  else
    put_u16(to_code(value), out);
}

inline std::uint16_t encode_cipher_suite(CipherSuite suite) {
  return to_code(suite);
}
inline void encode_extension_type(ExtensionType type, Bytes& out) {
  put_code(type, out);
}
inline void encode_cert_compression_algorithm(CertificateCompressionAlgorithm a, Bytes& out) {
  put_code(a, out);
}
inline void encode_key_update_request(KeyUpdateRequest request, Bytes& out) {
  put_code(request, out);
}
inline void encode_digitally_signed(SignatureScheme scheme, ByteSpan signature, Bytes& out) {
  put_code(scheme, out);
  put_vec16(signature, out);
}

}  // namespace tarnix::tls
