// Many echoes at once through pooled tarmux streams, for the chain tests of
// the relay layers under tarmux (TLS, REALITY, ShadowTLS).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <vector>

#include "base/task.hpp"
#include "core/relay/tarmux_pool.hpp"
#include "tarmux_test_server.hpp"

namespace tarnix::core::relay::testing {

// Echoes one stream of each size at once, each through a pooled stream of
// `relay` (slot 1 of `registry`); how many came back whole.
inline boost::asio::awaitable<std::size_t> pooled_echoes(TarmuxPoolRegistry& registry,
                                                         const config::RelayConfig& relay,
                                                         const LeafContext& context,
                                                         std::vector<std::size_t> sizes) {
  auto echo = [](TarmuxPoolRegistry& registry, const config::RelayConfig& relay,
                 const LeafContext& context, std::size_t size) -> boost::asio::awaitable<bool> {
    auto channel = co_await acquire_tarmux(registry, relay, context, 1);
    if (!channel) {
      ADD_FAILURE() << channel.error().display();
      co_return false;
    }
    co_return co_await echo_through(channel->stream, size);
  };
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<base::Task<bool>> streams;
  for (std::size_t size : sizes)
    streams.push_back(base::spawn(ex, echo(registry, relay, context, size)));
  std::size_t whole = 0;
  for (auto& task : streams) {
    auto ok = co_await task.join();
    if (ok && *ok) ++whole;
  }
  co_return whole;
}

}  // namespace tarnix::core::relay::testing
