/*
 * Builds the tun inbound from its settings: it parses the addresses, creates the adapter, binds a
 * TCP listener on the adapter's address, starts the accept loop and sets up the channels for UDP
 * replies, keepalives and DNS answers. The order matters, since the listener needs the address the
 * adapter brings. The returned TunStack takes over the device, the loop's task and the receiving
 * ends, and shares the session table with the loop. When a step after the adapter fails, dropping
 * the device removes the adapter again.
 */
#include "core/inbound/tun/tun_inbound.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/task.hpp"
#include "core/dns/name_server.hpp"
#include "core/inbound/tun/tun_tcp_accept.hpp"
#include "core/relay/tcp_listener.hpp"

namespace tarnix::core::inbound::tun {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

constexpr std::size_t kPoolSkip = 11;
constexpr std::size_t kPoolSize = 9;

// The adapter's network as an IPv4 or IPv6 network.
struct Network {
  ip::address address;
  unsigned prefix = 0;
};

std::optional<Network> parse_network(const std::string& text) {
  boost::system::error_code ec;
  const auto v4 = ip::make_network_v4(text, ec);
  if (!ec) return Network{v4.address(), static_cast<unsigned>(v4.prefix_length())};
  const auto v6 = ip::make_network_v6(text, ec);
  if (!ec) return Network{v6.address(), static_cast<unsigned>(v6.prefix_length())};
  return std::nullopt;
}

std::optional<ip::address> parse_address(const std::string& text) {
  boost::system::error_code ec;
  const auto address = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<ip::udp::endpoint> parse_socket_address(const std::string& text) {
  auto parsed = dns::parse_server_socket_address(text);
  if (!parsed) return std::nullopt;
  return ip::udp::endpoint(parsed->address(), parsed->port());
}

ip::address netmask_of(const Network& network) {
  if (network.address.is_v4()) {
    // Prefix 24 shifts by 8 and gives 255.255.255.0. Prefix 0 is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    const std::uint32_t mask = network.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - network.prefix);
    return ip::address_v4(mask);
  }
  ip::address_v6::bytes_type bytes{};
  // Sets the leading bits one at a time: prefix 10 fills byte 0 with 0xff and puts 0xc0 in byte 1,
  // giving ffc0::.
  for (unsigned bit = 0; bit < network.prefix; ++bit)
    bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return ip::address_v6(bytes);
}

InboundError io_error(base::IoKind kind, std::string text) {
  return InboundError::io(base::IoError::custom(kind, std::move(text)));
}

constexpr std::string_view kNetworkText =
    "tun addr parse failed,check optin config of tun ipv4 addr";

asio::awaitable<std::expected<ip::tcp::acceptor, InboundError>> bind_inner_listener(
    const ip::address& address, const proxy::InboundContext& context, const TunSettings& settings) {
  // Port 0 leaves the choice to the system; build_tun_inbound reads the real port back from the
  // listener.
  const ip::tcp::endpoint local(address, 0);
  // Pauses after each failed attempt, the last one included. The single bind errors are dropped in
  // favour of one general error, which is also the result when bind_attempts is zero or less.
  for (int attempt = 0; attempt < settings.bind_attempts; ++attempt) {
    auto listener = co_await relay::bind_tcp_listener(local, context.app->socket_options.tcp);
    if (listener) co_return std::move(*listener);
    // The adapter's address may not be usable yet.
    co_await context.clock->sleep_for(settings.bind_pause);
  }
  co_return std::unexpected(io_error(base::IoKind::Other, "bind tun inner tcp socket failed"));
}

}  // namespace

// Gives up to nine addresses, fewer in a small network: a /28 leaves only three (offsets 12 to 14)
// and a /29 none. Text that does not parse also gives an empty pool, which build_tun_inbound
// treats as an error.
std::vector<ip::address> tun_address_pool(const std::string& text) {
  std::vector<ip::address> pool;
  const auto network = parse_network(text);
  if (!network) return pool;
  if (network->address.is_v4()) {
    const auto net = ip::make_network_v4(network->address.to_v4(), network->prefix);
    std::uint64_t first = net.network().to_uint();
    std::uint64_t last = net.broadcast().to_uint();
    // Leaves out the network and broadcast addresses. A /31 or /32 has none to spare, so its range
    // stays whole.
    if (network->prefix <= 30) {
      ++first;
      --last;
    }
    for (std::uint64_t a = first + kPoolSkip; a <= last && pool.size() < kPoolSize; ++a)
      pool.push_back(ip::address_v4(static_cast<std::uint32_t>(a)));
    return pool;
  }
  const auto net = ip::make_network_v6(network->address.to_v6(), network->prefix);
  const auto range = net.hosts();
  auto it = range.begin();
  // Here the range begins with the network address itself, so fd00::/64 gives fd00::b to fd00::13,
  // one offset lower than IPv4. Both loops check for the end, since a long prefix may hold fewer
  // addresses than the skip.
  for (std::size_t skipped = 0; skipped < kPoolSkip && it != range.end(); ++skipped)
    ++it;
  for (; it != range.end() && pool.size() < kPoolSize; ++it)
    pool.push_back(*it);
  return pool;
}

asio::awaitable<std::expected<TunStack, InboundError>> build_tun_inbound(
    std::optional<std::string> driver_path, proxy::InboundContext context, TunSettings settings) {
  // These checks come before the adapter is created, so a bad network, gateway or DNS setting
  // changes nothing on the system.
  const auto network = parse_network(settings.network);
  if (!network) co_return std::unexpected(InboundError::tun_err(std::string(kNetworkText)));
  const auto gateway = parse_address(settings.gateway);
  if (!gateway) {
    co_return std::unexpected(
        InboundError::tun_err("tun addr parse failed,check optin config of tun  gw ipv4 addr"));
  }
  const auto dns_addr = parse_socket_address(settings.dns);
  if (!dns_addr) {
    co_return std::unexpected(
        InboundError::tun_err("tun addr parse failed,check optin config of tun  dns ipv4 addr"));
  }
  // Demanded here too, although create_tun_adapter makes the adapter without using the path.
  if (!driver_path) co_return std::unexpected(InboundError::tun_err("wintun dll path not config"));

  TunAdapterConfig adapter{.name = settings.name,
                           .guid = settings.guid,
                           .driver_path = *driver_path,
                           .address = network->address,
                           .netmask = netmask_of(*network),
                           .gateway = *gateway,
                           .dns = {dns_addr->address()}};
  const auto ex = co_await asio::this_coro::executor;
  auto created = co_await create_tun_adapter(ex, std::move(adapter));
  if (!created) {
    // I/O errors keep their kind for the caller; a refusal is passed on only as text.
    if (const auto* io = std::get_if<base::IoError>(&created.error()))
      co_return std::unexpected(InboundError::io(*io));
    co_return std::unexpected(
        InboundError::tun_err("create tun failed :" + tun_create_error_text(created.error())));
  }
  TunDevice device = std::move(*created);

  const auto local_dns = parse_socket_address(settings.local_dns);
  if (!local_dns) {
    co_return std::unexpected(io_error(
        base::IoKind::Other,
        "local dns listen address parese err:" + std::string("invalid socket address syntax")));
  }
  auto pool = tun_address_pool(settings.network);
  if (pool.empty()) {
    co_return std::unexpected(
        io_error(base::IoKind::InvalidInput, "tun network doesn't have enough free addresses"));
  }
  auto listener = co_await bind_inner_listener(network->address, context, settings);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  boost::system::error_code ec;
  // Must be read before the listener is moved into the accept loop, as the stack needs the chosen
  // port.
  const ip::tcp::endpoint listener_addr = listener->local_endpoint(ec);
  if (ec) co_return std::unexpected(InboundError::io(base::IoError(ec)));

  auto sessions = std::make_shared<SharedTunSessions>(std::move(pool));
  // Started after the last step that can return an error, so no early return leaves a running loop
  // behind.
  auto accept_loop = base::spawn(
      ex, tun_tcp_accept_loop(TunInnerListener{.listener = std::move(*listener),
                                               .socket_options = context.app->socket_options.tcp},
                              sessions, context));

  auto [udp_tx, udp_rx] = base::make_channel<base::Bytes>(kTunChannelCapacity);
  auto [keepalive_tx, keepalive_rx] = base::make_channel<SocketAddress>(kTunChannelCapacity);
  auto [dns_tx, dns_rx] = base::make_channel<base::Bytes>(kTunChannelCapacity);
  // The associations hold the sending ends, while the stack keeps udp_rx and keepalive_rx. For DNS
  // both ends go into TunDnsConfig, whose tun_tx is copied for each query.
  auto udp =
      std::make_unique<TunUdpAssociations>(ex, context, std::move(udp_tx), std::move(keepalive_tx));
  co_return TunStack{
      .device = std::move(device),
      .udp = std::move(udp),
      .udp_reply_rx = std::move(udp_rx),
      .cleanup_period = kTunCleanupPeriod,
      .listener_addr = listener_addr,
      .sessions = std::move(sessions),
      .dns = TunDnsConfig{.dns_addr = *dns_addr,
                          .local_dns_addr = *local_dns,
                          .context = context.app,
                          .tun_tx = std::move(dns_tx),
                          .reply_rx = std::move(dns_rx),
                          .clock = context.clock},
      .keepalive_rx = std::move(keepalive_rx),
      .clock = context.clock,
      .accept_loop = std::move(accept_loop),
  };
}

// Not a default argument: g++ 12 destroys a coroutine's defaulted class
// argument twice.
asio::awaitable<std::expected<TunStack, InboundError>> build_tun_inbound(
    std::optional<std::string> driver_path, proxy::InboundContext context) {
  // Not a coroutine itself: the arguments, the temporary settings among them, move into the other
  // overload's frame before this function returns.
  return build_tun_inbound(std::move(driver_path), std::move(context), TunSettings{});
}

}  // namespace tarnix::core::inbound::tun
