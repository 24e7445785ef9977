// The last stage of a CONNECT: the copy between the client and the target
// that was connected for it. A coroutine of its own, entered after the
// connect stage has ended, so that a connection that then waits for hours
// holds only the copy's state, not the outbound record or the connect's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <optional>

#include "base/clock.hpp"
#include "core/inbound/socks/socks_settings.hpp"
#include "core/proxy/auto_proxy.hpp"

namespace tarnix::core::inbound::socks::detail {

// What the connect stage hands on: the connected target, nothing (the client
// was answered and the connection ends without error), or the error.
using Connected = std::expected<std::optional<proxy::AutoProxyStream>, InboundError>;

boost::asio::awaitable<SocksResult> relay_connected(base::ByteStream& client,
                                                    proxy::AutoProxyStream& target,
                                                    const SocksSettings& settings);

// The dialogues of the two versions up to their CONNECT's target: a CONNECT
// hands the target back; everything else (a refused command, a UDP
// association's lifetime) is served to its end inside.
boost::asio::awaitable<Connected> socks4_until_connected(
    base::ByteStream& stream, const SocksSettings& settings,
    base::Clock::time_point handshake_deadline);
boost::asio::awaitable<Connected> socks5_until_connected(
    base::ByteStream& stream, const boost::asio::ip::tcp::endpoint& client,
    const SocksSettings& settings, base::Clock::time_point handshake_deadline);

// relay_connected for a target the dialogue handed back, if it did.
boost::asio::awaitable<SocksResult> relay_if_connected(base::ByteStream& client,
                                                       Connected connected,
                                                       const SocksSettings& settings);

}  // namespace tarnix::core::inbound::socks::detail
