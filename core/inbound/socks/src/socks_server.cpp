#include "core/inbound/socks/socks_server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/io_threads.hpp"
#include "base/join_first.hpp"
#include "base/task.hpp"
#include "core/inbound/socks/socks4_server.hpp"
#include "core/inbound/socks/socks5_server.hpp"
#include "core/proxy/relay_bidirectional.hpp"
#include "core/relay/leaf_socket.hpp"
#include "core/relay/tcp_stream.hpp"
#include "handshake_deadline.hpp"
#include "relay_connected.hpp"

namespace tarnix::core::inbound::socks {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

bool starts_http_method(std::uint8_t byte) {
  switch (byte) {
    case 'C':
    case 'D':
    case 'G':
    case 'H':
    case 'O':
    case 'P':
    case 'T':
    case 'c':
    case 'd':
    case 'g':
    case 'h':
    case 'o':
    case 'p':
    case 't':
      return true;
    default:
      return false;
  }
}

// What the connection tasks of one listener share.
struct Shared {
  SocksSettings settings;
  HttpConnectionHandler http;
};

// The first byte within the handshake limit, left in the stream for the
// protocol that it selects.
asio::awaitable<std::expected<std::uint8_t, InboundError>> first_byte_until(
    relay::TcpStream& stream, base::Clock& clock, base::Clock::time_point deadline) {
  // A client usually sends its first bytes with or right after its connect:
  // they are most often there already, and need no wait against the limit.
  if (!stream.receive_ready()) {
    auto readable = stream.wait_readable();
    auto waited = co_await base::with_deadline(clock, deadline, std::move(readable));
    if (!waited) co_return std::unexpected(detail::handshake_timed_out());
  }
  if (auto byte = stream.next_byte()) co_return *byte;
  // No byte: the end or an error, which a read hands out.
  std::uint8_t byte = 0;
  const base::MutableByteSpan into(&byte, 1);
  auto read = co_await stream.read_some(into);
  if (read && *read == 1) co_return byte;
  // A connection the peer shut down before sending anything has no first
  // byte either.
  if (!read && read.error().code().value() != ESHUTDOWN)
    co_return std::unexpected(InboundError::io(std::move(read.error())));
  co_return std::unexpected(
      InboundError::io(base::IoError::custom(base::IoKind::UnexpectedEof, "date invliad")));
}

asio::awaitable<SocksResult> serve_http(relay::TcpStream stream, tcp::endpoint client,
                                        const HttpConnectionHandler& http) {
  if (!http)
    co_return std::unexpected(InboundError::io(
        base::IoError::custom(base::IoKind::Unsupported, "http proxy is not served here")));
  auto served = co_await http(std::move(stream), client);
  if (!served) {
    const base::IoError& error = served.error();
    co_return std::unexpected(InboundError::io(
        base::IoError::boxed(base::IoKind::Other, error.display(), error.debug())));
  }
  co_return SocksResult{};
}

// Both ends of a CONNECT, handed from the dialogue to the copy.
struct ConnectedPair {
  relay::TcpStream client;
  proxy::AutoProxyStream target;
};
using Dialogue = std::expected<std::optional<ConnectedPair>, InboundError>;

asio::awaitable<detail::Connected> until_connected(std::uint8_t version, base::ByteStream& stream,
                                                   const tcp::endpoint& client,
                                                   const SocksSettings& settings,
                                                   base::Clock::time_point deadline) {
  if (version == 0x04)
    co_return co_await detail::socks4_until_connected(stream, settings, deadline);
  co_return co_await detail::socks5_until_connected(stream, client, settings, deadline);
}

// Everything before the copy: the first byte, then the SOCKS dialogue up to
// its CONNECT's target (anything else served to its end), or the HTTP
// connection served to its end.
asio::awaitable<Dialogue> socks_dialogue(tcp::socket socket, tcp::endpoint client,
                                         const SocksSettings& settings,
                                         const HttpConnectionHandler& http) {
  // One limit for the whole handshake, first byte included.
  base::Clock& clock = *settings.context.clock;
  const base::Clock::time_point deadline = clock.now() + settings.handshake_timeout;
  relay::TcpStream stream(std::move(socket));
  auto first = co_await first_byte_until(stream, clock, deadline);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const std::uint8_t byte = *first;

  if (byte == 0x04 || byte == 0x05) {
    auto connected = co_await until_connected(byte, stream, client, settings, deadline);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    if (!*connected) co_return std::nullopt;
    co_return ConnectedPair{std::move(stream), std::move(**connected)};
  }
  if (starts_http_method(byte)) {
    auto served = co_await serve_http(std::move(stream), client, http);
    if (!served) co_return std::unexpected(std::move(served.error()));
    co_return std::nullopt;
  }
  co_return std::unexpected(
      InboundError::not_support_protocol(fmt::format("unsupported socks version {:x}", byte)));
}

// An accepted connection for as long as it lasts. A connection may stay open
// for hours, and g++ keeps every local and awaited result of a coroutine for
// its whole life: the dialogue runs in frames that are gone before the copy
// starts, and this one holds little more than the two ends.
asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint client,
                                      std::shared_ptr<const Shared> shared) {
  // An error of the dialogue has been answered on the wire already, if at all.
  auto dialogue =
      co_await socks_dialogue(std::move(socket), client, shared->settings, shared->http);
  if (!dialogue || !*dialogue) co_return;
  ConnectedPair& pair = **dialogue;
  const proxy::CopyPlan plan = pair.target.copy_plan(*shared->settings.context.clock);
  (void)co_await proxy::relay_bidirectional(pair.client, pair.target, plan);
}

}  // namespace

