// The IP packet codec of the TUN inbound: parses the packets the adapter
// hands over (any program's traffic, so every length is checked against the
// bytes that are really there), rewrites the IPv4, IPv6 and TCP headers in
// place, and builds UDP packets.
//
//   IPv4 (RFC 791):   20-byte header + options (header length 5 to 15 words)
//   IPv6 (RFC 8200):  40-byte header + extension headers (hop-by-hop,
//                     routing, destination options, fragment, AH)
//   then TCP (RFC 793, with options), UDP (RFC 768), ICMPv4 or ICMPv6.
//
// A fragment (IPv4 more-fragments set or offset other than 0, or an IPv6
// packet with a fragment header) has no transport header: only the first
// fragment would carry one, and it cannot be rewritten without the rest.
// Bytes after the IP packet's own length (link padding) are not part of it.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"

namespace tarnix::core::inbound::tun {

inline constexpr std::uint8_t kProtoHopByHop = 0;
inline constexpr std::uint8_t kProtoIcmpv4 = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoRouting = 43;
inline constexpr std::uint8_t kProtoFragment = 44;
inline constexpr std::uint8_t kProtoAuth = 51;
inline constexpr std::uint8_t kProtoIcmpv6 = 58;
inline constexpr std::uint8_t kProtoNoNext = 59;
inline constexpr std::uint8_t kProtoDestOptions = 60;

inline constexpr std::size_t kIpv4HeaderLen = 20;
inline constexpr std::size_t kIpv6HeaderLen = 40;
inline constexpr std::size_t kTcpHeaderLen = 20;
inline constexpr std::size_t kUdpHeaderLen = 8;

enum class PacketError {
  Empty,
  UnknownVersion,
  Ipv4HeaderTruncated,
  Ipv4HeaderLength,
  Ipv4TotalLength,
  Ipv6HeaderTruncated,
  Ipv6PayloadLength,
  Ipv6JumboPayload,
  ExtensionHeaderTruncated,
  TcpHeaderTruncated,
  TcpDataOffset,
  UdpHeaderTruncated,
  UdpLength,
  IcmpHeaderTruncated,
};
// A description for the log, such as "ipv4 total length exceeds packet".
std::string_view packet_error_text(PacketError error);

struct Ipv4Header {
  std::uint8_t header_words = 5;  // IHL: header length in 32-bit words
  std::uint8_t dscp = 0;
  std::uint8_t ecn = 0;
  std::uint16_t total_length = 0;
  std::uint16_t identification = 0;
  bool dont_fragment = false;
  bool more_fragments = false;
  bool reserved_flag = false;
  std::uint16_t fragment_offset = 0;  // in 8-byte units
  std::uint8_t ttl = 0;
  std::uint8_t protocol = 0;
  std::uint16_t checksum = 0;  // as read; recomputed when written
  std::array<std::uint8_t, 4> source{};
  std::array<std::uint8_t, 4> destination{};
  std::array<std::uint8_t, 40> options{};  // header_words * 4 - 20 bytes used

  std::size_t header_len() const { return std::size_t{header_words} * 4; }
  base::ByteSpan option_bytes() const {
    return base::ByteSpan(options).first(header_len() - kIpv4HeaderLen);
  }
  bool is_fragment() const { return more_fragments || fragment_offset != 0; }
  friend bool operator==(const Ipv4Header&, const Ipv4Header&) = default;
};

struct Ipv6Header {
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;  // 20 bits
  std::uint16_t payload_length = 0;
  std::uint8_t next_header = 0;  // of the fixed header (first extension or transport)
  std::uint8_t hop_limit = 0;
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  friend bool operator==(const Ipv6Header&, const Ipv6Header&) = default;
};

struct TcpHeader {
  static constexpr std::uint16_t kFin = 0x001;
  static constexpr std::uint16_t kSyn = 0x002;
  static constexpr std::uint16_t kRst = 0x004;
  static constexpr std::uint16_t kPsh = 0x008;
  static constexpr std::uint16_t kAck = 0x010;
  static constexpr std::uint16_t kUrg = 0x020;
  static constexpr std::uint16_t kEce = 0x040;
  static constexpr std::uint16_t kCwr = 0x080;
  static constexpr std::uint16_t kNs = 0x100;

  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgement = 0;
  std::uint8_t data_offset = 5;  // header length in 32-bit words
  std::uint8_t reserved = 0;     // the three bits before NS
  std::uint16_t flags = 0;       // the nine flag bits, NS to FIN
  std::uint16_t window = 0;
  std::uint16_t checksum = 0;
  std::uint16_t urgent_pointer = 0;
  std::array<std::uint8_t, 40> options{};  // data_offset * 4 - 20 bytes used

