/*
 * Computes the Internet checksum used by IPv4, TCP, UDP and ICMPv6. Bytes are added piece by piece
 * to a running sum of big-endian 16-bit words, and the carries are folded back only when the
 * result is asked for.
 */
#include "core/inbound/tun/ip_checksum.hpp"

namespace tarnix::core::inbound::tun {

// Pieces may have odd lengths: `odd_` records that the last byte filled only the high half of a
// word. Adding {0x12} and then {0x34} sums 0x1200 + 0x34 = 0x1234, the same as adding both at
// once.
ChecksumSum& ChecksumSum::add(base::ByteSpan bytes) {
  std::size_t i = 0;
  if (odd_ && !bytes.empty()) {
    sum_ += bytes[0];
    odd_ = false;
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2)
    sum_ += static_cast<std::uint32_t>(bytes[i]) << 8 | bytes[i + 1];
  if (i < bytes.size()) {
    sum_ += static_cast<std::uint32_t>(bytes[i]) << 8;
    odd_ = true;
  }
  return *this;
}

ChecksumSum& ChecksumSum::add_u16(std::uint16_t value) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value)};
  return add(bytes);
}

ChecksumSum& ChecksumSum::add_u32(std::uint32_t value) {
  add_u16(static_cast<std::uint16_t>(value >> 16));
  return add_u16(static_cast<std::uint16_t>(value));
}

std::uint16_t ChecksumSum::folded() const {
  std::uint64_t sum = sum_;
  // One fold can carry again: 0x1ffff becomes 0x10000, then 1.
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t ipv4_header_checksum(base::ByteSpan header) {
  ChecksumSum sum;
  if (header.size() < 12) return sum.add(header).checksum();
  // Bytes 10 and 11 hold the checksum itself and count as zero, so the field need not be cleared
  // first.
  sum.add(header.first(10)).add(header.subspan(12));
  return sum.checksum();
}

std::uint16_t transport_checksum(base::ByteSpan source, base::ByteSpan destination,
                                 std::uint8_t protocol, base::ByteSpan header,
                                 base::ByteSpan payload) {
  ChecksumSum sum;
  sum.add(source).add(destination);
  const auto length = static_cast<std::uint32_t>(header.size() + payload.size());
  // The IPv4 pudding of the pseudo-header has a 16-bit length, the IPv6 one a 32-bit length.
  if (source.size() == 4) {
    sum.add_u16(protocol).add_u16(static_cast<std::uint16_t>(length));
  } else {
    sum.add_u32(length).add_u32(protocol);
  }
  sum.add(header).add(payload);
  return sum.checksum();
}

std::uint16_t transport_checksum(base::ByteSpan source, base::ByteSpan destination,
                                 std::uint8_t protocol, base::ByteSpan segment) {
  return transport_checksum(source, destination, protocol, segment, {});
}

std::uint16_t checksum_replace(std::uint16_t checksum, base::ByteSpan before,
                               base::ByteSpan after) {
  // HC' = ~(~HC + ~m + m'): subtracting m is adding its complement.
  ChecksumSum sum;
  // The old checksum is complemented to get back the sum it stands for. `before` is taken in whole
  // 16-bit words, so it must have an even length and start at an even offset.
  sum.add_u16(static_cast<std::uint16_t>(~checksum));
  for (std::size_t i = 0; i + 1 < before.size(); i += 2)
    sum.add_u16(static_cast<std::uint16_t>(~(before[i] << 8 | before[i + 1])));
  sum.add(after);
  return sum.checksum();
}

}  // namespace tarnix::core::inbound::tun
