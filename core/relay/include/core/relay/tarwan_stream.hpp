// A TCP connection through a tarwan tunnel, as a byte stream: a socket of the
// tunnel's namespace (tarwan_tunnel.hpp) that keeps its tunnel alive while it
// exists. Dropping it hands the socket back to the tunnel: reset when data
// is left unread or the handshake has not finished, half-closed otherwise.
//
// Errors, after the tunnel's close reason, which every operation but
// shutdown reports first:
//   read   ConnectionReset "tarwan: connection to {remote} reset"
//   write  BrokenPipe "tarwan: connection to {remote} closed"
// shutdown always succeeds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/relay/tarwan_registry.hpp"
#include "core/relay/tcp_stream.hpp"

namespace tarnix::core::relay {

inline constexpr std::chrono::seconds kTarwanConnectLimit{10};

class TarwanTcpStream final : public base::ByteStream {
 public:
  TarwanTcpStream(TarwanTunnelRef tunnel, TcpStream stream, boost::asio::ip::tcp::endpoint local,
                  boost::asio::ip::tcp::endpoint remote);
  ~TarwanTcpStream() override;
  TarwanTcpStream(TarwanTcpStream&& other) noexcept = default;
  TarwanTcpStream& operator=(TarwanTcpStream&& other) noexcept;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;
  bool read_ready() override { return stream_.receive_ready(); }

  base::IoResult<bool> nodelay() const { return stream_.nodelay(); }
  const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }
  TarwanTunnel& tunnel() const { return tunnel_->tunnel(); }
  // A new share of the tunnel, for more sockets through it.
  const TarwanTunnelRef& tunnel_ref() const { return tunnel_; }
  boost::asio::ip::tcp::socket& socket() { return stream_.socket(); }
  // The connection's state by its TCP_INFO name ("ESTABLISHED", ...).
  std::string_view state() const;

 private:
  void release();
  base::IoError read_error(const base::IoError& error) const;
  base::IoError write_error() const;

  TarwanTunnelRef tunnel_;
  TcpStream stream_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;
};

// Connects through the tunnel (taken over) and waits, at most 10 s on
// `clock`, until the connection is ESTABLISHED (or CLOSE-WAIT: the peer took
// it and has finished already). Errors: open_tcp's; the tunnel's close
// reason; ConnectionRefused "tarwan: connect to {target} failed (tcp state
// {state})"; TimedOut "tarwan: connect to {target} timed out".
boost::asio::awaitable<base::IoResult<TarwanTcpStream>> connect_tarwan_stream(
    TarwanTunnelRef tunnel, boost::asio::ip::tcp::endpoint target, base::Clock& clock);

}  // namespace tarnix::core::relay
