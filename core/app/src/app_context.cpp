/*
 * Builds the shared context that routing and lookups work from. build_app_context fills the
 * control record, resolvers and counters, feeds the rule files into one builder in a fixed order,
 * adds the GeoIP database and the white list, and freezes them into the rules. The caller gets the
 * context only after each field is set; if the main rule file cannot be loaded, the half-built
 * context is dropped and only the error text is returned. leaf_context later lends relay code the
 * socket options and a resolver over the same DNS state.
 */
#include "core/app/app_context.hpp"

#include <fstream>

#include "core/acl/rule_builder.hpp"
#include "core/app/dns_lookup.hpp"
#include "core/common/url.hpp"
#include "core/outbound/shadowtls/shadowtls_client.hpp"

namespace tarnix::core::app {
namespace {

// Rule files are read through a buffer of this size.
constexpr std::size_t kRuleReadBuffer = 8 * 1024;

// Names come from the configuration; only a plain name is joined under the
// folder, so that no name can reach outside it.
std::optional<std::filesystem::path> file_in(const std::filesystem::path& folder,
                                             std::string_view name) {
  if (!config::is_plain_file_name(name)) return std::nullopt;
  return folder / std::string(name);
}

// Loads one rule file; false when it cannot be opened.
bool load_file(acl::RuleBuilder& builder, const std::optional<std::filesystem::path>& path,
               bool geoip_configured) {
  if (!path) return false;
  std::ifstream file;
  std::vector<char> buffer(kRuleReadBuffer);
  // The buffer has to be installed before open: libstdc++ ignores pubsetbuf on a file that is
  // already open.
  file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  file.open(*path, std::ios::binary);
  if (!file.is_open()) return false;
  acl::load_rule_file(builder, file, geoip_configured);
  return true;
}

}  // namespace

relay::LeafContext AppContext::leaf_context() const {
  relay::LeafContext context;
  context.socket_options = socket_options;
  // The resolver shares ownership of the DNS state, so a leaf context may outlive the AppContext
  // it came from.
  context.resolver = std::make_shared<ContextAddressResolver>(dns);
  context.shadowtls_layer = shadowtls::connect_shadowtls_layer;
  return context;
}

std::optional<Address> white_host_address(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  const std::uint16_t port = url->port.value_or(default_port_of(url->scheme).value_or(80));
  // An IP host becomes an IP address, not a name, so it is comparable with a connection target
  // given as an IP.
  if (url->ip) return Address::ip(*url->ip, port);
  return Address::domain(*url->host, port);
}

std::expected<std::shared_ptr<AppContext>, std::string> build_app_context(
    const relay::SocketOptions& options, const std::filesystem::path& root,
    const config::Config& config, const dns::ResolverOptions& resolver_options) {
  auto context = std::make_shared<AppContext>();
  context->control = std::make_shared<ControlPanelState>();
  context->control->report_log = config.ctl.report_log;
  context->control->proxy_mode.store(static_cast<std::uint8_t>(config.ctl.proxy_mode),
                                     std::memory_order_relaxed);
  context->dns = setup_dns(config.dns, options, resolver_options);
  context->traffic = std::make_shared<TrafficCounters>();

  const config::Acl& acl = config.acl;
  const auto acl_dir = root / "acl";
  const auto module_dir = acl_dir / "module";
  const bool geoip_configured = acl.geoip_name.has_value();

  // Manual, platform, modules, main: the first file wins for names and
  // keywords, the last for networks and GeoIP keys.
  acl::RuleBuilder builder;
  // The results for optional files are dropped, so a missing one only leaves its rules out.
  if (acl.manual_rule_name)
    load_file(builder, file_in(acl_dir, *acl.manual_rule_name), geoip_configured);
  if (acl.platform_rule_name) {
    load_file(builder, file_in(acl_dir, *acl.platform_rule_name), geoip_configured);
  }
  if (acl.module) {
    for (const auto& name : *acl.module)
      load_file(builder, file_in(module_dir, name), geoip_configured);
  }
  // A refused name and a file that does not open both give false here, so they share one error.
  if (!load_file(builder, file_in(acl_dir, acl.main_rule_name), geoip_configured)) {
    return std::unexpected(std::string("load main rule failed!"));
  }

  std::optional<acl::GeoIpDatabase> geoip;
  if (acl.geoip_name) {
    // When the open fails, geoip stays empty although geoip_configured was true while the files
    // were read.
    if (auto path = file_in(acl_dir, *acl.geoip_name)) geoip = acl::GeoIpDatabase::open(*path);
  }

  std::optional<acl::WhiteHostSet> white_host;
  if (acl.white_host) {
    white_host.emplace(acl.white_host->size());
    for (const auto& entry : *acl.white_host) {
      if (auto address = white_host_address(entry)) white_host->insert(std::move(*address));
    }
  }

  context->rules =
      acl::build_acl_rules(std::move(builder), std::move(geoip), std::move(white_host));
  context->socket_options = options;
  context->dns_config = config::clone_dns_config(config.dns);
  context->pools = std::make_shared<PoolRegistries>();
  return context;
}

}  // namespace tarnix::core::app
