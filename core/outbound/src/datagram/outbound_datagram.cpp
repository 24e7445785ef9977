/*
 * Opens a UDP path through a Shadowsocks or SOCKS5 outbound, then sends and receives single
 * datagrams over it. The stream settings give the protocol, relay and credentials, while the
 * datagram settings give only the mtu, found by walking to the innermost layer. Opening yields one
 * variant of three path kinds: Shadowsocks, SOCKS5 over QUIC, or a SOCKS5 UDP association. Send
 * and receive pick their branch by that kind and add to the shared counters only after success.
 * Failures come back as IoError values, but a cancelled wait throws.
 */
#include "core/outbound/datagram/outbound_datagram.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/debug_text.hpp"
#include "core/relay/udp_leaf_socket.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core {

namespace asio = boost::asio;
using config::RealityRecord;
using config::TarmuxRelay;
using config::TarwanLeaf;
using config::TcpRecord;
using config::TlsRecord;
using config::XhttpRelay;

namespace {

// Used when the caller hands over an empty buffer. A UDP length field holds at most 65535, so a
// whole datagram fits.
constexpr std::size_t kDefaultReceiveBuffer = 65536;

base::IoError unsupported(std::string_view text) {
  return base::IoError::custom(base::IoKind::Unsupported, std::string(text));
}

// The separator goes before every item but the first, so an empty route prints as [].
std::string debug_route(const std::vector<std::string>& route) {
  std::string out = "[";
  for (std::size_t i = 0; i < route.size(); ++i)
    out += (i ? ", " : "") + base::debug_quote(route[i]);
  return out + "]";
}

// The relays that add no layer of their own above the leaf. TLS, REALITY, Tarmux and XHTTP all
// give false, so each caller must handle or refuse them.
bool plain_relay(const config::RelayConfig& relay) {
  return std::holds_alternative<TcpRecord>(relay) || std::holds_alternative<TarwanLeaf>(relay);
}

// With an mtu the socket keeps its own: path-MTU discovery off, at the level
// of the socket's family.
base::IoResult<void> apply_mtu(relay::UdpLeafSocket& socket, std::uint16_t mtu) {
  // std::get throws if the socket is not the OS kind, so callers must first check that the leaf is
  // a plain address.
  auto& os = std::get<relay::UdpLeafSocket::Os>(socket.value());
  // The address family is read from the socket itself, so this must run after the connect has
  // given it a local address.
  auto local = os.local_address();
  if (!local) return std::unexpected(std::move(local.error()));
  return relay::set_user_mtu(local->address().is_v6(), os.socket().native_handle(), mtu);
}

// The relay is checked before a socket is opened, so an unsupported one costs no network work.
// Every later failure returns early, and the socket closes with its owner.
asio::awaitable<base::IoResult<OutboundDatagram>> open_shadowsocks(
    const resolved::Shadowsocks& layer, std::optional<std::uint16_t> mtu,
    const relay::LeafContext& context) {
  if (!plain_relay(layer.relay)) co_return std::unexpected(unsupported(kShadowsocksRelayText));
  const config::RelayLeaf leaf = config::relay_leaf_of(layer.relay);
  auto socket = co_await relay::connect_udp_leaf(leaf, context);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // Only an OS socket takes the mtu; a tunnel socket has the tunnel's own.
  if (mtu && std::holds_alternative<const Address*>(leaf))
    if (auto set = apply_mtu(*socket, *mtu); !set)
      co_return std::unexpected(std::move(set.error()));
  // The layer is const and may serve further opens, so nothing is moved out of it.
  UdpKeys keys{layer.params.method, layer.params.key, layer.params.identity_keys};
  auto client = ShadowsocksUdpSocket::create(
      std::make_unique<relay::UdpLeafSocket>(std::move(*socket)), std::move(keys));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return OutboundDatagram(std::move(*client));
}

// Takes one of three ways by relay type: TLS and REALITY go over QUIC, a plain TCP or tarwan relay
// uses UDP ASSOCIATE, and Tarmux or XHTTP is refused with the relay spelled out in the error.
asio::awaitable<base::IoResult<OutboundDatagram>> open_socks5(const resolved::Socks5& layer,
                                                              std::optional<std::uint16_t> mtu,
                                                              const relay::LeafContext& context) {
  const config::RelayLeaf leaf = config::relay_leaf_of(layer.relay);
  const bool quic = std::holds_alternative<TlsRecord>(layer.relay) ||
                    std::holds_alternative<RealityRecord>(layer.relay);
  if (quic) {
    // Only the server name of the relay is used: QUIC runs its own plain
    // TLS 1.3 handshake, whatever the TCP relay speaks; a tarwan leaf
    // carries it through its tunnel.
    const auto* tls = std::get_if<TlsRecord>(&layer.relay);
    const std::string& sni = tls ? tls->sni : std::get<RealityRecord>(layer.relay).sni;
    auto path = co_await socks5::socks5_quic_udp(context, leaf, sni, mtu);
    if (!path) co_return std::unexpected(std::move(path.error()));
    co_return OutboundDatagram(std::move(*path));
  }
  if (!plain_relay(layer.relay))
    co_return std::unexpected(base::IoError::custom(
        base::IoKind::Unsupported,
        fmt::format("socks5 udp: unsupported transport {}", debug_relay(layer.relay))));
  // The leaf is a local in the coroutine frame, so this reference holds through the wait below.
  const Address& server = config::leaf_address(leaf);
  auto association =
      co_await socks5::socks5_udp_associate(context, layer.relay, layer.auth, server, mtu);
  if (!association) co_return std::unexpected(std::move(association.error()));
  co_return OutboundDatagram(std::move(*association));
}

// A receive that waits until it is cancelled; the cancellation throws
// operation_aborted, as every cancelled wait does.
asio::awaitable<base::IoResult<DatagramReceived>> wait_forever() {
  // The expiry is the largest time point there is, so the timer does not fire by itself and
  // cancellation is what ends the wait.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  // The loop also keeps control from running off the end, which is undefined for a coroutine that
  // has to return a value.
  for (;;)
    co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

// Follows the inner links down to the UDP endpoint and returns its mtu. For SOCKS5 around
// Shadowsocks around an endpoint with mtu 1400, it takes two steps inward and returns 1400.
std::optional<std::uint16_t> datagram_endpoint_mtu(const config::DatagramLayer& layer) {
  const config::DatagramLayer* at = &layer;
  // Whatever is neither an endpoint nor SOCKS5 is taken as Shadowsocks. A new layer type needs its
  // own branch here, or std::get throws.
  for (;;) {
    if (const auto* udp = std::get_if<config::UdpXorAes>(at)) return udp->mtu;
    if (const auto* socks = std::get_if<base::Box<config::DatagramSocks5>>(at))
      at = &(*socks)->inner;
    else
      at = &(*std::get<base::Box<config::DatagramShadowsocks>>(*at)).inner;
  }
}

// Gives a relay as text for error messages. The two dots in the output stand for fields left out,
// so the text is not a full dump of the settings.
std::string debug_relay(const config::RelayConfig& relay) {
  const std::string leaf = config::leaf_address(config::relay_leaf_of(relay)).to_string();
  if (const auto* tarmux = std::get_if<TarmuxRelay>(&relay))
    return fmt::format("Tarmux(TarmuxRelay {{ leaf: {}, route: {}, .. }})", leaf,
                       debug_route(tarmux->route));
  if (const auto* xhttp = std::get_if<XhttpRelay>(&relay))
    return fmt::format("Xhttp(XhttpRelay {{ path: {}, host: {}, leaf: {}, .. }})",
                       base::debug_quote(xhttp->path), base::debug_quote(xhttp->host), leaf);
  if (std::holds_alternative<TlsRecord>(relay)) return fmt::format("Tls {{ leaf: {}, .. }}", leaf);
  if (std::holds_alternative<RealityRecord>(relay))
    return fmt::format("Reality {{ leaf: {}, .. }}", leaf);
  if (std::holds_alternative<TarwanLeaf>(relay))
    return fmt::format("Tarwan {{ addr: {}, .. }}", leaf);
  // Reached when no test above matched, so a relay type added later would print as Tcp until it
  // gets a branch.
  return fmt::format("Tcp {{ addr: {} }}", leaf);
}

asio::awaitable<base::IoResult<OutboundDatagram>> open_outbound_datagram(
    const ResolvedOutbound& outbound, const relay::LeafContext& context) {
  const auto* socks5 = std::get_if<resolved::Socks5>(&outbound.stream);
  const auto* shadowsocks = std::get_if<resolved::Shadowsocks>(&outbound.stream);
  // This test comes before the one for datagram settings, so a protocol without UDP is named as
  // the cause even when those settings are absent too. Shadowsocks under obfs or ShadowTLS is a
  // separate form and is refused here.
  if (!socks5 && !shadowsocks) co_return std::unexpected(unsupported(kNoUdpText));
  if (!outbound.datagram) co_return std::unexpected(unsupported(kNoDatagramText));
  const auto mtu = datagram_endpoint_mtu(outbound.datagram->layer);
  // One of the two pointers is set by now, so a null shadowsocks means that socks5 can be
  // dereferenced.
  if (shadowsocks) co_return co_await open_shadowsocks(*shadowsocks, mtu, context);
  co_return co_await open_socks5(*socks5, mtu, context);
}

// Sends one datagram to the target. Shadowsocks errors get a text prefix and become the general
// error kind, while SOCKS5 errors pass through with their kind unchanged.
asio::awaitable<base::IoResult<void>> send_outbound_datagram(OutboundDatagram& path,
                                                             DatagramCounters counters,
                                                             const Address& target,
                                                             base::ByteSpan payload) {
  // A placeholder that lets the variable be declared ahead of the branches; each of them
  // overwrites it.
  base::IoResult<std::size_t> sent{std::size_t{0}};
  if (auto* ss = std::get_if<ShadowsocksUdpSocket>(&path.value())) {
    sent = co_await ss->send_to(target, payload);
    if (!sent)
      co_return std::unexpected(
          base::IoError::other(fmt::format("shadowsocks udp send err:{}", sent.error().display())));
  } else if (auto* quic = std::get_if<socks5::Socks5QuicUdp>(&path.value())) {
    // The QUIC path takes the datagram without a wait, unlike the other two.
    sent = quic->send_to(target, payload);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  } else {
    auto& socks5 = std::get<socks5::Socks5UdpAssociation>(path.value());
    sent = co_await socks5.send_to(target, payload);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  // Adds the size that send_to reported. Relaxed order is enough because the counter publishes no
  // other data.
  counters.sent.fetch_add(*sent, std::memory_order_relaxed);
  co_return base::IoResult<void>{};
}

// True for a QUIC path whose carries_datagrams() holds, and false for the other path kinds, where
// a failed send should be taken as the end of the path.
bool outbound_datagram_outlives_failed_send(const OutboundDatagram& path) {
  const auto* quic = std::get_if<socks5::Socks5QuicUdp>(&path.value());
  return quic != nullptr && quic->carries_datagrams();
}

asio::awaitable<base::IoResult<DatagramReceived>> recv_outbound_datagram(
    std::optional<OutboundDatagram>& path, DatagramCounters counters, base::Bytes& buf) {
  // The path is looked at once. If one is stored while this wait runs, the wait does not notice
  // it; it has to be cancelled and the receive called again.
  if (!path) co_return co_await wait_forever();
  // A buffer that already has a size keeps it, so the caller can choose a smaller one and reuse it
  // between calls.
  if (buf.empty()) buf.resize(kDefaultReceiveBuffer);
  // The span points into buf, so the caller must not resize or free buf until the receive has
  // ended.
  const base::MutableByteSpan into(buf);
  base::IoResult<UdpReceived> got = UdpReceived{};
  if (auto* ss = std::get_if<ShadowsocksUdpSocket>(&path->value())) {
    got = co_await ss->recv_from(into);
    if (!got) {
      const auto inner = fmt::format("shadowsocks udp recv err:{}", got.error().display());
      co_return std::unexpected(
          base::IoError::other(fmt::format("shadowsocks udp recv  err:{}", inner)));
    }
  } else if (auto* quic = std::get_if<socks5::Socks5QuicUdp>(&path->value())) {
    got = co_await quic->recv_from(into);
    if (!got) co_return std::unexpected(std::move(got.error()));
  } else {
    auto& socks5 = std::get<socks5::Socks5UdpAssociation>(path->value());
    got = co_await socks5.recv_from(into);
    if (!got) co_return std::unexpected(std::move(got.error()));
  }
  // The payload is the first len bytes of buf; buf itself is not shrunk to fit.
  counters.received.fetch_add(got->len, std::memory_order_relaxed);
  co_return DatagramReceived{got->len, std::move(got->source)};
}

}  // namespace tarnix::core
