/*
 * Turns names into addresses in layers: ContextAddressResolver::lookup calls app_dns_lookup, which
 * picks one address from secure_dns_lookup, which falls back to app_dns_resolve on the bare
 * resolver. Errors travel upwards as values, and only the bare resolver's error reaches the
 * caller. The resolvers, names and targets are passed by reference or view into coroutines, so the
 * caller must keep them alive until the awaited result arrives.
 */
#include "core/app/dns_lookup.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarnix::core::app {
namespace ip = boost::asio::ip;

namespace {

// A name that is an IP address written out ("127.0.0.1", "::1"), as SOCKS4a
// and SOCKS5 clients send them as names: it needs no query.
std::optional<ip::address> ip_literal(std::string_view name) {
  if (name.find('%') != std::string_view::npos) return std::nullopt;  // no scope ids
  boost::system::error_code ec;
  auto address = ip::make_address(name, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

boost::asio::awaitable<base::IoResult<std::vector<ip::address>>> app_dns_resolve(
    const DnsResolvers& resolvers, std::string_view name) {
  if (auto literal = ip_literal(name)) co_return std::vector<ip::address>{*literal};
  auto lookup = co_await resolvers.bare_resolver->lookup_ip(name);
  if (!lookup) {
    co_return std::unexpected(base::IoError::other(
        fmt::format("[DNS] bare resolve {} failed,err:{}", name, lookup.error().text)));
  }
  co_return lookup->addresses();
}

boost::asio::awaitable<base::IoResult<std::vector<ip::address>>> secure_dns_lookup(
    const DnsResolvers& resolvers, std::string_view name) {
  if (auto literal = ip_literal(name)) co_return std::vector<ip::address>{*literal};
  if (resolvers.secure_resolver) {
    auto lookup = co_await resolvers.secure_resolver->lookup_ip(name);
    if (lookup) {
      auto addresses = lookup->addresses();
      // An empty answer counts like a failure, so the bare resolver gets its turn in both cases.
      if (!addresses.empty()) co_return addresses;
    }
  }
  co_return co_await app_dns_resolve(resolvers, name);
}

std::optional<ip::address> preferred_address(const std::vector<ip::address>& addresses) {
  auto v4 = std::find_if(addresses.begin(), addresses.end(), [](auto& a) { return a.is_v4(); });
  if (v4 != addresses.end()) return *v4;
  if (!addresses.empty()) return addresses.front();
  return std::nullopt;
}

boost::asio::awaitable<base::IoResult<SocketAddress>> app_dns_lookup(const DnsResolvers& resolvers,
                                                                     const Address& target) {
  if (const auto* socket = target.socket_address()) co_return *socket;
  // An Address without a socket address holds a name, so the pointer can be dereferenced.
  const DomainName& name = *target.domain_name();
  auto addresses = co_await secure_dns_lookup(resolvers, name.name);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  auto address = preferred_address(*addresses);
  if (!address) co_return std::unexpected(relay::no_ip_found(name));
  co_return SocketAddress{*address, name.port};
}

boost::asio::awaitable<base::IoResult<ip::address>> ContextAddressResolver::lookup(
    const DomainName& name) {
  // Kept as a local in the coroutine frame, because app_dns_lookup holds a reference to it across
  // its suspensions.
  const Address target(name);
  auto resolved = co_await app_dns_lookup(*resolvers_, target);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return resolved->ip;
}

}  // namespace tarnix::core::app
