/*
 * Shares HTTP connections among xhttp sessions within configured limits, and opens the HTTP/2
 * sessions. A registry keeps one pool per key and kind. A session first calls acquire; when that
 * gives nothing, it opens a connection itself and hands it to insert. An entry's counters and
 * closed flag are shared pointers, so the pool sees at once what sessions and the keepalive task
 * change. connect_pooled_xhttp then opens the session in the way that the effective mode asks for.
 */
#include "core/relay/xhttp_pool.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/task.hpp"
#include "core/relay/xhttp/xhttp_open.hpp"
#include "core/relay/xhttp/xmux_limits.hpp"
#include "crypto/random.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

config::RelayLeaf leaf_of_xhttp_inner(const config::XhttpInner& inner) {
  return std::visit([](const auto& layer) { return config::relay_leaf_of(layer.inner); }, inner);
}

// Until a PING goes unanswered for a period, or the connection ends.
asio::awaitable<void> h2_keepalive_task(xhttp::H2PingHandle ping,
                                        std::shared_ptr<base::Clock> clock,
                                        base::Clock::duration period,
                                        std::shared_ptr<std::atomic<bool>> closed) {
  while (true) {
    // The wait for the connection's end doubles as the pause between pings. With a period of 30
    // seconds the first ping goes out after 30 seconds, and if it stays unanswered the flag is set
    // at about 60.
    auto ended = co_await base::with_timeout(*clock, period, ping.ended());
    if (ended) {
      closed->store(true);
      co_return;
    }
    // The flag is shared, so it may have been set elsewhere during the pause; there is then
    // nothing left to keep alive.
    if (closed->load()) co_return;
    auto acked = co_await ping.ping(*clock, period);
    if (!acked) {
      closed->store(true);
      co_return;
    }
  }
}

// A pooled connection for one session: acquired, or opened and inserted.
asio::awaitable<base::IoResult<PooledH2Connection>> pooled_h2_connection(
    XhttpH2Pool& pool, const config::XhttpInner& inner, const RelayConnectOptions& options) {
  // The pool's lock is held inside acquire and insert only, so a slow connect in between does not
  // hold up other sessions.
  if (auto acquired = co_await pool.acquire()) co_return std::move(*acquired);
  SocketInfoSlot slot;
  auto leaf = co_await connect_relay_leaf(leaf_of_xhttp_inner(inner), options, slot);
  if (!leaf) co_return std::unexpected(std::move(leaf.error()));
  auto secure = connect_xhttp_security(std::move(*leaf), inner);
  auto secured = co_await std::move(secure);
  if (!secured) co_return std::unexpected(std::move(secured.error()));
  const auto ex = co_await asio::this_coro::executor;
  auto handle = xhttp::connect_xhttp_h2(std::move(*secured), ex);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // Taken before the handle is moved into the pool.
  const xhttp::H2PingHandle ping = handle->ping_handle();
  auto [connection, closed] = co_await pool.insert(std::move(*handle), std::move(*slot));
  const std::int64_t period = pool.limits().h_keep_alive_period;
  // A period of zero or less means no keepalive.
  if (period > 0) {
    // The task outlives this coroutine, so it captures copies, and shares the closed flag with the
    // pool entry: once it sets the flag, the next acquire drops the entry.
    base::spawn(ex, [ping, clock = options.context->clock, period, closed]() {
      return h2_keepalive_task(ping, clock, std::chrono::seconds(period), closed);
    }).detach();
  }
  co_return std::move(connection);
}

}  // namespace

// Tells whether an entry may take no further session. reuse_count is 0 while only the opening
// session has used it, hence the + 1: with a limit of 3, the count reaches 2 after two reuses, 2 +
// 1 meets the limit, and three sessions have shared the connection. The age runs from the insert,
// and an entry exactly at the age limit still passes.
template <class Handle>
bool XhttpPool<Handle>::spent(const Entry& entry) const {
  if (entry.closed->load() || !entry.handle.ready()) return true;
  if (limits_.c_max_reuse_times && entry.reuse_count + 1 >= *limits_.c_max_reuse_times) return true;
  if (entry.requests->load() >= limits_.h_max_request_times) return true;
  return clock_->now() - entry.created > std::chrono::seconds(limits_.h_max_reusable_secs);
}

// Gives a pooled connection, or nothing when the caller should open one and insert it. Dropping a
// spent entry removes only the pool's own handle and counters; sessions still running on that
// connection hold their copies.
template <class Handle>
asio::awaitable<std::optional<PooledConnection<Handle>>> XhttpPool<Handle>::acquire() {
  auto guard = co_await mutex_.lock();
  // Comes first, so that spent entries do not count towards max_connections.
  std::erase_if(entries_, [this](const Entry& entry) { return spent(entry); });
  std::vector<Entry*> candidates;
  // Without max_concurrency the pool grows before it reuses: with max_connections at 4 and 2
  // entries left, the caller opens a third. With it, an entry that has room is reused, a new
  // connection is opened only when none has, and max_connections is not looked at.
  if (!limits_.max_concurrency) {
    if (entries_.size() < limits_.max_connections) co_return std::nullopt;
    for (auto& entry : entries_)
      candidates.push_back(&entry);
  } else {
    for (auto& entry : entries_)
      if (entry.active->load() < *limits_.max_concurrency) candidates.push_back(&entry);
  }
  // Also keeps size() - 1 below from wrapping around on an empty list.
  if (candidates.empty()) co_return std::nullopt;
  Entry& chosen =
      *candidates[crypto::random_between(0, static_cast<std::uint32_t>(candidates.size() - 1))];
  // Counted while the lock is still held, so the next acquire already sees this session.
  ++chosen.reuse_count;
  chosen.requests->fetch_add(1);
  chosen.active->fetch_add(1);
  co_return PooledConnection<Handle>{chosen.handle, chosen.info, chosen.active, chosen.requests};
}

