/*
 * Opens TCP streams and UDP sockets to a leaf's address through a shared tarwan tunnel. The target
 * is resolved to an IPv4 endpoint outside the tunnel, then on_tunnel gets the tunnel for the
 * leaf's key from the registry and runs the given open on it. The TCP and UDP entries differ in
 * that open alone. If the tunnel died during the attempt, the registry is asked again and the open
 * runs a second and last time.
 */
#include "core/relay/tarwan_connect.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "core/relay/tarwan_registry.hpp"

namespace tarnix::core::relay {
namespace asio = boost::asio;
using asio::ip::tcp;
using base::IoError;
using base::IoKind;
using base::IoResult;

namespace {

IoError no_ipv4_address(const std::string& name) {
  return IoError::other(fmt::format("tarwan: no IPv4 address for {}", name));
}

// The system's resolver, for a context without one of its own.
asio::awaitable<IoResult<tcp::endpoint>> resolve_with_system(const DomainName& name) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(name.name, std::to_string(name.port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError(ec));
  // IPv6 answers are passed over, since the tunnel cannot reach them. A name with nothing else
  // fails as if it had no answer.
  for (const auto& entry : results)
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
  co_return std::unexpected(no_ipv4_address(name.name));
}

TarwanRegistry& registry_of(const LeafContext& context) {
  return context.tarwan_registry ? *context.tarwan_registry : *TarwanRegistry::process();
}

// What the tunnel keeps of the caller's context for its re-logins; not the
// registry, which holds the tunnel.
std::shared_ptr<const LeafContext> context_for_tunnel(const LeafContext& context) {
  // A copy, so that the reset leaves the caller's context as it was and the tunnel can go on using
  // its own after the caller is done.
  auto kept = std::make_shared<LeafContext>(context);
  kept->tarwan_registry.reset();
  return kept;
}

// Opens on the key's tunnel; once more on a new tunnel when that one died
// under the attempt.
template <class Open,
          class Result = typename std::invoke_result_t<Open&, TarwanTunnelRef>::value_type>
asio::awaitable<Result> on_tunnel(const config::TarwanLeaf& leaf, const LeafContext& context,
                                  Open open) {
  TarwanRegistry& registry = registry_of(context);
  const TarwanTunnelKey key = tarwan_tunnel_key(leaf);
  const auto kept = context_for_tunnel(context);
  auto tunnel = co_await registry.tunnel_for(key, kept);
  if (!tunnel) co_return Result(std::unexpected(std::move(tunnel.error())));
  // A second reference, because `open` takes the other one and alive() is asked afterwards.
  TarwanTunnelRef first = *tunnel;
  Result opened = co_await open(std::move(*tunnel));
  // An error on a tunnel that still lives belongs to this one open. A new login would not cure it,
  // so it goes to the caller as it is.
  if (opened || first->alive()) co_return opened;
  // Let go before the wait for a new login, so that this call does not hold the dead tunnel
  // meanwhile.
  first.reset();
  auto again = co_await registry.tunnel_for(key, kept);
  if (!again) co_return Result(std::unexpected(std::move(again.error())));
  co_return co_await open(std::move(*again));
}

}  // namespace

asio::awaitable<IoResult<tcp::endpoint>> resolve_tarwan_target(const LeafContext& context,
                                                               const Address& target) {
  if (const auto* socket = target.socket_address()) {
    if (!socket->ip.is_v4())
      co_return std::unexpected(
          IoError::custom(IoKind::Unsupported,
                          fmt::format("tarwan: tunnel is IPv4-only, cannot reach {}", target)));
    co_return tcp::endpoint(socket->ip, socket->port);
  }
  const DomainName& name = *target.domain_name();
  if (!context.resolver) co_return co_await resolve_with_system(name);
  // The context's resolver gives a single address. If that is IPv6 the lookup fails, whereas the
  // system path searches all its answers for an IPv4 one.
  auto ip = co_await context.resolver->lookup(name);
  if (!ip) co_return std::unexpected(std::move(ip.error()));
  if (!ip->is_v4()) co_return std::unexpected(no_ipv4_address(name.name));
  co_return tcp::endpoint(*ip, name.port);
}

asio::awaitable<IoResult<TarwanTcpStream>> connect_tarwan_tcp(const config::TarwanLeaf& leaf,
                                                              const LeafContext& context) {
  // Resolved before a tunnel is asked for, so a bad name costs no login, and the one answer serves
  // both attempts.
  auto target = co_await resolve_tarwan_target(context, leaf.addr);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const tcp::endpoint to = *target;
  base::Clock& clock = *context.clock;
  // `to` is copied because the open may run twice. The clock is a reference and has to outlive the
  // awaits below.
  auto open = [to, &clock](TarwanTunnelRef tunnel) {
    return connect_tarwan_stream(std::move(tunnel), to, clock);
  };
  co_return co_await on_tunnel(leaf, context, open);
}

asio::awaitable<IoResult<TarwanUdpSocket>> connect_tarwan_udp(const config::TarwanLeaf& leaf,
                                                              const LeafContext& context) {
  auto target = co_await resolve_tarwan_target(context, leaf.addr);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Resolution yields TCP endpoints for both entries; address and port are all that carries over.
  const asio::ip::udp::endpoint to(target->address(), target->port());
  auto open = [to](TarwanTunnelRef tunnel) {
    return open_tarwan_udp(std::move(tunnel), std::optional(to));
  };
  co_return co_await on_tunnel(leaf, context, open);
}

}  // namespace tarnix::core::relay
