// The TUN inbound's IP packet parser on any bytes a program can send into
// the adapter, and the TCP translation on what it accepts:
// - what parses re-serialises (IPv4, IPv6 and TCP headers) to bytes that
//   parse to the same headers, with a valid IPv4 header checksum;
// - the lengths it reports stay inside the packet;
// - translating a TCP segment, with the table empty, holding the segment's
//   flow (live or closed), or holding its destination as a translation
//   address, touches only the packet's own bytes (the buffer is exactly its
//   size), leaves the payload alone, and keeps a valid TCP checksum valid.
//
// Input: a table selector byte, then the packet.
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "core/inbound/tun/ip_checksum.hpp"
#include "core/inbound/tun/ip_packet.hpp"
#include "core/inbound/tun/tun_tcp_translate.hpp"
#include "support/fuzz_input.hpp"

using namespace tarnix;
using namespace tarnix::core::inbound::tun;
namespace ip = boost::asio::ip;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool tcp_checksum_valid(base::ByteSpan packet, const ParsedPacket& parsed) {
  const auto segment =
      packet.subspan(parsed.transport_offset, parsed.packet_length - parsed.transport_offset);
  // Summing a segment with its checksum field in place gives all ones.
  ChecksumSum sum;
  sum.add(parsed.source_address()).add(parsed.destination_address());
  if (parsed.is_ipv4()) {
    sum.add_u16(kProtoTcp).add_u16(static_cast<std::uint16_t>(segment.size()));
  } else {
    sum.add_u32(static_cast<std::uint32_t>(segment.size())).add_u32(kProtoTcp);
  }
  return sum.add(segment).folded() == 0xffff;
}

void check_round_trip(base::ByteSpan input, const ParsedPacket& parsed) {
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  if (const auto* v4 = std::get_if<Ipv4Header>(&parsed.ip)) {
    write_ipv4_header(*v4, copy);
  } else {
    write_ipv6_header(std::get<Ipv6Header>(parsed.ip), copy);
  }
  if (const auto* tcp = parsed.tcp())
    write_tcp_header(*tcp, base::MutableByteSpan(copy).subspan(parsed.transport_offset));
  auto again = parse_ip_packet(copy);
  check(again.has_value());
  ParsedPacket expected = parsed;
  if (auto* v4 = std::get_if<Ipv4Header>(&expected.ip)) {
    v4->checksum = ipv4_header_checksum(base::ByteSpan(copy).first(v4->header_len()));
    ChecksumSum sum;
    check(sum.add(base::ByteSpan(copy).first(v4->header_len())).folded() == 0xffff);
  }
  check(*again == expected);
}

void check_translation(std::uint8_t selector, base::ByteSpan input, const ParsedPacket& parsed) {
  const TcpHeader* tcp = parsed.tcp();
  if (tcp == nullptr) return;
  const ip::tcp::endpoint src(ip_address_of(parsed.source_address()), tcp->source_port);
  const ip::tcp::endpoint dst(ip_address_of(parsed.destination_address()), tcp->destination_port);
  const std::uint16_t draw =
      dst.port() >= kFirstTranslationPort ? dst.port() - kFirstTranslationPort : 0;
  // The pool holds the destination's address, and the first draw hits its
  // port, so mode 3 makes the destination a translation address.
  TunSessionTable table(
      {dst.address(), ip::make_address("10.10.0.12"), ip::make_address("fd00::12")},
      [n = std::uint64_t{0}, draw]() mutable { return n++ == 0 ? draw : n * 7919; });
  switch (selector % 4) {
    case 1:
      table.allocate(src, dst);
      break;
    case 2:
      if (auto session = table.allocate(src, dst)) table.remove(session->translated);
      break;
    case 3:
      table.allocate(ip::tcp::endpoint(ip::make_address("10.10.0.10"), 50000), src);
      break;
    default:
      break;
  }
  const ip::tcp::endpoint listener(
      selector & 0x80 ? ip::make_address("fd00::10") : ip::make_address("10.10.0.10"), 4321);
  std::vector<std::uint8_t> packet(input.begin(), input.begin() + parsed.packet_length);
  const bool valid = tcp_checksum_valid(packet, parsed);
  if (translate_tcp_packet_locked(packet, parsed, table, listener) != TranslateVerdict::WriteBack) {
    check(std::equal(packet.begin(), packet.end(), input.begin()));
    return;
  }
  auto rewritten = parse_ip_packet(packet);
  check(rewritten.has_value());
  check(rewritten->payload_offset == parsed.payload_offset &&
        rewritten->payload_length == parsed.payload_length);
  check(std::equal(packet.begin() + parsed.payload_offset, packet.end(),
                   input.begin() + parsed.payload_offset));
  if (valid) check(tcp_checksum_valid(packet, *rewritten));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t selector = in.u8();
  const auto bytes = in.rest();
  // A buffer of exactly the packet's size, so a read past it is caught.
  const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  auto parsed = parse_ip_packet(input);
  if (!parsed) {
    check(!packet_error_text(parsed.error()).empty());
    return 0;
  }
  check(parsed->packet_length <= input.size());
  check(parsed->transport_offset <= parsed->payload_offset);
  check(parsed->payload_offset + parsed->payload_length <= parsed->packet_length);
  check(!parsed->fragment || std::holds_alternative<std::monostate>(parsed->transport));
  check_round_trip(input, *parsed);
  check_translation(selector, input, *parsed);
  return 0;
}
