// What every SOCKS dialogue of one listener shares: the core's routing
// context and active outbound, the users, the UDP-associate address and the
// listener's mode.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "base/clock.hpp"
#include "core/common/address.hpp"
#include "core/error/inbound_error.hpp"
#include "core/inbound/socks/inbound_mode.hpp"
#include "core/inbound/socks/socks_user_table.hpp"
#include "core/proxy/inbound_context.hpp"

namespace tarnix::core::inbound::socks {

// How long a client may take from connecting until its request has been read
// (the first byte, the greeting, the password exchange, the request). The
// same bound as a proxied connect, so a silent client cannot hold a task and
// a socket for ever; the relay after a granted request has no idle limit.
inline constexpr std::chrono::seconds kHandshakeTimeout{5};

struct SocksSettings {
  // The routing context, the per-connection copy of the active outbound and
  // the clock of the handshake limit (and of the proxied copy's first-data
  // wait).
  proxy::InboundContext context;
  std::shared_ptr<const SocksUserTable> users = std::make_shared<const SocksUserTable>();
  // What a granted UDP ASSOCIATE reports: where the SOCKS5 UDP relay listens.
  SocketAddress udp_associate;
  InboundMode mode = InboundMode::TcpAndUdp;
  base::Clock::duration handshake_timeout = kHandshakeTimeout;
};

// How one connection ended; dropped by the connection task.
using SocksResult = std::expected<void, InboundError>;

}  // namespace tarnix::core::inbound::socks
