/*
 * Answers DNS queries taken from the tun device by relaying each one over its own loopback socket
 * to the configured local server. handle_tun_dns copies the query and spawns answer_query, so the
 * caller does not wait for the lookup. tun_dns_dispatch runs the exchange under a deadline and
 * sends the reply, wrapped as a UDP packet, into the tun_tx channel. If that fails, answer_query
 * builds a reply itself and sends it the same way.
 */
#include "core/inbound/tun/tun_dns.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "base/task.hpp"
#include "core/dns/message.hpp"
#include "core/inbound/tun/tun_udp_packet.hpp"

namespace tarnix::core::inbound::tun {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

base::IoError send_failed() {
  return base::IoError::other(std::string(kTunDnsSendFailedText));
}

// The query out, then the first datagram from the server: its bytes.
asio::awaitable<base::IoResult<base::Bytes>> exchange_with_server(TunDnsRelay& relay) {
  std::optional<base::Bytes> query = co_await relay.query_rx.receive();
  if (!query) co_return std::unexpected(send_failed());
  // The socket answer_query binds is an IPv4 one and could not reach an IPv6 server.
  if (relay.server_addr.address().is_v6())
    co_return std::unexpected(
        base::IoError::custom(base::IoKind::Unsupported, std::string(kTunDnsIpv6ServerText)));
  {
    const base::ByteSpan datagram(*query);
    auto sent = co_await relay.socket.send_to(datagram, relay.server_addr);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // A partly sent query counts as a failure, since the server could not make sense of it.
    if (*sent != query->size()) co_return std::unexpected(send_failed());
  }
  query.reset();
  relay.query_rx.close();

  base::Bytes buf(kTunDnsReceiveBuffer);
  // The loop has no limit of its own: datagrams from other senders are skipped until the deadline
  // in tun_dns_dispatch ends the wait.
  for (;;) {
    auto received = co_await relay.socket.recv_from(base::MutableByteSpan(buf));
    if (!received) co_return std::unexpected(std::move(received.error()));
    const auto& [len, from] = *received;
    // Any local program can write to the relay's port; only the server
    // answers.
    if (from != relay.server_addr) continue;
    buf.resize(len);
    co_return std::move(buf);
  }
}

// The query channel of a relay, holding the query. Its sender is gone: the
// relay drains the query, or, when it could not be queued, finds the channel
// closed at once rather than waiting for a query that never comes.
base::Receiver<base::Bytes> queued_query(const base::Bytes& payload) {
  auto channel = base::make_channel<base::Bytes>(1);
  (void)channel.first.try_send(payload);
  return std::move(channel.second);
}

// Owns copies of all it needs, because the detached task outlives the handle_tun_dns call and the
// references passed to it.
struct Query {
  udp::endpoint client;
  base::Bytes payload;
  udp::endpoint dns_addr;
  udp::endpoint local_dns_addr;
  base::Sender<base::Bytes> tun_tx;
  std::shared_ptr<base::Clock> clock;
  // A fixed point in time, set when the query came in, so the time spent binding the socket counts
  // against it.
  base::Clock::time_point deadline;
};

// The relay, then, when it gave no answer, the reply made here.
asio::awaitable<void> answer_query(Query query) {
  // Port 0 lets the system pick a free port for each query.
  const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto bound = co_await relay::bind_udp_socket(loopback);
  // Without a socket the client gets no reply at all, not even the fallback.
  if (!bound) co_return;

  // The payload, addresses and sender are copied rather than moved, because the fallback below
  // uses them again.
  TunDnsRelay relay{.socket = std::move(*bound),
                    .query_rx = queued_query(query.payload),
                    .server_addr = query.local_dns_addr,
                    .client_addr = query.client,
                    .dns_addr = query.dns_addr,
                    .tun_tx = query.tun_tx,
                    .clock = query.clock,
                    .deadline = query.deadline};
  auto relayed = co_await tun_dns_dispatch(std::move(relay));
  if (relayed) co_return;

  auto answer = tun_dns_fallback_answer(query.payload);
  if (!answer) co_return;
  auto packet = build_tun_udp_packet(query.dns_addr, query.client, *answer);
  if (!packet) co_return;
  (void)co_await query.tun_tx.send(std::move(*packet));
}

}  // namespace

// Takes the relay by value, so that it lives in this coroutine's frame while exchange_with_server
// works on a reference to it. The exchange starts only when with_deadline awaits it.
asio::awaitable<base::IoResult<void>> tun_dns_dispatch(TunDnsRelay relay) {
  base::Clock& clock = *relay.clock;
  auto exchange = exchange_with_server(relay);
  auto exchanged = co_await base::with_deadline(clock, relay.deadline, std::move(exchange));
  boost::system::error_code ignored;
  // Closes the port before the result is looked at, so it is given up on a timeout too and is not
  // held while the channel send waits.
  relay.socket.socket().close(ignored);
  // Two layers of result: the outer one is empty when the deadline passed, the inner one holds the
  // exchange's own error.
  if (!exchanged)
    co_return std::unexpected(
        base::IoError::custom(base::IoKind::TimedOut, std::string(kTunDnsTimeoutText)));
  if (!*exchanged) co_return std::unexpected(std::move(exchanged->error()));

  auto packet = build_tun_udp_packet(relay.dns_addr, relay.client_addr, **exchanged);
  if (!packet) co_return std::unexpected(std::move(packet.error()));
  // With the engine gone nobody reads the channel: the answer is dropped.
  (void)co_await relay.tun_tx.send(std::move(*packet));
  co_return base::IoResult<void>{};
}

asio::awaitable<void> handle_tun_dns(const udp::endpoint& client, base::ByteSpan payload,
                                     TunDnsConfig& dns) {
  const auto ex = co_await asio::this_coro::executor;
  Query query{.client = client,
              .payload = base::Bytes(payload.begin(), payload.end()),
              .dns_addr = dns.dns_addr,
              .local_dns_addr = dns.local_dns_addr,
              .tun_tx = dns.tun_tx,
              .clock = dns.clock,
              .deadline = dns.clock->now() + dns.timeout};
  base::spawn(ex, answer_query(std::move(query))).detach();
}

// A query with a question gets that first question back with NotImp and RD off; one without gets
// an empty NoError reply with RD on. Bytes that do not decode give no reply.
std::optional<base::Bytes> tun_dns_fallback_answer(base::ByteSpan query) {
  auto request = core::dns::Message::decode(query);
  if (!request) return std::nullopt;
  auto reply = core::dns::Message::response_to(*request);
  reply.set_ra(true);
  if (auto question = request->first_question()) {
    reply.add_question(*question);
    reply.set_rd(false);
    reply.set_rcode(core::dns::kRcodeNotImp);
  } else {
    reply.set_rd(true);
    reply.set_rcode(core::dns::kRcodeNoError);
  }
  auto encoded = reply.encode();
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

}  // namespace tarnix::core::inbound::tun
