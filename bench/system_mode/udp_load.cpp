/*
 * Measures UDP echo traffic over a plain path, a SOCKS5 relay or a Shadowsocks server, and
 * provides the echo side. run_udp picks the peer and a Framing, connects one socket, then has
 * UdpRun warm the path up before the timed run. In that run, numbered payloads are wrapped by the
 * Framing and sent in batches, and echoes are unwrapped and matched by number in Tally. Tally also
 * decides how much may be sent next, by a window of unanswered datagrams or by the number due at a
 * fixed rate. It all runs on one thread, with non-blocking socket calls and short waits in the
 * timed part.
 */
#include "udp_load.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/unique_fd.hpp"
#include "core/outbound/shadowsocks/udp_packet.hpp"
#include "core/outbound/shadowsocks/udp_socket.hpp"
#include "socket_io.hpp"

namespace tarnix::bench {

void print_result(const std::string& json);

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBatch = 32;  // datagrams per sendmmsg or recvmmsg
// Larger than any UDP payload, so a received datagram is not cut short.
constexpr std::size_t kMaxDatagram = 65536;
// Counted datagrams are numbered from 0 and do not reach the top bit, so the two kinds cannot be
// confused.
constexpr std::uint64_t kWarmUpBit = 1ull << 63;  // warm-up datagrams are not counted
// A datagram of the window unanswered this long counts as lost and frees its
// place; it is still counted as received if its echo comes later.
constexpr auto kLossTimeout = 200ms;
// After the sending time, echoes still on their way are waited for this long.
constexpr auto kDrainTime = 300ms;
constexpr int kSocketBuffer = 4 << 20;
constexpr std::size_t kSendTimeRing = 1 << 16;  // the window's send times, by sequence number

std::string errno_text(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Big-endian: the shift runs from 56 down to 0, so 0x0102 is written as six zero bytes, then 01
// and 02. get_u64 reads the same order.
void put_u64(unsigned char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

std::uint64_t get_u64(const unsigned char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | in[i];
  return v;
}

// The payload of datagram `seq`: the number, a filler, and the number again
// at the end (from 16 bytes on).
void fill_payload(std::span<unsigned char> out, std::uint64_t seq) {
  // Needs room for at least 8 bytes, which run_udp ensures by its check of the payload size.
  put_u64(out.data(), seq);
  // At 20 bytes the number fills 0 to 7, the filler 8 to 11 and the number again 12 to 19. At 12
  // bytes there is one number and 4 bytes of filler.
  if (out.size() >= 16) {
    std::memset(out.data() + 8, 0xa5, out.size() - 16);
    put_u64(out.data() + out.size() - 8, seq);
  } else {
    std::memset(out.data() + 8, 0xa5, out.size() - 8);
  }
}

// The sequence number of an echoed payload, or nothing when it is not one of
// ours intact.
std::optional<std::uint64_t> payload_seq(std::span<const unsigned char> payload,
                                         std::size_t expected_size) {
  // Checked first, as the reads below need the 8 bytes that an expected size guarantees.
  if (payload.size() != expected_size) return std::nullopt;
  const std::uint64_t seq = get_u64(payload.data());
  // Two numbers that differ show a payload that was altered or mixed on the way.
  if (payload.size() >= 16 && get_u64(payload.data() + payload.size() - 8) != seq)
    return std::nullopt;
  return seq;
}

// The wire form of one path: what goes around a payload.
class Framing {
 public:
  virtual ~Framing() = default;
  // Writes datagram `seq` into `out` and returns its length.
  virtual std::expected<std::size_t, std::string> build(std::uint64_t seq,
                                                        std::span<unsigned char> out) = 0;
  // The payload of a received datagram (possibly opened in place), or
  // nothing for one that does not parse.
  virtual std::optional<std::span<unsigned char>> payload(std::span<unsigned char> datagram) = 0;
};

class PlainFraming final : public Framing {
 public:
  explicit PlainFraming(std::size_t size) : size_(size) {}
  std::expected<std::size_t, std::string> build(std::uint64_t seq,
                                                std::span<unsigned char> out) override {
    fill_payload(out.first(size_), seq);
    return size_;
  }
  std::optional<std::span<unsigned char>> payload(std::span<unsigned char> datagram) override {
    // Nothing surrounds the payload here; payload_seq checks its length.
    return datagram;
  }

 private:
  std::size_t size_;
};

// RFC 1928 section 7: RSV (2), FRAG (1), ATYP, DST.ADDR, DST.PORT, DATA.
class Socks5Framing final : public Framing {
 public:
  // The target is the same for every datagram, so its header is built once: 10 bytes for IPv4, 22
  // for IPv6. Address and port are already in network order in the sockaddr and are copied
  // unchanged.
  Socks5Framing(const Endpoint& target, std::size_t size) : size_(size) {
    header_ = {0x00, 0x00, 0x00};
    if (target.family() == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(target.addr);
      header_.push_back(0x01);
      const auto* ip = reinterpret_cast<const unsigned char*>(&a.sin_addr);
      header_.insert(header_.end(), ip, ip + 4);
      const auto* port = reinterpret_cast<const unsigned char*>(&a.sin_port);
      header_.insert(header_.end(), port, port + 2);
    } else {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(target.addr);
      header_.push_back(0x04);
      const auto* ip = reinterpret_cast<const unsigned char*>(&a.sin6_addr);
      header_.insert(header_.end(), ip, ip + 16);
      const auto* port = reinterpret_cast<const unsigned char*>(&a.sin6_port);
      header_.insert(header_.end(), port, port + 2);
    }
  }
  std::expected<std::size_t, std::string> build(std::uint64_t seq,
                                                std::span<unsigned char> out) override {
    // The caller's buffer must hold header and payload, at most 22 + 65000 bytes, which fits
    // kMaxDatagram.
    std::memcpy(out.data(), header_.data(), header_.size());
    fill_payload(out.subspan(header_.size(), size_), seq);
    return header_.size() + size_;
  }
  std::optional<std::span<unsigned char>> payload(std::span<unsigned char> datagram) override {
    // The reply names the echo as its source; any address form is taken.
    if (datagram.size() < 4 || datagram[2] != 0) return std::nullopt;
    std::size_t header = 0;
    switch (datagram[3]) {
      case 0x01:
        header = 4 + 4 + 2;
        break;
      case 0x04:
        header = 4 + 16 + 2;
        break;
      case 0x03:
        if (datagram.size() < 5) return std::nullopt;
        // A domain name has a length byte in front: a name of 9 bytes makes a header of 4 + 1 + 9
        // + 2 = 16.
        header = 4 + 1 + datagram[4] + 2;
        break;
      default:
        return std::nullopt;
    }
    if (datagram.size() < header) return std::nullopt;
    return datagram.subspan(header);
  }

 private:
  std::vector<unsigned char> header_;
  std::size_t size_;
};

// Shadowsocks UDP straight to the server, with the client's own packet codec.
class ShadowsocksUdpFraming final : public Framing {
 public:
  // A factory rather than a public constructor, because making the sealer or the opener can fail
  // and the constructor has no way to return that error.
  static std::expected<std::unique_ptr<Framing>, std::string> create(
      const ShadowsocksServer& server, std::size_t size) {
    core::UdpKeys keys{server.method, server.key, nullptr};
    auto sealer = core::UdpPacketSealer::create(keys);
    if (!sealer) return std::unexpected("shadowsocks udp: " + sealer.error().display());
    auto opener = core::UdpPacketOpener::create(std::move(keys));
    if (!opener) return std::unexpected("shadowsocks udp: " + opener.error().display());
    return std::unique_ptr<Framing>(
        new ShadowsocksUdpFraming(server, std::move(*sealer), std::move(*opener), size));
  }

  // Seals into sealed_ first, since the result is longer than the payload and its length must be
  // compared with `out` before copying. plain_ and sealed_ are members so that their storage
  // serves again for the next datagram.
  std::expected<std::size_t, std::string> build(std::uint64_t seq,
                                                std::span<unsigned char> out) override {
    fill_payload(plain_, seq);
    sealed_.clear();
    auto ok = sealer_.seal(target_, {}, plain_, core::unix_seconds_now(), sealed_);
    if (!ok) return std::unexpected("shadowsocks udp: " + ok.error().display());
    if (sealed_.size() > out.size()) return std::unexpected(std::string("datagram too large"));
    std::memcpy(out.data(), sealed_.data(), sealed_.size());
    return sealed_.size();
  }

  std::optional<std::span<unsigned char>> payload(std::span<unsigned char> datagram) override {
    auto opened = opener_.open(datagram, core::unix_seconds_now());
    if (!opened) return std::nullopt;
    // The datagram is opened in place and the payload then starts at the buffer's first byte, so
    // its length is enough to find it.
    return datagram.first(opened->payload_len);
  }

 private:
  ShadowsocksUdpFraming(const ShadowsocksServer& server, core::UdpPacketSealer sealer,
                        core::UdpPacketOpener opener, std::size_t size)
      : target_(server.target),
        sealer_(std::move(sealer)),
        opener_(std::move(opener)),
        plain_(size) {}

  core::Address target_;
  core::UdpPacketSealer sealer_;
  core::UdpPacketOpener opener_;
  base::Bytes plain_;
  base::Bytes sealed_;
};

// TCP may deliver a reply in pieces, so this reads on until the buffer is full; an end of stream
// before that is an error.
std::expected<void, std::string> read_exact(int fd, std::span<unsigned char> buf) {
  while (!buf.empty()) {
    auto n = recv_some(fd, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string("read: early end of stream"));
    buf = buf.subspan(*n);
  }
  return {};
}

// UDP ASSOCIATE on a new TCP connection to the proxy (kept open by the caller
// while the relay is used). Returns the relay's address: the reply's bound
// address, or the proxy's own address when that is unspecified.
std::expected<Endpoint, std::string> socks5_udp_associate(const Endpoint& proxy,
                                                          base::UniqueFd& control) {
  // Stored in the caller's object, so the connection stays open after this function returns.
  control = base::UniqueFd(::socket(proxy.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!control) return std::unexpected(errno_text("socket"));
  const int fd = control.get();
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy.addr), proxy.len) != 0)
    return std::unexpected(errno_text("socks5 connect"));
  // Version 5, one method offered, and that is 0x00, no authentication; the answer must choose it.
  static constexpr std::array<unsigned char, 3> kGreeting{0x05, 0x01, 0x00};
  if (auto w = send_all(fd, kGreeting); !w) return std::unexpected(w.error());
  std::array<unsigned char, 2> choice{};
  if (auto r = read_exact(fd, choice); !r) return std::unexpected("socks5 greeting: " + r.error());
  if (choice[0] != 0x05 || choice[1] != 0x00)
    return std::unexpected(
        fmt::format("socks5 greeting: answer {:02x} {:02x}", choice[0], choice[1]));
  // UDP ASSOCIATE from an address not known yet: 0.0.0.0:0.
  static constexpr std::array<unsigned char, 10> kAssociate{0x05, 0x03, 0x00, 0x01, 0,
                                                            0,    0,    0,    0,    0};
  if (auto w = send_all(fd, kAssociate); !w) return std::unexpected(w.error());
  // Version, reply code, reserved byte and address type. The length of what follows depends on the
  // type, so these four are read alone first.
  std::array<unsigned char, 4> head{};
  if (auto r = read_exact(fd, head); !r) return std::unexpected("socks5 associate: " + r.error());
  if (head[0] != 0x05 || head[1] != 0x00)
    return std::unexpected(fmt::format("socks5 associate: reply {:02x} {:02x}", head[0], head[1]));
  Endpoint relay = proxy;
  if (head[3] == 0x01) {
    std::array<unsigned char, 6> bound{};
    if (auto r = read_exact(fd, bound); !r)
      return std::unexpected("socks5 associate: " + r.error());
    // This reference points into relay's own storage and stays valid when relay is assigned anew
    // below.
    auto& a = reinterpret_cast<sockaddr_in&>(relay.addr);
    const bool unspecified =
        std::all_of(bound.begin(), bound.begin() + 4, [](unsigned char b) { return b == 0; });
    if (!unspecified || proxy.family() != AF_INET) {
      relay = Endpoint{};
      a.sin_family = AF_INET;
      std::memcpy(&a.sin_addr, bound.data(), 4);
      relay.len = sizeof(sockaddr_in);
    }
    std::memcpy(&a.sin_port, bound.data() + 4, 2);
  } else if (head[3] == 0x04) {
    // 16 bytes of address and 2 of port, both in network order as the sockaddr wants them.
    std::array<unsigned char, 18> bound{};
    if (auto r = read_exact(fd, bound); !r)
      return std::unexpected("socks5 associate: " + r.error());
    relay = Endpoint{};
    auto& a = reinterpret_cast<sockaddr_in6&>(relay.addr);
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, bound.data(), 16);
    std::memcpy(&a.sin6_port, bound.data() + 16, 2);
    relay.len = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(fmt::format("socks5 associate: address type {:02x}", head[3]));
  }
  return relay;
}

