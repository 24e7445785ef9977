// Pooled HTTP/2 connections of XHTTP relays: many sessions of one outbound
// share few connections under the relay's xmux limits.
//
// The registry holds one pool per (outbound settings fingerprint, kind): kind
// 0 for the relay's own connections, 1 for those of its download record. A
// pool resolves its limits once, when it is made (so the random request and
// age limits are drawn once per pool). An acquisition first prunes entries
// that are closed, whose connection ended or was told to go away, reused
// c_max_reuse_times - 1 times, at h_max_request_times requests or older than
// h_max_reusable_secs; then, under MaxConnections N, it opens a new
// connection while fewer than N are pooled and otherwise picks one at random;
// under MaxConcurrency N it picks at random among the connections carrying
// fewer than N sessions, or opens a new one. It never waits for capacity.
// A pooled connection sends a PING every keep-alive period (unless none is
// configured) and is marked closed when one goes unanswered for a period.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/relay_connect.hpp"
#include "core/relay/relay_stream.hpp"
#include "core/relay/xhttp/h2_connection.hpp"
#include "core/relay/xhttp/h3_connection.hpp"
#include "core/relay/xhttp/packet_up.hpp"
#include "core/relay/xhttp/xhttp_stream.hpp"

namespace tarnix::core::relay {

using XhttpCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

// A connection handed to one session; its counts already include it.
// `Handle` starts requests on it: H2RequestHandle or H3Sender.
template <class Handle>
struct PooledConnection {
  Handle handle;
  SocketInfo info;
  XhttpCounter active;
  XhttpCounter requests;
};

// The pool of one relay and kind, the same for HTTP/2 and HTTP/3.
template <class Handle>
class XhttpPool {
 public:
  XhttpPool(config::XmuxLimits limits, std::shared_ptr<base::Clock> clock)
      : limits_(limits), clock_(std::move(clock)) {}

  const config::XmuxLimits& limits() const { return limits_; }

  // A pooled connection for one more session, or nothing: the caller opens
  // a connection and inserts it.
  boost::asio::awaitable<std::optional<PooledConnection<Handle>>> acquire();
  // Adds a new connection, counted as carrying one session with one request;
  // `closed` is set by whoever learns that it ended (the keep-alive of an
  // HTTP/2 connection, the HTTP/3 connection itself). Returns the connection
  // and its closed flag.
  boost::asio::awaitable<std::pair<PooledConnection<Handle>, std::shared_ptr<std::atomic<bool>>>>
  insert(Handle handle, SocketInfo info,
         std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false));

  // Connections pooled now (tests).
  boost::asio::awaitable<std::size_t> size();

 private:
  struct Entry {
    base::Clock::time_point created;
    SocketInfo info;
    Handle handle;
    XhttpCounter requests;
    XhttpCounter active;
    std::shared_ptr<std::atomic<bool>> closed;
    std::uint32_t reuse_count = 0;
  };
  bool spent(const Entry& entry) const;

  const config::XmuxLimits limits_;
  std::shared_ptr<base::Clock> clock_;
  base::AsyncMutex mutex_;
  std::vector<Entry> entries_;
};

using PooledH2Connection = PooledConnection<xhttp::H2RequestHandle>;
using PooledH3Connection = PooledConnection<xhttp::H3Sender>;
using XhttpH2Pool = XhttpPool<xhttp::H2RequestHandle>;
using XhttpH3Pool = XhttpPool<xhttp::H3Sender>;

enum class XhttpPoolKind : std::uint8_t { Main = 0, Download = 1 };

template <class Handle>
class XhttpPoolRegistryOf {
 public:
  // The pool of (key, kind), made with limits resolved from `xmux` when it is
  // new. A bad xmux record fails with kind Other and the parser's text; no
  // pool is made then.
  base::IoResult<std::shared_ptr<XhttpPool<Handle>>> pool_for(
      std::uint64_t key, XhttpPoolKind kind, const std::optional<config::XmuxSpec>& xmux,
      std::shared_ptr<base::Clock> clock);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::uint64_t, XhttpPoolKind>, std::shared_ptr<XhttpPool<Handle>>> pools_;
};

using XhttpPoolRegistry = XhttpPoolRegistryOf<xhttp::H2RequestHandle>;
using XhttpH3PoolRegistry = XhttpPoolRegistryOf<xhttp::H3Sender>;

// The connections one session rides on: the relay's own and, for a relay
// with a download record, the download's from its own pool, each acquired or
// opened by `connect` (pool, the record's security layer, options) and
// counted by a guard from then on.
template <class Handle>
struct PooledSessionConnections {
  PooledConnection<Handle> main;
  std::optional<PooledConnection<Handle>> download;
  std::optional<xhttp::ActiveStreamGuard> up_guard;
  std::optional<xhttp::ActiveStreamGuard> down_guard;

  const Handle& down_handle() const { return download ? download->handle : main.handle; }
};

template <class Handle, class Connect>
boost::asio::awaitable<base::IoResult<PooledSessionConnections<Handle>>> pooled_session_connections(
    XhttpPoolRegistryOf<Handle>& registry, const config::XhttpRelay& relay,
    const RelayConnectOptions& options, std::uint64_t pool_key, Connect connect) {
  const auto& clock = options.context->clock;
  auto pool = registry.pool_for(pool_key, XhttpPoolKind::Main, relay.xmux, clock);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto main = co_await connect(**pool, relay.inner, options);
  if (!main) co_return std::unexpected(std::move(main.error()));
  PooledSessionConnections<Handle> out{std::move(*main)};
  out.up_guard.emplace(out.main.active);
  if (relay.download) {
    auto down_pool =
        registry.pool_for(pool_key, XhttpPoolKind::Download, relay.download->xmux, clock);
    if (!down_pool) co_return std::unexpected(std::move(down_pool.error()));
    auto down = co_await connect(**down_pool, relay.download->inner, options);
    if (!down) co_return std::unexpected(std::move(down.error()));
    out.down_guard.emplace(down->active);
    out.download = std::move(*down);
  }
  co_return out;
}

// A session of VLESS over XHTTP on pooled HTTP/2 connections: the relay's
// own pool, and for a relay with a download record the download pool too. A
// new connection is the leaf (within the options' time-out), its TLS or
// REALITY layer and the HTTP/2 handshake, nothing retried. Returns the
// session and the SocketInfo of the connection that carries its upload.
struct PooledXhttpSession {
  RelayStream stream;
  SocketInfo info;
};
boost::asio::awaitable<base::IoResult<PooledXhttpSession>> connect_pooled_xhttp(
    XhttpPoolRegistry& registry, const config::XhttpRelay& relay,
    const RelayConnectOptions& options, std::uint64_t pool_key);

}  // namespace tarnix::core::relay
