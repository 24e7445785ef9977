// The answer to one request of the local DNS server.
//
// Requests that are not plain recursive queries (RD 0, an OPCODE other than
// QUERY, a response, no question) are refused with NOTIMP whatever the
// strategy. Otherwise the strategy decides, by the first question only:
//
//   fake_dns    a fake address
//   direct      the direct resolver's answer
//   proxy       the proxy name server's answer, asked through the outbound
//   auto        domain rule: Proxy → proxied, Direct → direct,
//               Reject → NOTIMP; no rule → direct
//   china_dns   domain rule: Proxy → fake, Direct → direct,
//               Reject → NOTIMP; no rule → the direct lookup's addresses in
//               order: the first that an IP-CIDR rule (or, without one, the
//               GeoIP database placing it in China) makes Direct gives the
//               direct answer, the first Reject refuses; else fake
//
// Domain rules are DOMAIN, DOMAIN-SUFFIX, then DOMAIN-KEYWORD, matched on
// the question's name without trailing dots, case as sent.
//
// A name the direct resolver reports as not existing is answered NXDOMAIN; a
// name that exists without addresses gets an empty NOERROR answer. Other
// failures (the resolver unreachable, an error answer from it, the proxied
// exchange failing) give no response, only a text: the resolver's, after
// "proto error: " when it is a protocol failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "core/dns/message.hpp"
#include "core/inbound/dns/dns_server_context.hpp"

namespace tarnix::core::inbound::dns {

// `request` and `context` must stay valid until the answer is there.
boost::asio::awaitable<std::expected<core::dns::Message, std::string>> resolve_dns_query(
    const core::dns::Message& request, const DnsServerContext& context);

// resolve_dns_query's answer when it is there without any wait: the lookups
// it needs answered by the direct resolver's cache, no proxied exchange (a
// fake address never waits). Nothing otherwise, and then the request is to
// go to resolve_dns_query.
std::optional<std::expected<core::dns::Message, std::string>> resolve_dns_query_now(
    const core::dns::Message& request, const DnsServerContext& context);

}  // namespace tarnix::core::inbound::dns
