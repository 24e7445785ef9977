#include "core/proxy/udp_association.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>
#include <utility>
#include <vector>

#include "core/app/dns_lookup.hpp"
#include "core/app/route_decision.hpp"

namespace tarnix::core::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::chrono::seconds kTickPeriod{1};

// What one wait of the task brought.
struct Event {
  enum class Kind { None, Input, Closed, V4, V6, SocketFailed, Path, PathFailed, Tick };
  Kind kind = Kind::None;
  std::optional<RelayedDatagram> datagram;
  std::size_t len = 0;
  Address source;
  relay::Family family = relay::Family::v4;
};

std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

void grow(base::Bytes& buf) {
  if (buf.empty()) buf.assign(kUdpReceiveBuffer, 0);
}

std::optional<relay::UdpSocket>& slot_of(UdpAssociationState& state, relay::Family family) {
  return family == relay::Family::v4 ? state.v4_socket : state.v6_socket;
}

DatagramCounters counters_of(app::TrafficCounters& counters) {
  return DatagramCounters{counters.tx, counters.rx};
}

asio::awaitable<Event> receive_input(base::Receiver<RelayedDatagram>& input) {
  auto datagram = co_await input.receive();
  if (!datagram) co_return Event{.kind = Event::Kind::Closed};
  co_return Event{.kind = Event::Kind::Input, .datagram = std::move(datagram)};
}

// recv_direct_datagram: one datagram from any remote on the family's socket.
asio::awaitable<Event> recv_direct_datagram(relay::UdpSocket& socket, relay::Family family,
                                            base::Bytes& buf) {
  grow(buf);
  udp::endpoint from;
  auto [ec, n] = co_await socket.socket().async_receive_from(
      asio::buffer(buf.data(), buf.size()), from, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return Event{};
  if (ec) co_return Event{.kind = Event::Kind::SocketFailed, .family = family};
  co_return Event{.kind = family == relay::Family::v4 ? Event::Kind::V4 : Event::Kind::V6,
                  .len = n,
                  .source = Address::ip(from.address(), from.port()),
                  .family = family};
}

asio::awaitable<Event> recv_path(UdpAssociationState& state, base::Bytes& buf) {
  auto counters = counters_of(*state.path_counters);
  auto got = co_await recv_outbound_datagram(state.outbound_path, counters, buf);
  if (!got) co_return Event{.kind = Event::Kind::PathFailed};
  co_return Event{.kind = Event::Kind::Path, .len = got->len, .source = std::move(got->source)};
}

asio::awaitable<Event> wait_tick(asio::steady_timer& timer,
                                 std::chrono::steady_clock::time_point at) {
  timer.expires_at(at);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Event{};
  co_return Event{.kind = Event::Kind::Tick};
}

// send_direct_datagram: the family's socket is made on first use; a failure
// to make it, or to send, drops the datagram.
asio::awaitable<void> send_direct_datagram(UdpAssociationState& state, const SocketAddress& to,
                                           base::ByteSpan payload) {
  const auto family = relay::family_of(to.ip);
  auto& slot = slot_of(state, family);
  if (!slot) {
    auto made = co_await relay::udp_socket_for(family, state.app->socket_options);
    if (!made) co_return;
    slot.emplace(std::move(*made));
  }
  const udp::endpoint endpoint(to.ip, to.port);
  (void)co_await slot->send_to(payload, endpoint);
}

asio::awaitable<void> deliver_udp_reply(UdpAssociationState& state, const Address& source,
                                        base::ByteSpan payload) {
  state.active = true;
  (void)co_await state.reply_sink->send(state.peer, source, payload);
}

asio::awaitable<void> route_datagram(UdpAssociationState& state, const RelayedDatagram& datagram) {
  const base::ByteSpan payload =
      datagram.payload ? base::ByteSpan(*datagram.payload) : base::ByteSpan();
  const auto policy = co_await app::route_decision(*state.app, datagram.target);
  switch (policy) {
    case acl::RulePolicy::Reject:
      co_return;
    case acl::RulePolicy::Direct: {
      SocketAddress to;
      if (const auto* ip = datagram.target.socket_address()) {
        to = *ip;
      } else {
        const auto* name = datagram.target.domain_name();
        auto addresses = co_await app::app_dns_resolve(*state.app->dns, name->name);
        if (!addresses) co_return;
        const auto first = app::preferred_address(*addresses);
        if (!first) co_return;
        to = SocketAddress{*first, name->port};
      }
      co_await send_direct_datagram(state, to, payload);
      co_return;
    }
    case acl::RulePolicy::Proxy:
      break;
  }
  if (!state.outbound_path) {
    auto outbound = state.outbound_cell ? state.outbound_cell() : std::nullopt;
    if (!outbound) co_return;
    const auto leaf = state.app->leaf_context();
    auto opened = co_await open_outbound_datagram(*outbound, leaf);
    if (!opened) co_return;
    state.outbound_path.emplace(std::move(*opened));
    state.path_counters = state.app->traffic;
  }
  auto counters = counters_of(*state.path_counters);
  auto sent =
      co_await send_outbound_datagram(*state.outbound_path, counters, datagram.target, payload);
  if (!sent) {
    // The next Proxy datagram opens a new path.
    state.outbound_path.reset();
    state.path_counters.reset();
  }
}

}  // namespace

