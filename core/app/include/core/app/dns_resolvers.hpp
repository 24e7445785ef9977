// The core's two resolvers and the fake-IP state, built from the "dns"
// section of the configuration for one physical interface.
#pragma once

#include <memory>

#include "core/app/fake_dns.hpp"
#include "core/config/config.hpp"
#include "core/dns/dns_resolver.hpp"
#include "core/relay/socket_options.hpp"

namespace tarnix::core::app {

// Read-only once built and shared by every task of its context; the resolvers
// keep their caches behind their own locks.
struct DnsResolvers {
  // Plain DNS servers. When none of the configured texts names a usable
  // server this is the fallback resolver, so that direct lookups still work.
  std::shared_ptr<dns::DnsResolver> bare_resolver;
  // DNS over TLS and HTTPS servers; possibly without any server, in which
  // case every lookup through it fails and callers use the bare resolver.
  std::shared_ptr<dns::DnsResolver> secure_resolver;
  config::LocalDns local_dns;
  std::shared_ptr<FakeDns> fake_dns;
};

// Secure texts of the platform and setting pairs make the secure resolver,
// bare texts the bare one (a text given twice counts once). Cannot fail:
// unusable texts are skipped. Makes a new, empty FakeDns.
std::shared_ptr<DnsResolvers> setup_dns(const config::Dns& dns, const relay::SocketOptions& options,
                                        const dns::ResolverOptions& resolver_options = {});

}  // namespace tarnix::core::app
