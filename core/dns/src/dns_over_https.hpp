// DNS over HTTPS (RFC 8484): each query a POST of the DNS message (DNS ID 0)
// to "/dns-query" with the content type "application/dns-message", over
// HTTP/2 (ALPN "h2") on a TLS connection that is kept for the queries that
// follow. One request at a time goes over a connection; queries asked
// together each take a connection of their own. Only a 200 answer carries a
// response.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "core/dns/dns_error.hpp"
#include "core/dns/message.hpp"
#include "core/dns/name_server.hpp"
#include "dns_exchange.hpp"

namespace tarnix::core::dns::detail {

inline constexpr char kDohPath[] = "/dns-query";
inline constexpr char kDohContentType[] = "application/dns-message";

// Asks an Https server. A kept connection that fails is dropped and the query
// goes out again on the next kept one, or on a new one; a new connection's
// failure is final.
boost::asio::awaitable<std::expected<Message, DnsError>> https_exchange(
    const NameServerEntry& server, const Message& query, const ExchangeContext& context);

}  // namespace tarnix::core::dns::detail
