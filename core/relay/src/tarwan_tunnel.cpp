/*
 * Joins a private kernel TCP/IP stack to a remote gateway. Sockets from open_tcp and open_udp live
 * in the tunnel's namespace; uplink reads the packets they cause from the TUN device and sends
 * them sealed, while downlink takes the gateway's datagrams and writes their payloads back.
 * downlink also does the upkeep through tick: echo requests, idling, released connections and
 * re-login. mutex_ guards the session, port tables, fragments and close reason, and context_mutex_
 * the login context; neither is held across a co_await. The first close() fixes the reason, which
 * the loops and the sockets' users then find.
 */
#include "core/relay/tarwan_tunnel.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <limits>
#include <tuple>

#include "core/relay/tarwan/control_message.hpp"
#include "core/relay/tarwan/packet_cipher.hpp"
#include "socket_calls.hpp"

namespace tarnix::core::relay {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::IoError;
using base::IoKind;
using base::IoResult;

namespace {

constexpr auto kTick = 2s;
constexpr auto kSilence = 20s;
constexpr auto kIdle = 120s;
constexpr auto kReloginFor = 47s;
constexpr auto kReceivePause = 100ms;
// In microseconds, like the echo timestamps; it starts high so that the first shorter round trip
// becomes the minimum.
constexpr std::uint32_t kRttMinStart = 5'000'000;
constexpr std::size_t kPacketBuffer = 65536;
constexpr auto kReleasedTcpLimit = 30s;
constexpr int kPortDraws = 64;
// Used for TCP_USER_TIMEOUT. It exceeds kSilence and kReloginFor together (20 s + 47 s), so
// connections can outlast a re-login that keeps the address.
constexpr int kUserTimeoutMs = 120'000;
constexpr int kKeepAliveSeconds = 15;

boost::asio::ip::address_v4 v4(const tarwan::IPv4Bytes& ip) {
  return boost::asio::ip::address_v4(ip);
}

// The largest MTU not above `mtu` that leaves 4 when divided by 8.
std::uint16_t device_mtu(std::uint16_t mtu) {
  // With 1400: (1400 + 4) % 8 = 4, giving 1396 = 8 * 174 + 4; 1404 stays as it is. The mtu has to
  // be at least 4 for such a value to exist.
  return static_cast<std::uint16_t>(mtu - ((mtu + 8 - 4) % 8));
}

// Ends a socket with a reset (SO_LINGER 0): nothing of it stays behind.
void reset_and_close(base::UniqueFd fd) {
  const linger now{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// Resets the connection and leaves the descriptor to its holder, whose
// waits then end with an error.
void abort_keeping_fd(int fd) {
  // Connecting to AF_UNSPEC dissolves a TCP connection on Linux but keeps the descriptor open, so
  // its number cannot be reused while the holder still waits on it.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  (void)::connect(fd, &unspecified, sizeof unspecified);
}

bool has_unread_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

IoResult<void> set_tarwan_tcp_options(int fd) {
  using Option = std::tuple<int, int, int>;
  for (auto [level, name, value] :
       {Option{IPPROTO_TCP, TCP_NODELAY, 1}, Option{IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMs},
        Option{SOL_SOCKET, SO_KEEPALIVE, 1}, Option{IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds},
        Option{IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds}})
    if (auto set = detail::set_int_option(fd, level, name, value); !set) return set;
  return {};
}

// Binds to `port` on every address; false when the port is in use.
IoResult<bool> bind_tarwan_port(int fd, std::uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return true;
  if (errno == EADDRINUSE) return false;
  return std::unexpected(detail::last_os_error());
}

}  // namespace

std::optional<std::uint16_t> draw_tarwan_port(const std::function<bool(std::uint16_t)>& taken,
                                              std::mt19937& random) {
  for (int i = 0; i < kPortDraws; ++i) {
    // The top 14 of 32 random bits over 0xC000: 0 gives 49152 and 0x3FFF gives 65535, the dynamic
    // port range.
    const auto port = static_cast<std::uint16_t>(0xC000 | (random() >> 18));
    if (!taken(port)) return port;
  }
  return std::nullopt;
}

std::string tarwan_endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  return Address::ip(endpoint.address(), endpoint.port()).to_string();
}

std::string_view tarwan_tcp_state_name(std::uint8_t state) {
  switch (state) {
    case TCP_ESTABLISHED:
      return "ESTABLISHED";
    case TCP_SYN_SENT:
      return "SYN-SENT";
    case TCP_SYN_RECV:
      return "SYN-RECEIVED";
    case TCP_FIN_WAIT1:
      return "FIN-WAIT-1";
    case TCP_FIN_WAIT2:
      return "FIN-WAIT-2";
    case TCP_TIME_WAIT:
      return "TIME-WAIT";
    case TCP_CLOSE_WAIT:
      return "CLOSE-WAIT";
    case TCP_LAST_ACK:
      return "LAST-ACK";
    case TCP_LISTEN:
      return "LISTEN";
    case TCP_CLOSING:
      return "CLOSING";
    default:
      return "CLOSED";
  }
}

std::uint8_t tarwan_tcp_state(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // A failing query counts as closed, so reaping and connecting treat the socket as finished.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return TCP_CLOSE;
  return info.tcpi_state;
}

IoError TarwanTunnelError::to_io_error() const {
  switch (cause) {
    case Cause::Idle:
      return IoError::custom(IoKind::NotConnected, "tarwan: tunnel closed after idling");
    case Cause::ShutDown:
      return IoError::custom(IoKind::NotConnected, "tarwan: tunnel shut down");
    case Cause::Io:
      break;
  }
  return IoError::custom(kind, message);
}

IoResult<std::shared_ptr<TarwanTunnel>> TarwanTunnel::create(
    asio::any_io_executor executor, TarwanTunnelKey key, TarwanSession session,
    std::shared_ptr<const LeafContext> context, std::shared_ptr<base::Clock> clock) {
  auto ns = platform::TunnelNamespace::create(v4(session.tunnel_ip), v4(session.peer_ip),
                                              device_mtu(session.mtu));
  if (!ns) return std::unexpected(std::move(ns.error()));
  // Taken before the call below, whose arguments are evaluated in no fixed order: *ns may already
  // be moved from when another argument is built.
  base::UniqueFd tun = (*ns)->take_tun();
  return std::shared_ptr<TarwanTunnel>(
      new TarwanTunnel(std::move(executor), std::move(key), std::move(session), std::move(context),
                       std::move(clock), std::move(*ns), std::move(tun)));
}

TarwanTunnel::TarwanTunnel(asio::any_io_executor executor, TarwanTunnelKey key,
                           TarwanSession session, std::shared_ptr<const LeafContext> context,
                           std::shared_ptr<base::Clock> clock,
                           std::unique_ptr<platform::TunnelNamespace> ns, base::UniqueFd tun)
    : key_(std::move(key)),
      clock_(std::move(clock)),
      epoch_(clock_->now()),
      ns_(std::move(ns)),
      tun_(std::move(executor), tun.release()),
      session_(std::move(session)),
      context_(std::move(context)) {}

std::optional<IoError> TarwanTunnel::closed() const {
  std::lock_guard lock(mutex_);
  if (!close_reason_) return std::nullopt;
  return close_reason_->to_io_error();
}

// A copy, so that the coroutines can work with it across a co_await while relogin() replaces
// session_.
TarwanSession TarwanTunnel::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

// Takes no lock and gets the session as an argument, since relogin() calls it with mutex_ held and
// for sessions that were never installed.
void TarwanTunnel::send_close_message(const TarwanSession& s) const {
  // Once, without waiting: a datagram either leaves at once or not at all.
  const base::Bytes message = tarwan::build_close_message(s.cipher->mode(), s.session);
  boost::system::error_code ec;
  s.socket->socket().send(asio::buffer(message), 0, ec);
}

void TarwanTunnel::close(const TarwanTunnelError& reason) {
  TarwanSession s;
  {
    std::lock_guard lock(mutex_);
    if (close_reason_) return;
    close_reason_ = reason;
    s = session_;
    // Every user's next wait ends, and sees the reason.
    abort_tcp_locked();
    // Released entries own their descriptors, so erasing closes them. The rest stay until their
    // holders come back through release_tcp.
    std::erase_if(tcp_ports_, [](const auto& e) { return e.second.released_at.has_value(); });
    for (const auto& [port, fd] : udp_ports_)
      ::shutdown(fd, SHUT_RDWR);
  }
  {
    std::lock_guard lock(context_mutex_);
    accepting_ = false;
    context_.reset();
  }
  // The task sees the reason at its next step; a re-login under way still
  // ends the session it brings back.
  send_close_message(s);
}

std::optional<std::uint16_t> TarwanTunnel::draw_port_locked(bool tcp) {
  return draw_tarwan_port(
      [&](std::uint16_t port) {
        return tcp ? tcp_ports_.contains(port) : udp_ports_.contains(port);
      },
      random_);
}

// Returns with the handshake possibly still under way; the caller waits for its outcome. No entry
// is written until connect() has been accepted, so a failure leaves the table unchanged.
IoResult<TarwanSocket> TarwanTunnel::open_tcp(const asio::ip::tcp::endpoint& target) {
  std::lock_guard lock(mutex_);
  if (close_reason_) return std::unexpected(close_reason_->to_io_error());
  if (target.address().is_unspecified() || target.port() == 0 ||
      session_.tunnel_ip == tarwan::IPv4Bytes{})
    return std::unexpected(IoError::other(fmt::format(
        "tarwan: connect to {}: unaddressable destination", tarwan_endpoint_text(target))));
  // A port the kernel still holds (a socket of ours it has not freed) counts
  // as one more collision.
  for (int draws = 0; draws < kPortDraws; ++draws) {
    const auto port = draw_port_locked(true);
    if (!port) break;
    // Non-blocking, so connect() below returns EINPROGRESS at once instead of holding mutex_
    // through the handshake.
    auto fd = ns_->make_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (auto set = set_tarwan_tcp_options(fd->get()); !set)
      return std::unexpected(std::move(set.error()));
    auto bound = bind_tarwan_port(fd->get(), *port);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) continue;
    if (::connect(fd->get(), target.data(), static_cast<socklen_t>(target.size())) != 0 &&
        errno != EINPROGRESS)
      return std::unexpected(IoError::other(fmt::format(
          "tarwan: connect to {}: {}", tarwan_endpoint_text(target), std::strerror(errno))));
    // The table notes only the descriptor's number; ownership goes to the caller until release_tcp
    // brings it back.
    tcp_ports_[*port] = TcpEntry{fd->get(), std::nullopt, {}};
    idle_since_.reset();
    return TarwanSocket{std::move(*fd), asio::ip::tcp::endpoint(v4(session_.tunnel_ip), *port)};
  }
  return std::unexpected(IoError::custom(IoKind::AddrInUse, "tarwan: no free local port"));
}

// An orderly end leaves the entry in place with the descriptor now in held: the kernel sends what
// is queued and then the FIN, the port stays taken, and the tunnel does not count as idle until
// reap_tcp_locked() removes the entry.
void TarwanTunnel::release_tcp(std::uint16_t port, base::UniqueFd fd, bool unread) {
  std::lock_guard lock(mutex_);
  auto entry = tcp_ports_.find(port);
  // The number must match as well, so a stale descriptor cannot remove another socket's entry. One
  // that does not match is simply closed on return.
  if (entry == tcp_ports_.end() || entry->second.fd != fd.get()) return;
  const std::uint8_t state = tarwan_tcp_state(fd.get());
  if (close_reason_ || unread || state == TCP_SYN_SENT || state == TCP_SYN_RECV ||
      has_unread_bytes(fd.get())) {
    // Unread data or an unfinished handshake: the peer learns at once.
    reset_and_close(std::move(fd));
    tcp_ports_.erase(entry);
    if (tcp_ports_.empty() && udp_ports_.empty()) idle_since_ = clock_->now();
    return;
  }
  ::shutdown(fd.get(), SHUT_WR);
  entry->second.fd = -1;
  entry->second.released_at = clock_->now();
  entry->second.held = std::move(fd);
}

std::size_t TarwanTunnel::lingering_tcp() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(tcp_ports_.begin(), tcp_ports_.end(), [](auto& e) {
    return e.second.released_at.has_value();
  }));
}

