#include "core/relay/tarwan_tunnel.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <limits>

#include "core/relay/tarwan/control_message.hpp"
#include "core/relay/tarwan/packet_cipher.hpp"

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
constexpr std::uint32_t kRttMinStart = 5'000'000;
constexpr std::size_t kPacketBuffer = 65536;

boost::asio::ip::address_v4 v4(const tarwan::IPv4Bytes& ip) {
  return boost::asio::ip::address_v4(ip);
}

// The largest MTU not above `mtu` that leaves 4 when divided by 8.
std::uint16_t device_mtu(std::uint16_t mtu) {
  return static_cast<std::uint16_t>(mtu - ((mtu + 8 - 4) % 8));
}

}  // namespace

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

TarwanSession TarwanTunnel::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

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

IoResult<base::UniqueFd> TarwanTunnel::open_socket(int domain, int type) {
  std::lock_guard lock(mutex_);
  if (close_reason_) return std::unexpected(close_reason_->to_io_error());
  auto fd = ns_->make_socket(domain, type, 0);
  if (!fd) return fd;
  ++sockets_;
  idle_since_.reset();
  return fd;
}

void TarwanTunnel::release_socket() {
  std::lock_guard lock(mutex_);
  if (sockets_ > 0 && --sockets_ == 0) idle_since_ = clock_->now();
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

asio::awaitable<bool> TarwanTunnel::handle(base::MutableByteSpan d, const TarwanSession& s,
                                           LinkStats& stats) {
  auto message = tarwan::parse_control_message(d);
  if (!message) co_return true;
  const auto now = clock_->now();
  if (const auto* echo = std::get_if<tarwan::EchoReply>(&*message)) {
    if (echo->session != s.session) co_return true;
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
  const auto start = clock_->now();
  auto attempt = [&]() -> asio::awaitable<IoResult<TarwanSession>> {
    for (;;) {
      std::shared_ptr<const LeafContext> context;
      {
        std::lock_guard lock(context_mutex_);
        context = context_;
      }
      std::optional<TarwanResume> resume = TarwanResume{old.socket, close_message};
      auto s = co_await open_tarwan_session(key_, context, std::move(resume), *clock_);
      if (s || s.error().kind() == IoKind::PermissionDenied || clock_->now() - start >= kReloginFor)
        co_return s;
      co_await clock_->sleep_for(1s);
    }
  };
  auto next = co_await attempt();
  if (next && next->tunnel_ip != old.tunnel_ip && sockets_in_use()) {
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
    std::lock_guard lock(mutex_);
    if (close_reason_) {
      // Closed meanwhile: the gateway has just opened this session for us,
      // so it is told that it ends, or a one-session account would stay
      // blocked until the gateway expires it.
      send_close_message(*next);
      co_return false;
    }
    readdress = next->tunnel_ip != session_.tunnel_ip || next->peer_ip != session_.peer_ip;
    session_ = *next;
  }
  if (readdress) (void)ns_->readdress(v4(next->tunnel_ip), v4(next->peer_ip));
  stats = LinkStats{clock_->now()};
  co_return true;
}

asio::awaitable<bool> TarwanTunnel::tick(LinkStats& stats) {
  const auto now = clock_->now();
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    if (sockets_ > 0)
      idle_since_.reset();
    else if (!idle_since_)
      idle_since_ = now;
    idle = idle_since_ && now - *idle_since_ >= kIdle;
  }
  if (idle) {
    close(TarwanTunnelError::idle());
    co_return false;
  }
  if (now - stats.last_rx > kSilence) co_return co_await relogin(stats);
  const TarwanSession s = session();
  const auto stamp = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count());
  (void)co_await s.socket->send(
      tarwan::build_echo_request(s.cipher->mode(), s.session, stamp, stats.rtt));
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
    auto got = co_await base::with_deadline(*clock_, next_tick, s.socket->recv(buffer));
    if (!got) {
      // A late tick is followed by the next one a whole period later.
      const auto now = clock_->now();
      next_tick += kTick;
      if (next_tick <= now) next_tick = now + kTick;
      const bool open = co_await tick(stats);
      if (!open) co_return;
      continue;
    }
    if (!*got) {
      co_await clock_->sleep_for(kReceivePause);
      continue;
    }
    const bool same_session = co_await handle(base::MutableByteSpan(buffer).first(**got), s, stats);
    if (same_session) continue;
    const bool open = co_await relogin(stats);
    if (!open) co_return;
  }
}

bool TarwanTunnel::sockets_in_use() const {
  std::lock_guard lock(mutex_);
  return sockets_ > 0;
}

asio::awaitable<void> TarwanTunnel::run() {
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  auto up = asio::co_spawn(executor, uplink(), asio::deferred);
  auto down = asio::co_spawn(executor, downlink(), asio::deferred);
  (void)co_await asio::experimental::make_parallel_group(std::move(up), std::move(down))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace tarnix::core::relay
