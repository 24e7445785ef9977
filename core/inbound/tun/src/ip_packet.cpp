/*
 * Decodes raw IPv4 and IPv6 packets into header structures and writes such structures back as
 * bytes. Parsing picks the IP version from the first byte, checks the lengths of the IP layer,
 * finds the transport header and then decodes TCP, UDP or ICMP, unless the packet is a fragment.
 * In the other direction, the UDP packet builders size a buffer, write the IP header and then the
 * datagram behind it. Multi-byte fields pass through big-endian load and store helpers that do no
 * bounds checks, so lengths must be settled before they are called.
 */
#include "core/inbound/tun/ip_packet.hpp"

#include <algorithm>

#include "core/inbound/tun/ip_checksum.hpp"

namespace tarnix::core::inbound::tun {

namespace {

// Reads in network byte order: the bytes 0x01 0xbb give 443. The caller must have checked that at
// + 1 is inside the span.
std::uint16_t load_u16(base::ByteSpan bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
std::uint32_t load_u32(base::ByteSpan bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}
void store_u16(base::MutableByteSpan bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}
void store_u32(base::MutableByteSpan bytes, std::size_t at, std::uint32_t value) {
  store_u16(bytes, at, static_cast<std::uint16_t>(value >> 16));
  store_u16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

// These are the headers parse_ipv6 steps over. Any other value ends the chain and is taken as the
// transport protocol.
bool is_extension_header(std::uint8_t next) {
  return next == kProtoHopByHop || next == kProtoRouting || next == kProtoFragment ||
         next == kProtoAuth || next == kProtoDestOptions;
}

// Decodes the transport header of `segment` (from the transport header to
// the IP packet's end) into `out`.
std::expected<void, PacketError> parse_transport(base::ByteSpan segment, bool ipv4,
                                                 ParsedPacket& out) {
  // Until a known transport is decoded, the whole segment counts as payload. A protocol that
  // matches no branch below keeps these values and is still a success.
  out.payload_offset = out.transport_offset;
  out.payload_length = segment.size();
  if (out.protocol == kProtoTcp) {
    if (segment.size() < kTcpHeaderLen) return std::unexpected(PacketError::TcpHeaderTruncated);
    TcpHeader tcp;
    tcp.source_port = load_u16(segment, 0);
    tcp.destination_port = load_u16(segment, 2);
    tcp.sequence = load_u32(segment, 4);
    tcp.acknowledgement = load_u32(segment, 8);
    // The upper four bits give the header length in 32-bit words: 0x50 means 5 words, or 20 bytes.
    tcp.data_offset = segment[12] >> 4;
    tcp.reserved = (segment[12] >> 1) & 0x7;
    // There are nine flag bits: the lowest bit of byte 12 becomes bit 8, above the eight flags in
    // byte 13.
    tcp.flags = static_cast<std::uint16_t>((segment[12] & 0x1) << 8 | segment[13]);
    tcp.window = load_u16(segment, 14);
    tcp.checksum = load_u16(segment, 16);
    tcp.urgent_pointer = load_u16(segment, 18);
    const std::size_t header_len = tcp.header_len();
    // Both bounds are needed before the options are copied: a length under the fixed header would
    // make the subtraction below wrap, and one past the segment would read beyond it.
    if (header_len < kTcpHeaderLen || header_len > segment.size())
      return std::unexpected(PacketError::TcpDataOffset);
    // A data offset of at most 15 words leaves at most 40 bytes of options.
    std::copy_n(segment.begin() + kTcpHeaderLen, header_len - kTcpHeaderLen, tcp.options.begin());
    out.payload_offset = out.transport_offset + header_len;
    out.payload_length = segment.size() - header_len;
    out.transport = tcp;
  } else if (out.protocol == kProtoUdp) {
    if (segment.size() < kUdpHeaderLen) return std::unexpected(PacketError::UdpHeaderTruncated);
    UdpHeader udp;
    udp.source_port = load_u16(segment, 0);
    udp.destination_port = load_u16(segment, 2);
    udp.length = load_u16(segment, 4);
    udp.checksum = load_u16(segment, 6);
    // The UDP length covers header and data, so it can't be below 8. It may be shorter than the
    // segment.
    if (udp.length < kUdpHeaderLen || udp.length > segment.size())
      return std::unexpected(PacketError::UdpLength);
    out.payload_offset = out.transport_offset + kUdpHeaderLen;
    // The payload follows the UDP length, not the segment size: a length of 12 in a 20-byte
    // segment gives 4 payload bytes, and the rest is left out.
    out.payload_length = udp.length - kUdpHeaderLen;
    out.transport = udp;
  } else if (out.protocol == (ipv4 ? kProtoIcmpv4 : kProtoIcmpv6)) {
    // ICMP is matched only within its own IP family; an ICMPv6 protocol number inside IPv4 is left
    // undecoded. The 8 bytes are type, code, checksum and the four type-dependent bytes kept in
    // `rest`.
    if (segment.size() < 8) return std::unexpected(PacketError::IcmpHeaderTruncated);
    IcmpHeader icmp;
    icmp.type = segment[0];
    icmp.code = segment[1];
    icmp.checksum = load_u16(segment, 2);
    std::copy_n(segment.begin() + 4, 4, icmp.rest.begin());
    out.payload_offset = out.transport_offset + 8;
    out.payload_length = segment.size() - 8;
    out.transport = icmp;
  }
  return {};
}

// Fills the header from the fixed 20 bytes first and checks the lengths afterwards. The version
// was already checked by parse_ip_packet.
std::expected<ParsedPacket, PacketError> parse_ipv4(base::ByteSpan packet) {
  if (packet.size() < kIpv4HeaderLen) return std::unexpected(PacketError::Ipv4HeaderTruncated);
  Ipv4Header ip;
  // The low half of the first byte counts 32-bit words: 0x45 gives 5 words, a 20-byte header
  // without options.
  ip.header_words = packet[0] & 0x0f;
  ip.dscp = packet[1] >> 2;
  ip.ecn = packet[1] & 0x3;
  ip.total_length = load_u16(packet, 2);
  ip.identification = load_u16(packet, 4);
  const std::uint16_t flags_offset = load_u16(packet, 6);
  ip.reserved_flag = (flags_offset & 0x8000) != 0;
  ip.dont_fragment = (flags_offset & 0x4000) != 0;
  ip.more_fragments = (flags_offset & 0x2000) != 0;
  // The fragment offset stays in the wire's units of 8 bytes: a value of 185 means byte 1480.
  ip.fragment_offset = flags_offset & 0x1fff;
  ip.ttl = packet[8];
  ip.protocol = packet[9];
  ip.checksum = load_u16(packet, 10);
  std::copy_n(packet.begin() + 12, 4, ip.source.begin());
  std::copy_n(packet.begin() + 16, 4, ip.destination.begin());
  const std::size_t header_len = ip.header_len();
  if (header_len < kIpv4HeaderLen) return std::unexpected(PacketError::Ipv4HeaderLength);
  // The buffer may be longer than the total length; what lies behind it is ignored. The total
  // length must fit the buffer and hold the header, or the subspan and the subtractions below
  // would run out of range.
  if (ip.total_length > packet.size()) return std::unexpected(PacketError::Ipv4TotalLength);
  if (header_len > ip.total_length) return std::unexpected(PacketError::Ipv4HeaderLength);
  std::copy_n(packet.begin() + kIpv4HeaderLen, header_len - kIpv4HeaderLen, ip.options.begin());

  ParsedPacket out{.ip = ip};
  out.protocol = ip.protocol;
  out.fragment = ip.is_fragment();
  out.packet_length = ip.total_length;
  out.transport_offset = header_len;
  out.payload_offset = header_len;
  out.payload_length = ip.total_length - header_len;
  // A fragment may hold only part of a transport header, or none of it, so its transport is not
  // decoded and everything after the IP header counts as payload.
  if (!out.fragment) {
    auto transport =
        parse_transport(packet.subspan(header_len, ip.total_length - header_len), true, out);
    if (!transport) return std::unexpected(transport.error());
  }
  return out;
}

// Walks the extension header chain to the transport header. `at` is the offset of the header being
// looked at and `next` its type, and `at` stays at or below `end`, so `end - at` can't wrap.
std::expected<ParsedPacket, PacketError> parse_ipv6(base::ByteSpan packet) {
  if (packet.size() < kIpv6HeaderLen) return std::unexpected(PacketError::Ipv6HeaderTruncated);
  Ipv6Header ip;
  // The traffic class straddles two bytes: 0x6a 0xb0 gives 0xab.
  ip.traffic_class = static_cast<std::uint8_t>((packet[0] & 0x0f) << 4 | packet[1] >> 4);
  ip.flow_label = (load_u32(packet, 0) & 0xfffff);
  ip.payload_length = load_u16(packet, 4);
  ip.next_header = packet[6];
  ip.hop_limit = packet[7];
  std::copy_n(packet.begin() + 8, 16, ip.source.begin());
  std::copy_n(packet.begin() + 24, 16, ip.destination.begin());
  // A payload length of 0 with a hop-by-hop header is a jumbogram (RFC 2675),
  // which no adapter MTU can carry.
  if (ip.payload_length == 0 && ip.next_header == kProtoHopByHop)
    return std::unexpected(PacketError::Ipv6JumboPayload);
  // The payload length counts the extension headers but not the fixed 40 bytes. Bytes beyond `end`
  // are ignored.
  const std::size_t end = kIpv6HeaderLen + ip.payload_length;
  if (end > packet.size()) return std::unexpected(PacketError::Ipv6PayloadLength);

  ParsedPacket out{.ip = ip};
  out.packet_length = end;
  std::uint8_t next = ip.next_header;
  std::size_t at = kIpv6HeaderLen;
  // Every extension header is at least 8 bytes long, so this ends.
  while (is_extension_header(next)) {
    // The length byte at `at + 1` may be read only after this check.
    if (end - at < 8) return std::unexpected(PacketError::ExtensionHeaderTruncated);
    std::size_t length = 8;
    if (next == kProtoAuth) {
      // The authentication header counts 4-byte units less two: a length byte of 4 gives (4 + 2) *
      // 4 = 24 bytes.
      length = (std::size_t{packet[at + 1]} + 2) * 4;
    } else if (next != kProtoFragment) {
      // The other headers count 8-byte units beyond the first 8 bytes, so a length byte of 1 gives
      // 16. A fragment header has no length byte and keeps the fixed 8.
      length = (std::size_t{packet[at + 1]} + 1) * 8;
    }
    if (length > end - at) return std::unexpected(PacketError::ExtensionHeaderTruncated);
    // The first byte of an extension header names the type of the one after it. It must be read
    // before `at` moves on.
    const std::uint8_t following = packet[at];
    const bool fragment_header = next == kProtoFragment;
    at += length;
    next = following;
    if (fragment_header) {
      // What follows a fragment header may be a piece from the middle of the original packet, so
      // the walk stops here. The protocol reported is then the one the fragment header names.
      out.fragment = true;
      break;
    }
  }
  out.protocol = next;
  out.transport_offset = at;
  out.payload_offset = at;
  out.payload_length = end - at;
  // A chain that ends in "no next header" has no transport; any bytes left are reported as
  // payload.
  if (!out.fragment && next != kProtoNoNext) {
    auto transport = parse_transport(packet.subspan(at, end - at), false, out);
    if (!transport) return std::unexpected(transport.error());
  }
  return out;
}

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator that is not handled. The
// text after it serves values outside the enumeration.
std::string_view packet_error_text(PacketError error) {
  switch (error) {
    case PacketError::Empty:
      return "empty packet";
    case PacketError::UnknownVersion:
      return "unknown ip version";
    case PacketError::Ipv4HeaderTruncated:
      return "ipv4 header truncated";
    case PacketError::Ipv4HeaderLength:
      return "ipv4 header length out of range";
    case PacketError::Ipv4TotalLength:
      return "ipv4 total length exceeds packet";
    case PacketError::Ipv6HeaderTruncated:
      return "ipv6 header truncated";
    case PacketError::Ipv6PayloadLength:
      return "ipv6 payload length exceeds packet";
    case PacketError::Ipv6JumboPayload:
      return "ipv6 jumbo payload not supported";
    case PacketError::ExtensionHeaderTruncated:
      return "ipv6 extension header truncated";
    case PacketError::TcpHeaderTruncated:
      return "tcp header truncated";
    case PacketError::TcpDataOffset:
      return "tcp data offset out of range";
    case PacketError::UdpHeaderTruncated:
      return "udp header truncated";
    case PacketError::UdpLength:
      return "udp length out of range";
    case PacketError::IcmpHeaderTruncated:
      return "icmp header truncated";
  }
  return "invalid packet";
}

// The span views the address stored in this ParsedPacket, so it must not outlive the object. It
// has 4 bytes for IPv4 and 16 for IPv6, a size that transport_checksum and ip_address_of use to
// tell the families apart.
base::ByteSpan ParsedPacket::source_address() const {
  if (const auto* v4 = std::get_if<Ipv4Header>(&ip)) return v4->source;
  return std::get<Ipv6Header>(ip).source;
}

base::ByteSpan ParsedPacket::destination_address() const {
  if (const auto* v4 = std::get_if<Ipv4Header>(&ip)) return v4->destination;
  return std::get<Ipv6Header>(ip).destination;
}

// The upper half of the first byte is the IP version: 0x45 goes to IPv4 and 0x60 to IPv6.
std::expected<ParsedPacket, PacketError> parse_ip_packet(base::ByteSpan packet) {
  if (packet.empty()) return std::unexpected(PacketError::Empty);
  switch (packet[0] >> 4) {
    case 4:
      return parse_ipv4(packet);
    case 6:
      return parse_ipv6(packet);
    default:
      return std::unexpected(PacketError::UnknownVersion);
  }
}

// `out` must hold the whole header, options included, and header_words must be at least 5, or the
// option length below wraps. `header.checksum` is not used, since the checksum is computed afresh.
void write_ipv4_header(const Ipv4Header& header, base::MutableByteSpan out) {
  const std::size_t header_len = header.header_len();
  out[0] = static_cast<std::uint8_t>(0x40 | (header.header_words & 0x0f));
  out[1] = static_cast<std::uint8_t>((header.dscp & 0x3f) << 2 | (header.ecn & 0x3));
  store_u16(out, 2, header.total_length);
  store_u16(out, 4, header.identification);
  store_u16(out, 6,
            static_cast<std::uint16_t>(
                (header.reserved_flag ? 0x8000 : 0) | (header.dont_fragment ? 0x4000 : 0) |
                (header.more_fragments ? 0x2000 : 0) | (header.fragment_offset & 0x1fff)));
  out[8] = header.ttl;
  out[9] = header.protocol;
  store_u16(out, 10, 0);
  std::copy(header.source.begin(), header.source.end(), out.begin() + 12);
  std::copy(header.destination.begin(), header.destination.end(), out.begin() + 16);
  std::copy_n(header.options.begin(), header_len - kIpv4HeaderLen, out.begin() + kIpv4HeaderLen);
  // The checksum covers the addresses and options, so it has to be stored last.
  store_u16(out, 10, ipv4_header_checksum(out.first(header_len)));
}

// `out` needs at least 40 bytes. There is no checksum to fill in, as IPv6 headers have none.
void write_ipv6_header(const Ipv6Header& header, base::MutableByteSpan out) {
  store_u32(out, 0,
            0x60000000u | static_cast<std::uint32_t>(header.traffic_class) << 20 |
                (header.flow_label & 0xfffff));
  store_u16(out, 4, header.payload_length);
  out[6] = header.next_header;
  out[7] = header.hop_limit;
  std::copy(header.source.begin(), header.source.end(), out.begin() + 8);
  std::copy(header.destination.begin(), header.destination.end(), out.begin() + 24);
}

// Unlike write_ipv4_header, this stores the checksum as given, because it also depends on the
// addresses and the payload. The data offset must be at least 5, and `out` must have room for the
// options.
void write_tcp_header(const TcpHeader& header, base::MutableByteSpan out) {
  store_u16(out, 0, header.source_port);
  store_u16(out, 2, header.destination_port);
  store_u32(out, 4, header.sequence);
  store_u32(out, 8, header.acknowledgement);
  // Puts back the split made when parsing: data offset 5 with flags 0x102 gives the bytes 0x51 and
  // 0x02.
  out[12] = static_cast<std::uint8_t>((header.data_offset & 0x0f) << 4 |
                                      (header.reserved & 0x7) << 1 | ((header.flags >> 8) & 0x1));
  out[13] = static_cast<std::uint8_t>(header.flags);
  store_u16(out, 14, header.window);
  store_u16(out, 16, header.checksum);
  store_u16(out, 18, header.urgent_pointer);
  std::copy_n(header.options.begin(), header.header_len() - kTcpHeaderLen,
              out.begin() + kTcpHeaderLen);
}

namespace {

// The UDP header and payload at `out`, checksum over the given addresses
// (a computed 0 is sent as 0xffff: 0 means "no checksum" in IPv4 and is not
// allowed in IPv6).
void write_udp_datagram(base::ByteSpan source, std::uint16_t source_port,
                        base::ByteSpan destination, std::uint16_t destination_port,
                        base::ByteSpan payload, base::MutableByteSpan out) {
  // The cast loses nothing as long as header and payload fit in 16 bits, which both packet
  // builders check before calling.
  const auto length = static_cast<std::uint16_t>(kUdpHeaderLen + payload.size());
  store_u16(out, 0, source_port);
  store_u16(out, 2, destination_port);
  store_u16(out, 4, length);
  // The checksum field is part of the bytes summed below, so it must be zero and the payload in
  // place before the sum is taken.
  store_u16(out, 6, 0);
  std::copy(payload.begin(), payload.end(), out.begin() + kUdpHeaderLen);
  std::uint16_t checksum = transport_checksum(source, destination, kProtoUdp, out.first(length));
  store_u16(out, 6, checksum == 0 ? 0xffff : checksum);
}

}  // namespace

std::optional<base::Bytes> build_ipv4_udp_packet(const std::array<std::uint8_t, 4>& source,
                                                 std::uint16_t source_port,
                                                 const std::array<std::uint8_t, 4>& destination,
                                                 std::uint16_t destination_port, std::uint8_t ttl,
                                                 base::ByteSpan payload) {
  // The IPv4 total length includes the IP header, so the largest payload is 65535 - 20 - 8 = 65507
  // bytes. Anything larger gives nullopt.
  const std::size_t total = kIpv4HeaderLen + kUdpHeaderLen + payload.size();
  if (total > 0xffff) return std::nullopt;
  base::Bytes packet(total);
  // Fields not set here keep their defaults. The buffer leaves no room for options, so
  // header_words must stand for 20 bytes.
  Ipv4Header ip;
  ip.total_length = static_cast<std::uint16_t>(total);
  ip.dont_fragment = true;
  ip.ttl = ttl;
  ip.protocol = kProtoUdp;
  ip.source = source;
  ip.destination = destination;
  write_ipv4_header(ip, packet);
  write_udp_datagram(source, source_port, destination, destination_port, payload,
                     base::MutableByteSpan(packet).subspan(kIpv4HeaderLen));
  return packet;
}

std::optional<base::Bytes> build_ipv6_udp_packet(const std::array<std::uint8_t, 16>& source,
                                                 std::uint16_t source_port,
                                                 const std::array<std::uint8_t, 16>& destination,
                                                 std::uint16_t destination_port,
                                                 std::uint8_t hop_limit, base::ByteSpan payload) {
  // The IPv6 length field leaves out the fixed header, so the limit is 65535 - 8 = 65527 payload
  // bytes, 20 more than for IPv4.
  const std::size_t payload_length = kUdpHeaderLen + payload.size();
  if (payload_length > 0xffff) return std::nullopt;
  base::Bytes packet(kIpv6HeaderLen + payload_length);
  Ipv6Header ip;
  ip.payload_length = static_cast<std::uint16_t>(payload_length);
  ip.next_header = kProtoUdp;
  ip.hop_limit = hop_limit;
  ip.source = source;
  ip.destination = destination;
  write_ipv6_header(ip, packet);
  write_udp_datagram(source, source_port, destination, destination_port, payload,
                     base::MutableByteSpan(packet).subspan(kIpv6HeaderLen));
  return packet;
}

// Four bytes make an IPv4 address; any other size makes an IPv6 one, with missing bytes left zero
// and bytes beyond 16 ignored.
boost::asio::ip::address ip_address_of(base::ByteSpan bytes) {
  namespace ip = boost::asio::ip;
  if (bytes.size() == 4) {
    ip::address_v4::bytes_type v4{};
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return ip::address_v4(v4);
  }
  ip::address_v6::bytes_type v6{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), v6.size()), v6.begin());
  return ip::address_v6(v6);
}

}  // namespace tarnix::core::inbound::tun