// Follows open_tcp, but without a connect: the peer, if any, is set by the holder later. The kept
// number lets close() shut the socket down.
IoResult<TarwanSocket> TarwanTunnel::open_udp() {
  std::lock_guard lock(mutex_);
  if (close_reason_) return std::unexpected(close_reason_->to_io_error());
  for (int draws = 0; draws < kPortDraws; ++draws) {
    const auto port = draw_port_locked(false);
    if (!port) break;
    auto fd = ns_->make_socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto bound = bind_tarwan_port(fd->get(), *port);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) continue;
    udp_ports_[*port] = fd->get();
    idle_since_.reset();
    return TarwanSocket{std::move(*fd), asio::ip::tcp::endpoint(v4(session_.tunnel_ip), *port)};
  }
  return std::unexpected(IoError::custom(IoKind::AddrInUse, "tarwan: no free local UDP port"));
}

// The explicit close at the end still runs under mutex_, so open_udp cannot draw the port between
// its removal from the table and the kernel's release of it.
void TarwanTunnel::release_udp(std::uint16_t port, base::UniqueFd fd) {
  std::lock_guard lock(mutex_);
  auto entry = udp_ports_.find(port);
  if (entry != udp_ports_.end() && entry->second == fd.get()) udp_ports_.erase(entry);
  if (tcp_ports_.empty() && udp_ports_.empty() && !idle_since_) idle_since_ = clock_->now();
  // Closing here loses nothing sent: the kernel has handed every datagram
  // of a completed send to the device queue already.
  fd = base::UniqueFd();
}

