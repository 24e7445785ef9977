// Bringing up a tarmux connection: the inner stream of the relay's inner kind
// (a plain leaf, or TLS or REALITY over it), the chain header written on it,
// then a session started over it. The relay chain opens one stream on such a
// connection (connect_tarmux); the session pool (tarmux_pool.hpp) keeps the
// session and opens many.
//
// Steps and failures, in order (everything made so far is closed on failure):
//   settings   tarmux_layer's error, before any byte is written
//   leaf       connect_tcp_leaf's error
//   layer      the TLS, REALITY or ShadowTLS layer's error
//   header     "write zero" (kind WriteZero) when the stream takes nothing,
//              otherwise the stream's write or flush error
//   stream     open_tarmux_stream's error ("Session shutdown", ...); the
//              session is released with it and so ends
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/leaf_stream.hpp"
#include "core/relay/relay_stream.hpp"
#include "core/relay/tarmux/tarmux_config.hpp"
#include "core/relay/tarmux/tarmux_session.hpp"

namespace tarnix::core::relay {

// Writes a fresh chain header for `config` (route, psk, padding) to `stream`
// in as many writes as it takes, then flushes it.
boost::asio::awaitable<base::IoResult<void>> write_chain_header(base::ByteStream& stream,
                                                                const tarmux::TarmuxConfig& config);

// Writes the chain header on a connected inner stream and starts a session
// over it on its own strand of the caller's executor; the session's timers
// run on `clock`.
boost::asio::awaitable<base::IoResult<tarmux::TarmuxSessionRef>> start_tarmux_connection(
    std::unique_ptr<base::ByteStream> inner, const tarmux::TarmuxConfig& config,
    std::shared_ptr<base::Clock> clock);

// Makes the inner stream of `inner` over a connected leaf: the leaf itself
// for tcp and tarwan, the TLS or REALITY layer for tls and reality, and the
// context's ShadowTLS layer for shadow_tls (the chain header and the session
// then travel in ShadowTLS records).
boost::asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> tarmux_inner_layer(
    LeafStream leaf, const config::TarmuxInner& inner, const LeafContext& context);

// The whole connection from nothing: connects the leaf of `inner` through
// `context`, adds the layer, writes the header and starts the session (on
// the context's clock). No time limit: the caller sets one.
boost::asio::awaitable<base::IoResult<tarmux::TarmuxSessionRef>> connect_tarmux_inner(
    const config::TarmuxInner& inner, const tarmux::TarmuxConfig& config,
    const LeafContext& context);

// Opens a stream on a running session, with a share of the session.
boost::asio::awaitable<base::IoResult<TarmuxChannel>> open_tarmux_channel(
    const tarmux::TarmuxSessionRef& session);

// The unpooled connect of the relay chain: over a connected leaf, a session
// of its own (on the context's clock) and its one stream. The session ends
// when that stream goes.
boost::asio::awaitable<base::IoResult<RelayStream>> connect_tarmux(LeafStream leaf,
                                                                   const config::TarmuxRelay& relay,
                                                                   const LeafContext& context);

}  // namespace tarnix::core::relay
