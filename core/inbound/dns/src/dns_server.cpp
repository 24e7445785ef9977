#include "core/inbound/dns/dns_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/io_threads.hpp"
#include "base/task.hpp"
#include "core/inbound/dns/dns_wire.hpp"
#include "core/inbound/dns/resolve_dns_query.hpp"
#include "core/relay/tcp_listener.hpp"
#include "udp_batch.hpp"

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

// How many receive loops take the UDP requests: loop 0 on the server's own
// socket, the others each on a socket object of their own over a duplicate
// of its descriptor (one kernel socket: each datagram goes to one loop), each
// loop on a worker of its own (or a strand of its own outside the runtime's
// pool), so requests are taken and answered on several threads at once while
// every socket object stays on one thread.
constexpr std::size_t kUdpReceiveLoops = 4;

// What a receive loop needs to answer requests itself.
struct UdpLoopState {
  std::shared_ptr<UdpSide> udp;
  std::shared_ptr<const DnsServerContext> context;
  // Where requests that need a wait get their tasks.
  asio::any_io_executor ex;
  std::size_t max_in_flight = 0;
};

// One received datagram. An answer that needs no wait (a fake address, a
// name the resolver's cache holds, a refusal) joins `answers`, which the loop
// sends itself; any other request gets a task of its own.
void take_request(const UdpLoopState& state, base::ByteSpan datagram, const udp::endpoint& from,
                  detail::AnswerBatch& answers) {
  auto request = Message::decode(datagram);
  if (!request) return;
  // Beyond the bound a request is dropped, as a busy network would: the
  // client asks again.
  UdpSide& udp = *state.udp;
  if (udp.in_flight.load(std::memory_order_relaxed) >= state.max_in_flight) return;
  if (auto answer = resolve_dns_query_now(*request, *state.context)) {
    if (!*answer) return;
    auto wire = encode_answer(**answer, kMaxUdpMessage);
    if (!wire) return;
    answers.add(std::move(*wire), from);
    return;
  }
  udp.in_flight.fetch_add(1, std::memory_order_relaxed);
  base::spawn(state.ex, [udp = state.udp, context = state.context, request = std::move(*request),
                         from]() mutable {
    return answer_udp(udp, context, std::move(request), from);
  }).detach();
}

// Sends what the loop gathered, on the loop's socket. Answers the socket's
// buffer has no room for wait for it, each on its own.
void send_answers(relay::UdpSocket& socket, detail::AnswerBatch& answers) {
  if (answers.empty()) return;
  for (std::size_t i = answers.send(socket.socket().native_handle()); i < answers.size(); ++i) {
    auto payload = std::make_shared<const base::Bytes>(std::move(answers.datagram(i)));
    socket.socket().async_send_to(asio::buffer(*payload), answers.destination(i),
                                  [payload](const boost::system::error_code&, std::size_t) {});
  }
  answers.clear();
}

// Takes requests from `socket` until the server ends: whatever is queued in
// batches without waiting, else the next datagram through Asio. Runs on the
// socket's strand.
asio::awaitable<void> receive_loop(relay::UdpSocket& socket, UdpLoopState state,
                                   DnsServerOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  // Kept out of the coroutine's frame: its headers and addresses are a few KiB.
  const auto batch = std::make_unique<detail::ReceivedBatch>(kUdpReceiveBuffer);
  detail::AnswerBatch answers;
  const int fd = socket.socket().native_handle();
  // Whether datagrams may be queued, so that a receive without waiting is
  // worth a try before waiting.
  bool maybe_queued = true;
  for (;;) {
    if (!maybe_queued) {
      auto received = co_await socket.recv_from(batch->first_buffer());
      if (!received) {
        co_await options.clock->sleep_for(options.limits.error_pause);
        continue;
      }
      take_request(state, batch->first_buffer().first(received->first), received->second, answers);
    }
    boost::system::error_code ec;
    const std::size_t count = batch->receive(fd, ec);
    for (std::size_t i = 0; i < count; ++i)
      take_request(state, batch->datagram(i), batch->source(i), answers);
    send_answers(socket, answers);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      co_await options.clock->sleep_for(options.limits.error_pause);
      maybe_queued = true;
      continue;
    }
    maybe_queued = count == detail::kUdpBatch;
    // A full batch leaves more to take: other work on this thread gets its
    // turn first.
    if (maybe_queued) co_await asio::post(ex, asio::use_awaitable);
  }
}

