/*
 * Logs in to a tarwan gateway over UDP and returns the session a tunnel then runs on.
 * open_tarwan_session makes a socket connected to the gateway, sends the login request and waits
 * for an answer, repeating this in cycles until an ack, a reject or the deadline ends it. An ack
 * becomes a TarwanSession with cipher, addresses and mtu; a reject becomes an error whose kind
 * tells refused authentication from other refusals. For a resume, each cycle first sends the
 * caller's resume message on the old and the new socket.
 */
#include "core/relay/tarwan_login.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "core/relay/tarwan/reject_code.hpp"

namespace tarnix::core::relay {
namespace asio = boost::asio;
using asio::ip::udp;
using base::IoError;
using base::IoKind;
using base::IoResult;
using namespace std::chrono_literals;

namespace {

// One receive takes one datagram, so this is also the longest answer that can be read whole.
constexpr std::size_t kLoginReceiveBuffer = 2048;
// The gateway socket's receive buffer: the tunnel's downlink arrives in
// bursts of a TCP window, which the kernel's default (about 200 KiB) drops
// at some tens of MB/s on a path of 20 ms. The kernel caps the request at
// net.core.rmem_max.
constexpr int kGatewayReceiveBuffer = 4 << 20;
constexpr auto kLoginReceivePause = 200ms;
constexpr auto kResumePause = 1s;

// The gateway's address without a context: the system resolver's first IPv4
// answer, else its first answer.
asio::awaitable<IoResult<udp::endpoint>> resolve_gateway(const Address& server) {
  if (const auto* at = server.socket_address()) co_return udp::endpoint(at->ip, at->port);
  const auto& domain = *server.domain_name();
  udp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(domain.name, std::to_string(domain.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(IoError(ec));
  std::optional<udp::endpoint> first;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
    // Kept but not returned yet, because an IPv4 answer may still follow. For the answers v6 a, v6
    // b, v4 c the result is c; without c it is a.
    if (!first) first = entry.endpoint();
  }
  if (first) co_return *first;
  co_return std::unexpected(
      IoError::other(fmt::format("tarwan: cannot resolve gateway {}", domain.name)));
}

asio::awaitable<IoResult<UdpSocket>> connect_gateway_socket(const Address& server,
                                                            const LeafContext* context) {
  if (context != nullptr) co_return co_await connect_udp_direct(server, *context);
  auto gateway = co_await resolve_gateway(server);
  if (!gateway) co_return std::unexpected(std::move(gateway.error()));
  // The local end has to be of the gateway's family for the connect to work. Port 0 lets the
  // system choose a free one.
  const udp::endpoint any =
      gateway->address().is_v4() ? udp::endpoint(udp::v4(), 0) : udp::endpoint(udp::v6(), 0);
  auto socket = co_await bind_udp_socket(any);
  if (!socket) co_return std::move(socket);
  // Once connected, the socket sends and receives without naming the peer, and the kernel delivers
  // only datagrams that come from the gateway's endpoint.
  if (auto connected = socket->connect(*gateway); !connected)
    co_return std::unexpected(std::move(connected.error()));
  co_return std::move(socket);
}

asio::awaitable<IoResult<UdpSocket>> open_gateway_socket(const Address& server,
                                                         const LeafContext* context) {
  auto socket = co_await connect_gateway_socket(server, context);
  if (socket) {
    // A smaller buffer than asked for still works: the failure is ignored.
    boost::system::error_code ignored;
    socket->socket().set_option(asio::socket_base::receive_buffer_size(kGatewayReceiveBuffer),
                                ignored);
  }
  co_return socket;
}

IoError rejected(const TarwanTunnelKey& key, const std::string& text) {
  // The kind matters beyond the message: the registry chooses its backoff by PermissionDenied.
  const IoKind kind =
      tarwan::is_auth_reject(text) ? IoKind::PermissionDenied : IoKind::ConnectionRefused;
  return IoError::custom(kind, fmt::format("tarwan: gateway {} rejected login: {}", key.server,
                                           tarwan::display_reject_code(text)));
}

IoResult<TarwanSession> accepted(const TarwanTunnelKey& key, const tarwan::OpenAck& ack,
                                 std::shared_ptr<UdpSocket> socket) {
  // Such an ack still ends the login: the error is returned as the outcome, and the request is not
  // sent again.
  if (!ack.tunnel_ip)
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "tarwan: OPENACK carries no tunnel IP"));
  // The gateway can lower the mtu but not raise it, and the clamp comes last. With 1400 in the
  // key, an ack of 1300 gives 1300, one of 9000 leaves 1400, and one of 400 ends at 576.
  std::uint16_t mtu = key.mtu;
  if (ack.mtu && *ack.mtu < mtu) mtu = *ack.mtu;
  mtu = std::clamp<std::uint16_t>(mtu, 576, 1500);
  // The mode granted is taken as it is: an OPENACK without one runs in the
  // clear whatever the key asked for.
  auto cipher = std::make_shared<const tarwan::PacketCipher>(
      tarwan::PacketCipher::create(ack.method, key.username, key.password));
  return TarwanSession{std::move(socket), std::move(cipher),
                       *ack.tunnel_ip,    ack.peer_ip.value_or(*ack.tunnel_ip),
                       ack.session,       mtu};
}

// Receives until `until`: the login's outcome, or nothing when the time ran out.
asio::awaitable<std::optional<IoResult<TarwanSession>>> await_answer(
    const TarwanTunnelKey& key, const std::shared_ptr<UdpSocket>& socket, base::Bytes& buffer,
    base::Clock& clock, base::Clock::time_point until) {
  while (clock.now() < until) {
    // An empty outer result means the time ran out; the inner one is the receive's own outcome.
    auto received = co_await base::with_deadline(clock, until, socket->recv(buffer));
    if (!received) co_return std::nullopt;
    // A connected UDP socket can report an unreachable port as a receive error. The gateway may
    // still come up before the deadline, so the wait goes on. The pause keeps an error that
    // repeats at once from becoming a busy loop, and it is cut at `until`.
    if (!*received) {
      if (!co_await clock.wait_until(std::min(until, clock.now() + kLoginReceivePause)))
        co_return std::nullopt;
      continue;
    }
    auto message = tarwan::parse_control_message(base::ByteSpan(buffer).first(**received));
    // Datagrams that do not parse are skipped, as are control messages other than the two below.
    // The time limit is not extended for them.
    if (!message) continue;
    if (const auto* reject = std::get_if<tarwan::Reject>(&*message))
      co_return std::unexpected(rejected(key, reject->text));
    if (const auto* ack = std::get_if<tarwan::OpenAck>(&*message))
      co_return accepted(key, *ack, socket);
  }
  co_return std::nullopt;
}

}  // namespace

