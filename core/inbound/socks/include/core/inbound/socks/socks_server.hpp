// The SOCKS inbound: the mixed local proxy port. Every accepted connection is
// classified by its first byte, looked at without being consumed:
//
//   04                               SOCKS4 and SOCKS4a
//   05                               SOCKS5
//   C D G H O P T, c d g h o p t     HTTP proxy (the first letter of a method)
//   anything else                    closed: "unsupported socks version <hex>"
//
// A client that closes before its first byte ends with "date invliad". No
// failure is logged or answered beyond the protocol's own replies. Each
// connection runs on a detached task of its own; an accept error pauses the
// loop for a second.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/inbound/socks/socks_settings.hpp"
#include "core/inbound/socks/socks_udp_relay.hpp"
#include "core/relay/socket_options.hpp"
#include "core/relay/tcp_stream.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::inbound::socks {

// Serves one connection of the mixed port as HTTP proxy traffic: the accepted
// connection's stream with its first byte still unread, and the client's
// address. The owner binds it to the HTTP server with the listener's own
// ready-connection cache. Its error ends the connection as an I/O error of
// kind Other that carries it.
using HttpConnectionHandler = std::function<boost::asio::awaitable<base::IoResult<void>>(
    relay::TcpStream stream, boost::asio::ip::tcp::endpoint client)>;

inline constexpr std::chrono::seconds kAcceptErrorPause{1};

struct SocksTcpServer {
  // Bound and listening, at least one. One listener (bind_tcp_listener)
  // places each connection on the next loop of the runtime; several, one per
  // event loop on the same address (bind_tcp_listeners), each accept on their
  // own loop, and a connection stays on the loop that accepted it.
  std::vector<boost::asio::ip::tcp::acceptor> listeners;
  // Set on every accepted socket; a failure counts as an accept error.
  relay::TcpSocketOptions socket_options;
  SocksSettings settings;
  // Unset: connections that start like HTTP are closed.
  HttpConnectionHandler http;
  base::Clock::duration accept_error_pause = kAcceptErrorPause;
};

// The inbound as the launcher builds it: the TCP side when the mode enables
// TCP, the UDP relay when it enables UDP.
struct SocksServer {
  std::optional<SocksTcpServer> tcp;
  std::optional<SocksUdpServer> udp;
};

// The body of the inbound's task: the accept loop and the UDP relay side by
// side until cancelled (neither ends on its own); with neither it returns at
// once.
boost::asio::awaitable<SocksResult> socks_server_task(SocksServer server);

// Accepts for ever (until cancelled) on every listener, one detached task per
// connection.
boost::asio::awaitable<void> socks_accept_loop(SocksTcpServer server);

// One connection, from the first-byte dispatch to the end of its dialogue.
boost::asio::awaitable<SocksResult> handle_socks_connection(boost::asio::ip::tcp::socket socket,
                                                            boost::asio::ip::tcp::endpoint client,
                                                            const SocksSettings& settings,
                                                            const HttpConnectionHandler& http);

}  // namespace tarnix::core::inbound::socks
