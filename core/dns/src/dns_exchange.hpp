// One try of one query with one name server, without a time limit of its own:
// the resolver bounds it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "base/clock.hpp"
#include "core/dns/dns_error.hpp"
#include "core/dns/message.hpp"
#include "core/dns/name_server.hpp"
#include "core/relay/socket_options.hpp"

namespace tarnix::core::dns::detail {

struct ExchangeContext {
  const relay::SocketOptions& socket_options;
  base::Clock& clock;
  // Handed to the TCP connect, which must not outlast the try either.
  base::Clock::duration timeout;
};

// Whether `response` is the answer to the query of `id` and `question`.
bool answers_query(const Message& response, std::uint16_t id, const Question& question);

// Asks `server` for `query` (whose first question is `question`) over its
// transport; for UDP, a truncated answer is asked again over TCP. The
// response is returned whatever its RCODE.
boost::asio::awaitable<std::expected<Message, DnsError>> exchange(NameServerEntry server,
                                                                  Message query,
                                                                  const ExchangeContext& context);

}  // namespace tarnix::core::dns::detail
