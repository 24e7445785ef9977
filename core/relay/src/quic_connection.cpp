#include "core/relay/quic_connection.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/notify.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;
using tls::quic::QuicClosed;
using tls::quic::QuicTlsSession;

namespace {

// Largest UDP payload a received datagram can have.
constexpr std::size_t kReceiveBuffer = 65536;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts >= static_cast<ngtcp2_tstamp>(std::chrono::steady_clock::duration::max().count()))
    return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

bool same_endpoint(const sockaddr_storage& from, const asio::ip::udp::endpoint& remote) {
  if (from.ss_family == AF_INET && remote.address().is_v4()) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    const auto& want = *reinterpret_cast<const sockaddr_in*>(remote.data());
    return in.sin_port == want.sin_port && in.sin_addr.s_addr == want.sin_addr.s_addr;
  }
  if (from.ss_family == AF_INET6 && remote.address().is_v6()) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(from);
    const auto& want = *reinterpret_cast<const sockaddr_in6*>(remote.data());
    return in.sin6_port == want.sin6_port &&
           std::memcmp(&in.sin6_addr, &want.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

}  // namespace

struct QuicConnection::State {
  explicit State(QuicClientEndpoint taken)
      : endpoint(std::move(taken)),
        remote(endpoint.remote.ip, endpoint.remote.port),
        io(endpoint.socket.socket()),
        descriptor(io.native_handle()) {}

  QuicClientEndpoint endpoint;
  asio::ip::udp::endpoint remote;
  // The kernel socket under the endpoint, either kind: waited on here, and
  // written and read without blocking.
  asio::ip::udp::socket& io;
  const int descriptor;
  std::mutex mutex;
  std::unique_ptr<QuicTlsSession> session;  // under mutex
  std::optional<QuicClosed> closed;         // under mutex; set once
  bool was_complete = false;                // under mutex
  // Readers (the handshake wait, read_datagram) wait here for a datagram,
  // the handshake's end or the connection's end.
  base::Notify readable;
  // The task waits here for datagrams to send and steering by tests.
  base::Notify kick;

  int fd() const { return descriptor; }

  // Sends one UDP payload. A datagram the kernel does not take (a full
  // buffer, an unreachable route) is lost like any other on the way.
  void send(const base::Bytes& packet) {
    (void)::sendto(fd(), packet.data(), packet.size(), MSG_DONTWAIT, remote.data(),
                   static_cast<socklen_t>(remote.size()));
  }

  // Ends the connection with the reason of ngtcp2 error `code`. A failure
  // of ours (a TLS error) is told to the server; a close by the server or
  // an idle time-out has nothing left to say.
  void end_locked(int code) {
    if (closed) return;
    closed = session->closed_reason(code);
    if (code != NGTCP2_ERR_DRAINING && code != NGTCP2_ERR_IDLE_CLOSE &&
        code != NGTCP2_ERR_HANDSHAKE_TIMEOUT && code != NGTCP2_ERR_CLOSING)
      if (auto close = session->close_datagram(now_ns()); !close.empty()) send(close);
    session->tell_closed(*closed);
    readable.notify_one();
  }

  // Ends the connection because its socket can carry nothing more (the
  // tunnel under it closed): there is no way left to tell the server.
  void end_without_path_locked(const base::IoError& reason) {
    if (closed) return;
    closed = QuicClosed{reason.display()};
    readable.notify_one();
  }

  // Writes everything the connection has to send now.
  void flush_locked() {
    while (!closed) {
      auto packet = session->write_datagram(now_ns());
      if (!packet) {
        end_locked(packet.error());
        return;
      }
      if (packet->empty()) return;
      send(*packet);
    }
  }

  // After a read or a timer: wakes the readers when there is news for them.
  void after_input_locked() {
    if (!was_complete && session->handshake_completed()) {
      was_complete = true;
      readable.notify_one();
    }
    if (session->has_datagrams()) readable.notify_one();
  }

  // After a wake for reading: reads until nothing is left.
  void read_all_locked(base::Bytes& buffer) {
    for (bool first = true;; first = false) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      const auto n = ::recvfrom(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&from), &from_len);
      // A closed tunnel shuts its sockets down: the socket then stays
      // readable, every wait ends at once and a read finds nothing (or an
      // empty datagram), so such a wake asks whether the tunnel is gone.
      if ((n < 0 && first) || n == 0)
        if (auto gone = endpoint.socket.closed()) {
          end_without_path_locked(*gone);
          return;
        }
      if (n < 0) return;
      if (!same_endpoint(from, remote)) continue;
      const int rv = session->read_datagram(
          base::ByteSpan(buffer.data(), static_cast<std::size_t>(n)), now_ns());
      if (rv != 0) {
        end_locked(rv);
        return;
      }
    }
  }
};