// Loop 0, on the server's socket.
asio::awaitable<void> udp_loop(std::shared_ptr<UdpSide> udp, UdpLoopState state,
                               DnsServerOptions options) {
  co_await receive_loop(udp->socket, std::move(state), std::move(options));
}

// Another loop, on a socket of its own that it closes when it ends.
asio::awaitable<void> extra_udp_loop(relay::UdpSocket socket, UdpLoopState state,
                                     DnsServerOptions options) {
  co_await receive_loop(socket, std::move(state), std::move(options));
}

// A socket object on `strand` over a duplicate of `socket`'s descriptor;
// nothing when the duplicate cannot be made.
std::optional<relay::UdpSocket> duplicate_socket(relay::UdpSocket& socket,
                                                 const asio::any_io_executor& strand) {
  boost::system::error_code ec;
  const auto local = socket.socket().local_endpoint(ec);
  if (ec) return std::nullopt;
  const int fd = ::fcntl(socket.socket().native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  udp::socket copy(strand);
  copy.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return relay::UdpSocket(std::move(copy));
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
    auto answer = resolve_dns_query_now(*request, *context);
    if (!answer) {
      auto resolved = co_await resolve_dns_query(*request, *context);
      answer.emplace(std::move(resolved));
    }
    if (!*answer) co_return;
    auto frame = tcp_answer_frame(**answer);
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
    const auto target = base::spread_executor(ex);
    auto [ec, socket] = co_await acceptor.async_accept(target, asio::as_tuple(asio::use_awaitable));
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
        base::spawn(target, [socket = std::move(socket), context, clock = options.clock,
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

  // The loops; none ends by itself. What ends the first one ends the others,
  // and the server once all have ended (each extra UDP loop has closed its
  // socket then).
  using Loop = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Loop> loops;
  if (udp) {
    const UdpLoopState state{udp, context, ex, options.limits.max_udp_in_flight};
    auto first = udp_loop(udp, state, options);
    loops.push_back(asio::co_spawn(ex, std::move(first), asio::deferred));
    for (std::size_t i = 1; i < kUdpReceiveLoops; ++i) {
      // On the next worker, so that the loops receive in parallel.
      const asio::any_io_executor strand =
          base::detail::task_executor(base::spread_executor(base::detail::strand_base(ex)));
      auto socket = duplicate_socket(udp->socket, strand);
      if (!socket) break;
      auto extra = extra_udp_loop(std::move(*socket), state, options);
      loops.push_back(asio::co_spawn(strand, std::move(extra), asio::deferred));
    }
  }
  if (sockets.tcp) {
    auto accept = accept_loop(*sockets.tcp, context, options);
    loops.push_back(asio::co_spawn(ex, std::move(accept), asio::deferred));
  }
  auto [order, failures] = co_await make_parallel_group(std::move(loops))
                               .async_wait(wait_for_one(), asio::use_awaitable);
  std::rethrow_exception(failures[order[0]]);
}

}  // namespace

asio::awaitable<std::expected<DnsServerSockets, std::string>> bind_dns_server_sockets(
    udp::endpoint local) {
  auto failed = [&local](const base::IoError& error) {
    return fmt::format("local dns server cannot listen on {}: {}", endpoint_text(local),
                       error.display());
  };
  // Port 0 asks for any port: TCP then takes the one UDP got. That port may
  // already be held by another TCP socket; then another one is tried.
  const int tries = local.port() == 0 ? 16 : 1;
  for (int attempt = 1;; ++attempt) {
    auto udp_socket = co_await relay::bind_udp_socket(local);
    if (!udp_socket) co_return std::unexpected(failed(udp_socket.error()));
    auto bound = udp_socket->local_address();
    if (!bound) co_return std::unexpected(failed(bound.error()));
    const tcp::endpoint tcp_local(local.address(), bound->port());
    const relay::TcpSocketOptions tcp_options{};
    auto listener = co_await relay::bind_tcp_listener(tcp_local, tcp_options);
    if (!listener) {
      if (attempt < tries && listener.error().kind() == base::IoKind::AddrInUse) continue;
      co_return std::unexpected(failed(listener.error()));
    }
    DnsServerSockets sockets;
    sockets.udp.emplace(std::move(*udp_socket));
    sockets.tcp.emplace(std::move(*listener));
    co_return sockets;
  }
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
