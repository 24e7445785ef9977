// Loopback helpers for the outbound tests that need core types: addresses of
// 127.0.0.1 and the relay options of a plain TCP relay. The peers themselves
// (listener, echo origin) are test_support's.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>

#include "core/common/address.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/relay_connect.hpp"
#include "test_support/loopback.hpp"
#include "test_support/ports.hpp"

namespace tarnix::core::testing {

inline Address loopback_address(std::uint16_t port) {
  return Address::ip(boost::asio::ip::make_address("127.0.0.1"), port);
}

inline config::RelayConfig tcp_relay(std::uint16_t port) {
  return config::TcpRecord{loopback_address(port)};
}

// Options on a fresh context: no resolver (the tests' relays are IP
// addresses), the given clock.
inline relay::RelayConnectOptions relay_options(
    std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>()) {
  auto context = std::make_shared<relay::LeafContext>();
  context->clock = std::move(clock);
  return relay::RelayConnectOptions{.context = std::move(context)};
}

}  // namespace tarnix::core::testing
