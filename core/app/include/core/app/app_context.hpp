// The running core's routing context: what a connection needs to decide where
// it goes and how names resolve. Setup builds one from the configuration
// directory; connection, DNS and probe tasks hold a shared handle to the one
// that was current when they started.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/acl/acl_rules.hpp"
#include "core/app/dns_resolvers.hpp"
#include "core/common/address.hpp"
#include "core/config/config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/socket_options.hpp"
#include "core/relay/tarmux_pool.hpp"
#include "core/relay/xhttp_pool.hpp"

namespace tarnix::core::app {

// Bytes of proxied streams: tx towards outbounds, rx read from them.
struct TrafficCounters {
  std::atomic<std::uint64_t> tx{0};
  std::atomic<std::uint64_t> rx{0};
};

// The configuration's control record. The proxy mode is rewritten in place by
// the service host (one writer) and read once per route decision.
struct ControlPanelState {
  bool report_log = false;
  std::atomic<std::uint8_t> proxy_mode{0};
};

// The connection-pool registries of the context (tarmux session slots, XHTTP
// HTTP/2 and HTTP/3 pools), each empty and behind its own mutex.
struct PoolRegistries {
  // The tarmux session slots, by the outbound's pool key.
  relay::TarmuxPoolRegistry tarmux;
  // The HTTP/2 and HTTP/3 connections of XHTTP relays, by pool key and kind.
  relay::XhttpPoolRegistry xhttp_h2;
  relay::XhttpH3PoolRegistry xhttp_h3;
};

struct AppContext {
  relay::SocketOptions socket_options;
  config::Dns dns_config;
  std::shared_ptr<const acl::AclRules> rules;
  std::shared_ptr<DnsResolvers> dns;
  std::shared_ptr<TrafficCounters> traffic;
  std::shared_ptr<ControlPanelState> control;
  std::shared_ptr<PoolRegistries> pools;

  // What relay leaves borrow from this context: its socket options and a
  // resolver over its DNS.
  relay::LeafContext leaf_context() const;
};

// Builds the context of a Setup: resolvers for `options`, the rule files and
// GeoIP database of the "acl" folder under `root` (modules in "acl/module"),
// the white list. The one failure is a main rule file that cannot be opened:
// "load main rule failed!". Missing optional files, a database that does not
// open and white-list entries without a host are skipped silently.
std::expected<std::shared_ptr<AppContext>, std::string> build_app_context(
    const relay::SocketOptions& options, const std::filesystem::path& root,
    const config::Config& config, const dns::ResolverOptions& resolver_options = {});

// The white-list address of a URL text: the URL's host (a name as the URL
// reader normalises it, or an IP address) with its explicit port, else 443
// for "https" and "wss", 21 for "ftp" and 80 for any other scheme. None for a
// text that is not a URL or has no host.
std::optional<Address> white_host_address(std::string_view text);

}  // namespace tarnix::core::app
