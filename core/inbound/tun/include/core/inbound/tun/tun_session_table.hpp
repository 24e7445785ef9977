// The TCP address translation table of the TUN inbound. Every TCP flow an
// application opens through the adapter is bent towards one local listener:
// its source becomes a translation address T (a pool address and a port), its
// destination the listener. The table remembers, for each T, which
// application socket and which destination it stands for, so the listener's
// accept loop can learn where the application wanted to go, and the answers
// can be bent back.
//
// A translation is created by a SYN without ACK and ends on an RST, or on the
// first segment with ACK after both sides have sent a FIN. Ended translations
// stay findable in a ring of the 32 most recently closed ones, so late
// segments of a closed flow and late lookups still find them.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.hpp"

namespace tarnix::core::inbound::tun {

inline constexpr std::size_t kRecentlyClosedSessions = 32;
// Translation ports: 1024 + (r mod 64511) for a random 16-bit r, so 65535 is
// never used.
inline constexpr std::uint16_t kFirstTranslationPort = 1024;
inline constexpr std::uint16_t kTranslationPortCount = 64511;

// Which side of a translated flow sent a segment.
enum class FlowSide : std::uint8_t {
  Application = 1,  // forward: from the application towards its destination
  Listener = 2,     // reverse: from the inner listener back to T
};

struct TunSession {
  boost::asio::ip::tcp::endpoint source;       // the application's socket
  boost::asio::ip::tcp::endpoint destination;  // where it wanted to go
  boost::asio::ip::tcp::endpoint translated;   // pool address + port: the inner listener's peer
  std::uint8_t fin_count = 0;                  // sides that have sent a FIN, 0 to 2
  std::uint8_t fin_sides = 0;                  // FlowSide bits of those sides

  friend bool operator==(const TunSession&, const TunSession&) = default;
};

namespace detail {
struct TunFlow {
  boost::asio::ip::tcp::endpoint source;
  boost::asio::ip::tcp::endpoint destination;
  friend bool operator==(const TunFlow&, const TunFlow&) = default;
};
// Keyed (SipHash) so that no application can aim for collisions.
struct TunKeyedHash {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::size_t operator()(const boost::asio::ip::tcp::endpoint& endpoint) const;
  std::size_t operator()(const TunFlow& flow) const;
};
}  // namespace detail

// The plain table (no lock). Not thread-safe; SharedTunSessions guards it.
class TunSessionTable {
 public:
  // A uniform 64-bit random source; the default is a per-thread generator.
  using RandomSource = std::function<std::uint64_t()>;

  // `pool` must not be empty.
  explicit TunSessionTable(std::vector<boost::asio::ip::address> pool, RandomSource random = {});

  const std::vector<boost::asio::ip::address>& pool() const { return pool_; }

  // A new translation for the flow (source, destination) with a free T drawn
  // at random from the pool and the port range; it becomes the flow's current
  // translation (an earlier one of the same flow stays until it closes).
  // Nothing when every (address, port) pair of the pool is taken.
  std::optional<TunSession> allocate(const boost::asio::ip::tcp::endpoint& source,
                                     const boost::asio::ip::tcp::endpoint& destination);

  // The live translation of T.
  std::optional<TunSession> live(const boost::asio::ip::tcp::endpoint& translated) const;
  // The live translation of T, else the most recently closed one of T.
  std::optional<TunSession> lookup(const boost::asio::ip::tcp::endpoint& translated) const;
  // T of the flow's live translation.
  std::optional<boost::asio::ip::tcp::endpoint> live_flow(
      const boost::asio::ip::tcp::endpoint& source,
      const boost::asio::ip::tcp::endpoint& destination) const;
  // The flow's most recently closed translation.
  std::optional<TunSession> closed_flow(const boost::asio::ip::tcp::endpoint& source,
                                        const boost::asio::ip::tcp::endpoint& destination) const;

  // Ends the live translation of T: it moves to the closed ring (dropping the
  // oldest closed one when the ring is full). Returns the removed session.
  std::optional<TunSession> remove(const boost::asio::ip::tcp::endpoint& translated);
  // Records a FIN from `side` on the live translation of T. Returns the new
  // count (0 when T has no live translation).
  std::uint8_t count_fin(const boost::asio::ip::tcp::endpoint& translated, FlowSide side);

  std::size_t live_count() const { return by_translated_.size(); }
  std::size_t closed_count() const { return recent_len_; }

 private:
  using Flow = detail::TunFlow;
  using KeyedHash = detail::TunKeyedHash;

  std::optional<boost::asio::ip::tcp::endpoint> draw_free();
  void push_closed(const TunSession& session);

  std::vector<boost::asio::ip::address> pool_;
  RandomSource random_;
  std::unordered_map<boost::asio::ip::tcp::endpoint, TunSession, KeyedHash> by_translated_;
  std::unordered_map<Flow, boost::asio::ip::tcp::endpoint, KeyedHash> by_flow_;
  std::array<TunSession, kRecentlyClosedSessions> recent_{};
  std::size_t recent_head_ = 0;
  std::size_t recent_len_ = 0;
};

// The table behind its asynchronous read-write lock, shared by the packet
// engine (writes) and the inner accept loop (reads).
class SharedTunSessions {
 public:
  explicit SharedTunSessions(std::vector<boost::asio::ip::address> pool,
                             TunSessionTable::RandomSource random = {})
      : table_(std::move(pool), std::move(random)) {}

  base::AsyncRwLock& lock() { return lock_; }
  // Only while holding lock().
  TunSessionTable& table() { return table_; }

 private:
  base::AsyncRwLock lock_;
  TunSessionTable table_;
};
using TunSessionsRef = std::shared_ptr<SharedTunSessions>;

// Live and recently closed sessions by translated address (read lock).
boost::asio::awaitable<std::optional<TunSession>> tun_session_lookup(
    SharedTunSessions& sessions, const boost::asio::ip::tcp::endpoint& translated);

}  // namespace tarnix::core::inbound::tun
