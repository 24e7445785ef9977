/*
 * Builds a tarmux session over a connected leaf and opens channels on it. The configured inner
 * kind decides what lies between the two: nothing, a TLS or reality handshake, or a shadowtls
 * layer supplied by the context. The chain header is written to that stream first, then the
 * session takes the stream over and is spawned on the current executor. connect_tarmux is given a
 * leaf and returns one channel on a new session; connect_tarmux_inner dials the leaf itself and
 * returns the session, so that its caller can open several channels.
 */
#include "core/relay/tarmux_connect.hpp"

#include <boost/asio/this_coro.hpp>
#include <type_traits>
#include <variant>

#include "core/relay/reality_layer.hpp"
#include "core/relay/tarmux/chain_header.hpp"
#include "core/relay/tls_layer.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> plain_inner(LeafStream leaf) {
  co_return std::make_unique<LeafStream>(std::move(leaf));
}

// A coroutine rather than a plain error, because each overload of InnerOf has to return the same
// awaitable type. The unnamed parameter takes the leaf over, so it goes away with this frame.
asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> unavailable(LeafStream) {
  co_return std::unexpected(
      base::IoError::custom(base::IoKind::Unsupported, "tarmux over shadow_tls is not available"));
}

// Turns the handshake's concrete stream pointer into the ByteStream pointer the other kinds
// return. The handshake has to be awaited for this, since an awaitable of one result type does not
// convert to an awaitable of another.
asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> secured(
    asio::awaitable<base::IoResult<std::unique_ptr<tls::TlsClientStream>>> handshake) {
  auto stream = co_await std::move(handshake);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return std::unique_ptr<base::ByteStream>(std::move(*stream));
}

// The inner stream of each kind over a connected leaf.
struct InnerOf {
  // Both members are references, so the visit must happen while the caller's leaf and context
  // exist. Each overload moves the leaf out: one InnerOf serves one visit.
  LeafStream& leaf;
  const LeafContext& context;

  asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> operator()(
      const config::TcpRecord&) {
    return plain_inner(std::move(leaf));
  }
  asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> operator()(
      const config::TarwanLeaf&) {
    return plain_inner(std::move(leaf));
  }
  asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> operator()(
      const config::TlsRecord& layer) {
    base::IoResult<std::unique_ptr<base::ByteStream>> below =
        std::make_unique<LeafStream>(std::move(leaf));
    return secured(connect_tls_layer(std::move(below), tls_layer_settings(layer)));
  }
  asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> operator()(
      const config::RealityRecord& layer) {
    base::IoResult<std::unique_ptr<base::ByteStream>> below =
        std::make_unique<LeafStream>(std::move(leaf));
    return secured(connect_reality_layer(std::move(below), reality_layer_settings(layer)));
  }
  asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> operator()(
      const config::ShadowTlsInner& layer) {
    // The context may come without this handler. Testing it first gives an Unsupported error
    // instead of a call through an empty handler.
    if (!context.shadowtls_layer) return unavailable(std::move(leaf));
    return context.shadowtls_layer(std::make_unique<LeafStream>(std::move(leaf)), layer);
  }
};

}  // namespace

asio::awaitable<base::IoResult<void>> write_chain_header(base::ByteStream& stream,
                                                         const tarmux::TarmuxConfig& config) {
  const base::Bytes header =
      tarmux::build_chain_header(config.route, config.psk, config.padding_min, config.padding_max);
  auto written = co_await base::write_all(stream, header);
  if (!written) co_return written;
  // Layers such as TLS may hold written bytes back, so the header counts as sent only once the
  // flush has succeeded too.
  co_return co_await stream.flush();
}

asio::awaitable<base::IoResult<tarmux::TarmuxSessionRef>> start_tarmux_connection(
    std::unique_ptr<base::ByteStream> inner, const tarmux::TarmuxConfig& config,
    std::shared_ptr<base::Clock> clock) {
  // The header has to go out before the session owns the stream, or session frames could come
  // ahead of it. `config` is a reference used across the awaits, so the caller keeps it alive
  // until this completes.
  auto written = co_await write_chain_header(*inner, config);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto session = tarmux::new_tarmux_session(std::move(inner), config.session(), std::move(clock));
  // Checked before the spawn, so no task is started for a session that could not be made.
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto executor = co_await asio::this_coro::executor;
  co_return tarmux::spawn_tarmux_session(executor, std::move(*session));
}

asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> tarmux_inner_layer(
    LeafStream leaf, const config::TarmuxInner& inner, const LeafContext& context) {
  // The layer coroutine takes the leaf over when it is made.
  auto layer = std::visit(InnerOf{leaf, context}, inner);
  co_return co_await std::move(layer);
}

asio::awaitable<base::IoResult<tarmux::TarmuxSessionRef>> connect_tarmux_inner(
    const config::TarmuxInner& inner, const tarmux::TarmuxConfig& config,
    const LeafContext& context) {
  // What to dial. The first two kinds point into `inner`, which must therefore outlive the
  // connect. The other kinds wrap a further `inner`, and relay_leaf_of finds the leaf below it; a
  // new kind without such a member does not compile here.
  const config::RelayLeaf bottom = std::visit(
      [](const auto& kind) -> config::RelayLeaf {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, config::TcpRecord>)
          return &kind.addr;
        else if constexpr (std::is_same_v<Kind, config::TarwanLeaf>)
          return &kind;
        else
          return config::relay_leaf_of(kind.inner);
      },
      inner);
  auto leaf = co_await connect_tcp_leaf(bottom, context);
  if (!leaf) co_return std::unexpected(std::move(leaf.error()));
  auto layered = co_await tarmux_inner_layer(std::move(*leaf), inner, context);
  if (!layered) co_return std::unexpected(std::move(layered.error()));
  co_return co_await start_tarmux_connection(std::move(*layered), config, context.clock);
}

asio::awaitable<base::IoResult<TarmuxChannel>> open_tarmux_channel(
    const tarmux::TarmuxSessionRef& session) {
  auto stream = co_await tarmux::open_tarmux_stream(session);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The session goes into the channel beside its stream, so a user of the channel does not depend
  // on the pool's slot, which may have moved on to a newer session.
  co_return TarmuxChannel{std::move(*stream), session};
}

asio::awaitable<base::IoResult<RelayStream>> connect_tarmux(LeafStream leaf,
                                                            const config::TarmuxRelay& relay,
                                                            const LeafContext& context) {
  // The settings are checked before the first byte goes out; the leaf closes
  // with the frame on failure.
  auto config = tarmux::tarmux_layer(relay);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto layered = co_await tarmux_inner_layer(std::move(leaf), relay.inner, context);
  if (!layered) co_return std::unexpected(std::move(layered.error()));
  auto session = co_await start_tarmux_connection(std::move(*layered), *config, context.clock);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The session is not returned, so this connection carries just the one channel.
  auto channel = co_await open_tarmux_channel(*session);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return RelayStream(std::move(*channel));
}

}  // namespace tarnix::core::relay
