#include "core/inbound/dns/dns_server.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <vector>

#include "core/inbound/dns/dns_wire.hpp"
#include "core/inbound/dns/resolve_dns_query.hpp"
#include "core/relay/tcp_listener.hpp"

namespace tarnix::core::inbound::dns {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using core::dns::Message;

namespace {

// The UDP socket, shared by the receive loop and the request tasks. Every
// operation on it is started on `strand`, the receive loop's, since one Asio
// socket object must not be used from several threads at once.
struct UdpSide {
  UdpSide(relay::UdpSocket s, asio::any_io_executor loop_strand)
      : socket(std::move(s)), strand(std::move(loop_strand)) {}

  relay::UdpSocket socket;
  const asio::any_io_executor strand;
  // Requests received and not yet answered (or given up).
  std::atomic<std::size_t> in_flight{0};
};

// Closes the UDP socket when the server ends, so that its port is free for
// the next server at once; answers still being resolved are then dropped.
struct CloseOnExit {
  std::shared_ptr<UdpSide> udp;
  ~CloseOnExit() {
    if (!udp) return;
    boost::system::error_code ignored;
    udp->socket.socket().close(ignored);
  }
};

std::string endpoint_text(const udp::endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

void send_datagram(std::shared_ptr<UdpSide> udp, base::Bytes datagram, udp::endpoint to) {
  auto payload = std::make_shared<const base::Bytes>(std::move(datagram));
  const auto strand = udp->strand;
  asio::post(strand, [udp = std::move(udp), payload, to] {
    // A failed send is not retried: the client asks again.
    udp->socket.socket().async_send_to(
        asio::buffer(*payload), to,
        [udp, payload](const boost::system::error_code&, std::size_t) {});
  });
}

asio::awaitable<void> answer_udp(std::shared_ptr<UdpSide> udp,
                                 std::shared_ptr<const DnsServerContext> context, Message request,
                                 udp::endpoint from) {
  struct Release {
    UdpSide& udp;
    ~Release() { udp.in_flight.fetch_sub(1, std::memory_order_relaxed); }
  } release{*udp};
  auto answer = co_await resolve_dns_query(request, *context);
  if (!answer) co_return;
  auto wire = encode_answer(*answer, kMaxUdpMessage);
  if (!wire) co_return;
  send_datagram(udp, std::move(*wire), from);
}

asio::awaitable<void> udp_loop(std::shared_ptr<UdpSide> udp,
                               std::shared_ptr<const DnsServerContext> context,
                               DnsServerOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  // One buffer for the server's life: each request is decoded out of it
  // before the next receive.
  std::vector<std::uint8_t> buffer(kUdpReceiveBuffer);
  const base::MutableByteSpan into(buffer);
  for (;;) {
    auto received = co_await udp->socket.recv_from(into);
    if (!received) {
      co_await options.clock->sleep_for(options.limits.error_pause);
      continue;
    }
    const std::size_t size = received->first;
    const udp::endpoint from = received->second;
    auto request = Message::decode(base::ByteSpan(buffer.data(), size));
    if (!request) continue;
    // Beyond the bound a request is dropped, as a busy network would: the
    // client asks again.
    if (udp->in_flight.load(std::memory_order_relaxed) >= options.limits.max_udp_in_flight)
      continue;
    udp->in_flight.fetch_add(1, std::memory_order_relaxed);
    base::spawn(ex, [udp, context, request = std::move(*request), from]() mutable {
      return answer_udp(udp, context, std::move(request), from);
    }).detach();
  }
}

// Fills `into` completely; false when the peer closed first or on an error.
asio::awaitable<bool> read_exact(tcp::socket& socket, base::MutableByteSpan into) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(into.data(), into.size()),
                                           asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// read_exact within `limit` of `clock`; false also when the time ran out.
asio::awaitable<bool> read_within(tcp::socket& socket, base::MutableByteSpan into,
                                  base::Clock& clock, base::Clock::duration limit) {
  auto op = read_exact(socket, into);
  auto done = co_await base::with_timeout(clock, limit, std::move(op));
  co_return done&&* done;
}

asio::awaitable<void> serve_tcp(tcp::socket socket, std::shared_ptr<const DnsServerContext> context,
                                std::shared_ptr<base::Clock> clock, base::Clock::duration idle) {
  std::array<std::uint8_t, 2> length_bytes{};
  const base::MutableByteSpan length_into(length_bytes);
  base::Bytes message;
  for (;;) {
    if (!co_await read_within(socket, length_into, *clock, idle)) co_return;
    const std::size_t length = std::size_t{length_bytes[0]} << 8 | length_bytes[1];
    if (length == 0) co_return;
    message.resize(length);
    const base::MutableByteSpan message_into(message);
    if (!co_await read_within(socket, message_into, *clock, idle)) co_return;
    auto request = Message::decode(message);
    if (!request) co_return;
    auto answer = co_await resolve_dns_query(*request, *context);
    if (!answer) co_return;
    auto frame = tcp_answer_frame(*answer);
    if (!frame) co_return;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(*frame),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                  std::shared_ptr<const DnsServerContext> context,
                                  DnsServerOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  // The connections' tasks; dropping them with the loop closes them.
  std::vector<base::Task<void>> connections;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await options.clock->sleep_for(options.limits.error_pause);
      continue;
    }
    std::erase_if(connections, [](const base::Task<void>& task) { return task.is_finished(); });
    if (connections.size() >= options.limits.max_tcp_connections) {
      // Closed at once rather than left waiting: the client can go elsewhere.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    connections.push_back(
        base::spawn(ex, [socket = std::move(socket), context, clock = options.clock,
                         idle = options.limits.tcp_idle_timeout]() mutable {
          return serve_tcp(std::move(socket), context, clock, idle);
        }));
  }
}

asio::awaitable<void> run_server(DnsServerSockets sockets,
                                 std::shared_ptr<const DnsServerContext> context,
                                 DnsServerOptions options) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<UdpSide> udp;
  if (sockets.udp) udp = std::make_shared<UdpSide>(std::move(*sockets.udp), ex);
  const CloseOnExit close_udp{udp};

