#include "core/inbound/socks/socks_udp_relay.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "base/channel.hpp"
#include "base/lru_cache.hpp"
#include "base/task.hpp"
#include "core/proxy/udp_association.hpp"

namespace tarnix::core::inbound::socks {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Replies of every association go out of the relay's own socket.
class SocketReplySink final : public proxy::UdpReplySink {
 public:
  explicit SocketReplySink(std::shared_ptr<relay::UdpSocket> socket) : socket_(std::move(socket)) {}

  asio::awaitable<base::IoResult<void>> send(const SocketAddress& peer, const Address& source,
                                             base::ByteSpan payload) override {
    co_return co_await send_socks5_udp_reply(*socket_, peer, source, payload);
  }

 private:
  std::shared_ptr<relay::UdpSocket> socket_;
};

// What the receive loop, the keep-alive loop and the expiry tick share.
struct RelayState {
  base::LruCache<Address, proxy::UdpAssociation> cache;
  base::Sender<SocketAddress> keepalive_tx;
  // Where the associations run: beside the relay, on its loop.
  asio::any_io_executor executor;
  proxy::InboundContext context;
  std::shared_ptr<proxy::UdpReplySink> sink;

  base::Clock& clock() const { return *context.clock; }
};

// One parsed client datagram: where it goes and where its payload starts.
struct ClientDatagram {
  Address target;
  std::size_t header_len = 0;
};

std::optional<ClientDatagram> parse_client_datagram(base::ByteSpan datagram) {
  base::ByteReader reader(datagram);
  // RSV may hold anything.
  if (!reader.bytes(2)) return std::nullopt;
  const auto frag = reader.u8();
  if (!frag || *frag != 0) return std::nullopt;
  auto target = address_from_buf(reader);
  if (!target) return std::nullopt;
  return ClientDatagram{std::move(*target), reader.position()};
}

SocketAddress unmapped(const SocketAddress& address) {
  if (address.ip.is_v6() && address.ip.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.ip.to_v6()), address.port};
  return address;
}

udp::endpoint endpoint_of(const SocketAddress& address) {
  return {address.ip, address.port};
}

void hand_over(RelayState& state, const udp::endpoint& from, ClientDatagram parsed,
               base::ByteSpan payload) {
  const SocketAddress client{from.address(), from.port()};
  const Address key(client);
  proxy::RelayedDatagram datagram{std::move(parsed.target), std::make_shared<const base::Bytes>(
                                                                payload.begin(), payload.end())};
  const auto now = state.clock().now();
  state.cache.purge_expired(now);
  if (auto* association = state.cache.get(key, now)) {
    // A full queue loses this datagram rather than stall the other clients.
    (void)proxy::udp_relay_try_send(association->sender, std::move(datagram));
    return;
  }
  auto started =
      proxy::start_udp_association(state.executor, state.context.app, state.context.outbound,
                                   state.keepalive_tx, state.sink, client, std::move(datagram));
  if (!started) return;
  state.cache.put(key, std::move(*started), now);
}

asio::awaitable<void> receive_loop(std::shared_ptr<RelayState> state,
                                   std::shared_ptr<relay::UdpSocket> socket) {
  base::Bytes buf(proxy::kUdpReceiveBuffer);
  for (;;) {
    auto received = co_await socket->recv_from(base::MutableByteSpan(buf));
    if (!received) {
      // A lasting receive error must not spin the loop.
      co_await state->clock().sleep_for(kUdpReceiveErrorPause);
      continue;
    }
    const auto& [len, from] = *received;
    const base::ByteSpan datagram(buf.data(), len);
    auto parsed = parse_client_datagram(datagram);
    if (!parsed) continue;
    const std::size_t header_len = parsed->header_len;
    hand_over(*state, from, std::move(*parsed), datagram.subspan(header_len));
  }
}

// An association that has sent replies names its client here once a second.
asio::awaitable<void> keepalive_loop(std::shared_ptr<RelayState> state,
                                     base::Receiver<SocketAddress> keepalive_rx) {
  while (auto client = co_await keepalive_rx.receive()) {
    const auto now = state->clock().now();
    state->cache.purge_expired(now);
    (void)state->cache.get(Address(*client), now);
  }
}

// Ends the associations that have been idle for the time-to-live even when
// no datagram comes to trigger the clean-up.
asio::awaitable<void> expiry_loop(std::shared_ptr<RelayState> state, base::Clock::duration ttl) {
  for (;;) {
    state->cache.purge_expired(state->clock().now());
    co_await state->clock().sleep_for(ttl);
  }
}

}  // namespace

asio::awaitable<base::IoResult<void>> send_socks5_udp_reply(relay::UdpSocket& socket,
                                                            const SocketAddress& client,
                                                            const Address& source,
                                                            base::ByteSpan payload) {
  const SocketAddress* ip_source = source.socket_address();
  auto datagram = ip_source ? write_address_to_buf(0, Address(unmapped(*ip_source)), payload)
                            : write_address_to_buf(0, source, payload);
  if (!datagram) co_return std::unexpected(base::IoError::other(datagram.error().display()));
  const udp::endpoint to = endpoint_of(client);
  // Associations send from their own tasks while the relay waits to receive
  // on the same socket: a send that the socket takes at once needs no wait
  // registered with the event loop.
  const ssize_t sent =
      ::sendto(socket.socket().native_handle(), datagram->data(), datagram->size(),
               MSG_DONTWAIT | MSG_NOSIGNAL, static_cast<const sockaddr*>(to.data()), to.size());
  if (sent >= 0) co_return base::IoResult<void>{};
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    co_return std::unexpected(base::IoError(std::error_code(errno, std::generic_category())));
  auto waited = co_await socket.send_to(base::ByteSpan(*datagram), to);
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  co_return base::IoResult<void>{};
}

asio::awaitable<void> socks_udp_relay_task(SocksUdpServer server) {
  // The loops below share the cache: they run on this task's own executor
  // (a strand, or one loop's thread), never at the same time.
  const auto ex = co_await asio::this_coro::executor;
  const base::Clock::duration ttl = server.ttl.value_or(kUdpAssociationTtl);
  auto [keepalive_tx, keepalive_rx] =
      base::make_channel<SocketAddress>(proxy::kUdpKeepaliveCapacity);
  auto state = std::make_shared<RelayState>(RelayState{
      .cache = base::LruCache<Address, proxy::UdpAssociation>(server.capacity.value_or(0), ttl),
      .keepalive_tx = std::move(keepalive_tx),
      .executor = ex,
      .context = std::move(server.context),
      .sink = std::make_shared<SocketReplySink>(server.socket),
  });
  // None of them ends on its own; cancelling this task cancels all three.
  // The last reference to the state goes with them, and with it the cache,
  // which aborts every association.
  auto loops = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, receive_loop(state, server.socket), asio::deferred),
      asio::co_spawn(ex, keepalive_loop(state, std::move(keepalive_rx)), asio::deferred),
      asio::co_spawn(ex, expiry_loop(state, ttl), asio::deferred));
  state.reset();
  (void)co_await loops.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace tarnix::core::inbound::socks
