/*
 * Passes a DNS message on to the context's shared proxy exchange, or fails at once with an Io
 * error when the context holds none, so a null exchange is never called.
 */
#include "core/inbound/dns/dns_upstream_exchange.hpp"

#include <string>

namespace tarnix::core::inbound::dns {

boost::asio::awaitable<std::expected<core::dns::Message, core::dns::DnsError>>
dns_upstream_exchange(const DnsServerContext& context, core::dns::Message request) {
  if (!context.proxy_exchange) {
    co_return std::unexpected(core::dns::DnsError{core::dns::DnsErrorKind::Io,
                                                  std::string(core::dns::kNoFocusOutboundText)});
  }
  co_return co_await context.proxy_exchange->exchange(std::move(request));
}

}  // namespace tarnix::core::inbound::dns
