// The tarwan leaves of a relay chain: a TCP stream or a UDP socket to the
// leaf's target through the tunnel of its gateway account (the context's
// registry, else the process's).
//
// The target becomes one IPv4 socket address: an IPv4 address as it is; an
// IPv6 one fails with Unsupported "tarwan: tunnel is IPv4-only, cannot reach
// {address}" before any tunnel is opened; a name goes through the context's
// resolver (else the system's), whose first IPv4 answer is taken, and
// without one fails with Other "tarwan: no IPv4 address for {name}". Lookup
// errors are returned unchanged.
//
// A connect that fails because the tunnel died under it is tried once more
// on a new tunnel; a failure on a live tunnel is returned at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/byte_stream.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/tarwan_stream.hpp"
#include "core/relay/tarwan_udp_socket.hpp"

namespace tarnix::core::relay {

boost::asio::awaitable<base::IoResult<boost::asio::ip::tcp::endpoint>> resolve_tarwan_target(
    const LeafContext& context, const Address& target);

boost::asio::awaitable<base::IoResult<TarwanTcpStream>> connect_tarwan_tcp(
    const config::TarwanLeaf& leaf, const LeafContext& context);

boost::asio::awaitable<base::IoResult<TarwanUdpSocket>> connect_tarwan_udp(
    const config::TarwanLeaf& leaf, const LeafContext& context);

}  // namespace tarnix::core::relay