  if (udp && sockets.tcp) {
    auto udp_op = udp_loop(udp, context, options);
    auto tcp_op = accept_loop(*sockets.tcp, context, options);
    auto [order, udp_failure, tcp_failure] =
        co_await make_parallel_group(asio::co_spawn(ex, std::move(udp_op), asio::deferred),
                                     asio::co_spawn(ex, std::move(tcp_op), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // Neither loop ends by itself: what ended the first one ends the server.
    std::rethrow_exception(order[0] == 0 ? udp_failure : tcp_failure);
  } else if (udp) {
    auto udp_op = udp_loop(udp, context, options);
    co_await std::move(udp_op);
  } else {
    auto tcp_op = accept_loop(*sockets.tcp, context, options);
    co_await std::move(tcp_op);
  }
}

}  // namespace

asio::awaitable<std::expected<DnsServerSockets, std::string>> bind_dns_server_sockets(
    udp::endpoint local) {
  auto failed = [&local](const IoError& error) {
    return fmt::format("local dns server cannot listen on {}: {}", endpoint_text(local),
                       error.display());
  };
  auto udp_socket = co_await relay::bind_udp_socket(local);
  if (!udp_socket) co_return std::unexpected(failed(udp_socket.error()));
  // Port 0 asks for any port: TCP then takes the one UDP got.
  auto bound = udp_socket->local_address();
  if (!bound) co_return std::unexpected(failed(bound.error()));
  const tcp::endpoint tcp_local(local.address(), bound->port());
  const relay::TcpSocketOptions tcp_options{};
  auto listener = co_await relay::bind_tcp_listener(tcp_local, tcp_options);
  if (!listener) co_return std::unexpected(failed(listener.error()));
  DnsServerSockets sockets;
  sockets.udp.emplace(std::move(*udp_socket));
  sockets.tcp.emplace(std::move(*listener));
  co_return sockets;
}

std::expected<base::Task<void>, std::string> start_dns_server(
    const asio::any_io_executor& ex, DnsServerSockets sockets,
    std::shared_ptr<const DnsServerContext> context, DnsServerOptions options) {
  if (!sockets.udp && !sockets.tcp)
    return std::unexpected(std::string("local dns server has no socket to listen on"));
  return base::spawn(ex, [sockets = std::move(sockets), context = std::move(context),
                          options = std::move(options)]() mutable {
    return run_server(std::move(sockets), std::move(context), std::move(options));
  });
}

}  // namespace tarnix::core::inbound::dns
