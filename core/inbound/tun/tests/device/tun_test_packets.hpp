// IPv4 packets for the device tests, built and read here so that the device
// is checked against nothing but the wire format.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace tarnix::core::inbound::tun::testing {

// Adds the carries above bit 15 back in, then complements. It has to loop because a fold can carry
// again: 0x1ffff becomes 0x10000, then 0x0001, and the result is 0xfffe.
inline std::uint16_t checksum_fold(std::uint32_t sum) {
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Sums big-endian 16-bit words and pads an odd last byte with zero, so 01 02 03 gives 0x0102 +
// 0x0300 = 0x0402. When sums are chained, every piece but the last must have an even length.
inline std::uint32_t checksum_add(std::uint32_t sum, base::ByteSpan bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t high = bytes[i];
    const std::uint32_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    sum += high << 8 | low;
  }
  return sum;
}

inline void put16(base::Bytes& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

inline std::uint16_t get16(base::ByteSpan in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

// An IPv4 packet (TTL 64, no options) with one UDP datagram, both checksums
// set.
inline base::Bytes udp_ipv4_packet(const boost::asio::ip::udp::endpoint& from,
                                   const boost::asio::ip::udp::endpoint& to,
                                   const std::string& payload) {
  const std::size_t udp_len = 8 + payload.size();
  base::Bytes packet(20 + udp_len, 0);
  packet[0] = 0x45;
  put16(packet, 2, static_cast<std::uint16_t>(packet.size()));
  packet[8] = 64;
  packet[9] = 17;
  // to_v4() throws for an IPv6 endpoint, so both ends must be IPv4.
  const auto src = from.address().to_v4().to_bytes();
  const auto dst = to.address().to_v4().to_bytes();
  std::copy(src.begin(), src.end(), packet.begin() + 12);
  std::copy(dst.begin(), dst.end(), packet.begin() + 16);
  // Bytes 10 and 11 are still zero here, as the sum requires. Any header field changed after this
  // line would make the checksum wrong.
  put16(packet, 10, checksum_fold(checksum_add(0, base::ByteSpan(packet).first(20))));

  put16(packet, 20, from.port());
  put16(packet, 22, to.port());
  put16(packet, 24, static_cast<std::uint16_t>(udp_len));
  std::copy(payload.begin(), payload.end(), packet.begin() + 28);
  // Pseudo-header: addresses, protocol, UDP length.
  std::uint32_t sum = checksum_add(0, base::ByteSpan(packet).subspan(12, 8));
  // The UDP length counts twice: here for the pseudo-header, and again as a field of the UDP
  // header summed below.
  sum += 17 + static_cast<std::uint32_t>(udp_len);
  std::uint16_t udp_sum = checksum_fold(checksum_add(sum, base::ByteSpan(packet).subspan(20)));
  // In UDP over IPv4 a zero checksum field means that none was computed, so a computed zero is
  // sent as 0xffff, its equal in ones' complement.
  put16(packet, 26, udp_sum == 0 ? 0xffff : udp_sum);
  return packet;
}

// The parts of an IPv4 packet the tests look at.
struct Ipv4Facts {
  std::uint8_t protocol = 0;
  std::uint16_t total_length = 0;
  boost::asio::ip::address_v4 source, destination;
  // Both stay 0 for other protocols and for packets too short to hold them.
  std::uint16_t source_port = 0, destination_port = 0;  // UDP and TCP
  std::string udp_payload;
};

// Reads the fields without verifying either checksum; anything under 20 bytes or not version 4
// gives nullopt.
inline std::optional<Ipv4Facts> read_ipv4(base::ByteSpan packet) {
  if (packet.size() < 20 || packet[0] >> 4 != 4) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t header = (packet[0] & 0x0f) * 4u;
  Ipv4Facts facts;
  facts.protocol = packet[9];
  facts.total_length = get16(packet, 2);
  boost::asio::ip::address_v4::bytes_type src{}, dst{};
  std::copy_n(packet.begin() + 12, 4, src.begin());
  std::copy_n(packet.begin() + 16, 4, dst.begin());
  facts.source = boost::asio::ip::address_v4(src);
  facts.destination = boost::asio::ip::address_v4(dst);
  if ((facts.protocol == 6 || facts.protocol == 17) && packet.size() >= header + 8) {
    facts.source_port = get16(packet, header);
    facts.destination_port = get16(packet, header + 2);
    // The payload runs to the end of the span, not to the UDP length field, so the caller has to
    // cut the span to the packet.
    if (facts.protocol == 17)
      facts.udp_payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(header) + 8,
                               packet.end());
  }
  return facts;
}

}  // namespace tarnix::core::inbound::tun::testing
