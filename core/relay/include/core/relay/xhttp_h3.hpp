// XHTTP over HTTP/3: one HTTP/3 connection over a QUIC endpoint of its own,
// and sessions of VLESS over XHTTP on the relay's pooled HTTP/3 connections.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "core/config/relay_config.hpp"
#include "core/relay/quic_endpoint.hpp"
#include "core/relay/xhttp/h3_connection.hpp"
#include "core/relay/xhttp_pool.hpp"

namespace tarnix::core::relay {

struct XhttpH3Connection {
  SocketAddress local_addr;
  xhttp::H3Sender sender;
  // Set once the connection has ended.
  std::shared_ptr<std::atomic<bool>> closed;
};

// QUIC with the ALPN "h3" alone (the configured list is not consulted) and
// the service's transport settings to `endpoint`'s server, named `sni`; once
// the handshake is complete, the HTTP/3 client handshake. Failures (kind
// Other): the TLS configuration's error; "xhttp h3 quic client config: no
// initial cipher suite found"; "xhttp h3 quic local addr: {}"; "xhttp h3 quic
// connect: {}"; "xhttp h3 quic handshake failed: {}" (for example "timed out"
// after the 60 s idle time-out); "xhttp h3 handshake failed: {}".
boost::asio::awaitable<base::IoResult<XhttpH3Connection>> connect_xhttp_h3(
    QuicClientEndpoint endpoint, std::string_view sni, bool use_client_cert);

// A session of VLESS over XHTTP on HTTP/3 (a tls layer over a udp leaf): the
// relay's pool, and for a relay with a download record the download pool
// too; a new connection is opened when the pool gives none. Returns the
// session and the local address of the connection carrying its upload.
boost::asio::awaitable<base::IoResult<PooledXhttpSession>> connect_pooled_xhttp_h3(
    XhttpH3PoolRegistry& registry, const config::XhttpRelay& relay,
    const RelayConnectOptions& options, std::uint64_t pool_key);

}  // namespace tarnix::core::relay
