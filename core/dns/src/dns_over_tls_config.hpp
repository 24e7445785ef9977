// The TLS client configurations of the secure name servers, built once per
// resolver that has such servers: DNS over TLS offers no ALPN, DNS over HTTPS
// offers "h2". Both check server certificates against the system's public
// roots plus every certificate of the secure-DNS list of the settings
// ("dns_certs"; one that gives no anchor is skipped), and present the
// service's client identity when it has one.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/dns/name_server.hpp"
#include "tls/client/config.hpp"

namespace tarnix::core::dns::detail {

using SharedTlsConfig = std::shared_ptr<const tls::TlsClientConfig>;

struct SecureDnsConfig {
  // Each the configuration, or why it could not be built.
  std::expected<SharedTlsConfig, std::string> tls;
  std::expected<SharedTlsConfig, std::string> https;

  const std::expected<SharedTlsConfig, std::string>& for_transport(DnsTransport transport) const {
    return transport == DnsTransport::Https ? https : tls;
  }
};

// Installs the process-default TLS provider first when none is.
SecureDnsConfig build_secure_dns_config();

}  // namespace tarnix::core::dns::detail
