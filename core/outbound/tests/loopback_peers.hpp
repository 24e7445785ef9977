// Loopback helpers for the outbound tests that need core types: addresses of
// 127.0.0.1, the relay options of a plain TCP relay, and reading a stream's
// bytes. The peers themselves
// (listener, echo origin) are test_support's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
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

// Reads until `out` holds `expected` bytes, through a buffer of
// `buffer_size`; the stream ending first is the error "ended early".
inline boost::asio::awaitable<base::IoResult<void>> receive(base::ByteStream& stream,
                                                            base::Bytes& out, std::size_t expected,
                                                            std::size_t buffer_size) {
  base::Bytes buf(buffer_size);
  while (out.size() < expected) {
    const base::MutableByteSpan into(buf);
    auto n = co_await stream.read_some(into);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(base::IoError::other("ended early"));
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
  co_return base::IoResult<void>{};
}

}  // namespace tarnix::core::testing