// Needs mutex_ held. Released entries carry -1 in fd, so their descriptor is found in held. The
// entries themselves remain.
void TarwanTunnel::abort_tcp_locked() {
  for (auto& [port, entry] : tcp_ports_)
    abort_keeping_fd(entry.released_at ? entry.held.get() : entry.fd);
}

void TarwanTunnel::reap_tcp_locked(base::Clock::time_point now) {
  for (auto it = tcp_ports_.begin(); it != tcp_ports_.end();) {
    auto& entry = it->second;
    if (!entry.released_at) {
      ++it;
      continue;
    }
    const std::uint8_t state = tarwan_tcp_state(entry.held.get());
    // Nothing is left to deliver in these states. Should the kernel keep the port a little longer,
    // open_tcp draws another.
    if (state == TCP_CLOSE || state == TCP_TIME_WAIT) {
      entry.held = base::UniqueFd();
    } else if (now - *entry.released_at > kReleasedTcpLimit) {
      reset_and_close(std::move(entry.held));
    } else {
      ++it;
      continue;
    }
    it = tcp_ports_.erase(it);
  }
}

void TarwanTunnel::set_context(std::shared_ptr<const LeafContext> context) {
  if (!context) return;
  std::lock_guard lock(context_mutex_);
  if (accepting_) context_ = std::move(context);
}

