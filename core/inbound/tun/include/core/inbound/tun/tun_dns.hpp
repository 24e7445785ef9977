// DNS queries of the machine. The adapter announces its DNS address
// (10.10.0.2:53); the engine hands every UDP packet sent there to
// handle_tun_dns, which relays the query to the service's local DNS server
// (127.0.0.1:1053) from a socket of its own and queues the answer, as an
// IP/UDP packet from the DNS address to the client, on the DNS reply channel,
// whose only reader, the engine, writes it into the device.
//
// Each query has a deadline (10 s): a relay that has no answer by then ends
// and closes its socket, and the client gets a reply made here instead (same
// ID and OPCODE, QR and RA set; the first question with RCODE 4, "not
// implemented", or, for a query without questions, RCODE 0 and RD set).
// Only a datagram from the local DNS server's address is taken as the
// answer; any other that reaches the relay's socket is ignored.
//
// handle_tun_dns returns at once: the relay and the wait run in a task of
// their own, so the engine goes on reading packets meanwhile. Nothing is
// logged; a query that cannot be relayed and does not parse as a DNS message
// gets no answer at all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "core/app/app_context.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::inbound::tun {

inline constexpr std::chrono::seconds kTunDnsTimeout{10};
inline constexpr std::size_t kTunDnsReceiveBuffer = 65536;
inline constexpr std::string_view kTunDnsSendFailedText =
    "tun dns dispatch request,send to dns server failed";
inline constexpr std::string_view kTunDnsTimeoutText = "tun dns handle timeout";
inline constexpr std::string_view kTunDnsIpv6ServerText =
    "curr not support local dns server for ipv6";

struct TunDnsConfig {
  // The adapter's DNS address: where the queries go and where answers come
  // from.
  boost::asio::ip::udp::endpoint dns_addr;
  // The local DNS server; IPv4 only.
  boost::asio::ip::udp::endpoint local_dns_addr;
  std::shared_ptr<const app::AppContext> context;
  // The DNS reply channel: every answer packet goes in here, and the engine
  // reads them from reply_rx.
  base::Sender<base::Bytes> tun_tx;
  base::Receiver<base::Bytes> reply_rx;
  // The clock of the deadline, and how long after its arrival a query is
  // answered by the reply made here.
  std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>();
  base::Clock::duration timeout = kTunDnsTimeout;
};

// What one relay works with.
struct TunDnsRelay {
  // Bound to 127.0.0.1, port of the system's choosing, for this query alone.
  relay::UdpSocket socket;
  // Its one item is the query.
  base::Receiver<base::Bytes> query_rx;
  boost::asio::ip::udp::endpoint server_addr;
  // The client that asked, and the address the answer comes from.
  boost::asio::ip::udp::endpoint client_addr;
  boost::asio::ip::udp::endpoint dns_addr;
  base::Sender<base::Bytes> tun_tx;
  std::shared_ptr<base::Clock> clock;
  base::Clock::time_point deadline;
};

// Relays one query: sends it to the server, takes the first datagram that
// comes from the server's address and queues it for the client as an answer
// packet (dropped, without error, when the engine has ended). Closes its
// socket before it returns. Errors:
//   no query (its channel closed) or a short send   Other, kTunDnsSendFailedText
//   an IPv6 server address                          Unsupported, kTunDnsIpv6ServerText
//   no answer by the deadline                       TimedOut, kTunDnsTimeoutText
//   families of client and DNS address that do not match
//                                                   InvalidData, "source and destination type
//                                                   unmatch"
//   a failing send or receive                       that error
boost::asio::awaitable<base::IoResult<void>> tun_dns_dispatch(TunDnsRelay relay);

// One query from `client`: starts its relay and fallback in a task of its
// own on the caller's executor and returns at once.
boost::asio::awaitable<void> handle_tun_dns(const boost::asio::ip::udp::endpoint& client,
                                            base::ByteSpan payload, TunDnsConfig& dns);

// The reply to `query` when the local DNS server gave none; nothing when the
// query is not a DNS message or the reply cannot be encoded.
std::optional<base::Bytes> tun_dns_fallback_answer(base::ByteSpan query);

}  // namespace tarnix::core::inbound::tun
