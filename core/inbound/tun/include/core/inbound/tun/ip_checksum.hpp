// The Internet checksum (RFC 1071): the ones' complement of the ones'
// complement sum of 16-bit big-endian words, used by the IPv4 header (RFC 791),
// TCP (RFC 793) and UDP (RFC 768), the last two over a pseudo-header of the
// addresses, the protocol and the segment length (RFC 8200 section 8.1 for
// IPv6).
#pragma once

#include <cstdint>

#include "base/bytes.hpp"

namespace tarnix::core::inbound::tun {

// A running ones' complement sum. Pieces may have odd lengths: a piece that
// ends on an odd byte shifts the next piece, as if the bytes were one string.
class ChecksumSum {
 public:
  ChecksumSum& add(base::ByteSpan bytes);
  ChecksumSum& add_u16(std::uint16_t value);
  ChecksumSum& add_u32(std::uint32_t value);
  // The folded 16-bit sum (not complemented).
  std::uint16_t folded() const;
  // The checksum field's value: the complement of the folded sum.
  std::uint16_t checksum() const { return static_cast<std::uint16_t>(~folded()); }

 private:
  std::uint64_t sum_ = 0;
  bool odd_ = false;
};

// The IPv4 header checksum of `header` (20 to 60 bytes) with its checksum
// field (bytes 10 and 11) taken as zero.
std::uint16_t ipv4_header_checksum(base::ByteSpan header);

// The TCP or UDP checksum of `segment` (header with its checksum field zeroed,
// and payload) over the pseudo-header. Addresses are 4 or 16 bytes, both of the
// same length.
std::uint16_t transport_checksum(base::ByteSpan source, base::ByteSpan destination,
                                 std::uint8_t protocol, base::ByteSpan segment);
// The same with the segment in pieces (header, then payload where it lies).
std::uint16_t transport_checksum(base::ByteSpan source, base::ByteSpan destination,
                                 std::uint8_t protocol, base::ByteSpan header,
                                 base::ByteSpan payload);

// Incremental update (RFC 1624, eqn. 3): the checksum after the bytes `before`
// of the covered data were replaced by `after` (same even length, at an even
// offset of the covered data).
std::uint16_t checksum_replace(std::uint16_t checksum, base::ByteSpan before, base::ByteSpan after);

}  // namespace tarnix::core::inbound::tun
