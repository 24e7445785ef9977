#include "core/inbound/dns/dns_upstream_exchange.hpp"

namespace tarnix::core::inbound::dns {

boost::asio::awaitable<std::expected<core::dns::Message, core::dns::DnsError>>
dns_upstream_exchange(const DnsServerContext& /*context*/, core::dns::Message /*request*/) {
  co_return std::unexpected(core::dns::DnsError{core::dns::DnsErrorKind::Io,
                                                "dns through the outbound is not available yet"});
}

}  // namespace tarnix::core::inbound::dns
