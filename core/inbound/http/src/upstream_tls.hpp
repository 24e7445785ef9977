// TLS towards "https" origins: one client configuration for the whole
// process (the system's trusted roots, ALPN "h2" then "http/1.1", no client
// certificate), and the handshake over a routed stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/byte_stream.hpp"
#include "core/common/address.hpp"
#include "tls/client/config.hpp"

namespace tarnix::core::inbound::http {

// The upstream TLS configuration, built on first use (the roots are read
// then) and shared afterwards; concurrent first callers wait for the one
// build. An error when the machine has no usable root certificate.
base::IoResult<std::shared_ptr<const tls::TlsClientConfig>> upstream_tls_config();

// The host as the TLS server name sees it: a domain as written, an address
// in its usual text form (IPv6 without brackets).
std::string upstream_host_text(const Address& target);

struct UpstreamTls {
  std::unique_ptr<base::ByteStream> stream;
  bool h2 = false;  // the server selected exactly "h2"
};

// The TLS handshake with the origin `target` over `stream`. Fails with
// "invalid dnsname \"{host}\"" (InvalidInput) for a host that is neither a
// DNS name nor an address, or with the handshake's error; the stream is
// closed in both cases.
boost::asio::awaitable<base::IoResult<UpstreamTls>> start_upstream_tls(
    std::unique_ptr<base::ByteStream> stream, const Address& target);

}  // namespace tarnix::core::inbound::http