  std::size_t header_len() const { return std::size_t{data_offset} * 4; }
  base::ByteSpan option_bytes() const {
    return base::ByteSpan(options).first(header_len() - kTcpHeaderLen);
  }
  bool has(std::uint16_t flag) const { return (flags & flag) != 0; }
  friend bool operator==(const TcpHeader&, const TcpHeader&) = default;
};

struct UdpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t length = 0;  // header and payload
  std::uint16_t checksum = 0;
  friend bool operator==(const UdpHeader&, const UdpHeader&) = default;
};

// ICMPv4 or ICMPv6 (by the packet's IP version): the common four bytes and
// the four that follow (identifier and sequence of an echo, ...).
struct IcmpHeader {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t checksum = 0;
  std::array<std::uint8_t, 4> rest{};
  friend bool operator==(const IcmpHeader&, const IcmpHeader&) = default;
};

using IpHeader = std::variant<Ipv4Header, Ipv6Header>;
using TransportHeader = std::variant<std::monostate, TcpHeader, UdpHeader, IcmpHeader>;

struct ParsedPacket {
  IpHeader ip;
  // The upper-layer protocol after the extension headers (IPv6) or the
  // protocol field (IPv4); for an IPv6 fragment the next header of the
  // fragment header.
  std::uint8_t protocol = 0;
  bool fragment = false;
  std::size_t transport_offset = 0;  // where the transport header starts
  TransportHeader transport;         // empty for fragments and other protocols
  std::size_t payload_offset = 0;    // after the transport header
  std::size_t payload_length = 0;    // transport payload (to the packet's end)
  std::size_t packet_length = 0;     // the IP packet's own length

  bool is_ipv4() const { return std::holds_alternative<Ipv4Header>(ip); }
  const TcpHeader* tcp() const { return std::get_if<TcpHeader>(&transport); }
  const UdpHeader* udp() const { return std::get_if<UdpHeader>(&transport); }
  const IcmpHeader* icmp() const { return std::get_if<IcmpHeader>(&transport); }
  base::ByteSpan source_address() const;
  base::ByteSpan destination_address() const;
  friend bool operator==(const ParsedPacket&, const ParsedPacket&) = default;
};

// The IPv4 (4 bytes) or IPv6 (16 bytes) address of a header field, as
// source_address() and destination_address() give them.
boost::asio::ip::address ip_address_of(base::ByteSpan bytes);

// Parses one packet. The headers are copied out; `packet` is not kept.
std::expected<ParsedPacket, PacketError> parse_ip_packet(base::ByteSpan packet);

// Writes the header at the start of `out` (which must hold header_len() or 40
// bytes): the IPv4 header gets a freshly computed checksum.
void write_ipv4_header(const Ipv4Header& header, base::MutableByteSpan out);
void write_ipv6_header(const Ipv6Header& header, base::MutableByteSpan out);
// Writes the TCP header with its options as given (checksum included).
void write_tcp_header(const TcpHeader& header, base::MutableByteSpan out);

// Builds a complete IPv4 or IPv6 UDP packet with both checksums. The IPv4
// packet has identification 0 and don't-fragment set; the IPv6 packet traffic
// class and flow label 0. The payload must fit: at most 65535 - 28 bytes
// (IPv4) or 65535 - 8 (IPv6); nothing is returned otherwise.
std::optional<base::Bytes> build_ipv4_udp_packet(const std::array<std::uint8_t, 4>& source,
                                                 std::uint16_t source_port,
                                                 const std::array<std::uint8_t, 4>& destination,
                                                 std::uint16_t destination_port, std::uint8_t ttl,
                                                 base::ByteSpan payload);
std::optional<base::Bytes> build_ipv6_udp_packet(const std::array<std::uint8_t, 16>& source,
                                                 std::uint16_t source_port,
                                                 const std::array<std::uint8_t, 16>& destination,
                                                 std::uint16_t destination_port,
                                                 std::uint8_t hop_limit, base::ByteSpan payload);

}  // namespace tarnix::core::inbound::tun