namespace {

asio::awaitable<void> drive(std::shared_ptr<QuicConnection::State> state) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  base::Bytes buffer(kReceiveBuffer);
  for (;;) {
    ngtcp2_tstamp expiry = 0;
    {
      std::lock_guard lock(state->mutex);
      state->flush_locked();
      if (state->closed) co_return;
      expiry = state->session->expiry();
    }
    timer.expires_at(to_time_point(expiry));
    auto [order, read_error, timer_error, kick_error] =
        co_await ex::make_parallel_group(
            state->io.async_wait(asio::ip::udp::socket::wait_read,
                                 asio::bind_executor(executor, asio::deferred)),
            timer.async_wait(asio::bind_executor(executor, asio::deferred)),
            state->kick.async_notified(asio::bind_executor(executor, asio::deferred)))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_error;
    (void)kick_error;
    std::lock_guard lock(state->mutex);
    if (!read_error) state->read_all_locked(buffer);
    if (!state->closed && state->session->expiry() <= now_ns())
      if (int rv = state->session->handle_expiry(now_ns()); rv != 0) state->end_locked(rv);
    if (!state->closed) state->after_input_locked();
  }
}

base::IoError closed_error(const QuicClosed& closed) {
  return base::IoError::other(closed.text);
}

}  // namespace

base::IoResult<std::unique_ptr<QuicConnection>> QuicConnection::start(
    const asio::any_io_executor& executor, QuicClientEndpoint endpoint,
    std::shared_ptr<const tls::TlsClientConfig> config, tls::ServerName server_name,
    tls::quic::QuicTransportSettings transport) {
  auto state = std::make_shared<State>(std::move(endpoint));
  auto local = state->endpoint.socket.local_address();
  if (!local) return std::unexpected(std::move(local.error()));

  QuicTlsSession::Options options{std::move(config), std::move(server_name)};
  std::memcpy(&options.local, local->data(), local->size());
  options.local_len = static_cast<socklen_t>(local->size());
  std::memcpy(&options.remote, state->remote.data(), state->remote.size());
  options.remote_len = static_cast<socklen_t>(state->remote.size());
  options.transport = transport;
  auto session = QuicTlsSession::start(std::move(options), now_ns());
  if (!session) return std::unexpected(base::IoError::other(session.error()));
  state->session = std::move(*session);

  std::unique_ptr<QuicConnection> connection(new QuicConnection(state));
  connection->driver_ = base::spawn(executor, drive(state));
  return connection;
}

QuicConnection::~QuicConnection() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      if (auto close = state_->session->close_datagram(now_ns()); !close.empty())
        state_->send(close);
      state_->closed = QuicClosed{"connection closed"};
      state_->session->tell_closed(*state_->closed);
    }
  }
  state_->readable.notify_one();
  // The task stops at its next wait; the last reference closes the socket.
  driver_.abort();
}

asio::awaitable<base::IoResult<void>> QuicConnection::handshake() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) {
        state_->readable.notify_one();  // the next waiter learns it too
        co_return std::unexpected(closed_error(*state_->closed));
      }
      if (state_->was_complete) co_return base::IoResult<void>{};
    }
    co_await state_->readable.notified();
  }
}

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::nullopt;
  return state_->session->max_datagram_size();
}

base::IoResult<void> QuicConnection::send_datagram(base::Bytes datagram) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(closed_error(*state_->closed));
    const auto limit = state_->session->max_datagram_size();
    if (!limit)
      return std::unexpected(base::IoError::other("datagrams are not supported by the peer"));
    if (datagram.size() > *limit)
      return std::unexpected(base::IoError::other("the datagram is too large"));
    state_->session->queue_datagram(std::move(datagram));
  }
  state_->kick.notify_one();
  return {};
}

asio::awaitable<base::IoResult<base::Bytes>> QuicConnection::read_datagram() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (auto datagram = state_->session->take_datagram()) co_return std::move(*datagram);
      if (state_->closed) {
        state_->readable.notify_one();
        co_return std::unexpected(closed_error(*state_->closed));
      }
    }
    co_await state_->readable.notified();
  }
}

const SocketAddress& QuicConnection::remote() const {
  return state_->endpoint.remote;
}

tls::quic::QuicDatagramCounts QuicConnection::datagram_counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->session->datagram_counts();
}

std::uint64_t QuicConnection::peer_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->session->peer_streams();
}

void QuicConnection::with_session(const std::function<void(QuicTlsSession&)>& f) {
  {
    std::lock_guard lock(state_->mutex);
    f(*state_->session);
  }
  state_->kick.notify_one();
}

}  // namespace tarnix::core::relay
