/*
 * Keeps the address translations of TCP flows: each flow from a source to a destination gets a
 * free address and port from the pool. One map goes from translated endpoint to session, a second
 * from flow to its current translated endpoint, and allocate and remove update both together.
 * Removed sessions move to a fixed ring of recently closed ones, so late segments can still be
 * matched. Apart from tun_session_lookup, which takes the read lock itself, nothing here locks, so
 * callers must serialise changes against reads.
 */
#include "core/inbound/tun/tun_session_table.hpp"

#include <bit>
#include <random>

#include "crypto/siphash.hpp"

namespace tarnix::core::inbound::tun {

namespace ip = boost::asio::ip;

namespace {

// One generator per thread, seeded on its first use from two device draws, so callers on different
// threads share no state.
std::uint64_t thread_random() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
  }()};
  return generator();
}

// Random draws before the exhaustive search for a free translation address.
constexpr int kRandomDraws = 64;

// The family tag goes in first, so IPv4 and IPv6 input start differently. The scope id is hashed
// because two IPv6 endpoints that differ only in scope compare as different keys.
void hash_endpoint(crypto::SipHasher13& hasher, const ip::tcp::endpoint& endpoint) {
  const ip::address address = endpoint.address();
  if (address.is_v4()) {
    hasher.update(std::uint8_t{4});
    const auto bytes = address.to_v4().to_bytes();
    hasher.update(bytes);
  } else {
    hasher.update(std::uint8_t{6});
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    hasher.update(bytes);
    const std::uint32_t scope = static_cast<std::uint32_t>(v6.scope_id());
    for (int shift = 24; shift >= 0; shift -= 8)
      hasher.update(static_cast<std::uint8_t>(scope >> shift));
  }
  hasher.update(static_cast<std::uint8_t>(endpoint.port() >> 8));
  hasher.update(static_cast<std::uint8_t>(endpoint.port()));
}

}  // namespace

std::size_t detail::TunKeyedHash::operator()(const ip::tcp::endpoint& endpoint) const {
  crypto::SipHasher13 hasher(k0, k1);
  hash_endpoint(hasher, endpoint);
  return static_cast<std::size_t>(hasher.finish());
}

// Source goes before destination, so a flow and its reverse feed the hasher different input.
std::size_t detail::TunKeyedHash::operator()(const detail::TunFlow& flow) const {
  crypto::SipHasher13 hasher(k0, k1);
  hash_endpoint(hasher, flow.source);
  hash_endpoint(hasher, flow.destination);
  return static_cast<std::size_t>(hasher.finish());
}

TunSessionTable::TunSessionTable(std::vector<ip::address> pool, RandomSource random)
    : pool_(std::move(pool)), random_(random ? std::move(random) : RandomSource(thread_random)) {
  // Both maps are replaced by empty ones that carry the keyed hash, which has to be in place
  // before the first insert. The keys come from thread_random even when a random source was passed
  // in, so that source decides only which addresses are drawn.
  KeyedHash hash{thread_random(), thread_random()};
  by_translated_ = decltype(by_translated_)(0, hash);
  by_flow_ = decltype(by_flow_)(0, hash);
}

// Returns a pair that is free now but does not reserve it: allocate must insert it before anyone
// else draws. An empty pool ends here, before the modulo by its size.
std::optional<ip::tcp::endpoint> TunSessionTable::draw_free() {
  if (pool_.empty()) return std::nullopt;
  auto candidate = [&](std::uint64_t index, std::uint64_t r) {
    const auto port = static_cast<std::uint16_t>(kFirstTranslationPort + r % kTranslationPortCount);
    return ip::tcp::endpoint(pool_[index % pool_.size()], port);
  };
  for (int i = 0; i < kRandomDraws; ++i) {
    const std::uint64_t value = random_();
    // The low 16 bits give the port, the rest the pool index.
    auto translated = candidate((value >> 16) % pool_.size(), value & 0xffff);
    if (!by_translated_.contains(translated)) return translated;
  }
  // A nearly full table: walk every pair once from a random start rather
  // than drawing forever.
  const std::uint64_t total = pool_.size() * std::uint64_t{kTranslationPortCount};
  const std::uint64_t start = random_() % total;
  for (std::uint64_t i = 0; i < total; ++i) {
    // Numbers each pair as address index times port count plus port offset. With 2 addresses and N
    // ports, N + 5 means the second address and the sixth port; the modulo wraps the walk to the
    // pairs before the start.
    const std::uint64_t at = (start + i) % total;
    auto translated = candidate(at / kTranslationPortCount, at % kTranslationPortCount);
    if (!by_translated_.contains(translated)) return translated;
  }
  // Each pair is held by a live session, so the flow cannot be opened until one is removed.
  return std::nullopt;
}

