// The answer packet of the TUN inbound: every datagram the inbound hands back
// to an application (UDP association answers, DNS answers) travels as one
// complete IP packet written into the adapter:
//
//   IPv4: version 4, header length 5, DSCP/ECN 0, identification 0,
//         don't-fragment set, time to live 20, protocol 17
//   IPv6: traffic class 0, flow label 0, next header 17, hop limit 20
//   UDP:  answer's source port -> client port, checksum computed
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"

namespace tarnix::core::inbound::tun {

inline constexpr std::uint8_t kAnswerTtl = 20;

// One IPv4 or IPv6 packet carrying one UDP datagram from `source` to `client`
// (TTL/hop limit 20, IPv4 DF set, id 0, checksums computed), in a buffer of
// exactly its size. An IPv4 source for an IPv6 client is sent from its
// IPv4-mapped form (::ffff:a.b.c.d); an IPv4-mapped source for an IPv4 client
// from the IPv4 address it carries. "source and destination type unmatch"
// (InvalidData) when the families cannot be reconciled (IPv4 client,
// non-mapped IPv6 source), and InvalidInput when the payload does not fit one
// packet.
base::IoResult<base::Bytes> build_tun_udp_packet(const boost::asio::ip::udp::endpoint& source,
                                                 const boost::asio::ip::udp::endpoint& client,
                                                 base::ByteSpan payload);

}  // namespace tarnix::core::inbound::tun
