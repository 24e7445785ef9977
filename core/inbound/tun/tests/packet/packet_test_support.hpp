// Helpers of the packet tests: packets from hex, checksum checks by summing
// (a segment summed with its own checksum gives all ones), and an outside
// judge: tshark's checksum validation on a capture file of the packets.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "core/inbound/tun/ip_packet.hpp"

namespace tarnix::core::inbound::tun::testing {

// True when the IPv4 header checksum (IPv4 packets) and the TCP or UDP
// checksum of the parsed packet verify.
bool checksums_valid(base::ByteSpan packet);

// The checksum verdicts of tshark, one line per packet ("1" good, "0" bad,
// tab-separated IP, TCP and UDP fields), or nothing when tshark cannot be run.
std::optional<std::vector<std::string>> tshark_checksum_status(
    const std::vector<base::Bytes>& packets);

// Bytes at `at` of a packet, for readable expectations.
std::uint16_t u16_at(base::ByteSpan packet, std::size_t at);

}  // namespace tarnix::core::inbound::tun::testing
