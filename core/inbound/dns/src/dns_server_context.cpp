#include "core/inbound/dns/dns_server_context.hpp"

#include <boost/system/error_code.hpp>

#include "core/dns/name_server.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::core::inbound::dns {

namespace ip = boost::asio::ip;

namespace {

constexpr std::uint16_t kDnsPort = 53;
// The words of a socket address that does not parse.
constexpr std::string_view kAddressSyntax = "invalid socket address syntax";

std::shared_ptr<core::dns::DnsResolver> direct_resolver_of(
    const std::optional<std::string>& direct_dns, const relay::SocketOptions& options,
    const core::dns::ResolverOptions& resolver_options) {
  if (direct_dns) {
    auto resolver = core::dns::parse_dns_servers({*direct_dns}, options, resolver_options);
    // A text that names no usable server would leave every direct answer
    // failing; the fallback server keeps them working.
    if (resolver->has_servers()) return resolver;
  }
  return core::dns::fallback_dns_config(options, resolver_options);
}

// The path is opened with the outbound active at that moment; the counters
// stay alive with the path.
boost::asio::awaitable<base::IoResult<core::dns::DnsUpstreamPath>> open_proxy_path(
    std::shared_ptr<const app::AppContext> app, ActiveOutbound outbound) {
  const std::optional<ResolvedOutbound> active = outbound ? outbound() : std::nullopt;
  const relay::LeafContext leaf = app->leaf_context();
  std::shared_ptr<app::TrafficCounters> traffic = app->traffic;
  const DatagramCounters counters{traffic->tx, traffic->rx};
  co_return co_await core::dns::open_dns_upstream_path(active, leaf, std::move(traffic), counters);
}

}  // namespace

ip::udp::endpoint proxy_upstream_of(const std::optional<std::string>& proxy_dns) {
  if (proxy_dns) {
    if (auto upstream = core::dns::parse_server_address(*proxy_dns)) return *upstream;
  }
  // A build setting that is no address leaves an unspecified one, which
  // proxied exchanges then fail to reach.
  return core::dns::parse_server_address(build::kDefaultProxyDns)
      .value_or(ip::udp::endpoint(ip::address_v4(), kDnsPort));
}

std::expected<ip::udp::endpoint, std::string> parse_listen_address(std::string_view text) {
  if (auto address = core::dns::parse_server_socket_address(text)) return *address;
  return std::unexpected("local dns listen address parese err:" + std::string(kAddressSyntax));
}

std::expected<std::shared_ptr<const DnsServerContext>, std::string> build_dns_server_context(
    const config::LocalDns& local_dns, std::shared_ptr<const app::AppContext> app,
    const core::dns::ResolverOptions& resolver_options, ActiveOutbound outbound) {
  auto strategy = parse_dns_strategy(local_dns.strategy);
  if (!strategy) return std::unexpected(std::move(strategy.error()));
  auto context = std::make_shared<DnsServerContext>();
  context->direct_resolver =
      direct_resolver_of(local_dns.direct_dns, app->socket_options, resolver_options);
  context->proxy_upstream = proxy_upstream_of(local_dns.proxy_dns);
  context->proxy_exchange = std::make_shared<core::dns::DnsUpstreamExchange>(
      context->proxy_upstream,
      [app, outbound = std::move(outbound)] { return open_proxy_path(app, outbound); });
  context->app = std::move(app);
  context->strategy = *strategy;
  return context;
}

}  // namespace tarnix::core::inbound::dns
