// What one local DNS server shares between its request tasks, and how it is
// made from the "local_dns" record of the running configuration.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/app_context.hpp"
#include "core/config/config.hpp"
#include "core/dns/dns_resolver.hpp"
#include "core/dns/dns_upstream_exchange.hpp"
#include "core/inbound/dns/dns_strategy.hpp"

namespace tarnix::core::inbound::dns {

// Where the local DNS server listens unless told otherwise.
inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:1053";

// Read-only once built; every request task holds a shared handle to it.
struct DnsServerContext {
  // Answers names that are resolved on this side of the outbound.
  std::shared_ptr<core::dns::DnsResolver> direct_resolver;
  // The name server that questions answered through the outbound go to.
  boost::asio::ip::udp::endpoint proxy_upstream;
  // Rules and the fake-IP state of the context current at start.
  std::shared_ptr<const app::AppContext> app;
  DnsStrategy strategy = DnsStrategy::FakeDns;
  // Asks proxy_upstream through the datagram path of the outbound that is
  // active at the first proxied question, kept for the life of the server.
  // Unset: proxied questions fail with "not foucus outbound".
  std::shared_ptr<core::dns::DnsUpstreamExchange> proxy_exchange;
};

// A copy of the active outbound, or nothing while none is active.
using ActiveOutbound = std::function<std::optional<ResolvedOutbound>()>;

// The proxy name server of a "proxy_dns" text: an IPv4 or IPv6 address alone
// (port 53), "a.b.c.d:port" or "[v6]:port". An absent or unparsable text
// gives the built-in default, port 53.
boost::asio::ip::udp::endpoint proxy_upstream_of(const std::optional<std::string>& proxy_dns);

// A listen address "a.b.c.d:port" or "[v6]:port". Fails with
// "local dns listen address parese err:" and the parser's text.
std::expected<boost::asio::ip::udp::endpoint, std::string> parse_listen_address(
    std::string_view text);

// The context of a server started with `local_dns` in `app`:
//   strategy         by exact name; another name fails with
//                    "local dns config ,not support stratagy"
//   direct_resolver  over the one "direct_dns" text with the context's
//                    socket options; the fallback resolver when the text is
//                    absent or names no usable server
//   proxy_upstream   proxy_upstream_of("proxy_dns")
//   proxy_exchange   towards proxy_upstream over `outbound`'s datagram path,
//                    charged to the context's traffic counters
std::expected<std::shared_ptr<const DnsServerContext>, std::string> build_dns_server_context(
    const config::LocalDns& local_dns, std::shared_ptr<const app::AppContext> app,
    const core::dns::ResolverOptions& resolver_options = {}, ActiveOutbound outbound = {});

}  // namespace tarnix::core::inbound::dns