// g++ 12 inlines Asio's frame allocation into this coroutine's ramp but not
// the matching release, and then reports the pair as mismatched: a false
// report (the frame is allocated and released by Asio's own pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<SocksResult> handle_socks_connection(tcp::socket socket, tcp::endpoint client,
                                                     const SocksSettings& settings,
                                                     const HttpConnectionHandler& http) {
  auto dialogue = co_await socks_dialogue(std::move(socket), client, settings, http);
  if (!dialogue) co_return std::unexpected(std::move(dialogue.error()));
  if (!*dialogue) co_return SocksResult{};
  ConnectedPair& pair = **dialogue;
  co_return co_await detail::relay_connected(pair.client, pair.target, settings);
}
#pragma GCC diagnostic pop

namespace {

// What the accept loops of one server share.
struct AcceptShared {
  relay::TcpSocketOptions socket_options;
  base::Clock::duration accept_error_pause;
  std::shared_ptr<const Shared> connections;
};

// One listener's loop. `spread` places each connection on the next loop of
// the pool; otherwise it stays on the listener's own.
asio::awaitable<void> accept_connections(tcp::acceptor listener, bool spread,
                                         std::shared_ptr<const AcceptShared> shared) {
  const auto ex = co_await asio::this_coro::executor;
  const auto& connections = shared->connections;
  base::Clock& clock = *connections->settings.context.clock;
  for (;;) {
    const auto target = spread ? base::spread_executor(ex) : ex;
    auto [ec, socket] = co_await listener.async_accept(target, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    tcp::endpoint client;
    if (!ec) {
      if (auto set = relay::set_stream_options(socket.native_handle(), shared->socket_options);
          !set)
        ec = asio::error::invalid_argument;
    }
    if (!ec) client = socket.remote_endpoint(ec);
    if (ec) {
      // A lasting accept error (no descriptors left) must not spin the loop.
      co_await clock.sleep_for(shared->accept_error_pause);
      continue;
    }
    connections->settings.context.connections.spawn(
        target, [socket = std::move(socket), client, connections]() mutable {
          return connection_task(std::move(socket), client, connections);
        });
  }
}

}  // namespace

asio::awaitable<void> socks_accept_loop(SocksTcpServer server) {
  const auto shared = std::make_shared<const AcceptShared>(
      AcceptShared{.socket_options = server.socket_options,
                   .accept_error_pause = server.accept_error_pause,
                   .connections = std::make_shared<const Shared>(Shared{
                       .settings = std::move(server.settings), .http = std::move(server.http)})});
  if (server.listeners.empty()) co_return;
  if (server.listeners.size() == 1) {
    co_await accept_connections(std::move(server.listeners.front()), true, shared);
    co_return;
  }
  // Each listener accepts on the loop it is registered with.
  std::vector<base::Task<void>> loops;
  for (auto& listener : server.listeners) {
    const auto ex = listener.get_executor();
    loops.push_back(base::spawn(ex, accept_connections(std::move(listener), false, shared)));
  }
  co_await base::run_until_first_ends(std::move(loops));
}

asio::awaitable<SocksResult> socks_server_task(SocksServer server) {
  const auto ex = co_await asio::this_coro::executor;
  // Without a relay nothing would receive the datagrams that a granted
  // association points to: UDP ASSOCIATE is refused as on a TCP-only inbound.
  if (server.tcp && !server.udp && enables_udp(server.tcp->settings.mode))
    server.tcp->settings.mode = InboundMode::TcpOnly;
  std::vector<base::Task<void>> sides;
  if (server.tcp) sides.push_back(base::spawn(ex, socks_accept_loop(std::move(*server.tcp))));
  if (server.udp) sides.push_back(base::spawn(ex, socks_udp_relay_task(std::move(*server.udp))));
  co_await base::run_until_first_ends(std::move(sides));
  co_return SocksResult{};
}

}  // namespace tarnix::core::inbound::socks
