/*
 * Builds the IP packet that carries a UDP answer to a client, in the client's address family. The
 * source is converted to that family first, because one IP header cannot mix the two.
 */
#include "core/inbound/tun/tun_udp_packet.hpp"

#include "core/inbound/tun/ip_packet.hpp"

namespace tarnix::core::inbound::tun {

namespace ip = boost::asio::ip;

base::IoResult<base::Bytes> build_tun_udp_packet(const ip::udp::endpoint& source,
                                                 const ip::udp::endpoint& client,
                                                 base::ByteSpan payload) {
  ip::address from = source.address();
  const ip::address& to = client.address();
  if (to.is_v6() && from.is_v4()) {
    from = ip::make_address_v6(ip::v4_mapped, from.to_v4());
  } else if (to.is_v4() && from.is_v6()) {
    // Only a mapped IPv6 address has an IPv4 form; any other source cannot be shown to an IPv4
    // client, so it is an error.
    if (!from.to_v6().is_v4_mapped())
      return std::unexpected(
          base::IoError::custom(base::IoKind::InvalidData, "source and destination type unmatch"));
    from = ip::make_address_v4(ip::v4_mapped, from.to_v6());
  }
  std::optional<base::Bytes> packet;
  if (to.is_v4()) {
    packet = build_ipv4_udp_packet(from.to_v4().to_bytes(), source.port(), to.to_v4().to_bytes(),
                                   client.port(), kAnswerTtl, payload);
  } else {
    packet = build_ipv6_udp_packet(from.to_v6().to_bytes(), source.port(), to.to_v6().to_bytes(),
                                   client.port(), kAnswerTtl, payload);
  }
  // The builders return nothing when the payload does not fit, and the caller gets an error rather
  // than a truncated datagram.
  if (!packet)
    return std::unexpected(
        base::IoError::custom(base::IoKind::InvalidInput, "udp payload too large for one packet"));
  return std::move(*packet);
}

}  // namespace tarnix::core::inbound::tun
