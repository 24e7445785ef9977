/*
 * Carries UDP between the adapter and the proxy's associations, one per client endpoint. A
 * datagram from the adapter goes to the cached association of its source, or starts one; answers
 * come back through a writer that builds an IP packet and queues it for the device. Associations
 * expire by their time to live, so each entry point purges with the current time before it uses
 * the cache.
 */
#include "core/inbound/tun/tun_udp.hpp"

#include <utility>

#include "core/inbound/tun/tun_flow_target.hpp"
#include "core/inbound/tun/tun_udp_packet.hpp"

namespace tarnix::core::inbound::tun {

namespace asio = boost::asio;
using asio::ip::udp;

asio::awaitable<base::IoResult<void>> TunUdpReplyWriter::send(const SocketAddress& /*peer*/,
                                                              const Address& source,
                                                              base::ByteSpan payload) {
  co_return co_await tun_write_udp_reply(*this, source, payload);
}

asio::awaitable<base::IoResult<void>> tun_write_udp_reply(TunUdpReplyWriter& writer,
                                                          const Address& remote,
                                                          base::ByteSpan payload) {
  // An answer needs a real IP source for its header, so a domain name is refused.
  const SocketAddress* from = remote.socket_address();
  if (!from)
    co_return std::unexpected(
        base::IoError::custom(base::IoKind::InvalidInput, std::string(kTunDomainSourceText)));
  const udp::endpoint source(from->ip, from->port);
  auto packet = build_tun_udp_packet(source, writer.client(), payload);
  if (!packet) co_return std::unexpected(std::move(packet.error()));
  // Success means the packet is queued, not that the device has taken it. A false result means the
  // channel is closed.
  const bool queued = co_await writer.tun_tx().send(std::move(*packet));
  if (!queued)
    co_return std::unexpected(
        base::IoError::custom(base::IoKind::NotConnected, std::string(kTunReplyChannelClosedText)));
  co_return base::IoResult<void>{};
}

TunUdpAssociations::TunUdpAssociations(asio::any_io_executor executor,
                                       proxy::InboundContext context,
                                       base::Sender<base::Bytes> tun_tx,
                                       base::Sender<SocketAddress> keepalive_tx,
                                       base::Clock::duration ttl)
    : cache_(0, ttl),
      executor_(std::move(executor)),
      context_(std::move(context)),
      tun_tx_(std::move(tun_tx)),
      keepalive_tx_(std::move(keepalive_tx)) {}

asio::awaitable<void> handle_tun_udp(const udp::endpoint& source, const udp::endpoint& destination,
                                     base::ByteSpan payload, TunUdpAssociations& udp) {
  app::FakeDns* fake_dns =
      udp.context_.app && udp.context_.app->dns ? udp.context_.app->dns->fake_dns.get() : nullptr;
  // The payload is copied because the span points into the engine's read buffer, which the next
  // packet overwrites.
  proxy::RelayedDatagram datagram{
      tun_flow_target(fake_dns, destination.address(), destination.port()),
      std::make_shared<const base::Bytes>(payload.begin(), payload.end())};

  const auto now = udp.context_.clock->now();
  udp.cache_.purge_expired(now);
  // The key is the source alone, so datagrams from one client port to different destinations share
  // an association; each carries its own target.
  if (auto* association = udp.cache_.get(source, now)) {
    // A busy association loses this datagram rather than hold up the engine.
    (void)proxy::udp_relay_try_send(association->sender, std::move(datagram));
    co_return;
  }
  const SocketAddress client{source.address(), source.port()};
  auto writer = std::make_shared<TunUdpReplyWriter>(source, udp.tun_tx_);
  // A first datagram that cannot be queued starts nothing and caches nothing.
  auto started = proxy::start_udp_association(udp.executor_, udp.context_.app,
                                              udp.context_.outbound, udp.keepalive_tx_,
                                              std::move(writer), client, std::move(datagram));
  if (!started) co_return;
  // Stored only after a successful start, so a failed one leaves no entry and the next datagram
  // tries again.
  udp.cache_.put(source, std::move(*started), now);
}

// Called on a timer, so idle associations go away even when no datagram arrives to trigger a
// purge.
void purge_expired_associations(TunUdpAssociations& udp) {
  udp.cache_.purge_expired(udp.context_.clock->now());
}

void refresh_association(TunUdpAssociations& udp, const udp::endpoint& client) {
  const auto now = udp.context_.clock->now();
  // Purging first keeps a late report from reviving an expired association. The lookup that
  // follows is made for its effect on the entry, not its result.
  udp.cache_.purge_expired(now);
  (void)udp.cache_.get(client, now);
}

}  // namespace tarnix::core::inbound::tun
