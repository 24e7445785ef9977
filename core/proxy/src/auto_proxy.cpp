/*
 * Opens the outbound side of a connection. auto_proxy_connect gets a routing verdict on the
 * target: a rejected one ends in an error, a direct one gets a TCP connection, and a proxied one
 * goes through connect_proxied, which picks a pooled tarmux, HTTP/2 or HTTP/3 session or leaves
 * the connect to connect_outbound_stream, by the form of the layer. The proxied stream is then
 * wrapped for traffic counting and, if the outbound has a limiter, for rate limiting. The kind
 * recorded with the result later decides in copy_plan how the relay loop starts.
 */
#include "core/proxy/auto_proxy.hpp"

#include <fmt/format.h>

#include "core/app/dns_lookup.hpp"
#include "core/app/route_decision.hpp"
#include "core/outbound/outbound_connect.hpp"
#include "core/outbound/vless/user_id.hpp"
#include "core/proxy/counted_stream.hpp"
#include "core/proxy/rate_limited_stream.hpp"
#include "core/relay/leaf_socket.hpp"
#include "core/relay/tarmux_pool.hpp"
#include "core/relay/xhttp_h3.hpp"

namespace tarnix::core::proxy {
namespace {

namespace asio = boost::asio;

// Routes refused before any socket: SOCKS5 and plain Shadowsocks take only
// tarmux substreams from a pooled relay.
std::optional<base::IoError> unavailable_route(const ResolvedStream& layer) {
  // `if constexpr` drops the untaken branch for each form, so only the forms named in the
  // condition need a `relay` member.
  return std::visit(
      [&](const auto& form) -> std::optional<base::IoError> {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, resolved::Socks5> ||
                      std::is_same_v<T, resolved::Shadowsocks>) {
          if (std::holds_alternative<config::XhttpRelay>(form.relay))
            return base::IoError::other("acquire_tarmux called on a non-tarmux RelayConfig");
          // A relay that is neither XHTTP nor tarmux passes here too, and connect_proxied sends it
          // to connect_outbound_stream.
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      layer);
}

// The tarmux relay of a SOCKS5, plain Shadowsocks or VLESS layer: these take
// a stream of the relay's pooled session. Null for every other form.
const config::RelayConfig* pooled_tarmux_relay(const ResolvedStream& layer) {
  return std::visit(
      [](const auto& form) -> const config::RelayConfig* {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, resolved::Socks5> ||
                      std::is_same_v<T, resolved::Shadowsocks> ||
                      std::is_same_v<T, resolved::Vless>) {
          // The pointer leads into `layer` itself, so it is good only as long as the caller keeps
          // that layer alive and unchanged.
          if (std::holds_alternative<config::TarmuxRelay>(form.relay)) return &form.relay;
        }
        return nullptr;
      },
      layer);
}

// The protocol over a stream of the relay's pooled session. A pooled stream
// has no socket facts of its own. VLESS checks its user id before the pool
// is touched.
asio::awaitable<base::IoResult<OutboundStream>> connect_pooled_tarmux(
    const app::AppContext& context, const ResolvedOutbound& outbound,
    const config::RelayConfig& relay, const relay::RelayConnectOptions& options,
    const Address& target) {
  if (const auto* vless = std::get_if<resolved::Vless>(&outbound.stream)) {
    // The parsed id serves only as a check: a malformed one fails here, before a pooled stream is
    // spent on it. The layer handed on below still carries the id as configured.
    auto user_id = vless::parse_vless_uuid(vless->uuid);
    if (!user_id) co_return std::unexpected(base::IoError::other(std::move(user_id.error())));
  }
  auto channel = co_await relay::acquire_tarmux(context.pools->tarmux, relay, *options.context,
                                                outbound.settings_fingerprint);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  relay::SocketInfoSlot slot = relay::SocketInfo{
      std::unexpected(base::IoError::custom(base::IoKind::Unsupported,
                                            "no local_addr for a pooled tarmux session")),
      std::unexpected(base::IoError::custom(base::IoKind::Unsupported,
                                            "no nodelay info for a pooled tarmux session"))};
  co_return co_await connect_outbound_over(outbound.stream, relay::RelayStream(std::move(*channel)),
                                           options, target, slot);
}

// VLESS over a session on the relay's pooled HTTP/2 connections, with the
// socket facts of the connection that carries its upload. The user id is
// checked before the pool is touched.
asio::awaitable<base::IoResult<OutboundStream>> connect_pooled_xhttp(
    const app::AppContext& context, const ResolvedOutbound& outbound,
    const config::XhttpRelay& relay, const relay::RelayConnectOptions& options,
    const Address& target) {
  // std::get throws when the layer holds another form; connect_proxied calls this only after
  // finding a Vless layer with an XHTTP relay.
  const auto& vless = std::get<resolved::Vless>(outbound.stream);
  auto user_id = vless::parse_vless_uuid(vless.uuid);
  if (!user_id) co_return std::unexpected(base::IoError::other(std::move(user_id.error())));
  auto session = co_await relay::connect_pooled_xhttp(context.pools->xhttp_h2, relay, options,
                                                      outbound.settings_fingerprint);
  if (!session) co_return std::unexpected(std::move(session.error()));
  relay::SocketInfoSlot slot = std::move(session->info);
  co_return co_await connect_outbound_over(outbound.stream, std::move(session->stream), options,
                                           target, slot);
}

// VLESS over a session on the relay's pooled HTTP/3 connections: the same
// VLESS stream as over HTTP/2, on the XHTTP session.
asio::awaitable<base::IoResult<OutboundStream>> connect_pooled_xhttp_h3(
    const app::AppContext& context, const ResolvedOutbound& outbound,
    const resolved::VlessXhttpH3& h3, const relay::RelayConnectOptions& options,
    const Address& target) {
  auto user_id = vless::parse_vless_uuid(h3.uuid);
  if (!user_id) co_return std::unexpected(base::IoError::other(std::move(user_id.error())));
  auto session = co_await relay::connect_pooled_xhttp_h3(context.pools->xhttp_h3, h3.xhttp, options,
                                                         outbound.settings_fingerprint);
  if (!session) co_return std::unexpected(std::move(session.error()));
  relay::SocketInfoSlot slot = std::move(session->info);
  // Rebuilds the HTTP/3 form as a Vless layer with an XHTTP relay, the shape connect_pooled_xhttp
  // passes on, so both versions share one path from here. The layer is a local and has to outlast
  // the call, which holds because the call is awaited in this frame.
  const ResolvedStream layer = resolved::Vless{config::RelayConfig(h3.xhttp), h3.uuid};
  co_return co_await connect_outbound_over(layer, std::move(session->stream), options, target,
                                           slot);
}

// Connects without the proxy. A literal address is used as it is; a name is resolved first and
// only its preferred address is tried, so a failed connect is returned without a second attempt at
// another answer.
asio::awaitable<base::IoResult<AutoProxyStream>> connect_direct(const app::AppContext& context,
                                                                const Address& target) {
  SocketAddress socket;
  if (const auto* address = target.socket_address()) {
    socket = *address;
  } else {
    // The dereference relies on a target being a domain name whenever it is not a socket address.
    const DomainName& name = *target.domain_name();
    auto addresses = co_await app::app_dns_resolve(*context.dns, name.name);
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
    auto ip = app::preferred_address(*addresses);
    // A lookup can succeed and still yield no address to use; that becomes an error that carries
    // the name.
    if (!ip) co_return std::unexpected(relay::no_ip_found(name));
    socket = SocketAddress{*ip, name.port};
  }
  const asio::ip::tcp::endpoint endpoint(socket.ip, socket.port);
  auto stream = co_await relay::tcp_connect_with_options(endpoint, context.socket_options);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The stream goes out without the counting and limiting wrappers, so direct traffic does not
  // reach the counters.
  co_return AutoProxyStream(AutoProxyStream::Kind::Direct,
                            std::make_unique<relay::TcpStream>(std::move(*stream)), kPlainCopySize,
                            kPlainCopySize);
}

}  // namespace

// Direct streams are copied at once. Proxied and Limited ones share the other plan, under which
// relay_bidirectional first waits up to 500 ms for client bytes and sends an empty write if none
// come, so that the protocol header still leaves when the server is the one to speak first. The
// plan keeps a pointer to `clock`, which must outlive it.
CopyPlan AutoProxyStream::copy_plan(base::Clock& clock) const {
  if (kind_ == Kind::Direct) return CopyPlan::plain();
  return CopyPlan::proxied(read_size_, write_size_, clock);
}

// Connects through the outbound without asking the routing rules and without counting or limiting,
// which is why the latency probe can call it directly. The order matters: refused combinations go
// first, then the pooled forms, and the general connect takes what is left.
asio::awaitable<base::IoResult<OutboundStream>> connect_proxied(const app::AppContext& context,
                                                                const ResolvedOutbound& outbound,
                                                                const Address& target) {
  if (auto error = unavailable_route(outbound.stream)) co_return std::unexpected(std::move(*error));
  relay::RelayConnectOptions options{
      .context = std::make_shared<const relay::LeafContext>(context.leaf_context()),
      .connect_timeout = kRelayConnectTimeout};
  if (const auto* pooled = pooled_tarmux_relay(outbound.stream))
    co_return co_await connect_pooled_tarmux(context, outbound, *pooled, options, target);
  // A VLESS layer over tarmux has already returned above. One whose relay is not XHTTP either
  // matches neither test and falls through to the general connect.
  if (const auto* vless = std::get_if<resolved::Vless>(&outbound.stream))
    if (const auto* xhttp = std::get_if<config::XhttpRelay>(&vless->relay))
      co_return co_await connect_pooled_xhttp(context, outbound, *xhttp, options, target);
  if (const auto* h3 = std::get_if<resolved::VlessXhttpH3>(&outbound.stream))
    co_return co_await connect_pooled_xhttp_h3(context, outbound, *h3, options, target);
  relay::SocketInfoSlot slot;
  co_return co_await connect_outbound_stream(outbound.stream, options, target, slot);
}

// The shared pointer is taken by value and keeps the context alive across the suspensions.
// `outbound` and `target` are references, so the caller must keep both until the coroutine
// completes.
asio::awaitable<base::IoResult<AutoProxyStream>> auto_proxy_connect(
    std::shared_ptr<const app::AppContext> context, const ResolvedOutbound& outbound,
    const Address& target) {
  const auto policy = co_await app::route_decision(*context, target);
  // Only Proxy leaves the switch; the other two verdicts return from inside it.
  switch (policy) {
    case acl::RulePolicy::Reject:
      co_return std::unexpected(base::IoError::other("block"));
    case acl::RulePolicy::Direct:
      co_return co_await connect_direct(*context, target);
    case acl::RulePolicy::Proxy:
      break;
  }
  auto counters = context->traffic;
  auto stream = co_await connect_proxied(*context, outbound, target);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The sizes are read now because the stream is moved away just below and then sits behind
  // wrappers held as plain byte streams.
  const std::size_t read_size = stream->read_size();
  const std::size_t write_size = stream->write_size();
  std::unique_ptr<base::ByteStream> counted = std::make_unique<CountedStream>(
      std::make_unique<OutboundStream>(std::move(*stream)), std::move(counters));
  // The limiter goes outside the counter, so bytes are counted on arrival and only then held back:
  // a read of 16384 bytes adds 16384 to the received total at once, and the caller gets them after
  // the limiter has granted that amount. The limiter comes from the outbound, so its connections
  // draw on the same one.
  if (outbound.rate_limiter) {
    co_return AutoProxyStream(
        AutoProxyStream::Kind::Limited,
        std::make_unique<RateLimitedStream>(std::move(counted), outbound.rate_limiter), read_size,
        write_size);
  }
  co_return AutoProxyStream(AutoProxyStream::Kind::Proxied, std::move(counted), read_size,
                            write_size);
}

}  // namespace tarnix::core::proxy
