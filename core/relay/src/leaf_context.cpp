/*
 * Turns a target address into a socket address: one that already holds an IP passes straight
 * through, and a name goes to the context's resolver, whose error is handed on unchanged.
 */
#include "core/relay/leaf_context.hpp"

#include <fmt/format.h>

namespace tarnix::core::relay {

base::IoError no_ip_found(const DomainName& name) {
  return base::IoError::other(fmt::format("[DNS] lookup {} failed, no IP found", name.name));
}

boost::asio::awaitable<base::IoResult<SocketAddress>> resolve_target(const LeafContext& context,
                                                                     const Address& target) {
  if (const auto* socket = target.socket_address()) co_return *socket;
  const DomainName& name = *target.domain_name();
  // Checked only for names, so a context without a resolver still serves IP targets.
  if (!context.resolver)
    co_return std::unexpected(
        base::IoError::other(fmt::format("no resolver to look up {}", name.name)));
  auto ip = co_await context.resolver->lookup(name);
  if (!ip) co_return std::unexpected(std::move(ip.error()));
  co_return SocketAddress{*ip, name.port};
}

}  // namespace tarnix::core::relay