// Larger buffers let bursts wait in the socket instead of being dropped. A refusal is not
// reported; the run goes on with the sizes the system gives.
void enlarge_buffers(int fd) {
  // As root the forced forms pass the system's limits; otherwise the plain
  // ones take what the limits allow.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

// ppoll takes nanoseconds, so pauses below 1 ms are kept: 250 us becomes 0 s and 250000 ns. The
// result is ignored because callers try a non-blocking receive afterwards anyway.
void wait_readable(int fd, Clock::duration limit) {
  pollfd p{fd, POLLIN, 0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ::ppoll(&p, 1, &t, nullptr);
}

// The counting side of a run.
class Tally {
 public:
  // The window is 0 in rate mode, where expire and room are not used.
  explicit Tally(std::uint64_t window) : window_(window), send_times_(kSendTimeRing) {}

  void sent(std::uint64_t seq, Clock::time_point at) {
    // The size of got_ is also the next sequence number, so datagrams must be recorded in order,
    // without gaps, and only once the socket has taken them.
    got_.push_back(0);
    send_times_[seq % kSendTimeRing] = at;
    ++outstanding_;
  }

  void received(std::optional<std::uint64_t> seq) {
    if (!seq) {
      ++bad_;
      return;
    }
    if (*seq & kWarmUpBit) return;  // a late echo of the warm-up
    // A number that was not sent yet cannot be a true echo, and it would index past the end of
    // got_.
    if (*seq >= got_.size()) {
      ++bad_;
      return;
    }
    if (got_[*seq]) {
      ++duplicates_;
      return;
    }
    got_[*seq] = 1;
    ++received_;
    // A number below oldest_ was given up by expire, which already freed its place. If 5 timed out
    // and oldest_ is 6, a late echo of 5 raises received_ but must not lower outstanding_ again.
    if (*seq >= oldest_) --outstanding_;
  }

  // Moves past the oldest datagrams that were answered or are given up on.
  void expire(Clock::time_point now) {
    // With 0 to 3 sent and 1 unanswered, this passes 0 and stops at 1. Once 1 is older than 200 ms
    // it frees that place, then passes 2 and 3, whose places received() had already freed.
    const std::uint64_t next = got_.size();
    while (oldest_ < next) {
      if (!got_[oldest_]) {
        const bool timed_out = now - send_times_[oldest_ % kSendTimeRing] > kLossTimeout;
        // At a distance of 65536 the next datagram would take the oldest one's slot in
        // send_times_, so the oldest is given up even if it is not late yet.
        const bool ring_full = next - oldest_ >= kSendTimeRing;
        // Later datagrams were sent no earlier than this one, so the search can stop here.
        if (!timed_out && !ring_full) break;
        --outstanding_;
      }
      ++oldest_;
    }
  }

  // The comparison keeps the unsigned subtraction from wrapping below zero.
  std::uint64_t room() const { return outstanding_ >= window_ ? 0 : window_ - outstanding_; }
  std::uint64_t next_seq() const { return got_.size(); }
  std::uint64_t received_count() const { return received_; }
  std::uint64_t duplicates() const { return duplicates_; }
  std::uint64_t bad() const { return bad_; }
  std::uint64_t outstanding() const { return outstanding_; }

 private:
  std::uint64_t window_;
  // Grows by one byte for each datagram sent and is not trimmed, so duplicates and late echoes are
  // recognised throughout the run.
  std::vector<std::uint8_t> got_;  // by sequence number: echoed yet
  std::vector<Clock::time_point> send_times_;
  std::uint64_t oldest_ = 0;  // the window's oldest datagram
  std::uint64_t outstanding_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t duplicates_ = 0;
  std::uint64_t bad_ = 0;
};

// Batch buffers for sendmmsg and recvmmsg.
struct Batch {
  // Each message points to its iovec and each iovec to its buffer. A copied Batch would still
  // point into the source, so it has to be used where it was built. Users set iov_len to the
  // datagram's length before sending.
  explicit Batch(std::size_t buffer_size)
      : buffers(kBatch, std::vector<unsigned char>(buffer_size)) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buffers[i].data(), buffers[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  std::vector<std::vector<unsigned char>> buffers;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
};

// Borrows the socket, the framing and the load settings, which must outlive it. warm_up is meant
// to succeed before run is called; its datagrams bypass tally_, so counting starts at 0.
class UdpRun {
 public:
  UdpRun(int fd, Framing& framing, const UdpLoad& load)
      : fd_(fd),
        framing_(framing),
        load_(load),
        tally_(load.window),
        out_(kMaxDatagram),
        in_(kMaxDatagram) {}

  // One datagram at a time until one comes back: opens the path (the
  // association, the proxy's way to the server) before anything is timed.
  std::expected<void, std::string> warm_up() {
    const auto deadline = Clock::now() + 10s;
    for (std::uint64_t attempt = 0; Clock::now() < deadline; ++attempt) {
      auto len = framing_.build(kWarmUpBit | attempt, out_.buffers[0]);
      if (!len) return std::unexpected(len.error());
      // A full socket queue is no reason to stop here: the attempt waits its turn and the next one
      // sends again.
      if (::send(fd_, out_.buffers[0].data(), *len, 0) < 0 && errno != EAGAIN)
        return std::unexpected(errno_text("send"));
      // Each attempt listens for 500 ms, which makes about 20 attempts within the 10 s.
      const auto until = Clock::now() + 500ms;
      while (Clock::now() < until) {
        wait_readable(fd_, 50ms);
        const ssize_t n = ::recv(fd_, in_.buffers[0].data(), in_.buffers[0].size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        auto payload = framing_.payload(std::span(in_.buffers[0]).first(static_cast<size_t>(n)));
        if (!payload) continue;
        auto seq = payload_seq(*payload, load_.payload);
        // An echo of an earlier attempt will do as well, since it also proves that the path works
        // both ways.
        if (seq && (*seq & kWarmUpBit)) return {};
      }
    }
    return std::unexpected(std::string("no echo within 10 s of warm-up"));
  }

  // Each round works out how many datagrams may go, sends at most one batch, empties the receive
  // queue, and sleeps just when neither did anything.
  std::expected<void, std::string> run() {
    const auto start = Clock::now();
    const auto send_end = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(load_.seconds));
    for (auto now = start; now < send_end; now = Clock::now()) {
      std::uint64_t want = 0;
      if (load_.window) {
        tally_.expire(now);
        want = tally_.room();
      } else {
        // Counts from the start rather than from the last round, so a late round catches up. At
        // 10000 per second, 5 ms after the start 50 are due; with 30 sent, 20 are wanted.
        const double due =
            std::chrono::duration<double>(now - start).count() * static_cast<double>(load_.rate);
        const auto due_count = static_cast<std::uint64_t>(due);
        want = due_count > tally_.next_seq() ? due_count - tally_.next_seq() : 0;
      }
      std::size_t sent = 0;
      if (want) {
        // A larger backlog is spread over several rounds, so that echoes are collected in between.
        auto n = send_batch(std::min<std::uint64_t>(want, kBatch), now);
        if (!n) return std::unexpected(n.error());
        sent = *n;
      }
      auto got = receive_all();
      if (!got) return std::unexpected(got.error());
      if (sent == 0 && *got == 0) {
        // Nothing to do now: sleep until an echo comes, or the next
        // datagram is due, or a datagram of the window times out.
        Clock::duration pause = 1ms;
        if (load_.rate) {
          // The moment when one more datagram becomes due: with 4 sent at 1000 per second, that is
          // 5 ms after the start.
          const auto next_due =
              start +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                  static_cast<double>(tally_.next_seq() + 1) / static_cast<double>(load_.rate)));
          // A due time already past gives zero, and a distant one is cut to 1 ms.
          pause =
              std::clamp<Clock::duration>(next_due - Clock::now(), Clock::duration::zero(), 1ms);
        }
        // When datagrams are wanted and the socket is not full, the next round tries again at
        // once.
        if (want == 0 || blocked_) wait_readable(fd_, pause);
        blocked_ = false;
      }
    }
    const auto drain_end = Clock::now() + kDrainTime;
    // Ends early once every datagram has its echo; duplicates do not count towards that.
    while (tally_.received_count() < tally_.next_seq() && Clock::now() < drain_end) {
      wait_readable(fd_, 10ms);
      auto got = receive_all();
      if (!got) return std::unexpected(got.error());
    }
    report();
    return {};
  }

 private:
  // Count must not exceed kBatch, the number of buffers.
  std::expected<std::size_t, std::string> send_batch(std::size_t count, Clock::time_point now) {
    const std::uint64_t first = tally_.next_seq();
    for (std::size_t i = 0; i < count; ++i) {
      auto len = framing_.build(first + i, out_.buffers[i]);
      if (!len) return std::unexpected(len.error());
      out_.iov[i].iov_len = *len;
    }
    // The kernel may take just the first part of the batch.
    const int n = ::sendmmsg(fd_, out_.msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        // The socket's own queue is full: the load waits, as a real sender
        // would, instead of counting these as lost.
        ++send_blocked_;
        blocked_ = true;
        return 0;
      }
      if (errno == ECONNREFUSED) return 0;  // an ICMP error of an earlier datagram
      return std::unexpected(errno_text("sendmmsg"));
    }
    // Just what was accepted is recorded. If 20 of 32 starting at 100 went out, 100 to 119 are
    // recorded and the next batch is built from 120.
    for (int i = 0; i < n; ++i)
      tally_.sent(first + static_cast<std::uint64_t>(i), now);
    return static_cast<std::size_t>(n);
  }

  // Everything the socket holds now; returns how many datagrams.
  std::expected<std::size_t, std::string> receive_all() {
    std::size_t total = 0;
    for (;;) {
      for (std::size_t i = 0; i < kBatch; ++i)
        in_.iov[i].iov_len = in_.buffers[i].size();
      const int n = ::recvmmsg(fd_, in_.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return total;
        if (errno == ECONNREFUSED) continue;  // an ICMP error of an earlier datagram
        return std::unexpected(errno_text("recvmmsg"));
      }
      for (int i = 0; i < n; ++i) {
        const std::span<unsigned char> datagram(in_.buffers[i].data(), in_.msgs[i].msg_len);
        auto payload = framing_.payload(datagram);
        // A datagram that does not parse is passed on as no number, so Tally counts it as bad.
        tally_.received(payload ? payload_seq(*payload, load_.payload) : std::nullopt);
      }
      total += static_cast<std::size_t>(n);
      // A batch that is not full means the queue was empty; after a full one there may be more.
      if (static_cast<std::size_t>(n) < kBatch) return total;
    }
  }

  void report() {
    const std::uint64_t sent = tally_.next_seq();
    const std::uint64_t received = tally_.received_count();
    // Cannot go below zero, as each number sent is counted as received at most once.
    const std::uint64_t lost = sent - received;
    const double seconds = load_.seconds;
    // Rates are over the sending time asked for, without the drain. 10000 echoes per second of
    // 1200 bytes give 10000 * 1200 * 8 / 1e6 = 96 Mbit/s.
    const double pps = static_cast<double>(received) / seconds;
    print_result(fmt::format(
        R"({{"mode":"{}","window":{},"rate":{},"payload":{},"seconds":{:.3f},"sent":{},)"
        R"("received":{},"lost":{},"loss_pct":{:.4f},"pps":{:.1f},"mbit_per_s":{:.2f},)"
        R"("offered_pps":{:.1f},"duplicates":{},"bad":{},"send_blocked":{}}})",
        load_.window ? "window" : "rate", load_.window, load_.rate, load_.payload, seconds, sent,
        received, lost, sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0.0,
        pps, pps * static_cast<double>(load_.payload) * 8 / 1e6,
        static_cast<double>(sent) / seconds, tally_.duplicates(), tally_.bad(), send_blocked_));
  }

  int fd_;
  Framing& framing_;
  const UdpLoad& load_;
  Tally tally_;
  Batch out_;
  Batch in_;
  // Counts refused sendmmsg calls, not datagrams.
  std::uint64_t send_blocked_ = 0;
  bool blocked_ = false;
};

}  // namespace

