// The UDP flows of the adapter. Every UDP packet the engine reads (except DNS
// queries to the adapter's DNS address) belongs to the association of its
// source socket address, one per client socket, which carries the client's
// datagrams to their targets as routing decides and hands every answer back
// to a reply writer. The writer turns the answer into an IP/UDP packet from
// the remote to the client and queues it on the UDP reply channel, whose only
// reader, the engine, writes it into the device.
//
// Associations are kept in a least-recently-used cache keyed by the client's
// socket address, with a time to live of 300 s since the entry was last
// inserted or read and no capacity bound. Every access first removes the
// expired entries; removing an entry aborts its association. A flow that
// only receives stays cached through the association's keep-alive reports,
// which the engine passes to refresh_association.
//
// Everything here runs on the engine's task and needs no lock; the
// associations run beside it and touch only the reply channel. Nothing is
// logged: a datagram that cannot be queued is dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/lru_cache.hpp"
#include "core/common/address.hpp"
#include "core/proxy/inbound_context.hpp"
#include "core/proxy/udp_association.hpp"

namespace tarnix::core::inbound::tun {

inline constexpr std::chrono::seconds kTunUdpAssociationTtl{300};
inline constexpr std::string_view kTunDomainSourceText =
    "tun destination must not be an domain name address";
inline constexpr std::string_view kTunReplyChannelClosedText = "tun reply channel closed";

// The reply writer of one association: the client's socket address and the
// sending end of the UDP reply channel.
class TunUdpReplyWriter final : public proxy::UdpReplySink {
 public:
  TunUdpReplyWriter(boost::asio::ip::udp::endpoint client, base::Sender<base::Bytes> tun_tx)
      : client_(std::move(client)), tun_tx_(std::move(tun_tx)) {}

  // `peer` is the association's client, which this writer holds already.
  boost::asio::awaitable<base::IoResult<void>> send(const SocketAddress& peer,
                                                    const Address& source,
                                                    base::ByteSpan payload) override;

  const boost::asio::ip::udp::endpoint& client() const { return client_; }
  base::Sender<base::Bytes>& tun_tx() { return tun_tx_; }

 private:
  boost::asio::ip::udp::endpoint client_;
  base::Sender<base::Bytes> tun_tx_;
};

// Queues the answer `payload` from `remote` as one IP/UDP packet to the
// writer's client, waiting while the reply channel is full. Errors:
//   a name as remote              InvalidInput, kTunDomainSourceText
//   families that do not match    InvalidData, "source and destination type unmatch"
//   the engine has ended          NotConnected, kTunReplyChannelClosedText
boost::asio::awaitable<base::IoResult<void>> tun_write_udp_reply(TunUdpReplyWriter& writer,
                                                                 const Address& remote,
                                                                 base::ByteSpan payload);

// The engine's associations and what every new one is given.
class TunUdpAssociations {
 public:
  // `executor`: where the associations run. `context`: the routing context,
  // the active outbound and the clock of the time to live. `tun_tx`: the UDP
  // reply channel. `keepalive_tx`: where associations report their client
  // while answers flow.
  TunUdpAssociations(boost::asio::any_io_executor executor, proxy::InboundContext context,
                     base::Sender<base::Bytes> tun_tx, base::Sender<SocketAddress> keepalive_tx,
                     base::Clock::duration ttl = kTunUdpAssociationTtl);

  // Associations cached now, expired ones included until the next access.
  std::size_t size() const { return cache_.size(); }

 private:
  friend boost::asio::awaitable<void> handle_tun_udp(const boost::asio::ip::udp::endpoint&,
                                                     const boost::asio::ip::udp::endpoint&,
                                                     base::ByteSpan, TunUdpAssociations&);
  friend void purge_expired_associations(TunUdpAssociations&);
  friend void refresh_association(TunUdpAssociations&, const boost::asio::ip::udp::endpoint&);

  base::LruCache<boost::asio::ip::udp::endpoint, proxy::UdpAssociation> cache_;
  boost::asio::any_io_executor executor_;
  proxy::InboundContext context_;
  base::Sender<base::Bytes> tun_tx_;
  base::Sender<SocketAddress> keepalive_tx_;
};

// One UDP packet from `source` to `destination`: a destination inside the
// fake network goes to the name recorded for it; the datagram is queued on
// the source's association, made on first use. Never waits for the
// association; a datagram it cannot take is dropped.
boost::asio::awaitable<void> handle_tun_udp(const boost::asio::ip::udp::endpoint& source,
                                            const boost::asio::ip::udp::endpoint& destination,
                                            base::ByteSpan payload, TunUdpAssociations& udp);

// Removes (and aborts) every association idle for longer than the time to
// live: the engine's clean-up tick.
void purge_expired_associations(TunUdpAssociations& udp);

// A keep-alive report: the client's association, if still cached, counts as
// used now.
void refresh_association(TunUdpAssociations& udp, const boost::asio::ip::udp::endpoint& client);

}  // namespace tarnix::core::inbound::tun