struct TarwanTunnel::LinkStats {
  base::Clock::time_point last_rx;
  std::uint32_t missed = 0;
  tarwan::EchoFigures rtt{0, kRttMinStart, 0};
};

// Packets from the namespace's TCP/IP to the gateway, under the session of
// the moment.
asio::awaitable<void> TarwanTunnel::uplink() {
  base::Bytes packet(kPacketBuffer);
  base::Bytes message;
  for (;;) {
    auto [ec, n] =
        co_await tun_.async_read_some(asio::buffer(packet), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Read after the wait, so a packet that arrives after a re-login goes out under the new
    // session.
    const TarwanSession s = session();
    s.cipher->seal(s.session, base::ByteSpan(packet).first(n), message);
    (void)co_await s.socket->send(message);  // a lost packet is TCP's to resend
  }
}

asio::awaitable<void> TarwanTunnel::to_stack(base::ByteSpan bytes) {
  const auto packet = tarwan::admitted_ipv4_packet(bytes);
  if (!packet) co_return;
  // A full device queue drops the packet, as a full link would.
  (void)co_await tun_.async_write_some(asio::buffer(packet->data(), packet->size()),
                                       asio::as_tuple(asio::use_awaitable));
}

// Gives false only when the gateway closes this very session, which makes downlink() log in again.
// Unreadable messages and those of another session, such as one just replaced, are dropped.
asio::awaitable<bool> TarwanTunnel::handle(base::MutableByteSpan d, const TarwanSession& s,
                                           LinkStats& stats) {
  auto message = tarwan::parse_control_message(d);
  if (!message) co_return true;
  const auto now = clock_->now();
  if (const auto* echo = std::get_if<tarwan::EchoReply>(&*message)) {
    if (echo->session != s.session) co_return true;
    // Counts from the same epoch as the stamp in tick(): a stamp of 10,000,000 answered at
    // 10,040,000 is a 40,000 us round trip. A stamp ahead of now clamps to 0.
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count();
    const auto rtt = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(now_us - static_cast<std::int64_t>(echo->timestamp), 0,
                                 std::numeric_limits<std::uint32_t>::max()));
    stats.rtt = {rtt, std::min(stats.rtt.min, rtt), std::max(stats.rtt.max, rtt)};
    stats.missed = 0;
    stats.last_rx = now;
  } else if (const auto* close = std::get_if<tarwan::Close>(&*message)) {
    if (close->session == s.session) co_return false;
  } else if (const auto* data = std::get_if<tarwan::DataMessage>(&*message)) {
    if (data->session != s.session) co_return true;
    stats.last_rx = now;
    // The payload is deciphered where it lies, in the receive buffer.
    const base::MutableByteSpan payload(d.data() + (data->payload.data() - d.data()),
                                        data->payload.size());
    if (data->ciphered && !s.cipher->open_payload(payload)) co_return true;
    co_await to_stack(payload);
  } else if (const auto* half = std::get_if<tarwan::FragmentMessage>(&*message)) {
    if (half->session != s.session) co_return true;
    // Lives outside the lock's scope, because to_stack() suspends and mutex_ must not be held
    // then.
    std::optional<base::Bytes> joined;
    {
      std::lock_guard lock(mutex_);
      joined = fragments_.add(*half, now);
    }
    if (joined && s.cipher->open_joined(*joined)) co_await to_stack(*joined);
  }
  co_return true;
}

