// The UDP traffic of one client endpoint (a SOCKS5 UDP client address, or
// the source of a UDP flow on the TUN adapter): every datagram the client
// sends, to any number of destinations, and every reply back to it.
//
// Each datagram is routed on its own by the route decision:
//
//   Reject   dropped
//   Direct   a name is resolved with the bare resolver (first IPv4 address,
//            else the first IPv6 one) and the datagram goes out of an
//            unconnected socket of its family on the physical interface
//   Proxy    through the datagram path of the outbound that was active when
//            the path was opened; its bytes are counted into the context's
//            traffic counters
//
// Replies from any remote reach the client, including remotes it never wrote
// to (a direct socket is unconnected on purpose, so that peer-to-peer
// protocols whose answers come from another address keep working).
//
// Nothing that fails ends the association or is reported: the datagram is
// dropped, and a socket or outbound path that failed is discarded so that the
// next datagram makes a new one (a QUIC path that only refused a datagram too
// large for its packets stays). The association ends when its owner drops
// the sender of its input channel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "base/task.hpp"
#include "core/app/app_context.hpp"
#include "core/common/address.hpp"
#include "core/outbound/datagram/outbound_datagram.hpp"
#include "core/outbound/resolved_outbound.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::proxy {

// Datagrams queued for one association before the owner's hand-over fails.
inline constexpr std::size_t kUdpRelayChannelCapacity = 256;
// Keep-alive messages queued for the owner.
inline constexpr std::size_t kUdpKeepaliveCapacity = 64;
inline constexpr std::size_t kUdpReceiveBuffer = 65536;
inline constexpr std::string_view kUdpRelayChannelFullText = "udp relay channel full";

// One client datagram: where it goes and what it carries.
struct RelayedDatagram {
  Address target;
  std::shared_ptr<const base::Bytes> payload;
};

// Writes one reply to the client in the owner's own format (a SOCKS5 UDP
// reply, an IP/UDP packet on the adapter). `source` is where the reply came
// from: a socket address, or the name an outbound path reported.
class UdpReplySink {
 public:
  virtual ~UdpReplySink() = default;
  virtual boost::asio::awaitable<base::IoResult<void>> send(const SocketAddress& peer,
                                                            const Address& source,
                                                            base::ByteSpan payload) = 0;
};

// A copy of the active outbound, or nothing while none is active.
using OutboundCell = std::function<std::optional<ResolvedOutbound>()>;

// The datagram path through the outbound with the counters it charges.
struct AssociationPath {
  std::optional<OutboundDatagram> datagram;  // always set
  std::shared_ptr<app::TrafficCounters> counters;
};

// Shared by the owner's handle and the task. The sockets, the path and
// `active` are touched only on the task's executor: by the task, and by the
// readers it starts there for each socket and the path (they hold their own
// reference to what they read, so a failed one can be replaced while its
// reader finishes).
struct UdpAssociationState {
  std::shared_ptr<relay::UdpSocket> v4_socket;
  std::shared_ptr<relay::UdpSocket> v6_socket;
  std::shared_ptr<AssociationPath> outbound_path;
  SocketAddress peer;
  std::shared_ptr<const app::AppContext> app;
  base::Sender<SocketAddress> keepalive_tx;
  OutboundCell outbound_cell;
  std::shared_ptr<UdpReplySink> reply_sink;
  bool active = false;
};

// The owner's handle. Dropping `sender` (with the handle) ends the task once
// it has served what is queued; dropping `task` aborts it.
struct UdpAssociation {
  base::Sender<RelayedDatagram> sender;
  std::shared_ptr<UdpAssociationState> state;
  base::Task<void> task;
};

// Never waits. A full channel, or one whose association has ended, drops the
// datagram: Other, "udp relay channel full".
base::IoResult<void> udp_relay_try_send(base::Sender<RelayedDatagram>& sender,
                                        RelayedDatagram datagram);

// Makes the association of `peer` on `ex` and hands it `first`, the datagram
// that caused it. When that hand-over fails nothing is started and the error
// of udp_relay_try_send is returned.
base::IoResult<UdpAssociation> start_udp_association(
    const boost::asio::any_io_executor& ex, std::shared_ptr<const app::AppContext> app,
    OutboundCell outbound_cell, base::Sender<SocketAddress> keepalive_tx,
    std::shared_ptr<UdpReplySink> reply_sink, const SocketAddress& peer, RelayedDatagram first);

// The task body: serves the input channel until it is closed and drained.
// Beside it, on the same executor, a reader per direct socket and for the
// outbound path passes replies to the sink, and a 1-second tick offers
// `peer` to the keep-alive channel when a reply went out since the last one.
// They end with the task.
boost::asio::awaitable<void> udp_association_task(std::shared_ptr<UdpAssociationState> state,
                                                  base::Receiver<RelayedDatagram> input);

}  // namespace tarnix::core::proxy