IoResult<void> udp_relay_try_send(base::Sender<RelayedDatagram>& sender, RelayedDatagram datagram) {
  if (sender.try_send(std::move(datagram)) != base::TrySend::ok)
    return std::unexpected(IoError::other(std::string(kUdpRelayChannelFullText)));
  return {};
}

IoResult<UdpAssociation> start_udp_association(const asio::any_io_executor& ex,
                                               std::shared_ptr<const app::AppContext> app,
                                               OutboundCell outbound_cell,
                                               base::Sender<SocketAddress> keepalive_tx,
                                               std::shared_ptr<UdpReplySink> reply_sink,
                                               const SocketAddress& peer, RelayedDatagram first) {
  auto [sender, receiver] = base::make_channel<RelayedDatagram>(kUdpRelayChannelCapacity);
  // Handed over before the task starts: when this fails there is nothing to
  // undo.
  auto handed = udp_relay_try_send(sender, std::move(first));
  if (!handed) return std::unexpected(std::move(handed.error()));
  auto state = std::make_shared<UdpAssociationState>(UdpAssociationState{
      .peer = peer,
      .app = std::move(app),
      .keepalive_tx = std::move(keepalive_tx),
      .outbound_cell = std::move(outbound_cell),
      .reply_sink = std::move(reply_sink),
  });
  auto task = base::spawn(ex, udp_association_task(state, std::move(receiver)));
  return UdpAssociation{std::move(sender), std::move(state), std::move(task)};
}

// Each pass waits on every source that exists (the input channel, the direct
// sockets, the outbound path, the tick) at once. A source that is ready
// completes at once, so the pass returns all that were ready together; they
// are served one at a time from a randomly chosen one, so that no busy source
// starves the others. The waits that lost are cancelled without loss: an
// unreceived datagram stays queued in the channel or the socket.
asio::awaitable<void> udp_association_task(std::shared_ptr<UdpAssociationState> state,
                                           base::Receiver<RelayedDatagram> input) {
  const auto ex = co_await asio::this_coro::executor;
  base::Bytes v4_buf;
  base::Bytes v6_buf;
  base::Bytes path_buf;
  asio::steady_timer timer(ex);
  auto next_tick = std::chrono::steady_clock::now();

  using Op = decltype(asio::co_spawn(ex, receive_input(input), asio::deferred));
  for (;;) {
    std::vector<Op> ops;
    ops.push_back(asio::co_spawn(ex, receive_input(input), asio::deferred));
    if (state->v4_socket)
      ops.push_back(asio::co_spawn(
          ex, recv_direct_datagram(*state->v4_socket, relay::Family::v4, v4_buf), asio::deferred));
    if (state->v6_socket)
      ops.push_back(asio::co_spawn(
          ex, recv_direct_datagram(*state->v6_socket, relay::Family::v6, v6_buf), asio::deferred));
    if (state->outbound_path)
      ops.push_back(asio::co_spawn(ex, recv_path(*state, path_buf), asio::deferred));
    ops.push_back(asio::co_spawn(ex, wait_tick(timer, next_tick), asio::deferred));

    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors, events] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    const std::size_t start = random_start(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (errors[(start + i) % events.size()]) continue;  // a cancelled wait
      Event& event = events[(start + i) % events.size()];
      switch (event.kind) {
        case Event::Kind::None:
          break;
        case Event::Kind::Closed:
          co_return;
        case Event::Kind::Input:
          co_await route_datagram(*state, *event.datagram);
          break;
        case Event::Kind::V4:
        case Event::Kind::V6: {
          const auto& buf = event.kind == Event::Kind::V4 ? v4_buf : v6_buf;
          co_await deliver_udp_reply(*state, event.source, base::ByteSpan(buf.data(), event.len));
          break;
        }
        case Event::Kind::SocketFailed:
          slot_of(*state, event.family).reset();
          break;
        case Event::Kind::Path:
          co_await deliver_udp_reply(*state, event.source,
                                     base::ByteSpan(path_buf.data(), event.len));
          break;
        case Event::Kind::PathFailed:
          state->outbound_path.reset();
          state->path_counters.reset();
          break;
        case Event::Kind::Tick:
          // Missed ticks are made up one pass at a time.
          next_tick += kTickPeriod;
          if (state->active && state->keepalive_tx.try_send(state->peer) == base::TrySend::ok)
            state->active = false;
          break;
      }
    }
  }
}

}  // namespace tarnix::core::proxy
