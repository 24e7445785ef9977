// One client QUIC connection over a QuicClientEndpoint, driven by a task of
// its own: it reads the socket, runs the transport's timers (loss recovery,
// keep-alive, idle time-out) and writes whatever the connection has to send.
// Users only queue and take datagrams, from any task, at the same time.
//
// Only datagrams from the server's address are read; others are dropped.
// Over a tarwan tunnel, the tunnel's close ends the connection with the
// tunnel's reason. Dropping the connection tells the server
// (CONNECTION_CLOSE, application error 0, or the TLS alert of a failed
// handshake), stops the task and closes the socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "base/task.hpp"
#include "core/relay/quic_endpoint.hpp"
#include "tls/client/config.hpp"
#include "tls/quic/quic_tls_session.hpp"

namespace tarnix::core::relay {

class QuicConnection {
 public:
  // Builds the connection and starts its task; the first packet leaves at
  // once. Failures before anything is sent (a configuration without the
  // AES-128-GCM suite QUIC's initial packets need, an unusable address)
  // are Other with the reason's text.
  static base::IoResult<std::unique_ptr<QuicConnection>> start(
      const boost::asio::any_io_executor& executor, QuicClientEndpoint endpoint,
      std::shared_ptr<const tls::TlsClientConfig> config, tls::ServerName server_name,
      tls::quic::QuicTransportSettings transport);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Waits until the TLS handshake is complete. Failures (Other): the TLS
  // error, "timed out" (the idle time-out passed), or the server's close
  // ("closed by peer: TLS alert 120", ...).
  boost::asio::awaitable<base::IoResult<void>> handshake();

  // The largest datagram the connection takes now; none while the
  // handshake runs, when the server takes no datagrams, or once it ended.
  std::optional<std::size_t> max_datagram_size() const;

  // Queues one datagram; the connection's task sends it as soon as the
  // congestion window allows. Failures (Other): the connection ended (its
  // reason), the server takes no datagrams ("datagrams are not supported
  // by the peer"), or the datagram is larger than max_datagram_size ("the
  // datagram is too large").
  base::IoResult<void> send_datagram(base::Bytes datagram);

  // The next datagram from the server; once the connection ended, Other
  // with its reason.
  boost::asio::awaitable<base::IoResult<base::Bytes>> read_datagram();

  const SocketAddress& remote() const;
  tls::quic::QuicDatagramCounts datagram_counts() const;
  std::uint64_t peer_streams() const;
  // Runs `f` on the session with the task kept out, then wakes the task to
  // send what `f` queued: for the stream application (HTTP/3) and for a test
  // that looks at or steers the transport (key updates, keep-alive).
  void with_session(const std::function<void(tls::quic::QuicTlsSession&)>& f);

  struct State;

 private:
  explicit QuicConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  base::Task<void> driver_;
};

}  // namespace tarnix::core::relay
