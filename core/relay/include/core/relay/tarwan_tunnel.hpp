// A live tarwan tunnel: its session with the gateway, the private network
// namespace whose TCP/IP carries its sockets, and the tunnel task that moves
// packets between the namespace's TUN device and the gateway.
//
// The task sends an echo request every 2 s, logs in again when the gateway
// closes the session or has said nothing for more than 20 s, and closes the
// tunnel once it has had no socket for 120 s. Closing fails every later use
// with the close reason and tells the gateway once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

  // A socket of the tunnel's namespace; counts as a user until released.
  base::IoResult<base::UniqueFd> open_socket(int domain, int type);
  void release_socket();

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
  bool sockets_in_use() const;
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
  std::size_t sockets_ = 0;
  std::optional<base::Clock::time_point> idle_since_;
  tarwan::FragmentJoiner fragments_;

  mutable std::mutex context_mutex_;
  bool accepting_ = true;
  std::shared_ptr<const LeafContext> context_;
};

}  // namespace tarnix::core::relay
