// The local DNS server: DNS over UDP and over TCP on one local address, every
// request answered by resolve_dns_query.
//
// UDP: a few receive loops on the one socket, each on a thread of its own at
// a time, taking the datagrams queued (in batches, each into a buffer that
// holds the largest datagram). A request whose answer needs no wait (a fake
// address, a name the resolver's cache holds, a refusal) is answered by the
// loop itself, from the server's socket to the datagram's source; any other
// is answered by a task of its own. What does not decode is dropped.
//
// TCP: one accept loop; each connection is a task of its own that answers its
// requests one after another, in order, each framed with its 2-byte length.
// A length of 0, a message that does not decode, a failed resolution or a
// write error closes the connection.
//
// Nothing is answered for a request whose resolution fails: the client times
// out and may ask again. A receive or accept error pauses the loop (1 s) so
// that a lasting error does not spin.
//
// Bounds (DnsServerLimits): UDP requests waiting for their answers (more are
// dropped unread), open TCP connections (one more is accepted and closed at
// once), and the time a TCP client may take to send its next request.
//
// The server runs until its task is aborted; that closes its sockets and its
// TCP connections. UDP requests already being answered finish on their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "core/inbound/dns/dns_server_context.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::inbound::dns {

// Bytes of each UDP receive buffer: the largest datagram.
inline constexpr std::size_t kUdpReceiveBuffer = 65'536;

struct DnsServerLimits {
  // UDP requests between receive and answer, server-wide.
  std::size_t max_udp_in_flight = 1024;
  // TCP connections open at once; each has at most one request in flight.
  std::size_t max_tcp_connections = 256;
  // A TCP client that takes longer to send a whole request (its length and
  // its message, each read bounded anew) is closed.
  base::Clock::duration tcp_idle_timeout = std::chrono::seconds(30);
  // Pause after a receive or accept error.
  base::Clock::duration error_pause = std::chrono::seconds(1);
};

struct DnsServerOptions {
  DnsServerLimits limits;
  // The time-out and the pauses run on this clock.
  std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>();
};

// The server's sockets, both bound to its listen address; one may be absent.
struct DnsServerSockets {
  std::optional<relay::UdpSocket> udp;
  std::optional<boost::asio::ip::tcp::acceptor> tcp;
};

// A UDP socket and a TCP listener on `local`, for the server to listen on.
// Fails with "local dns server cannot listen on <address>: <error>".
boost::asio::awaitable<std::expected<DnsServerSockets, std::string>> bind_dns_server_sockets(
    boost::asio::ip::udp::endpoint local);

// Starts the server on a task of `ex`. Fails, starting nothing, when neither
// socket is given: "local dns server has no socket to listen on".
std::expected<base::Task<void>, std::string> start_dns_server(
    const boost::asio::any_io_executor& ex, DnsServerSockets sockets,
    std::shared_ptr<const DnsServerContext> context, DnsServerOptions options = {});

}  // namespace tarnix::core::inbound::dns
