// A live tarwan tunnel: its session with the gateway, the private network
// namespace whose TCP/IP carries its sockets, and the tunnel task that moves
// packets between the namespace's TUN device and the gateway.
//
// The task sends an echo request every 2 s, logs in again when the gateway
// closes the session or has said nothing for more than 20 s, and closes the
// tunnel once it has had no socket for 120 s. Closing fails every later use
// with the close reason and tells the gateway once.
//
// Sockets: TCP and UDP sockets of the namespace, each on a local port drawn
// from 0xC000 | 14 random bits (64 draws, unique per kind in the tunnel). A
// released TCP socket stays with the tunnel, half-closed, until it reaches
// CLOSED or TIME-WAIT, and is reset 30 s after its release at the latest.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "base/unique_fd.hpp"
#include "core/relay/tarwan/fragment_joiner.hpp"
#include "core/relay/tarwan_login.hpp"
#include "platform/tunnel_namespace.hpp"

namespace tarnix::core::relay {

// Why a tunnel closed.
struct TarwanTunnelError {
  enum class Cause : std::uint8_t { Idle, ShutDown, Io };
  Cause cause = Cause::ShutDown;
  base::IoKind kind = base::IoKind::NotConnected;
  std::string message;

  static TarwanTunnelError idle() { return {Cause::Idle, base::IoKind::NotConnected, {}}; }
  static TarwanTunnelError shut_down() { return {Cause::ShutDown, base::IoKind::NotConnected, {}}; }
  static TarwanTunnelError io(const base::IoError& error) {
    return {Cause::Io, error.kind(), error.display()};
  }
  // "tarwan: tunnel closed after idling", "tarwan: tunnel shut down", or the
  // failed login's own.
  base::IoError to_io_error() const;
};

// A local port for a new socket: 0xC000 | 14 random bits, drawn up to 64
// times until `taken` says no. Nothing when every draw collided.
std::optional<std::uint16_t> draw_tarwan_port(const std::function<bool(std::uint16_t)>& taken,
                                              std::mt19937& random);

// A tunnel socket made for one user, with its local address.
struct TarwanSocket {
  base::UniqueFd fd;
  boost::asio::ip::tcp::endpoint local;
};

// "address:port".
std::string tarwan_endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The name of a TCP state as TCP_INFO reports it ("ESTABLISHED", "SYN-SENT",
// "CLOSED", ...).
std::string_view tarwan_tcp_state_name(std::uint8_t state);
// The TCP_INFO state of a socket (TCP_CLOSE when it cannot be read).
std::uint8_t tarwan_tcp_state(int fd);

class TarwanTunnel : public std::enable_shared_from_this<TarwanTunnel> {
 public:
  // The namespace with the session's addresses and MTU (the largest value
  // not above it that leaves 4 when divided by 8: the gateway's packets
  // carry a little more than the IP packet).
  static base::IoResult<std::shared_ptr<TarwanTunnel>> create(
      boost::asio::any_io_executor executor, TarwanTunnelKey key, TarwanSession session,
      std::shared_ptr<const LeafContext> context, std::shared_ptr<base::Clock> clock);

  const TarwanTunnelKey& key() const { return key_; }
  base::Clock& clock() const { return *clock_; }

  // The close reason's error, or nothing while open.
  std::optional<base::IoError> closed() const;
  // Closes once: later calls change nothing. Sends the session's close
  // message without waiting for it.
  void close(const TarwanTunnelError& reason);

  // A TCP socket connecting, without waiting, from a drawn port to
  // `target`: no delay, a 120 s user time-out, keep-alive every 15 s.
  // Errors: the close reason; AddrInUse "tarwan: no free local port"; Other
  // "tarwan: connect to {}: unaddressable destination" (target 0.0.0.0 or
  // port 0).
  base::IoResult<TarwanSocket> open_tcp(const boost::asio::ip::tcp::endpoint& target);
  // Hands a TCP socket back. With data unread or the handshake unfinished
  // it is reset; otherwise its sending side is closed and the tunnel keeps it
  // until the connection has ended (30 s at most). On a closed tunnel it goes
  // at once.
  // `unread` says the user holds received bytes it never read.
  void release_tcp(std::uint16_t port, base::UniqueFd fd, bool unread = false);
  // A UDP socket bound to a drawn port on every address of the namespace.
  // Errors: the close reason; AddrInUse "tarwan: no free local UDP port".
  base::IoResult<TarwanSocket> open_udp();
  // Closes a UDP socket. Datagrams it has sent are with the kernel already
  // and still leave.
  void release_udp(std::uint16_t port, base::UniqueFd fd);
  // TCP sockets released and not yet ended.
  std::size_t lingering_tcp() const;

  // Replaces the held context while the tunnel accepts (it stops when closed).
  void set_context(std::shared_ptr<const LeafContext> context);

  // The tunnel task: runs until the tunnel closes. Aborting it leaves the
  // closing to the owner (close with shut_down()).
  boost::asio::awaitable<void> run();

 private:
  struct LinkStats;
  TarwanTunnel(boost::asio::any_io_executor executor, TarwanTunnelKey key, TarwanSession session,
               std::shared_ptr<const LeafContext> context, std::shared_ptr<base::Clock> clock,
               std::unique_ptr<platform::TunnelNamespace> ns, base::UniqueFd tun);

  TarwanSession session() const;
  void send_close_message(const TarwanSession& session) const;
  bool tcp_in_use() const;
  // Resets every TCP socket; the users' descriptors stay valid (mutex held).
  void abort_tcp_locked();
  // Ends released TCP sockets that are done, or released 30 s ago (mutex
  // held).
  void reap_tcp_locked(base::Clock::time_point now);
  std::optional<std::uint16_t> draw_port_locked(bool tcp);
  boost::asio::awaitable<void> uplink();
  boost::asio::awaitable<void> downlink();
  // Handles one datagram of the gateway; false when it closed the session.
  boost::asio::awaitable<bool> handle(base::MutableByteSpan datagram, const TarwanSession& s,
                                      LinkStats& stats);
  boost::asio::awaitable<void> to_stack(base::ByteSpan packet);
  // Logs in again; false when the tunnel closed instead.
  boost::asio::awaitable<bool> relogin(LinkStats& stats);
  // The tick's work; false when the tunnel closed.
  boost::asio::awaitable<bool> tick(LinkStats& stats);

  const TarwanTunnelKey key_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Clock::time_point epoch_;
  std::unique_ptr<platform::TunnelNamespace> ns_;
  boost::asio::posix::stream_descriptor tun_;

  mutable std::mutex mutex_;  // everything below
  TarwanSession session_;
  std::optional<TarwanTunnelError> close_reason_;
  struct TcpEntry {
    int fd = -1;  // the user's, until released
    std::optional<base::Clock::time_point> released_at;
    base::UniqueFd held;  // after the release
  };
  std::map<std::uint16_t, TcpEntry> tcp_ports_;
  std::map<std::uint16_t, int> udp_ports_;
  std::mt19937 random_{std::random_device{}()};
  std::optional<base::Clock::time_point> idle_since_;
  tarwan::FragmentJoiner fragments_;

  mutable std::mutex context_mutex_;
  bool accepting_ = true;
  std::shared_ptr<const LeafContext> context_;
};

}  // namespace tarnix::core::relay
