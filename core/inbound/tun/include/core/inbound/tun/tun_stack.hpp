// The packet engine of TUN mode: the one task that owns the adapter. It reads
// every IP packet the machine sends into it and hands each to its path:
//
//   TCP                      rewritten in place by the address translation
//                            and written straight back (tun_tcp_translate.hpp)
//   UDP to the DNS address   the DNS path (tun_dns.hpp)
//   other UDP                the client's UDP association (tun_udp.hpp)
//   ICMP, fragments, other   dropped
//
// and writes the answer packets that the DNS relays and UDP associations
// queue on their reply channels. Reply pumps, the association clean-up tick
// and the keep-alive reader run beside the packet reader on the engine's own
// executor, so none of them waits for another and none touches the
// association cache at the same time as another.
//
// A packet that does not parse (any program may write anything) is dropped,
// counted, and logged now and then; only an error of the device itself, or a
// translated TCP segment the device refuses, ends the engine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "core/common/address.hpp"
#include "core/error/inbound_error.hpp"
#include "core/inbound/tun/tun_device.hpp"
#include "core/inbound/tun/tun_dns.hpp"
#include "core/inbound/tun/tun_session_table.hpp"
#include "core/inbound/tun/tun_udp.hpp"

namespace tarnix::core::inbound::tun {

inline constexpr std::size_t kTunPacketBuffer = 65536;
inline constexpr std::chrono::seconds kTunCleanupPeriod{300};
inline constexpr std::size_t kTunChannelCapacity = 64;

// Everything the engine runs on, as the set-up builds it.
struct TunStack {
  TunDevice device;
  std::unique_ptr<TunUdpAssociations> udp;
  base::Receiver<base::Bytes> udp_reply_rx;
  base::Clock::duration cleanup_period = kTunCleanupPeriod;
  // Where every forward TCP segment is bent to.
  boost::asio::ip::tcp::endpoint listener_addr;
  TunSessionsRef sessions;
  TunDnsConfig dns;
  base::Receiver<SocketAddress> keepalive_rx;
  std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>();
  // The inner accept loop: it ends with the stack, so that a stopped core
  // leaves no listener behind on an adapter that is gone.
  base::Task<void> accept_loop;
};

// Runs the engine until the device fails (an Io error) or the task is
// cancelled. Whichever way it ends, the device is closed and the adapter
// removed, the associations and the accept loop end.
boost::asio::awaitable<InboundError> tun_stack_task(TunStack stack);

}  // namespace tarnix::core::inbound::tun
