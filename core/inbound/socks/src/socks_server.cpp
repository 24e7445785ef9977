#include "core/inbound/socks/socks_server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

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

// What a non-blocking peek at the first byte found: the byte, the client's
// end (nothing), an error, or, when nothing has arrived yet, no outcome.
using Peeked = IoResult<std::optional<std::uint8_t>>;

std::optional<Peeked> peek_now(tcp::socket& socket) {
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 1) return Peeked(byte);
  if (n == 0) return Peeked(std::nullopt);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  // A connection the peer reset before sending anything has no first byte
  // either.
  if (errno == ESHUTDOWN) return Peeked(std::nullopt);
  return Peeked(std::unexpected(IoError(std::error_code(errno, std::generic_category()))));
}

// The first byte without consuming it; nothing when the client closed first.
asio::awaitable<Peeked> peek_first_byte(tcp::socket& socket) {
  for (;;) {
    auto [ec] =
        co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(IoError(ec));
    if (auto peeked = peek_now(socket)) co_return std::move(*peeked);
  }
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

// The first byte within the handshake limit.
asio::awaitable<std::expected<std::uint8_t, InboundError>> first_byte_until(
    tcp::socket& socket, base::Clock& clock, base::Clock::time_point deadline) {
  // A client usually sends its first bytes with or right after its connect:
  // they are most often there already, and need no wait against the limit.
  std::optional<Peeked> first = peek_now(socket);
  if (!first) {
    auto peek = peek_first_byte(socket);
    auto waited = co_await base::with_deadline(clock, deadline, std::move(peek));
    if (!waited) co_return std::unexpected(detail::handshake_timed_out());
    first = std::move(*waited);
  }
  if (!*first) co_return std::unexpected(InboundError::io(std::move(first->error())));
  if (!**first)
    co_return std::unexpected(
        InboundError::io(IoError::custom(IoKind::UnexpectedEof, "date invliad")));
  co_return ***first;
}

asio::awaitable<SocksResult> serve_http(tcp::socket socket, tcp::endpoint client,
                                        const HttpConnectionHandler& http) {
  if (!http)
    co_return std::unexpected(
        InboundError::io(IoError::custom(IoKind::Unsupported, "http proxy is not served here")));
  auto served = co_await http(std::move(socket), client);
  if (!served) {
    const IoError& error = served.error();
    co_return std::unexpected(
        InboundError::io(IoError::boxed(IoKind::Other, error.display(), error.debug())));
  }
  co_return SocksResult{};
}

// Both ends of a CONNECT, handed from the dialogue to the copy.
struct ConnectedPair {
  relay::TcpStream client;
  proxy::AutoProxyStream target;
};
using Dialogue = std::expected<std::optional<ConnectedPair>, InboundError>;

asio::awaitable<detail::Connected> until_connected(std::uint8_t version, ByteStream& stream,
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
  auto first = co_await first_byte_until(socket, clock, deadline);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const std::uint8_t byte = *first;

  if (byte == 0x04 || byte == 0x05) {
    relay::TcpStream stream(std::move(socket));
    auto connected = co_await until_connected(byte, stream, client, settings, deadline);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    if (!*connected) co_return std::nullopt;
    co_return ConnectedPair{std::move(stream), std::move(**connected)};
  }
  if (starts_http_method(byte)) {
    auto served = co_await serve_http(std::move(socket), client, http);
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

asio::awaitable<void> socks_accept_loop(SocksTcpServer server) {
  const auto ex = co_await asio::this_coro::executor;
  const auto shared = std::make_shared<const Shared>(
      Shared{.settings = std::move(server.settings), .http = std::move(server.http)});
  base::Clock& clock = *shared->settings.context.clock;
  for (;;) {
    // Each connection runs on the next worker, from its accept on.
    const auto target = base::spread_executor(ex);
    auto [ec, socket] =
        co_await server.listener.async_accept(target, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    tcp::endpoint client;
    if (!ec) {
      if (auto set = relay::set_stream_options(socket.native_handle(), server.socket_options); !set)
        ec = asio::error::invalid_argument;
    }
    if (!ec) client = socket.remote_endpoint(ec);
    if (ec) {
      // A lasting accept error (no descriptors left) must not spin the loop.
      co_await clock.sleep_for(server.accept_error_pause);
      continue;
    }
    shared->settings.context.connections.spawn(
        target, [socket = std::move(socket), client, shared]() mutable {
          return connection_task(std::move(socket), client, shared);
        });
  }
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
