/*
 * Sorts the configured server texts into a secure and a bare list, builds one resolver from each,
 * and bundles them with the local DNS settings and a new fake-IP state.
 */
#include "core/app/dns_resolvers.hpp"

#include <string>
#include <vector>

namespace tarnix::core::app {

std::shared_ptr<DnsResolvers> setup_dns(const config::Dns& dns, const relay::SocketOptions& options,
                                        const dns::ResolverOptions& resolver_options) {
  std::vector<std::string> secure{dns.platform.secure};
  std::vector<std::string> bare{dns.platform.bare};
  if (dns.setting) {
    secure.push_back(dns.setting->secure);
    bare.push_back(dns.setting->bare);
  }
  auto resolvers = std::make_shared<DnsResolvers>();
  resolvers->secure_resolver = dns::parse_dns_servers(secure, options, resolver_options);
  resolvers->bare_resolver = dns::parse_dns_servers(bare, options, resolver_options);
  // Only the bare resolver gets a fallback, as it is the one that failed secure lookups end at.
  if (!resolvers->bare_resolver->has_servers()) {
    resolvers->bare_resolver = dns::fallback_dns_config(options, resolver_options);
  }
  resolvers->local_dns = dns.local_dns;
  resolvers->fake_dns = std::make_shared<FakeDns>(resolver_options.clock);
  return resolvers;
}

}  // namespace tarnix::core::app