asio::awaitable<bool> TarwanTunnel::relogin(LinkStats& stats) {
  const TarwanSession old = session();
  const base::Bytes close_message = tarwan::build_close_message(old.cipher->mode(), old.session);
  (void)co_await old.socket->send(close_message);
  // Shared by both calls of attempt(), so the second has only what is left of the 47 s.
  const auto start = clock_->now();
  // Has to stay a named local: the coroutine reaches its captures through this object for as long
  // as it runs.
  auto attempt = [&]() -> asio::awaitable<IoResult<TarwanSession>> {
    for (;;) {
      std::shared_ptr<const LeafContext> context;
      {
        std::lock_guard lock(context_mutex_);
        context = context_;
      }
      std::optional<TarwanResume> resume = TarwanResume{old.socket, close_message};
      auto s = co_await open_tarwan_session(key_, context, std::move(resume), *clock_);
      // A denied login is final at once. Other failures retry: one at 46 s sleeps 1 s and tries
      // again, one at 47 s or later is returned, so the last attempt may run past the limit.
      if (s || s.error().kind() == IoKind::PermissionDenied || clock_->now() - start >= kReloginFor)
        co_return s;
      co_await clock_->sleep_for(1s);
    }
  };
  auto next = co_await attempt();
  if (next && next->tunnel_ip != old.tunnel_ip && tcp_in_use()) {
    // Another address would break the connections: give that session back
    // and ask once more.
    send_close_message(*next);
    next = co_await attempt();
  }
  if (!next) {
    close(TarwanTunnelError::io(next.error()));
    co_return false;
  }
  bool readdress = false;
  {
    // The check and the new session_ share one lock: a close() between them would send its message
    // for the old session and leave the new one open.
    std::lock_guard lock(mutex_);
    if (close_reason_) {
      // Closed meanwhile: the gateway has just opened this session for us,
      // so it is told that it ends, or a one-session account would stay
      // blocked until the gateway expires it.
      send_close_message(*next);
      co_return false;
    }
    readdress = next->tunnel_ip != session_.tunnel_ip || next->peer_ip != session_.peer_ip;
    // The connections' address is gone: they end now rather than at their
    // time-out. UDP sockets keep their ports and send from the new address.
    if (readdress) abort_tcp_locked();
    session_ = *next;
  }
  if (readdress) (void)ns_->readdress(v4(next->tunnel_ip), v4(next->peer_ip));
  // Silence and round trips are counted afresh, or the old last_rx would set off another re-login
  // at the next tick.
  stats = LinkStats{clock_->now()};
  co_return true;
}

