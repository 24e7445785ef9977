// The SOCKS4 and SOCKS4a server dialogue of the mixed port: one request, one
// eight-byte reply. CONNECT is routed by auto_proxy_connect and copied both
// ways with relay_bidirectional; BIND is refused with 5b. There is no
// authentication. A malformed request, a client that closes before its
// request is complete and a missing active outbound close the connection
// without a reply.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/byte_stream.hpp"
#include "core/inbound/socks/socks_settings.hpp"

namespace tarnix::core::inbound::socks {

// Runs the whole dialogue on `stream`, whose first byte is the version 04,
// including the relay of a CONNECT. Payload the client sent together with its
// request reaches the target first. The request must have been read by
// `handshake_deadline` on the settings' clock.
boost::asio::awaitable<SocksResult> handle_socks4_connection(
    base::ByteStream& stream, const SocksSettings& settings,
    base::Clock::time_point handshake_deadline);

}  // namespace tarnix::core::inbound::socks
