#include "core/inbound/dns/dns_server_context.hpp"

#include <boost/system/error_code.hpp>
#include <charconv>

#include "tarnix/build_settings.hpp"

namespace tarnix::core::inbound::dns {

namespace ip = boost::asio::ip;

namespace {

constexpr std::uint16_t kDnsPort = 53;
// The words of a socket address that does not parse.
constexpr std::string_view kAddressSyntax = "invalid socket address syntax";

// An address taking the whole text; scoped IPv6 forms are not accepted.
std::optional<ip::address> address_of(std::string_view text, bool v6) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const std::string owned(text);
  ip::address address = v6 ? ip::address(ip::make_address_v6(owned, ec))
                           : ip::address(ip::make_address_v4(owned, ec));
  if (ec) return std::nullopt;
  return address;
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<ip::udp::endpoint> socket_address_of(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto address = address_of(text.substr(1, close - 1), true);
    auto port = port_of(text.substr(close + 2));
    if (!address || !port) return std::nullopt;
    return ip::udp::endpoint(*address, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = address_of(text.substr(0, colon), false);
  auto port = port_of(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return ip::udp::endpoint(*address, *port);
}

std::optional<ip::udp::endpoint> upstream_of(std::string_view text) {
  if (auto v4 = address_of(text, false)) return ip::udp::endpoint(*v4, kDnsPort);
  if (auto v6 = address_of(text, true)) return ip::udp::endpoint(*v6, kDnsPort);
  return socket_address_of(text);
}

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

}  // namespace

ip::udp::endpoint proxy_upstream_of(const std::optional<std::string>& proxy_dns) {
  if (proxy_dns) {
    if (auto upstream = upstream_of(*proxy_dns)) return *upstream;
  }
  // A build setting that is no address leaves an unspecified one, which
  // proxied exchanges then fail to reach.
  return upstream_of(build::kDefaultProxyDns)
      .value_or(ip::udp::endpoint(ip::address_v4(), kDnsPort));
}

std::expected<ip::udp::endpoint, std::string> parse_listen_address(std::string_view text) {
  if (auto address = socket_address_of(text)) return *address;
  return std::unexpected("local dns listen address parese err:" + std::string(kAddressSyntax));
}

std::expected<std::shared_ptr<const DnsServerContext>, std::string> build_dns_server_context(
    const config::LocalDns& local_dns, std::shared_ptr<const app::AppContext> app,
    const core::dns::ResolverOptions& resolver_options) {
  auto strategy = parse_dns_strategy(local_dns.strategy);
  if (!strategy) return std::unexpected(std::move(strategy.error()));
  auto context = std::make_shared<DnsServerContext>();
  context->direct_resolver =
      direct_resolver_of(local_dns.direct_dns, app->socket_options, resolver_options);
  context->proxy_upstream = proxy_upstream_of(local_dns.proxy_dns);
  context->app = std::move(app);
  context->strategy = *strategy;
  return context;
}

}  // namespace tarnix::core::inbound::dns