asio::awaitable<bool> TarwanTunnel::tick(LinkStats& stats) {
  const auto now = clock_->now();
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    // Reaping comes first, so that the end of the last connection can start the idle count in the
    // same tick.
    reap_tcp_locked(now);
    if (!tcp_ports_.empty() || !udp_ports_.empty())
      idle_since_.reset();
    else if (!idle_since_)
      idle_since_ = now;
    // Decided here but acted on below, since close() takes mutex_ itself.
    idle = idle_since_ && now - *idle_since_ >= kIdle;
  }
  if (idle) {
    close(TarwanTunnelError::idle());
    co_return false;
  }
  // With the last message at 0 s and ticks every 2 s, the tick at 20 s still sends an echo and the
  // one at 22 s logs in again.
  if (now - stats.last_rx > kSilence) co_return co_await relogin(stats);
  const TarwanSession s = session();
  const auto stamp = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count());
  (void)co_await s.socket->send(
      tarwan::build_echo_request(s.cipher->mode(), s.session, stamp, stats.rtt));
  // Runs after the send, so without replies the third request still carries the old figures and
  // the fourth the reset ones.
  if (stats.missed >= 2) stats.rtt = {0, kRttMinStart, 0};
  ++stats.missed;
  co_return true;
}

asio::awaitable<void> TarwanTunnel::downlink() {
  LinkStats stats{clock_->now()};
  base::Bytes buffer(kPacketBuffer);
  auto next_tick = clock_->now() + kTick;
  for (;;) {
    if (closed()) co_return;
    const TarwanSession s = session();
    // A datagram that is already there is taken without a timer: a timer
    // armed and cancelled per datagram cost more than the datagram's own
    // work. The tick is due all the same while datagrams keep coming.
    std::optional<std::expected<IoResult<std::size_t>, base::TimedOut>> got;
    // got has three layers: empty when nothing was waiting, TimedOut when the tick is due, else
    // the receive's own result.
    if (clock_->now() < next_tick) {
      if (auto ready = s.socket->try_recv(buffer)) got.emplace(std::move(*ready));
    } else {
      got.emplace(std::unexpected(base::TimedOut{}));
    }
    if (!got) got.emplace(co_await base::with_deadline(*clock_, next_tick, s.socket->recv(buffer)));
    if (!*got) {
      // A late tick is followed by the next one a whole period later.
      const auto now = clock_->now();
      // Due at 10 s and seen at 10.1 s, the next is at 12 s; seen at 15 s, it is at 17 s, so
      // missed ticks are not made up in a burst.
      next_tick += kTick;
      if (next_tick <= now) next_tick = now + kTick;
      const bool open = co_await tick(stats);
      if (!open) co_return;
      continue;
    }
    if (!**got) {
      // Without the pause a socket that keeps failing would spin. Ticks still come due, so lasting
      // silence leads to a re-login.
      co_await clock_->sleep_for(kReceivePause);
      continue;
    }
    const bool same_session =
        co_await handle(base::MutableByteSpan(buffer).first(***got), s, stats);
    if (same_session) continue;
    const bool open = co_await relogin(stats);
    if (!open) co_return;
  }
}

bool TarwanTunnel::tcp_in_use() const {
  std::lock_guard lock(mutex_);
  return !tcp_ports_.empty();
}

asio::awaitable<void> TarwanTunnel::run() {
  // Keeps the tunnel alive while both loops use it.
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  // Deferred: neither loop starts until the group is awaited. When one ends, the group cancels the
  // other and waits for it too.
  auto up = asio::co_spawn(executor, uplink(), asio::deferred);
  auto down = asio::co_spawn(executor, downlink(), asio::deferred);
  (void)co_await asio::experimental::make_parallel_group(std::move(up), std::move(down))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace tarnix::core::relay
