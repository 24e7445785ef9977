/*
 * Checks packet checksums in two independent ways for the tests. One parses a packet and sums its
 * IPv4 header and its TCP or UDP segment in process; the other writes the packets to a capture
 * file in a temporary directory, runs tshark on it and returns the lines it prints. When tshark
 * cannot be started the second way gives an empty optional, not a failure, so a caller can skip
 * that half.
 */
#include "packet_test_support.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "core/inbound/tun/ip_checksum.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::inbound::tun::testing {

// Reads in network byte order: bytes 0x12 0x34 give 0x1234. Both `at` and `at + 1` must lie inside
// the packet, since no bound is checked here.
std::uint16_t u16_at(base::ByteSpan packet, std::size_t at) {
  return static_cast<std::uint16_t>(packet[at] << 8 | packet[at + 1]);
}

bool checksums_valid(base::ByteSpan packet) {
  auto parsed = parse_ip_packet(packet);
  if (!parsed) return false;
  if (const auto* v4 = std::get_if<Ipv4Header>(&parsed->ip)) {
    ChecksumSum header;
    if (header.add(packet.first(v4->header_len())).folded() != 0xffff) return false;
  }
  if (!parsed->tcp() && !parsed->udp()) return true;
  const auto segment =
      packet.subspan(parsed->transport_offset, parsed->packet_length - parsed->transport_offset);
  const std::uint8_t protocol = parsed->tcp() ? kProtoTcp : kProtoUdp;
  ChecksumSum sum;
  sum.add(parsed->source_address()).add(parsed->destination_address());
  if (parsed->is_ipv4()) {
    // The pseudo-header differs by IP version: IPv4 sums a 16-bit protocol word and a 16-bit
    // length, IPv6 a 32-bit length and a 32-bit next header.
    sum.add_u16(protocol).add_u16(static_cast<std::uint16_t>(segment.size()));
  } else {
    sum.add_u32(static_cast<std::uint32_t>(segment.size())).add_u32(protocol);
  }
  return sum.add(segment).folded() == 0xffff;
}

std::optional<std::vector<std::string>> tshark_checksum_status(
    const std::vector<base::Bytes>& packets) {
  if (std::system("tshark --version >/dev/null 2>&1") != 0) return std::nullopt;
  test::TempDir dir;
  const auto file = dir.path() / "packets.pcap";
  {
    // The inner block ends the stream's life, which flushes the capture to disk before tshark
    // opens it.
    std::ofstream out(file, std::ios::binary);
    auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Classic pcap, host byte order, link type 101: raw IP packets.
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);
    for (const auto& packet : packets) {
      put32(0);
      put32(0);
      put32(static_cast<std::uint32_t>(packet.size()));
      put32(static_cast<std::uint32_t>(packet.size()));
      out.write(reinterpret_cast<const char*>(packet.data()),
                static_cast<std::streamsize>(packet.size()));
    }
  }
  const std::string command = fmt::format(
      "tshark -r '{}' -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o "
      "udp.check_checksum:TRUE "
      "-T fields -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status 2>/dev/null",
      file.string());
  // The deleter is pclose, which also waits for the child process.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  for (int c; (c = std::fgetc(pipe.get())) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  return lines;
}

}  // namespace tarnix::core::inbound::tun::testing
