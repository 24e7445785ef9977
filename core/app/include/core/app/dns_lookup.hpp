// The core's own name lookups (direct connections, relay leaves, DNS
// upstreams, UDP associations, the route decision's China check), through
// the resolvers of the running context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "base/byte_stream.hpp"
#include "core/app/dns_resolvers.hpp"
#include "core/common/address.hpp"
#include "core/relay/leaf_context.hpp"

namespace tarnix::core::app {

// A name that is an IP address written out (as SOCKS4a and SOCKS5 clients
// send them) is answered with that address, without a query, by both lookups.
//
// The bare resolver's addresses for a name, in its order (possibly none).
// Fails with "[DNS] bare resolve {name} failed,err:{resolver's text}" (kind
// Other).
boost::asio::awaitable<base::IoResult<std::vector<boost::asio::ip::address>>> app_dns_resolve(
    const DnsResolvers& resolvers, std::string_view name);

// The secure resolver's addresses when it answers with at least one; else, or
// when it fails (its error is dropped), app_dns_resolve.
boost::asio::awaitable<base::IoResult<std::vector<boost::asio::ip::address>>> secure_dns_lookup(
    const DnsResolvers& resolvers, std::string_view name);

// One socket address for a target: an IP target as it is (no resolver is
// asked); a name by secure_dns_lookup, its first IPv4 address, else its first
// IPv6 address, with the target's port. No address at all fails with
// "[DNS] lookup {name} failed, no IP found" (kind Other).
boost::asio::awaitable<base::IoResult<SocketAddress>> app_dns_lookup(const DnsResolvers& resolvers,
                                                                     const Address& target);

// The first IPv4 address of a list, else its first IPv6 address.
std::optional<boost::asio::ip::address> preferred_address(
    const std::vector<boost::asio::ip::address>& addresses);

// The relay leaves' resolver over app_dns_lookup.
class ContextAddressResolver final : public relay::AddressResolver {
 public:
  explicit ContextAddressResolver(std::shared_ptr<const DnsResolvers> resolvers)
      : resolvers_(std::move(resolvers)) {}
  boost::asio::awaitable<base::IoResult<boost::asio::ip::address>> lookup(
      const DomainName& name) override;

 private:
  std::shared_ptr<const DnsResolvers> resolvers_;
};

}  // namespace tarnix::core::app
