/*
 * Remembers per server what a later handshake can reuse: a key exchange hint, one TLS 1.2 session
 * and a small ring of TLS 1.3 tickets. The public calls take the mutex and look the server up with
 * find; those that add data go through store, which also creates entries. A hash table holds the
 * entries, while a ring of names in arrival order decides which server is dropped. Both must
 * change together under one lock.
 */
#include "tls/client/session_cache.hpp"

#include <fmt/format.h>

#include <array>
#include <random>
#include <utility>

#include "crypto/siphash.hpp"

namespace tarnix::tls {
namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::uint64_t random_u64() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace

struct TlsSessionCache::ServerData {
  // Tickets oldest first: a ring of fixed slots, so pushing and taking never
  // allocate for the ring itself.
  std::array<std::optional<Tls13SessionValue>, kTicketsPerServer> tickets;
  // Index of the oldest ticket. The live ones occupy tickets_count slots from here, wrapping at
  // the end.
  std::size_t tickets_head = 0;
  std::size_t tickets_count = 0;
  std::optional<Tls12SessionValue> tls12;
  std::optional<NamedGroup> kx_hint;

  void push_ticket(Tls13SessionValue value) {
    // A full ring gives up its oldest ticket. With 4 slots, head 1 and count 4, slot 1 is cleared,
    // head becomes 2 and count 3, and the new ticket lands in (2 + 3) % 4 = 1.
    if (tickets_count == tickets.size()) {
      tickets[tickets_head].reset();
      tickets_head = (tickets_head + 1) % tickets.size();
      --tickets_count;
    }
    tickets[(tickets_head + tickets_count) % tickets.size()] = std::move(value);
    ++tickets_count;
  }

  std::optional<Tls13SessionValue> take_newest_ticket() {
    if (tickets_count == 0) return std::nullopt;
    auto& slot = tickets[(tickets_head + tickets_count - 1) % tickets.size()];
    std::optional<Tls13SessionValue> out = std::move(slot);
    // Moving from an optional leaves it engaged, so the slot has to be emptied explicitly.
    slot.reset();
    --tickets_count;
    return out;
  }
};

// Names that KeyEqual treats as equal must hash alike, hence the lowercasing here too. The leading
// byte keeps addresses and DNS names in separate input domains.
std::size_t TlsSessionCache::KeyHash::operator()(const ServerName& name) const {
  crypto::SipHasher13 hasher(k0, k1);
  if (name.is_ip_address()) {
    hasher.update(std::uint8_t{1}).update(name.ip_address());
  } else {
    hasher.update(std::uint8_t{0});
    for (char c : name.dns_name())
      hasher.update(static_cast<std::uint8_t>(ascii_lower(c)));
  }
  return static_cast<std::size_t>(hasher.finish());
}

bool TlsSessionCache::KeyEqual::operator()(const ServerName& a, const ServerName& b) const {
  if (a.is_ip_address() != b.is_ip_address()) return false;
  if (a.is_ip_address()) return std::ranges::equal(a.ip_address(), b.ip_address());
  const auto x = a.dns_name(), y = b.dns_name();
  return std::ranges::equal(x, y, [](char p, char q) { return ascii_lower(p) == ascii_lower(q); });
}

// Rounds up, so a remainder still earns a whole server: at 8 tickets per server, 9 tickets give (9
// + 7) / 8 = 2. The other two members are sized from max_servers_, which must therefore be
// declared before them.
TlsSessionCache::TlsSessionCache(std::size_t tickets)
    : max_servers_((tickets + kTicketsPerServer - 1) / kTicketsPerServer),
      servers_(std::make_unique<Table>(max_servers_, KeyHash{random_u64(), random_u64()})),
      arrival_(max_servers_) {}

TlsSessionCache::~TlsSessionCache() = default;

std::string TlsSessionCache::debug() const {
  return fmt::format("TlsSessionCache {{ max_servers: {}, servers: {} }}", max_servers_,
                     server_count());
}

std::size_t TlsSessionCache::server_count() const {
  std::lock_guard lock(mutex_);
  return servers_->size();
}

// Takes no lock itself: the caller must hold mutex_ for as long as it uses the returned pointer.
TlsSessionCache::ServerData* TlsSessionCache::find(const ServerName& server) {
  auto it = servers_->find(server);
  return it == servers_->end() ? nullptr : &it->second;
}

const TlsSessionCache::ServerData* TlsSessionCache::find(const ServerName& server) const {
  auto it = servers_->find(server);
  return it == servers_->end() ? nullptr : &it->second;
}

// Runs change on the server's entry with the lock held, so change must not call back into the
// cache. Updating a known server leaves its place in the arrival order as it was.
template <class Change>
void TlsSessionCache::store(const ServerName& server, Change&& change) {
  std::lock_guard lock(mutex_);
  if (auto* known = find(server)) {
    change(*known);
    return;
  }
  if (arrival_.empty()) return;  // a cache sized for nothing keeps nothing
  arrival_[(arrival_head_ + arrival_count_) % arrival_.size()] = server;
  ++arrival_count_;
  change((*servers_)[server]);
  // Evicting as soon as the ring fills keeps a slot free for the next newcomer. With 2 slots,
  // storing A and then B drops A at once. The table entry goes first because its key is read from
  // the ring slot.
  if (arrival_count_ == arrival_.size()) {
    auto& oldest = arrival_[arrival_head_];
    servers_->erase(*oldest);
    oldest.reset();
    arrival_head_ = (arrival_head_ + 1) % arrival_.size();
    --arrival_count_;
  }
}

void TlsSessionCache::store_kx_hint(const ServerName& server, NamedGroup group) {
  store(server, [&](ServerData& entry) { entry.kx_hint = group; });
}

std::optional<NamedGroup> TlsSessionCache::kx_hint_for(const ServerName& server) const {
  std::lock_guard lock(mutex_);
  const auto* entry = find(server);
  return entry ? entry->kx_hint : std::nullopt;
}

void TlsSessionCache::store_tls12_session(const ServerName& server, Tls12SessionValue value) {
  store(server, [&](ServerData& entry) { entry.tls12 = std::move(value); });
}

// Hands out a copy, so the session stays available until it is replaced, forgotten or evicted with
// its server.
std::optional<Tls12SessionValue> TlsSessionCache::tls12_session_for(
    const ServerName& server) const {
  std::lock_guard lock(mutex_);
  const auto* entry = find(server);
  return entry ? entry->tls12 : std::nullopt;
}

void TlsSessionCache::forget_tls12_session(const ServerName& server) {
  std::lock_guard lock(mutex_);
  if (auto* entry = find(server)) entry->tls12.reset();
}

void TlsSessionCache::push_tls13_ticket(const ServerName& server, Tls13SessionValue value) {
  store(server, [&](ServerData& entry) { entry.push_ticket(std::move(value)); });
}

// Removes the ticket it returns, so one stored ticket is never handed out twice.
std::optional<Tls13SessionValue> TlsSessionCache::take_tls13_ticket(const ServerName& server) {
  std::lock_guard lock(mutex_);
  auto* entry = find(server);
  return entry ? entry->take_newest_ticket() : std::nullopt;
}

}  // namespace tarnix::tls