TarwanTunnelKey tarwan_tunnel_key(const config::TarwanLeaf& leaf) {
  // The mtu is clamped before it enters the key, so leaves that ask for 1500 and 9000 and are
  // otherwise equal get the same key.
  return TarwanTunnelKey{leaf.username,
                         leaf.password,
                         leaf.salt,
                         leaf.server,
                         std::clamp<std::uint16_t>(leaf.mtu, 576, 1500),
                         leaf.encrypt};
}

asio::awaitable<IoResult<TarwanSession>> open_tarwan_session(
    const TarwanTunnelKey& key, std::shared_ptr<const LeafContext> context,
    std::optional<TarwanResume> resume, base::Clock& clock) {
  auto opened = co_await open_gateway_socket(key.server, context.get());
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Shared, because the session handed back keeps using the socket the login was made on.
  auto socket = std::make_shared<UdpSocket>(std::move(*opened));

  const base::Bytes request =
      tarwan::build_login_request(key.username, key.password, key.salt, key.mtu, key.encrypt);
  // Counted from here, so resolving the gateway and opening the socket do not use up the login's
  // time.
  const auto deadline = clock.now() + kTarwanLoginDeadline;
  base::Bytes buffer(kLoginReceiveBuffer, 0);
  for (;;) {
    if (resume) {
      // One successful send is enough for the pause, which gives the gateway a second with the
      // resume message before the login request follows. When both sends fail there is nothing to
      // wait for.
      const bool old_sent = (co_await resume->old_socket->send(resume->message)).has_value();
      const bool new_sent = (co_await socket->send(resume->message)).has_value();
      if (old_sent || new_sent) co_await clock.sleep_for(kResumePause);
    }
    (void)co_await socket->send(request);  // a failed send is retried with the next cycle

    const auto until = std::min(deadline, clock.now() + kTarwanLoginRetry);
    // Nothing means that this cycle brought no answer. A reject or an unusable ack is an outcome
    // as well and ends the login without another cycle.
    if (auto outcome = co_await await_answer(key, socket, buffer, clock, until))
      co_return std::move(*outcome);
    // A next cycle needs more than one second of the deadline.
    if (deadline - clock.now() <= 1s)
      co_return std::unexpected(IoError::custom(
          IoKind::TimedOut,
          fmt::format(
              "tarwan: no OPENACK from {} within {}s", key.server,
              std::chrono::duration_cast<std::chrono::seconds>(kTarwanLoginDeadline).count())));
  }
}

}  // namespace tarnix::core::relay