std::expected<void, std::string> run_udp(const Route& route, const UdpLoad& load) {
  // The lower limit holds one sequence number; the upper one leaves room for a path's header
  // within a UDP datagram.
  if (load.payload < 8 || load.payload > 65000)
    return std::unexpected(std::string("--size: 8 to 65000 bytes"));
  // True when both are zero or both are set, so exactly one mode remains.
  if ((load.window == 0) == (load.rate == 0))
    return std::unexpected(std::string("give one of --window and --rate"));

  // Declared at this level so that it stays open until the run has ended; the relay goes away with
  // this connection.
  base::UniqueFd control;  // the SOCKS5 association's TCP connection
  Endpoint peer = route.target;
  std::unique_ptr<Framing> framing;
  if (route.socks) {
    auto relay = socks5_udp_associate(*route.socks, control);
    if (!relay) return std::unexpected(relay.error());
    peer = *relay;
    framing = std::make_unique<Socks5Framing>(route.target, load.payload);
  } else if (route.shadowsocks) {
    peer = route.shadowsocks->server;
    auto made = ShadowsocksUdpFraming::create(*route.shadowsocks, load.payload);
    if (!made) return std::unexpected(made.error());
    framing = std::move(*made);
  } else {
    framing = std::make_unique<PlainFraming>(load.payload);
  }

  base::UniqueFd socket(::socket(peer.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(errno_text("socket"));
  enlarge_buffers(socket.get());
  // Connecting lets later calls omit the address, makes the kernel drop datagrams from other
  // sources, and reports ICMP errors as ECONNREFUSED.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer.addr), peer.len) != 0)
    return std::unexpected(errno_text("udp connect"));

  UdpRun run(socket.get(), *framing, load);
  if (auto warm = run.warm_up(); !warm) return warm;
  return run.run();
}

// Sends every datagram back to its sender until a socket error ends the loop. The same Batch
// receives and sends, so the payload is not copied in between.
std::expected<void, std::string> run_udp_echo(const Endpoint& listen) {
  base::UniqueFd socket(::socket(listen.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(errno_text("socket"));
  const int fd = socket.get();
  enlarge_buffers(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&listen.addr), listen.len) != 0)
    return std::unexpected(errno_text("bind"));
  // Printed after bind, so whoever waits for this line can send at once; the flush matters when
  // stdout is a pipe.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  Batch batch(kMaxDatagram);
  std::array<sockaddr_storage, kBatch> from{};
  for (;;) {
    // Lengths are reset each round: the last one cut iov_len to the datagram's size, and the
    // kernel overwrites msg_namelen with the sender's address length.
    for (std::size_t i = 0; i < kBatch; ++i) {
      batch.iov[i].iov_len = batch.buffers[i].size();
      batch.msgs[i].msg_hdr.msg_name = &from[i];
      batch.msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // Blocks for the first datagram, then takes what else is queued.
    const int n = ::recvmmsg(fd, batch.msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("recvmmsg"));
    }
    // msg_name already holds the sender, so with the length set the message is ready to go back.
    for (int i = 0; i < n; ++i)
      batch.iov[i].iov_len = batch.msgs[i].msg_len;
    int done = 0;
    while (done < n) {
      // sendmmsg may stop part way; the next call starts at the first message not yet sent.
      const int sent = ::sendmmsg(fd, batch.msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        break;  // this batch's rest is lost (an ICMP error of an earlier one, say)
      }
      done += sent;
    }
  }
}

}  // namespace tarnix::bench
