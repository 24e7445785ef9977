// One try of one query with one name server, without a time limit of its own:
// the resolver bounds it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/dns/dns_error.hpp"
#include "core/dns/message.hpp"
#include "core/dns/name_server.hpp"
#include "core/relay/socket_options.hpp"

namespace tarnix::core::dns::detail {

struct SecureDnsConfig;
class SecureConnectionPool;

struct ExchangeContext {
  const relay::SocketOptions& socket_options;
  base::Clock& clock;
  // Handed to the TCP connect, which must not outlast the try either.
  base::Clock::duration timeout;
  // For Tls and Https servers; null in a resolver without them.
  const SecureDnsConfig* secure_config = nullptr;
  SecureConnectionPool* pool = nullptr;
};

// Whether `response` is the answer to the query of `id` and `question`.
bool answers_query(const Message& response, std::uint16_t id, const Question& question);

// RFC 1035 TCP framing over any stream (plain TCP, TLS): `wire` preceded by
// its 16-bit length, then the one answer to `query` read the same way. The
// next message on the stream must be that answer.
boost::asio::awaitable<std::expected<Message, DnsError>> framed_round_trip(base::ByteStream& stream,
                                                                           base::ByteSpan wire,
                                                                           const Message& query);

// Asks `server` for `query` (whose first question is `question`) over its
// transport; for UDP, a truncated answer is asked again over TCP. The
// response is returned whatever its RCODE.
boost::asio::awaitable<std::expected<Message, DnsError>> exchange(NameServerEntry server,
                                                                  Message query,
                                                                  const ExchangeContext& context);

}  // namespace tarnix::core::dns::detail
