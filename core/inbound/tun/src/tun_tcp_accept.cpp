#include "core/inbound/tun/tun_tcp_accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "base/io_threads.hpp"
#include "core/inbound/tun/tun_flow_target.hpp"
#include "core/proxy/auto_proxy.hpp"
#include "core/proxy/relay_bidirectional.hpp"
#include "core/relay/leaf_socket.hpp"
#include "core/relay/tcp_stream.hpp"

namespace tarnix::core::inbound::tun {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Address target_of(const proxy::InboundContext& context, const tcp::endpoint& destination) {
  app::FakeDns* fake_dns =
      context.app && context.app->dns ? context.app->dns->fake_dns.get() : nullptr;
  return tun_flow_target(fake_dns, unmapped_address(destination.address()), destination.port());
}

// Everything before the copy, in a frame of its own: a connection may be
// copied for hours, and the connect's state need not live that long.
asio::awaitable<std::expected<proxy::AutoProxyStream, InboundError>> connect_target(
    const proxy::InboundContext& context, const tcp::endpoint& destination) {
  const Address target = target_of(context, destination);
  std::optional<ResolvedOutbound> outbound;
  if (context.outbound) outbound = context.outbound();
  if (!outbound) co_return std::unexpected(InboundError::no_focus_out_bound());
  auto app = context.app;
  auto connected = co_await proxy::auto_proxy_connect(std::move(app), *outbound, target);
  if (!connected) co_return std::unexpected(InboundError::io(std::move(connected.error())));
  co_return std::move(*connected);
}

void reset_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

asio::awaitable<TunConnectionResult> tun_tcp_connection_task(tcp::socket socket,
                                                             tcp::endpoint /*peer*/,
                                                             tcp::endpoint destination,
                                                             proxy::InboundContext context) {
  auto connected = co_await connect_target(context, destination);
  if (!connected) {
    close_quietly(socket);
    co_return std::unexpected(std::move(connected.error()));
  }
  relay::TcpStream client(std::move(socket));
  const proxy::CopyPlan plan = connected->copy_plan(*context.clock);
  base::IoResult<void> relayed;
  try {
    relayed = co_await proxy::relay_bidirectional(client, *connected, plan);
  } catch (const boost::system::system_error&) {
    // The core is stopping: reset the application's side rather than close
    // it, so the reset reaches the application at once through the adapter,
    // which goes next. A FIN would wait behind the data still queued for a
    // slow reader.
    reset_quietly(client.socket());
    throw;
  }
  if (!relayed) co_return std::unexpected(InboundError::io(std::move(relayed.error())));
  co_return TunConnectionResult{};
}

asio::awaitable<void> tun_tcp_accept_loop(TunInnerListener listener, TunSessionsRef sessions,
                                          proxy::InboundContext context) {
  const auto ex = co_await asio::this_coro::executor;
  base::Clock& clock = *context.clock;
  for (;;) {
    // Each connection runs on the next worker, from its accept on.
    const auto target = base::spread_executor(ex);
    auto [ec, socket] =
        co_await listener.listener.async_accept(target, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    tcp::endpoint peer;
    if (!ec) {
      if (auto set = relay::set_stream_options(socket.native_handle(), listener.socket_options);
          !set)
        ec = asio::error::invalid_argument;
    }
    if (!ec) peer = socket.remote_endpoint(ec);
    if (ec) {
      // A lasting accept error (no descriptors left) must not spin the loop.
      close_quietly(socket);
      co_await clock.sleep_for(listener.accept_error_pause);
      continue;
    }
    auto session = co_await tun_session_lookup(*sessions, peer);
    if (!session) {
      // Not a flow of the adapter: the engine never sent it here.
      close_quietly(socket);
      continue;
    }
    context.connections.spawn(target, [socket = std::move(socket), peer,
                                       destination = session->destination, context]() mutable {
      return [](tcp::socket socket, tcp::endpoint peer, tcp::endpoint destination,
                proxy::InboundContext context) -> asio::awaitable<void> {
        (void)co_await tun_tcp_connection_task(std::move(socket), peer, destination,
                                               std::move(context));
      }(std::move(socket), peer, destination, std::move(context));
    });
  }
}

}  // namespace tarnix::core::inbound::tun
