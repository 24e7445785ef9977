// The last stage of a CONNECT: the copy between the client and the target
// that was connected for it. A coroutine of its own, entered after the
// connect stage has ended, so that a connection that then waits for hours
// holds only the copy's state, not the outbound record or the connect's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>

#include "core/inbound/socks/socks_settings.hpp"
#include "core/proxy/auto_proxy.hpp"

namespace tarnix::core::inbound::socks::detail {

// What the connect stage hands on: the connected target, nothing (the client
// was answered and the connection ends without error), or the error.
using Connected = std::expected<std::optional<proxy::AutoProxyStream>, InboundError>;

boost::asio::awaitable<SocksResult> relay_connected(ByteStream& client,
                                                    proxy::AutoProxyStream& target,
                                                    const SocksSettings& settings);

}  // namespace tarnix::core::inbound::socks::detail
