/*
 * Turns a list of inbound records first into bound sockets, then into running server tasks. Each
 * record is dispatched on its tag to a builder coroutine, which checks the record, prepares what
 * the server needs and binds; store then moves the result into its slot of the set or passes the
 * error on. Sockets belong to the set or to a builder's half-built local, so an early return
 * closes them by destruction alone. run_inbound_servers takes the finished set by value, gives
 * each filled slot a task on the current executor and waits on them together.
 */
#include "core/inbound/launcher/inbound_launcher.hpp"

#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "base/io_threads.hpp"
#include "base/join_first.hpp"
#include "base/task.hpp"
#include "core/dns/name_server.hpp"
#include "core/inbound/http/ready_connection_cache.hpp"
#include "core/relay/tcp_listener.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::inbound {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

using Built = std::expected<void, InboundError>;

// The words of a listen address that does not parse.
constexpr std::string_view kAddressSyntax = "invalid socket address syntax";

// SOCKS and HTTP records share their texts.
std::expected<tcp::endpoint, InboundError> proxy_listen_address(const InboundSpec& spec) {
  // Unlike a dns record, no default stands in for a missing half.
  if (!spec.listen || !spec.port)
    return std::unexpected(InboundError::trans_config("socks requires local address"));
  // Address and port are joined as text before parsing, which is why an IPv6 address needs its
  // brackets: "[::1]" with 1080 becomes "[::1]:1080", while "::1" would become "::1:1080" and is
  // refused.
  auto parsed =
      core::dns::parse_server_socket_address(*spec.listen + ":" + std::to_string(*spec.port));
  if (!parsed) {
    return std::unexpected(InboundError::trans_config("socks listen address parese err:" +
                                                      std::string(kAddressSyntax)));
  }
  return tcp::endpoint(parsed->address(), parsed->port());
}

// Address and context are settled before the first bind, so a bad address or strategy fails
// without having opened a socket.
asio::awaitable<std::expected<DnsInbound, InboundError>> build_dns(
    const InboundSpec& spec, const proxy::InboundContext& context) {
  // The default replaces the whole address: a record with only one of the two parts has that part
  // ignored.
  const std::string text = spec.listen && spec.port
                               ? *spec.listen + ":" + std::to_string(*spec.port)
                               : std::string(dns::kDefaultListenAddress);
  auto listen = dns::parse_listen_address(text);
  if (!listen) co_return std::unexpected(InboundError::trans_config(std::move(listen.error())));
  const InboundMode mode = inbound_mode_from_record(spec.mode);
  auto server_context = dns::build_dns_server_context(context.app->dns_config.local_dns,
                                                      context.app, {}, context.outbound);
  if (!server_context)
    co_return std::unexpected(InboundError::trans_config(std::move(server_context.error())));

  DnsInbound inbound{
      .listen = *listen, .mode = mode, .context = std::move(*server_context), .sockets = {}};
  // TCP binds first. If the UDP bind below then fails, the local inbound is destroyed on return
  // and takes the TCP listener with it.
  if (enables_tcp(mode)) {
    const tcp::endpoint local(listen->address(), listen->port());
    auto listener = co_await relay::bind_tcp_listener(local, context.app->socket_options.tcp);
    if (!listener) co_return std::unexpected(InboundError::io(std::move(listener.error())));
    inbound.sockets.tcp.emplace(std::move(*listener));
  }
  if (enables_udp(mode)) {
    auto socket = co_await relay::bind_udp_socket(*listen);
    if (!socket) co_return std::unexpected(InboundError::io(std::move(socket.error())));
    inbound.sockets.udp.emplace(std::move(*socket));
  }
  co_return inbound;
}

// Hands connections that open like HTTP on the mixed port to the HTTP proxy,
// all sharing one ready-connection cache.
socks::HttpConnectionHandler mixed_port_http(const proxy::InboundContext& context) {
  // Created once per handler, outside the lambda; a cache made inside it would serve a single
  // connection.
  auto cache = http::create_ready_connection_cache(context.clock);
  // The coroutine reaches context and cache through the closure, not through copies in its own
  // frame, so the handler must outlive every awaitable it has returned.
  return [context, cache](relay::TcpStream stream,
                          tcp::endpoint peer) -> asio::awaitable<base::IoResult<void>> {
    auto served = co_await http::serve_http_connection(std::move(stream), peer, context, cache);
    // The handler's type only knows I/O errors, so an HTTP failure keeps its text but loses its
    // kind.
    if (!served) co_return std::unexpected(base::IoError::other(served.error().display()));
    co_return base::IoResult<void>{};
  };
}

