/*
 * Wraps a connected TCP leaf in whatever layers the relay's config calls for and returns the
 * result as one RelayStream. connect_relay_chain picks a build_chain overload by the config's
 * variant: plain kinds pass the leaf on, TLS and REALITY add a handshake, and the other two open a
 * session above it. Ownership of the leaf moves down the chain at each step, so a failure at any
 * layer drops the connection with it. The XHTTP builder first secures the leaf through
 * connect_xhttp_security and then opens HTTP/2 on top.
 */
#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "core/relay/reality_layer.hpp"
#include "core/relay/relay_connect.hpp"
#include "core/relay/tarmux_connect.hpp"
#include "core/relay/tls_layer.hpp"
#include "core/relay/xhttp/xhttp_open.hpp"

// Building the layers of a relay chain over its connected leaf: one builder
// per RelayConfig variant.
namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

// One chain builder per RelayConfig variant.

asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf, const config::TcpRecord&,
                                                         const LeafContext&) {
  // Nothing is layered on a plain TCP relay, so the leaf itself becomes the stream.
  co_return RelayStream(std::move(leaf));
}

asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf, const config::TarwanLeaf&,
                                                         const LeafContext&) {
  co_return RelayStream(std::move(leaf));
}

asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf,
                                                         const config::TlsRecord& layer,
                                                         const LeafContext&) {
  // The TLS layer takes the result of the layer below and owns it through the ByteStream base,
  // hence the move to the heap and the IoResult around it.
  base::IoResult<std::unique_ptr<base::ByteStream>> inner =
      std::make_unique<LeafStream>(std::move(leaf));
  auto handshake = connect_tls_layer(std::move(inner), tls_layer_settings(layer));
  auto stream = co_await std::move(handshake);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return RelayStream(std::move(*stream));
}

asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf,
                                                         const config::RealityRecord& layer,
                                                         const LeafContext&) {
  // Wrapped as for TLS, since the REALITY layer accepts the same kind of inner result.
  base::IoResult<std::unique_ptr<base::ByteStream>> inner =
      std::make_unique<LeafStream>(std::move(leaf));
  auto handshake = connect_reality_layer(std::move(inner), reality_layer_settings(layer));
  auto stream = co_await std::move(handshake);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return RelayStream(std::move(*stream));
}

// A session of its own, carrying this one stream.
asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf,
                                                         const config::TarmuxRelay& layer,
                                                         const LeafContext& context) {
  // A plain return, not co_return: this overload is no coroutine and hands on the awaitable of
  // connect_tarmux. `layer` and `context` are passed straight through and have to live until that
  // has been awaited.
  return connect_tarmux(std::move(leaf), layer, context);
}

// One XHTTP session on an HTTP/2 connection of its own.
asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf,
                                                         const config::XhttpRelay& layer,
                                                         const LeafContext& context) {
  // TLS or REALITY comes first, as the HTTP/2 session runs inside the secured stream.
  auto secure = connect_xhttp_security(std::move(leaf), layer.inner);
  auto secured = co_await std::move(secure);
  if (!secured) co_return std::unexpected(std::move(secured.error()));
  // A named local, so the settings stay alive in this coroutine's frame while the open below is
  // suspended.
  const xhttp::XhttpSettings settings = xhttp::build_xhttp_settings(layer);
  // The security kind is worked out again from the config, because the secured stream has the same
  // type for TLS and REALITY.
  auto open = xhttp::open_xhttp_h2(std::move(*secured), settings, xhttp::security_of(layer.inner),
                                   context.clock);
  auto session = co_await std::move(open);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return RelayStream(std::make_unique<xhttp::XhttpStream>(std::move(*session)));
}

}  // namespace

// Both branches end in the same TlsClientStream type, so callers need not know which handshake
// ran. `inner` is held by reference and must outlive the await.
asio::awaitable<base::IoResult<std::unique_ptr<tls::TlsClientStream>>> connect_xhttp_security(
    LeafStream leaf, const config::XhttpInner& inner) {
  base::IoResult<std::unique_ptr<base::ByteStream>> below =
      std::make_unique<LeafStream>(std::move(leaf));
  if (const auto* tls = std::get_if<config::XhttpTls>(&inner)) {
    TlsLayerSettings settings = tls_layer_settings(*tls);
    // The configured protocols are moved out, passed through default_h2_alpn and stored back
    // before the handshake, which is when ALPN is offered.
    settings.alpn = xhttp::default_h2_alpn(std::move(settings.alpn));
    auto handshake = connect_tls_layer(std::move(below), std::move(settings));
    co_return co_await std::move(handshake);
  }
  // Anything other than XhttpTls is taken to be a REALITY record. With a third alternative in the
  // variant, std::get would throw std::bad_variant_access here, so a new kind needs a branch
  // above.
  RealityLayerSettings settings = reality_layer_settings(std::get<config::RealityRecord>(inner));
  settings.alpn = xhttp::default_h2_alpn(std::move(settings.alpn));
  auto handshake = connect_reality_layer(std::move(below), std::move(settings));
  co_return co_await std::move(handshake);
}

// `relay` and `context` are references that the chosen builder keeps using across its suspensions,
// so the caller must keep both alive until this finishes. A new RelayConfig alternative needs a
// build_chain overload, or the visit does not compile.
asio::awaitable<base::IoResult<RelayStream>> connect_relay_chain(LeafStream leaf,
                                                                 const config::RelayConfig& relay,
                                                                 const LeafContext& context) {
  // The builder coroutine takes the leaf over when it is made; it is awaited
  // in a statement of its own.
  auto build = std::visit(
      [&](const auto& layer) { return build_chain(std::move(leaf), layer, context); }, relay);
  // An Asio awaitable does not run until it is awaited, so the builder's handshake starts here.
  co_return co_await std::move(build);
}

}  // namespace tarnix::core::relay
