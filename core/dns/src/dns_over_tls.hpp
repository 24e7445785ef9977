// DNS over TLS (RFC 7858): every message preceded by its length, 16 bits big
// endian, as over TCP, on a TLS connection that is kept for the queries that
// follow. One query at a time goes over a connection; queries asked together
// each take a connection of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <expected>
#include <memory>

#include "core/dns/dns_error.hpp"
#include "core/dns/message.hpp"
#include "core/dns/name_server.hpp"
#include "dns_exchange.hpp"
#include "tls/async/client_stream.hpp"

namespace tarnix::core::dns::detail {

// A TLS connection to a Tls or Https server over a TCP connection of
// resolver_tcp_connect, checked against the server's TLS server name (which
// is also sent as SNI when it is a DNS name).
boost::asio::awaitable<std::expected<std::unique_ptr<tls::TlsClientStream>, DnsError>>
open_secure_stream(const NameServerEntry& server, const ExchangeContext& context);

// The event loop of the calling coroutine: kept connections are keyed by it.
boost::asio::awaitable<boost::asio::execution_context*> current_loop();

// Asks a Tls server. A kept connection that fails (the server may have
// closed it while it waited) is dropped and the query goes out again on the
// next kept one, or on a new one; a new connection's failure is final.
boost::asio::awaitable<std::expected<Message, DnsError>> tls_exchange(
    const NameServerEntry& server, const Message& query, const ExchangeContext& context);

}  // namespace tarnix::core::dns::detail
