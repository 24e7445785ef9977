/*
 * Replays the bytes already taken off the client socket ahead of what it still delivers, and
 * copies between client and target on a spawned task that outlives the call starting it.
 */
#include "connect_tunnel.hpp"

#include <algorithm>
#include <cstring>

#include "base/task.hpp"
#include "core/proxy/relay_bidirectional.hpp"

namespace tarnix::core::inbound::http {

namespace asio = boost::asio;

asio::awaitable<base::IoResult<std::size_t>> PrefixedStream::read_some(base::MutableByteSpan buf) {
  // A 10-byte prefix read with a 4-byte buffer comes out as 4, 4 and 2 bytes, and the next read
  // goes to the socket. An empty buffer skips this branch, so the branch never returns a count of
  // 0.
  if (offset_ < prefix_.size() && !buf.empty()) {
    const auto n = std::min(buf.size(), prefix_.size() - offset_);
    std::memcpy(buf.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      base::Bytes().swap(prefix_);
      offset_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_.read_some(buf);
}

asio::awaitable<base::IoResult<void>> PrefixedStream::wait_readable() {
  // Prefix bytes count as readable: waiting on the socket here could stall if the client has
  // already sent all it will send before hearing back.
  if (offset_ < prefix_.size()) co_return base::IoResult<void>{};
  co_return co_await inner_.wait_readable();
}

namespace {

struct Tunnel {
  PrefixedStream client;
  proxy::AutoProxyStream target;
  // Held for the tunnel's lifetime, as every connection of the outbound is.
  ResolvedOutbound outbound;
  std::shared_ptr<base::Clock> clock;
};

}  // namespace

void start_connect_tunnel(const asio::any_io_executor& ex, const base::TaskGroupRef& group,
                          relay::TcpStream client, base::Bytes early_data,
                          proxy::AutoProxyStream target_stream, ResolvedOutbound outbound,
                          std::shared_ptr<base::Clock> clock) {
  auto tunnel = std::make_shared<Tunnel>(
      Tunnel{PrefixedStream(std::move(early_data), std::move(client)), std::move(target_stream),
             std::move(outbound), std::move(clock)});
  group.spawn(ex, [tunnel]() -> asio::awaitable<void> {
    const auto plan = tunnel->target.copy_plan(*tunnel->clock);
    co_await proxy::relay_bidirectional(tunnel->client, tunnel->target, plan);
  });
}

}  // namespace tarnix::core::inbound::http