std::optional<TunSession> TunSessionTable::allocate(const ip::tcp::endpoint& source,
                                                    const ip::tcp::endpoint& destination) {
  auto translated = draw_free();
  if (!translated) return std::nullopt;
  TunSession session{.source = source, .destination = destination, .translated = *translated};
  by_translated_.emplace(*translated, session);
  // A repeated SYN gets a second translation and the flow now points at the newer one. The older
  // entry stays in by_translated_ until it is removed by its own translated endpoint.
  by_flow_.insert_or_assign(Flow{source, destination}, *translated);
  return session;
}

// Leaves out closed sessions, unlike lookup, so a caller can tell whether the closing rules still
// apply.
std::optional<TunSession> TunSessionTable::live(const ip::tcp::endpoint& translated) const {
  if (auto it = by_translated_.find(translated); it != by_translated_.end()) return it->second;
  return std::nullopt;
}

std::optional<TunSession> TunSessionTable::lookup(const ip::tcp::endpoint& translated) const {
  if (auto it = by_translated_.find(translated); it != by_translated_.end()) return it->second;
  // Newest first: a translation address may have been reused by a later flow
  // that has closed too.
  for (std::size_t i = recent_len_; i-- > 0;) {
    // recent_head_ is the oldest entry and the newest sits recent_len_ - 1 places after it. With 8
    // slots, head 6 and length 4, the visit order is 1, 0, 7, 6.
    const TunSession& closed = recent_[(recent_head_ + i) % kRecentlyClosedSessions];
    if (closed.translated == translated) return closed;
  }
  return std::nullopt;
}

std::optional<ip::tcp::endpoint> TunSessionTable::live_flow(
    const ip::tcp::endpoint& source, const ip::tcp::endpoint& destination) const {
  if (auto it = by_flow_.find(Flow{source, destination}); it != by_flow_.end()) return it->second;
  return std::nullopt;
}

std::optional<TunSession> TunSessionTable::closed_flow(const ip::tcp::endpoint& source,
                                                       const ip::tcp::endpoint& destination) const {
  // Newest first: when an application reuses its port for the same
  // destination, late segments belong to the latest of those flows.
  for (std::size_t i = recent_len_; i-- > 0;) {
    const TunSession& closed = recent_[(recent_head_ + i) % kRecentlyClosedSessions];
    if (closed.source == source && closed.destination == destination) return closed;
  }
  return std::nullopt;
}

// A full ring gives up its oldest entry, and the new one lands in that slot: with 8 slots and head
// 0, head becomes 1, length 7, and the write goes to (1 + 7) % 8 = 0.
void TunSessionTable::push_closed(const TunSession& session) {
  if (recent_len_ == kRecentlyClosedSessions) {
    recent_head_ = (recent_head_ + 1) % kRecentlyClosedSessions;
    --recent_len_;
  }
  recent_[(recent_head_ + recent_len_) % kRecentlyClosedSessions] = session;
  ++recent_len_;
}

// The endpoint is compared again after the erase, so it must not be a reference into the stored
// entry. The session is copied out first for the same reason.
std::optional<TunSession> TunSessionTable::remove(const ip::tcp::endpoint& translated) {
  auto it = by_translated_.find(translated);
  if (it == by_translated_.end()) return std::nullopt;
  TunSession session = it->second;
  by_translated_.erase(it);
  // The flow may already point at a newer translation (a retransmitted SYN):
  // that one stays.
  if (auto flow = by_flow_.find(Flow{session.source, session.destination});
      flow != by_flow_.end() && flow->second == translated)
    by_flow_.erase(flow);
  push_closed(session);
  return session;
}

std::uint8_t TunSessionTable::count_fin(const ip::tcp::endpoint& translated, FlowSide side) {
  auto it = by_translated_.find(translated);
  if (it == by_translated_.end()) return 0;
  TunSession& session = it->second;
  // Each side sets its own bit, so a retransmitted FIN leaves the count alone: one side sending
  // twice gives 1, and only the other side's FIN makes it 2.
  session.fin_sides |= static_cast<std::uint8_t>(side);
  session.fin_count = static_cast<std::uint8_t>(std::popcount(session.fin_sides));
  return session.fin_count;
}

boost::asio::awaitable<std::optional<TunSession>> tun_session_lookup(
    SharedTunSessions& sessions, const ip::tcp::endpoint& translated) {
  // The guard lives until the copy is made, so the caller's result stays valid after the lock is
  // released.
  auto guard = co_await sessions.lock().read();
  co_return sessions.table().lookup(translated);
}

}  // namespace tarnix::core::inbound::tun
