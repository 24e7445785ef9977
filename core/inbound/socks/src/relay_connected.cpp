/*
 * Turns the outcome of a CONNECT dialogue into the connection's result: an error is passed on, an
 * empty value ends in success, and a target is copied both ways until the relay returns.
 */
#include "relay_connected.hpp"

#include "core/proxy/relay_bidirectional.hpp"

namespace tarnix::core::inbound::socks::detail {

boost::asio::awaitable<SocksResult> relay_connected(base::ByteStream& client,
                                                    proxy::AutoProxyStream& target,
                                                    const SocksSettings& settings) {
  const proxy::CopyPlan plan = target.copy_plan(*settings.context.clock);
  auto relayed = co_await proxy::relay_bidirectional(client, target, plan);
  if (!relayed) co_return std::unexpected(InboundError::io(std::move(relayed.error())));
  co_return SocksResult{};
}

boost::asio::awaitable<SocksResult> relay_if_connected(base::ByteStream& client,
                                                       Connected connected,
                                                       const SocksSettings& settings) {
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  if (!*connected) co_return SocksResult{};
  // `connected` is taken by value, so the target lives in this coroutine's frame and the reference
  // passed down stays valid while the relay is suspended.
  co_return co_await relay_connected(client, **connected, settings);
}

}  // namespace tarnix::core::inbound::socks::detail
