/*
 * Opens a relay connection in two steps: the TCP leaf under a deadline, then the layers above it.
 * connect_relay runs both, while connect_relay_leaf can be used alone for the bare leaf. Once the
 * leaf is up, its local address and nodelay state go into the caller's slot, to be taken out once
 * with take_socket_info. Errors of the leaf step are reworded to name the remote address.
 */
#include "core/relay/relay_connect.hpp"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

// The leaf connect raced against the deadline, with the relay's texts. A
// connect that completed wins even when the deadline was reached in the same
// instant; one that did not was cancelled (its socket is closed by now).
asio::awaitable<base::IoResult<LeafStream>> connect_leaf_until(config::RelayLeaf leaf,
                                                               const LeafContext& context,
                                                               base::Clock::time_point deadline) {
  // This may refer into `leaf`, and the error texts below still need it. That is why `leaf` is
  // copied into the connect and not moved.
  const Address& shown = config::leaf_address(leaf);
  auto attempt =
      co_await base::with_deadline(*context.clock, deadline, connect_tcp_leaf(leaf, context));
  // Two results are nested here: an empty outer one means the deadline passed, while the inner one
  // tells how the connect itself ended.
  if (!attempt)
    co_return std::unexpected(base::IoError::custom(
        base::IoKind::TimedOut, fmt::format("connect remote [{}] timeout", shown)));
  base::IoResult<LeafStream>& connected = *attempt;
  if (!connected) {
    // The kind is carried over and only the text changes, so callers can still tell a refused
    // connection from other failures.
    const base::IoError& e = connected.error();
    co_return std::unexpected(base::IoError::custom(
        e.kind(), fmt::format("connect remote [{}] err:{}", shown, e.display())));
  }
  co_return std::move(connected);
}

}  // namespace

// Emptying the slot makes this a one-time read: a second call without a new connect gets the
// error.
base::IoResult<SocketInfo> take_socket_info(SocketInfoSlot& slot) {
  if (!slot) return std::unexpected(base::IoError::other("no socket info"));
  SocketInfo info = std::move(*slot);
  slot.reset();
  return info;
}

// A very large timeout, such as duration::max(), would overflow when added to a positive clock
// reading and could land in the past. In that case the deadline is set kFarDeadline from now.
base::Clock::time_point connect_deadline(base::Clock::time_point now,
                                         base::Clock::duration timeout) {
  base::Clock::duration::rep sum;
  if (__builtin_add_overflow(now.time_since_epoch().count(), timeout.count(), &sum))
    return now + std::chrono::duration_cast<base::Clock::duration>(kFarDeadline);
  return base::Clock::time_point(base::Clock::duration(sum));
}

asio::awaitable<base::IoResult<LeafStream>> connect_relay_leaf(config::RelayLeaf leaf,
                                                               const RelayConnectOptions& options,
                                                               SocketInfoSlot& info) {
  const LeafContext& context = *options.context;
  // Fixed once, before the connect starts, so time spent inside the attempt counts against the
  // timeout.
  const auto deadline = connect_deadline(context.clock->now(), options.connect_timeout);
  auto connected = co_await connect_leaf_until(leaf, context, deadline);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // Recorded while the stream is still here, before it is moved out. A failed connect returns
  // earlier and leaves `info` as it was.
  info = SocketInfo{connected->local_address(), connected->nodelay()};
  co_return std::move(*connected);
}

asio::awaitable<base::IoResult<RelayStream>> connect_relay(const config::RelayConfig& relay,
                                                           const RelayConnectOptions& options,
                                                           SocketInfoSlot& info) {
  // connect_timeout bounds this step alone. The handshakes in connect_relay_chain run after it,
  // with no deadline set here, and `info` is already filled if one of them fails.
  auto leaf = co_await connect_relay_leaf(config::relay_leaf_of(relay), options, info);
  if (!leaf) co_return std::unexpected(std::move(leaf.error()));
  co_return co_await connect_relay_chain(std::move(*leaf), relay, *options.context);
}

}  // namespace tarnix::core::relay
