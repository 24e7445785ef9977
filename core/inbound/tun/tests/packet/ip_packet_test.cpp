// The IP packet codec against packets the kernel made: parsing (options,
// extension headers, fragments), checksums, in-place re-serialisation, the
// parse errors of truncated and garbled packets, and the UDP packets built for
// answers.
#include "core/inbound/tun/ip_packet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/inbound/tun/ip_checksum.hpp"
#include "core/inbound/tun/tun_udp_packet.hpp"
#include "kernel_packets.hpp"
#include "packet_test_support.hpp"
#include "test_support/hex.hpp"

namespace tarnix::core::inbound::tun {
namespace {

using namespace testing;
namespace ip = boost::asio::ip;

enum class Kind { None, Tcp, Udp, Icmp };

// Reduces a parsed packet to the transport header the parser filled in. None is the expected
// answer for fragments, even when their protocol field says UDP.
Kind kind_of(const ParsedPacket& parsed) {
  if (parsed.tcp()) return Kind::Tcp;
  if (parsed.udp()) return Kind::Udp;
  if (parsed.icmp()) return Kind::Icmp;
  return Kind::None;
}

// An ICMPv6 echo request fd00::10 -> fd00::1 (identifier 0x1234, sequence 1,
// four payload bytes).
const std::string kV6Ping =
    "60000000000c3a40fd000000000000000000000000000010fd000000000000000000000000000001"
    "8000000012340001"
    "61626364";

struct ParseCase {
  const char* name;
  std::string_view packet;
  bool ipv4;
  std::uint8_t protocol;
  bool fragment;
  Kind kind;
  // Counted from the start of the packet, past IPv4 options or IPv6 extension headers: 40 + 8 for
  // hop-by-hop, 40 + 8 + 8 with a fragment header as well.
  std::size_t transport_offset;
  // Bytes after the transport header. A fragment has no transport header parsed, so there it is
  // everything after the IP headers, and a first fragment's UDP header counts as payload.
  std::size_t payload_length;
};

// One table covers both families. The fragment rows can be checked against each other: 1256 + 800
// and 1224 + 832 both come to 2056 bytes.
TEST(IpPacketParse, KernelPackets) {
  // An ICMPv4 echo request 10.10.0.10 -> 10.10.0.1.
  const std::string v4_ping =
      "4500002000004000400100000a0a000a0a0a0001"
      "0800000012340001"
      "61626364";
  const ParseCase cases[] = {
      {"ipv4 tcp syn", kV4TcpSyn, true, kProtoTcp, false, Kind::Tcp, 20, 0},
      {"ipv4 udp", kV4Udp, true, kProtoUdp, false, Kind::Udp, 20, 9},
      {"ipv4 record route option", kV4UdpOptions, true, kProtoUdp, false, Kind::Udp, 36, 7},
      {"ipv4 nop options, tcp syn", kV4TcpSynOptions, true, kProtoTcp, false, Kind::Tcp, 24, 0},
      {"ipv4 first fragment", kV4FirstFragment, true, kProtoUdp, true, Kind::None, 20, 1256},
      {"ipv4 last fragment", kV4LastFragment, true, kProtoUdp, true, Kind::None, 20, 800},
      {"ipv6 tcp syn", kV6TcpSyn, false, kProtoTcp, false, Kind::Tcp, 40, 0},
      {"ipv6 udp", kV6Udp, false, kProtoUdp, false, Kind::Udp, 40, 9},
      {"ipv6 hop-by-hop, udp", kV6HopByHopUdp, false, kProtoUdp, false, Kind::Udp, 48, 3},
      {"ipv6 hop-by-hop + fragment, first", kV6HopByHopFirstFragment, false, kProtoUdp, true,
       Kind::None, 56, 1224},
      {"ipv6 hop-by-hop + fragment, last", kV6HopByHopLastFragment, false, kProtoUdp, true,
       Kind::None, 56, 832},
      {"icmpv4 echo", v4_ping, true, kProtoIcmpv4, false, Kind::Icmp, 20, 4},
      {"icmpv6 echo", kV6Ping, false, kProtoIcmpv6, false, Kind::Icmp, 40, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packet = test::hex(c.packet);
    auto parsed = parse_ip_packet(packet);
    // The assertion leaves the test at once, since the checks below dereference the result; later
    // rows are then not run.
    ASSERT_TRUE(parsed.has_value()) << packet_error_text(parsed.error());
    EXPECT_EQ(parsed->is_ipv4(), c.ipv4);
    EXPECT_EQ(parsed->protocol, c.protocol);
    EXPECT_EQ(parsed->fragment, c.fragment);
    EXPECT_EQ(kind_of(*parsed), c.kind);
    EXPECT_EQ(parsed->transport_offset, c.transport_offset);
    EXPECT_EQ(parsed->payload_length, c.payload_length);
    EXPECT_EQ(parsed->packet_length, packet.size());
  }
}

TEST(IpPacketParse, HeaderFields) {
  const auto syn = test::hex(kV4TcpSyn);
  auto parsed = parse_ip_packet(syn);
  ASSERT_TRUE(parsed);
  const auto& v4 = std::get<Ipv4Header>(parsed->ip);
  // 60 bytes are 20 of IPv4 header and 40 of TCP header, which matches the data offset of 10 words
  // below and leaves 40 - 20 = 20 bytes of TCP options.
  EXPECT_EQ(v4.total_length, 60);
  EXPECT_TRUE(v4.dont_fragment);
  EXPECT_EQ(v4.ttl, 64);
  EXPECT_EQ(v4.source, (std::array<std::uint8_t, 4>{10, 10, 0, 10}));
  EXPECT_EQ(v4.destination, (std::array<std::uint8_t, 4>{203, 0, 113, 5}));
  const TcpHeader& tcp = *parsed->tcp();
  EXPECT_EQ(tcp.source_port, 46156);
  EXPECT_EQ(tcp.destination_port, 443);
  EXPECT_EQ(tcp.flags, TcpHeader::kSyn);
  EXPECT_EQ(tcp.data_offset, 10);
  EXPECT_EQ(tcp.option_bytes().size(), 20u);
  EXPECT_EQ(tcp.option_bytes()[0], 2);  // MSS

  const auto options = test::hex(kV4UdpOptions);
  parsed = parse_ip_packet(options);
  ASSERT_TRUE(parsed);
  const auto& with_options = std::get<Ipv4Header>(parsed->ip);
  // Nine words are 36 bytes, the transport offset the table above expects for the same packet.
  EXPECT_EQ(with_options.header_words, 9);
  EXPECT_EQ(with_options.option_bytes()[0], 7);  // record route
  EXPECT_EQ(parsed->udp()->destination_port, 5000);

  const auto fragment = test::hex(kV4LastFragment);
  parsed = parse_ip_packet(fragment);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(std::get<Ipv4Header>(parsed->ip).more_fragments);
  // The offset is kept in units of 8 bytes, as on the wire: 157 * 8 = 1256, exactly the payload
  // length of the first fragment.
  EXPECT_EQ(std::get<Ipv4Header>(parsed->ip).fragment_offset, 157);

  const auto six = test::hex(kV6Udp);
  parsed = parse_ip_packet(six);
  ASSERT_TRUE(parsed);
  const auto& v6 = std::get<Ipv6Header>(parsed->ip);
  EXPECT_EQ(v6.flow_label, 0xcaef6u);
  EXPECT_EQ(v6.hop_limit, 64);
  // The UDP length includes its own 8-byte header, so 9 payload bytes give 17.
  EXPECT_EQ(parsed->udp()->length, 17);
}

// Six zero bytes follow the packet in the buffer. The lengths must come from the IPv4 total length
// field rather than from the buffer's size, or the payload would come out as 15 bytes instead of
// 9.
TEST(IpPacketParse, LinkPaddingIsNotPartOfThePacket) {
  auto packet = test::hex(kV4Udp);
  packet.resize(packet.size() + 6, 0);
  auto parsed = parse_ip_packet(packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->packet_length, packet.size() - 6);
  EXPECT_EQ(parsed->payload_length, 9u);
}

struct ErrorCase {
  const char* name;
  std::string_view base;
  // Damages a fresh copy of `base` in place, so no row sees another row's changes.
  std::function<void(base::Bytes&)> garble;
  PacketError error;
  std::string_view text;
};

// Each row has to pass the checks that come before the one it aims at, so a row that cuts the
// packet short inside a later header also corrects the IP length field. Otherwise the length check
// would report its own error first.
TEST(IpPacketParse, TruncatedAndGarbledPackets) {
  // The single-byte edits hit length fields. In the 37-byte IPv4 UDP packet, 0x4f claims a 60-byte
  // header, and byte 25 is the low half of the UDP length, where 17 is right and 18 is one too
  // many. Byte 32 of the SYN holds the TCP data offset: 4 words are below the minimum of 5, and 15
  // words are 60 bytes where 40 remain. Byte 41 is the hop-by-hop length: 2 means (2 + 1) * 8 = 24
  // bytes, but the payload has only 19.
  const ErrorCase cases[] = {
      {"empty", kV4Udp, [](base::Bytes& p) { p.clear(); }, PacketError::Empty, "empty packet"},
      {"version 5", kV4Udp, [](base::Bytes& p) { p[0] = 0x55; }, PacketError::UnknownVersion,
       "unknown ip version"},
      {"ipv4 shorter than its header", kV4Udp, [](base::Bytes& p) { p.resize(19); },
       PacketError::Ipv4HeaderTruncated, "ipv4 header truncated"},
      {"ipv4 header length 4 words", kV4Udp, [](base::Bytes& p) { p[0] = 0x44; },
       PacketError::Ipv4HeaderLength, "ipv4 header length out of range"},
      {"ipv4 header longer than the total length", kV4Udp, [](base::Bytes& p) { p[0] = 0x4f; },
       PacketError::Ipv4HeaderLength, "ipv4 header length out of range"},
      {"ipv4 total length past the end", kV4Udp, [](base::Bytes& p) { p.pop_back(); },
       PacketError::Ipv4TotalLength, "ipv4 total length exceeds packet"},
      {"ipv6 shorter than its header", kV6Udp, [](base::Bytes& p) { p.resize(39); },
       PacketError::Ipv6HeaderTruncated, "ipv6 header truncated"},
      {"ipv6 payload length past the end", kV6Udp, [](base::Bytes& p) { p.pop_back(); },
       PacketError::Ipv6PayloadLength, "ipv6 payload length exceeds packet"},
      {"ipv6 jumbogram", kV6HopByHopUdp, [](base::Bytes& p) { p[4] = p[5] = 0; },
       PacketError::Ipv6JumboPayload, "ipv6 jumbo payload not supported"},
      {"hop-by-hop length past the payload", kV6HopByHopUdp, [](base::Bytes& p) { p[41] = 2; },
       PacketError::ExtensionHeaderTruncated, "ipv6 extension header truncated"},
      {"fragment header cut short", kV6HopByHopFirstFragment,
       [](base::Bytes& p) {
         // 52 bytes are the 40-byte IPv6 header, 8 of hop-by-hop and 4 of the 8-byte fragment
         // header. The payload length is set to the remaining 12.
         p.resize(52);
         p[4] = 0;
         p[5] = 12;
       },
       PacketError::ExtensionHeaderTruncated, "ipv6 extension header truncated"},
      {"tcp header cut short", kV4TcpSyn,
       [](base::Bytes& p) {
         // 39 bytes leave 19 for TCP, one short of its smallest header. Setting the low byte of
         // the total length is enough, since the high byte of 60 is already zero.
         p.resize(39);
         p[3] = 39;
       },
       PacketError::TcpHeaderTruncated, "tcp header truncated"},
      {"tcp data offset 4", kV4TcpSyn, [](base::Bytes& p) { p[32] = 0x40; },
       PacketError::TcpDataOffset, "tcp data offset out of range"},
      {"tcp data offset past the end", kV4TcpSyn, [](base::Bytes& p) { p[32] = 0xf0; },
       PacketError::TcpDataOffset, "tcp data offset out of range"},
      {"udp header cut short", kV6Udp,
       [](base::Bytes& p) {
         // Seven bytes remain after the IPv6 header, one fewer than a UDP header needs, and the
         // payload length agrees.
         p.resize(47);
         p[5] = 7;
       },
       PacketError::UdpHeaderTruncated, "udp header truncated"},
      {"udp length 7", kV4Udp, [](base::Bytes& p) { p[25] = 7; }, PacketError::UdpLength,
       "udp length out of range"},
      {"udp length past the packet", kV4Udp, [](base::Bytes& p) { p[25] = 18; },
       PacketError::UdpLength, "udp length out of range"},
      {"icmp header cut short", kV6Ping,
       [](base::Bytes& p) {
         // Only 4 of the 8 ICMP header bytes are left, and the payload length says so.
         p.resize(44);
         p[5] = 4;
       },
       PacketError::IcmpHeaderTruncated, "icmp header truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = test::hex(c.base);
    c.garble(packet);
    auto parsed = parse_ip_packet(packet);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_EQ(packet_error_text(parsed.error()), c.text);
  }
}

// The checksums stored in captured packets serve as the expected values, so the code is not
// checked against itself.
TEST(IpChecksum, MatchesTheKernelsChecksums) {
  for (auto text :
       {kV4TcpSyn, kV4Udp, kV4UdpOptions, kV4TcpSynOptions, kV6TcpSyn, kV6Udp, kV6HopByHopUdp}) {
    SCOPED_TRACE(std::string(text.substr(0, 16)));
    auto packet = test::hex(text);
    auto parsed = parse_ip_packet(packet);
    ASSERT_TRUE(parsed);
    if (const auto* v4 = std::get_if<Ipv4Header>(&parsed->ip)) {
      // The header goes in with its checksum field still filled, so this holds only if the
      // function leaves those two bytes out of the sum.
      EXPECT_EQ(ipv4_header_checksum(base::ByteSpan(packet).first(v4->header_len())), v4->checksum);
    }
    // The checksum lies 16 bytes into a TCP header and 6 into a UDP header; the list holds no
    // other protocol.
    const std::size_t field = parsed->transport_offset + (parsed->tcp() ? 16 : 6);
    // Read before the next line clears the field. Unlike the IPv4 header above, the transport part
    // is handed over with its checksum zeroed.
    const std::uint16_t stored = u16_at(packet, field);
    packet[field] = packet[field + 1] = 0;
    EXPECT_EQ(transport_checksum(parsed->source_address(), parsed->destination_address(),
                                 parsed->protocol,
                                 base::ByteSpan(packet).subspan(parsed->transport_offset)),
              stored);
  }
}

// The 11 bytes are added as 3, 5 and 3. The second piece starts in the middle of a 16-bit word, so
// the running sum must remember that an odd number of bytes came before it.
TEST(IpChecksum, OddPiecesAndIncrementalUpdate) {
  const auto data = test::hex("0102030405060708090a0b");
  ChecksumSum whole;
  whole.add(data);
  ChecksumSum pieces;
  pieces.add(base::ByteSpan(data).first(3))
      .add(base::ByteSpan(data).subspan(3, 5))
      .add(base::ByteSpan(data).subspan(8));
  EXPECT_EQ(pieces.folded(), whole.folded());

  // Replacing words and updating incrementally gives the full recomputation,
  // including the case where the sum passes through zero.
  auto packet = test::hex(kV4Udp);
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    base::Bytes copy = packet;
    const std::uint16_t old_checksum = u16_at(copy, 10);
    // Bytes 12 to 19 are the source and destination addresses, the part an address rewrite
    // changes.
    const base::Bytes before(copy.begin() + 12, copy.begin() + 20);
    // Gives each seed a different set of addresses; seed 0 writes 132, 143 and so on up to 209.
    for (std::size_t i = 12; i < 20; ++i)
      copy[i] = static_cast<std::uint8_t>(seed * 37 + i * 11 + (seed >> 3));
    const base::Bytes after(copy.begin() + 12, copy.begin() + 20);
    const std::uint16_t incremental = checksum_replace(old_checksum, before, after);
    ChecksumSum check;
    copy[10] = static_cast<std::uint8_t>(incremental >> 8);
    copy[11] = static_cast<std::uint8_t>(incremental);
    // A header summed together with its correct checksum folds to 0xffff, so folded() is the sum
    // before complementing.
    EXPECT_EQ(check.add(base::ByteSpan(copy).first(20)).folded(), 0xffff) << seed;
  }
}

TEST(IpPacketWrite, ReSerialisingGivesTheSameBytes) {
  for (auto text : {kV4TcpSyn, kV4UdpOptions, kV4TcpSynOptions, kV4LastFragment, kV6TcpSyn,
                    kV6HopByHopUdp, kV6HopByHopFirstFragment}) {
    SCOPED_TRACE(std::string(text.substr(0, 16)));
    const auto packet = test::hex(text);
    auto parsed = parse_ip_packet(packet);
    ASSERT_TRUE(parsed);
    // The 0xee filling makes any byte that a header writer forgets show up in the final
    // comparison.
    base::Bytes out(packet.size(), 0xee);
    // The writers produce headers only, so everything from the transport header on is copied
    // across first.
    std::copy(packet.begin() + static_cast<std::ptrdiff_t>(parsed->transport_offset), packet.end(),
              out.begin() + static_cast<std::ptrdiff_t>(parsed->transport_offset));
    if (const auto* v4 = std::get_if<Ipv4Header>(&parsed->ip)) {
      write_ipv4_header(*v4, out);
    } else {
      write_ipv6_header(std::get<Ipv6Header>(parsed->ip), out);
      // Extension headers are not the header writer's: they stay as they lie.
      std::copy(packet.begin() + 40,
                packet.begin() + static_cast<std::ptrdiff_t>(parsed->transport_offset),
                out.begin() + 40);
    }
    if (const auto* tcp = parsed->tcp()) {
      // Blanks the TCP header that was just copied, options and checksum included, so that the
      // writer has to supply all of it. This must come before the write. UDP headers and fragment
      // data stay as copied.
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(parsed->transport_offset),
                  tcp->header_len(), 0xee);
      write_tcp_header(*tcp, base::MutableByteSpan(out).subspan(parsed->transport_offset));
    }
    EXPECT_EQ(out, packet);
  }
}

// The comparison starts after the IP header, at byte 20 or 40, because that header carries values
// of the kernel's own choosing, such as the IPv6 flow label.
TEST(IpPacketBuild, UdpDatagramMatchesTheKernels) {
  // Same addresses, ports and payload as the kernel's packets: the UDP part,
  // checksum included, is byte for byte the same.
  const auto kernel4 = test::hex(kV4Udp);
  auto built4 = build_ipv4_udp_packet({10, 10, 0, 10}, 40000, {10, 10, 0, 2}, 53, 64,
                                      base::as_bytes("hello tun"));
  ASSERT_TRUE(built4);
  EXPECT_EQ(base::Bytes(built4->begin() + 20, built4->end()),
            base::Bytes(kernel4.begin() + 20, kernel4.end()));
  EXPECT_TRUE(checksums_valid(*built4));

  const auto kernel6 = test::hex(kV6Udp);
  // Only the first byte is set and the rest are zero, so with the last byte filled in below these
  // are fd00::10 and fd00::2.
  std::array<std::uint8_t, 16> from{0xfd}, to{0xfd};
  from[15] = 0x10;
  to[15] = 0x02;
  auto built6 = build_ipv6_udp_packet(from, 45697, to, 53, 64, base::as_bytes("hello six"));
  ASSERT_TRUE(built6);
  EXPECT_EQ(base::Bytes(built6->begin() + 40, built6->end()),
            base::Bytes(kernel6.begin() + 40, kernel6.end()));

  // An IPv4 packet holds at most 65535 bytes, 28 of them headers. A payload of 65507 therefore
  // still fits, and this one of 65508 must be refused.
  const base::Bytes too_big(65535 - 28 + 1);
  EXPECT_FALSE(build_ipv4_udp_packet({1, 2, 3, 4}, 1, {5, 6, 7, 8}, 2, 20, too_big));
  EXPECT_TRUE(build_ipv4_udp_packet({1, 2, 3, 4}, 1, {5, 6, 7, 8}, 2, 20,
                                    base::ByteSpan(too_big).first(65535 - 28)));
}

struct AnswerCase {
  const char* name;
  ip::udp::endpoint source;
  // Becomes the packet's destination, and its family decides the IP version of the whole packet.
  ip::udp::endpoint client;
  std::string expected;  // the whole packet, checksums included
};

// make_address throws on text that is no address, so a typing error in a table fails the test
// instead of giving an empty endpoint.
ip::udp::endpoint udp(const char* address, std::uint16_t port) {
  return {ip::make_address(address), port};
}

TEST(TunUdpPacket, AnswerPackets) {
  const base::Bytes payload = test::hex("abcd");
  const AnswerCase cases[] = {
      {"ipv4 answer", udp("10.10.0.2", 53), udp("10.10.0.10", 40000),
       "4500001e00004000"
       "1411"
       "52b0"
       "0a0a00020a0a000a"
       "00359c40000a"
       "a377"
       "abcd"},
      {"ipv4 source, ipv6 client: mapped source", udp("198.51.100.7", 443), udp("fd00::10", 5353),
       "60000000000a1114"
       "00000000000000000000ffffc6336407"
       "fd000000000000000000000000000010"
       "01bb14e9000a"
       "161d"
       "abcd"},
      {"mapped source, ipv4 client: plain source", udp("::ffff:198.51.100.7", 443),
       udp("10.10.0.10", 40000),
       "4500001e00004000"
       "1411"
       "3281"
       "c63364070a0a000a"
       "01bb9c40000a"
       "81c2"
       "abcd"},
      {"ipv6 answer", udp("fd00::2", 53), udp("fd00::10", 5353),
       "60000000000a1114"
       "fd000000000000000000000000000002"
       "fd000000000000000000000000000010"
       "003514e9000a"
       "44db"
       "abcd"},
  };
  std::vector<base::Bytes> built;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = build_tun_udp_packet(c.source, c.client, payload);
    ASSERT_TRUE(packet.has_value()) << packet.error().display();
    EXPECT_EQ(*packet, test::hex(c.expected));
    // Equal size and capacity mean that the packet's buffer carries no spare room.
    EXPECT_EQ(packet->size(), packet->capacity());
    EXPECT_TRUE(checksums_valid(*packet));
    built.push_back(*packet);
  }
  // A second opinion from tshark on all the packets at once. Without a result the step is skipped
  // and the byte comparison above stands alone.
  if (auto verdicts = tshark_checksum_status(built)) {
    ASSERT_EQ(verdicts->size(), built.size());
    for (const auto& line : *verdicts) {
      EXPECT_EQ(line.find('0'), std::string::npos) << line;
      // Needed beside the check for '0', which an empty line would pass.
      EXPECT_NE(line.find('1'), std::string::npos) << line;
    }
  }
}

// The one combination with no conversion: fd00::2 is not a mapped address, so it has no IPv4 form
// to put into a packet for an IPv4 client. The result is an error and no packet.
TEST(TunUdpPacket, FamiliesThatCannotBeReconciled) {
  auto packet = build_tun_udp_packet(udp("fd00::2", 53), udp("10.10.0.10", 40000), test::hex("00"));
  ASSERT_FALSE(packet.has_value());
  EXPECT_EQ(packet.error().kind(), base::IoKind::InvalidData);
  EXPECT_EQ(packet.error().display(), "source and destination type unmatch");
}

}  // namespace
}  // namespace tarnix::core::inbound::tun
