// Asks one DNS question of the proxy name server (the context's
// proxy_upstream) on the far side of the active outbound.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "core/dns/dns_error.hpp"
#include "core/dns/message.hpp"
#include "core/inbound/dns/dns_server_context.hpp"

namespace tarnix::core::inbound::dns {

// The upstream's response with the request's ID, or why there is none (the
// failures of DnsUpstreamExchange::exchange).
boost::asio::awaitable<std::expected<core::dns::Message, core::dns::DnsError>>
dns_upstream_exchange(const DnsServerContext& context, core::dns::Message request);

}  // namespace tarnix::core::inbound::dns