// Adds a connection its caller has just opened. Active and request counts start at 1 because that
// caller is its first session. The returned flag is the one the entry holds, so setting it retires
// the entry.
template <class Handle>
asio::awaitable<std::pair<PooledConnection<Handle>, std::shared_ptr<std::atomic<bool>>>>
XhttpPool<Handle>::insert(Handle handle, SocketInfo info,
                          std::shared_ptr<std::atomic<bool>> closed) {
  auto active = std::make_shared<std::atomic<std::uint32_t>>(1);
  auto requests = std::make_shared<std::atomic<std::uint32_t>>(1);
  // Copies the handle and info before the originals are moved into the entry.
  PooledConnection<Handle> connection{handle, info, active, requests};
  auto guard = co_await mutex_.lock();
  entries_.push_back(
      Entry{clock_->now(), std::move(info), std::move(handle), requests, active, closed, 0});
  co_return std::make_pair(std::move(connection), std::move(closed));
}

// Counts spent entries too, until the next acquire removes them.
template <class Handle>
asio::awaitable<std::size_t> XhttpPool<Handle>::size() {
  auto guard = co_await mutex_.lock();
  co_return entries_.size();
}

// The first call for a key and kind fixes the pool's limits and clock; later calls get that pool
// and their own xmux and clock are not used.
template <class Handle>
base::IoResult<std::shared_ptr<XhttpPool<Handle>>> XhttpPoolRegistryOf<Handle>::pool_for(
    std::uint64_t key, XhttpPoolKind kind, const std::optional<config::XmuxSpec>& xmux,
    std::shared_ptr<base::Clock> clock) {
  std::lock_guard lock(mutex_);
  auto& pool = pools_[{key, kind}];
  if (!pool) {
    auto limits = xhttp::resolve_xmux(xmux);
    if (!limits) {
      // The lookup above has already added an empty slot; erasing it keeps null pools out of the
      // map, and the next call tries again.
      pools_.erase({key, kind});
      return std::unexpected(base::IoError::other(limits.error().display()));
    }
    pool = std::make_shared<XhttpPool<Handle>>(*limits, std::move(clock));
  }
  return pool;
}

// The member templates are defined in this source file, so each handle type used elsewhere needs
// its instantiation here.
template class XhttpPool<xhttp::H2RequestHandle>;
template class XhttpPool<xhttp::H3Sender>;
template class XhttpPoolRegistryOf<xhttp::H2RequestHandle>;
template class XhttpPoolRegistryOf<xhttp::H3Sender>;

asio::awaitable<base::IoResult<PooledXhttpSession>> connect_pooled_xhttp(
    XhttpPoolRegistry& registry, const config::XhttpRelay& relay,
    const RelayConnectOptions& options, std::uint64_t pool_key) {
  const auto& clock = options.context->clock;
  auto connections =
      co_await pooled_session_connections(registry, relay, options, pool_key, pooled_h2_connection);
  if (!connections) co_return std::unexpected(std::move(connections.error()));
  PooledH2Connection& main = connections->main;
  // The guards are moved out of connections first, so that the chosen branch below can hand them
  // to the session.
  xhttp::ActiveStreamGuard up_guard = std::move(*connections->up_guard);
  std::optional<xhttp::ActiveStreamGuard> down_guard = std::move(connections->down_guard);
  const xhttp::H2RequestHandle& down_handle = connections->down_handle();
  const xhttp::XhttpSettings settings = xhttp::build_xhttp_settings(relay);
  const xhttp::XhttpSettings down_settings =
      relay.download ? xhttp::build_xhttp_settings(relay, *relay.download) : settings;

  const xhttp::XhttpMode mode =
      xhttp::effective_mode(settings.mode, xhttp::security_of(relay.inner),
                            relay.download.has_value(), xhttp::XhttpTransport::H2Pooled);
  const auto ex = co_await asio::this_coro::executor;
  // The lambda is a plain function called on the spot, so capturing by reference is fine: the
  // locals are all still alive.
  auto session = [&]() -> base::IoResult<xhttp::XhttpStream> {
    switch (mode) {
      case xhttp::XhttpMode::StreamOne:
        // One stream on the main connection carries both directions, so the download handle,
        // settings and guard are not passed.
        return xhttp::open_h2_stream_one(main.handle, settings, std::move(up_guard));
      case xhttp::XhttpMode::StreamUp:
        return xhttp::open_h2_stream_up(main.handle, down_handle, settings, down_settings,
                                        main.requests, std::move(up_guard), std::move(down_guard));
      // Every mode other than the two above is opened as packet-up, the only one that needs the
      // executor and the clock.
      default:
        return xhttp::open_h2_packet_up(ex, main.handle, down_handle, settings, down_settings,
                                        main.requests, clock, std::move(up_guard),
                                        std::move(down_guard));
    }
  }();
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return PooledXhttpSession{
      RelayStream(std::make_unique<xhttp::XhttpStream>(std::move(*session))), std::move(main.info)};
}

}  // namespace tarnix::core::relay