// Mode 3 puts UDP and TCP on the same address and port. Each half is filled in only when its mode
// asks for it, and a failed TCP bind drops the UDP socket already held in the local server.
asio::awaitable<std::expected<socks::SocksServer, InboundError>> build_socks(
    const InboundSpec& spec, const proxy::InboundContext& context) {
  auto listen = proxy_listen_address(spec);
  if (!listen) co_return std::unexpected(std::move(listen.error()));
  const InboundMode mode = inbound_mode_from_record(spec.mode);
  socks::SocksServer server;
  if (enables_udp(mode)) {
    auto socket = co_await relay::bind_udp_socket(udp::endpoint(listen->address(), listen->port()));
    if (!socket) co_return std::unexpected(InboundError::io(std::move(socket.error())));
    server.udp.emplace(socks::SocksUdpServer{
        .socket = std::make_shared<relay::UdpSocket>(std::move(*socket)),
        .context = context,
        .capacity = socks::kUdpAssociationCapacity,
        .ttl = socks::kUdpAssociationTtl,
    });
  }
  if (enables_tcp(mode)) {
    // A listener per event loop of the runtime: each loop accepts its own
    // connections, with no hand-over to another thread.
    const auto loops = base::pool_executors(co_await asio::this_coro::executor);
    auto listeners = relay::bind_tcp_listeners(*listen, context.app->socket_options.tcp, loops);
    if (!listeners) co_return std::unexpected(InboundError::io(std::move(listeners.error())));
    server.tcp.emplace(socks::SocksTcpServer{
        .listeners = std::move(*listeners),
        .socket_options = context.app->socket_options.tcp,
        .settings =
            socks::SocksSettings{.context = context,
                                 .users = std::make_shared<const socks::SocksUserTable>(),
                                 .udp_associate = SocketAddress(listen->address(), listen->port()),
                                 .mode = mode},
        .http = mixed_port_http(context),
    });
  }
  co_return server;
}

// The record's mode is not read here: an http record gets one TCP listener whatever it says.
asio::awaitable<std::expected<http::HttpInbound, InboundError>> build_http(
    const InboundSpec& spec, const proxy::InboundContext& context) {
  auto listen = proxy_listen_address(spec);
  if (!listen) co_return std::unexpected(std::move(listen.error()));
  auto listener = co_await relay::bind_tcp_listener(*listen, context.app->socket_options.tcp);
  if (!listener) co_return std::unexpected(InboundError::io(std::move(listener.error())));
  co_return http::HttpInbound{.listener = std::move(*listener),
                              .socket_options = context.app->socket_options.tcp,
                              .context = context};
}

// Moves a built inbound into its slot of the set. On an error the slot keeps what it had. The
// argument is evaluated before the call, so a replacement is already bound while the earlier
// inbound of its kind still holds its sockets.
template <class T>
Built store(std::optional<T>& slot, std::expected<T, InboundError> built) {
  if (!built) return std::unexpected(std::move(built.error()));
  slot.reset();  // the replaced sockets close before the new ones are kept
  slot.emplace(std::move(*built));
  return {};
}

}  // namespace

asio::awaitable<std::expected<InboundSet, InboundError>> start_inbounds(
    proxy::InboundContext context, std::vector<InboundSpec> specs) {
  InboundSet set;
  for (const auto& spec : specs) {
    Built built;
    if (spec.tag == "dns") {
      built = store(set.dns, co_await build_dns(spec, context));
    } else if (spec.tag == "socks") {
      built = store(set.socks, co_await build_socks(spec, context));
    } else if (spec.tag == "http") {
      built = store(set.http, co_await build_http(spec, context));
    } else if (spec.tag == "tun") {
      built = store(set.tun, co_await tun::build_tun_inbound(spec.path, context));
    } else if (spec.tag == "redir") {
      // Skipped before its address or port is looked at, so an incomplete record passes too.
      continue;
    } else {
      built = std::unexpected(InboundError::not_support_protocol(spec.tag));
    }
    // Returning drops the set, which closes what it holds.
    if (!built) co_return std::unexpected(std::move(built.error()));
  }
  co_return set;
}

asio::awaitable<void> run_inbound_servers(InboundSet set) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<base::Task<void>> servers;
  if (set.socks) {
    // The server is passed as a parameter, which moves it into the coroutine's frame; as a capture
    // it would die with the temporary lambda. The wrapper also drops the result, since the task
    // list holds Task<void>.
    servers.push_back(base::spawn(ex, [](socks::SocksServer server) -> asio::awaitable<void> {
      (void)co_await socks::socks_server_task(std::move(server));
    }(std::move(*set.socks))));
  }
  if (set.http) servers.push_back(base::spawn(ex, http::http_accept_loop(std::move(*set.http))));
  if (set.tun) {
    servers.push_back(base::spawn(ex, [](tun::TunStack stack) -> asio::awaitable<void> {
      (void)co_await tun::tun_stack_task(std::move(stack));
    }(std::move(*set.tun))));
  }
  if (set.dns) {
    auto started = dns::start_dns_server(ex, std::move(set.dns->sockets), set.dns->context);
    // Only a set without sockets fails to start, and the launcher binds at
    // least one; such a server counts as ended.
    if (!started) co_return;
    servers.push_back(std::move(*started));
  }
  // Returns once every server has ended, its sockets closed.
  co_await base::run_until_first_ends(std::move(servers));
}

}  // namespace tarnix::core::inbound
