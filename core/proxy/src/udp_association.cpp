#include "core/proxy/udp_association.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "base/child_tasks.hpp"
#include "core/app/dns_lookup.hpp"
#include "core/app/route_decision.hpp"

namespace tarnix::core::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::chrono::seconds kTickPeriod{1};

std::shared_ptr<relay::UdpSocket>& slot_of(UdpAssociationState& state, relay::Family family) {
  return family == relay::Family::v4 ? state.v4_socket : state.v6_socket;
}

DatagramCounters counters_of(app::TrafficCounters& counters) {
  return DatagramCounters{counters.tx, counters.rx};
}

asio::awaitable<void> deliver_udp_reply(UdpAssociationState& state, const Address& source,
                                        base::ByteSpan payload) {
  state.active = true;
  (void)co_await state.reply_sink->send(state.peer, source, payload);
}

// Replies from any remote on one direct socket. A failed socket is let go,
// so that the next datagram of its family makes a new one.
asio::awaitable<void> direct_reader(std::weak_ptr<UdpAssociationState> weak,
                                    std::shared_ptr<relay::UdpSocket> socket,
                                    relay::Family family) {
  base::Bytes buf(kUdpReceiveBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->socket().async_receive_from(
        asio::buffer(buf.data(), buf.size()), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    const auto state = weak.lock();
    if (!state) co_return;
    if (ec) {
      if (auto& slot = slot_of(*state, family); slot == socket) slot.reset();
      co_return;
    }
    const Address source = Address::ip(from.address(), from.port());
    co_await deliver_udp_reply(*state, source, base::ByteSpan(buf.data(), n));
  }
}

// Replies through the outbound path; a failure lets the path go, so that the
// next proxied datagram opens a new one.
asio::awaitable<void> path_reader(std::weak_ptr<UdpAssociationState> weak,
                                  std::shared_ptr<AssociationPath> path) {
  base::Bytes buf;
  for (;;) {
    auto counters = counters_of(*path->counters);
    auto got = co_await recv_outbound_datagram(path->datagram, counters, buf);
    const auto state = weak.lock();
    if (!state) co_return;
    if (!got) {
      if (state->outbound_path == path) state->outbound_path.reset();
      co_return;
    }
    co_await deliver_udp_reply(*state, got->source, base::ByteSpan(buf.data(), got->len));
  }
}

// Every second: a reply since the last tick offers the client's address to
// the owner, which keeps the association fresh. A full channel keeps the mark
// for the next tick.
asio::awaitable<void> keepalive_ticker(std::weak_ptr<UdpAssociationState> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // Missed ticks are made up one at a time.
    next_tick += kTickPeriod;
    timer.expires_at(next_tick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto state = weak.lock();
    if (!state) co_return;
    if (state->active && state->keepalive_tx.try_send(state->peer) == base::TrySend::ok)
      state->active = false;
  }
}

// send_direct_datagram: the family's socket is made on first use, with its
// reader; a failure to make it, or to send, drops the datagram.
asio::awaitable<void> send_direct_datagram(const std::shared_ptr<UdpAssociationState>& state,
                                           base::ChildTasks& children, const SocketAddress& to,
                                           base::ByteSpan payload) {
  const auto family = relay::family_of(to.ip);
  if (!slot_of(*state, family)) {
    auto made = co_await relay::udp_socket_for(family, state->app->socket_options);
    if (!made) co_return;
    auto socket = std::make_shared<relay::UdpSocket>(std::move(*made));
    slot_of(*state, family) = socket;
    children.start(direct_reader(state, socket, family));
  }
  // Held here: a reader that fails meanwhile lets the slot go.
  const std::shared_ptr<relay::UdpSocket> socket = slot_of(*state, family);
  const udp::endpoint endpoint(to.ip, to.port);
  (void)co_await socket->send_to(payload, endpoint);
}

asio::awaitable<void> send_proxied_datagram(const std::shared_ptr<UdpAssociationState>& state,
                                            base::ChildTasks& children, const Address& target,
                                            base::ByteSpan payload) {
  if (!state->outbound_path) {
    auto outbound = state->outbound_cell ? state->outbound_cell() : std::nullopt;
    if (!outbound) co_return;
    const auto leaf = state->app->leaf_context();
    auto opened = co_await open_outbound_datagram(*outbound, leaf);
    if (!opened) co_return;
    auto path = std::make_shared<AssociationPath>(
        AssociationPath{std::optional<OutboundDatagram>(std::move(*opened)), state->app->traffic});
    state->outbound_path = path;
    children.start(path_reader(state, path));
  }
  const std::shared_ptr<AssociationPath> path = state->outbound_path;
  auto counters = counters_of(*path->counters);
  auto sent = co_await send_outbound_datagram(*path->datagram, counters, target, payload);
  // The next proxied datagram opens a new path, unless this one was only too
  // large for a QUIC path that is still up: dropping that connection would
  // also throw away the larger packets its path-MTU discovery is finding.
  if (!sent && state->outbound_path == path &&
      !outbound_datagram_outlives_failed_send(*path->datagram))
    state->outbound_path.reset();
}

asio::awaitable<void> route_datagram(const std::shared_ptr<UdpAssociationState>& state,
                                     base::ChildTasks& children, const RelayedDatagram& datagram) {
  const base::ByteSpan payload =
      datagram.payload ? base::ByteSpan(*datagram.payload) : base::ByteSpan();
  const auto policy = co_await app::route_decision(*state->app, datagram.target);
  switch (policy) {
    case acl::RulePolicy::Reject:
      co_return;
    case acl::RulePolicy::Direct: {
      SocketAddress to;
      if (const auto* ip = datagram.target.socket_address()) {
        to = *ip;
      } else {
        const auto* name = datagram.target.domain_name();
        auto addresses = co_await app::app_dns_resolve(*state->app->dns, name->name);
        if (!addresses) co_return;
        const auto first = app::preferred_address(*addresses);
        if (!first) co_return;
        to = SocketAddress{*first, name->port};
      }
      co_await send_direct_datagram(state, children, to, payload);
      co_return;
    }
    case acl::RulePolicy::Proxy:
      co_await send_proxied_datagram(state, children, datagram.target, payload);
      co_return;
  }
}

}  // namespace

base::IoResult<void> udp_relay_try_send(base::Sender<RelayedDatagram>& sender,
                                        RelayedDatagram datagram) {
  if (sender.try_send(std::move(datagram)) != base::TrySend::ok)
    return std::unexpected(base::IoError::other(std::string(kUdpRelayChannelFullText)));
  return {};
}

base::IoResult<UdpAssociation> start_udp_association(
    const asio::any_io_executor& ex, std::shared_ptr<const app::AppContext> app,
    OutboundCell outbound_cell, base::Sender<SocketAddress> keepalive_tx,
    std::shared_ptr<UdpReplySink> reply_sink, const SocketAddress& peer, RelayedDatagram first) {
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

asio::awaitable<void> udp_association_task(std::shared_ptr<UdpAssociationState> state,
                                           base::Receiver<RelayedDatagram> input) {
  base::ChildTasks children(co_await asio::this_coro::executor);
  children.start(keepalive_ticker(state));
  for (;;) {
    // What is queued already needs no wait.
    std::optional<RelayedDatagram> datagram = input.try_receive();
    if (!datagram) datagram = co_await input.receive();
    if (!datagram) break;
    co_await route_datagram(state, children, *datagram);
  }
  // The sockets and the path close with their readers.
  children.cancel_all();
  state->v4_socket.reset();
  state->v6_socket.reset();
  state->outbound_path.reset();
}

}  // namespace tarnix::core::proxy
