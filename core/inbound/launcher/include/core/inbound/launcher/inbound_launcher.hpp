// The inbound launcher: builds the local inbounds of a core run from their
// records, in list order, binding every listening socket before it returns.
// It starts no server; run_inbound_servers does, once the whole set is built.
//
//   "dns"    the local DNS server (strategy and resolvers of the context's
//            "local_dns" record); listens on 127.0.0.1:1053 unless the record
//            has both an address and a port
//   "socks"  the mixed SOCKS/HTTP port; needs an address and a port
//   "http"   the HTTP proxy port; needs an address and a port
//   "tun"    the TUN adapter and its engine (tun_inbound.hpp); needs the
//            driver path ("wintun dll path not config" without one)
//   "redir"  skipped
//
// Any other tag fails with NotSupportProtocol carrying it. The first failure
// ends the call and closes everything built before it. Nothing is logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/error/inbound_error.hpp"
#include "core/inbound/dns/dns_server.hpp"
#include "core/inbound/dns/dns_server_context.hpp"
#include "core/inbound/http/http_server.hpp"
#include "core/inbound/launcher/inbound_spec.hpp"
#include "core/inbound/socks/inbound_mode.hpp"
#include "core/inbound/socks/socks_server.hpp"
#include "core/inbound/tun/tun_inbound.hpp"
#include "core/proxy/inbound_context.hpp"

namespace tarnix::core::inbound {

// The local DNS server of a run, bound and ready to serve.
struct DnsInbound {
  boost::asio::ip::udp::endpoint listen;
  InboundMode mode = InboundMode::UdpOnly;
  std::shared_ptr<const dns::DnsServerContext> context;
  // The UDP socket when the mode enables UDP, the TCP listener when it
  // enables TCP.
  dns::DnsServerSockets sockets;
};

// What one call built; a later record of a kind replaces an earlier one.
struct InboundSet {
  std::optional<socks::SocksServer> socks;
  std::optional<http::HttpInbound> http;
  std::optional<DnsInbound> dns;
  std::optional<tun::TunStack> tun;
};

// `context` carries the run's routing context (its socket options, its
// "local_dns" record) and the getter of the active outbound, handed to every
// server built.
boost::asio::awaitable<std::expected<InboundSet, InboundError>> start_inbounds(
    proxy::InboundContext context, std::vector<InboundSpec> specs);

// Serves every inbound of the set, each on a task of its own (SOCKS, HTTP,
// the TUN engine, DNS), until the first of them ends; then aborts the others and returns. An
// empty set returns at once. Cancelling it aborts every server.
boost::asio::awaitable<void> run_inbound_servers(InboundSet set);

}  // namespace tarnix::core::inbound
