/*
 * Hands out fake addresses for names and maps them back. A request first looks in the name map; on
 * a miss it takes the next pool address, records address to name, then name to address, and
 * returns it. Each step takes its own mutex and releases it before the next, so the locks need no
 * ordering. Both maps drop expired entries just before they are used, with the time read under the
 * lock.
 */
#include "core/app/fake_dns.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace tarnix::core::app {
namespace ip = boost::asio::ip;

namespace {

// The networks are written with host bits set, as the addresses are compared
// against the network they name.
const ip::network_v4 kFakeNetV4 = ip::make_network_v4("198.18.1.1/16");
const ip::network_v6 kFakeNetV6 = ip::make_network_v6("fc00::/8");

}  // namespace

FakeDns::FakeDns(std::shared_ptr<base::Clock> clock)
    : clock_(std::move(clock)),
      v4_net_(kFakeNetV4),
      v6_net_(kFakeNetV6),
      ip_to_domain_(kFakeDnsCapacity, kFakeDnsIdleLimit),
      domain_to_ip_(kFakeDnsCapacity, kFakeDnsIdleLimit) {
  // Host range: network + 1 to broadcast - 1 up to a /30; a /31 uses both
  // addresses, a /32 its one.
  const auto base = v4_net_.network().to_uint();
  const auto broadcast = v4_net_.broadcast().to_uint();
  if (v4_net_.prefix_length() <= 30) {
    pool_.first_host = base + 1;
    pool_.last_host = broadcast - 1;
  } else {
    pool_.first_host = base;
    pool_.last_host = broadcast;
  }
  pool_.next = pool_.first_host;
  pool_.last = pool_.last_host;
}

// The caller must hold pool_mutex_, since the cursor is read and moved without a lock here.
std::optional<std::uint32_t> FakeDns::take_address() {
  auto take = [this]() -> std::optional<std::uint32_t> {
    if (pool_.exhausted) return std::nullopt;
    const auto address = pool_.next;
    if (pool_.next < pool_.last) {
      ++pool_.next;
    } else {
      // The last address is still handed out, and the flag marks the end instead of a step past
      // it, which could overflow for a range ending at 255.255.255.255.
      pool_.exhausted = true;
    }
    return address;
  };
  if (auto address = take()) return address;
  if (pool_.first_host > pool_.last_host) return std::nullopt;
  // Restarting does not look at which addresses are still mapped; the next one taken is the first
  // host again.
  pool_.next = pool_.first_host;
  pool_.last = pool_.last_host;
  pool_.exhausted = false;
  return take();
}

std::expected<ip::address, std::string> FakeDns::fake_ip_for_domain(std::string domain) {
  {
    const std::lock_guard guard(domain_mutex_);
    const auto now = clock_->now();
    domain_to_ip_.purge_expired(now);
    // The address is copied out while the lock is held, because the pointer refers to an entry
    // inside the cache.
    if (const auto* address = domain_to_ip_.get(domain, now)) return *address;
  }
  std::optional<std::uint32_t> taken;
  {
    const std::lock_guard guard(pool_mutex_);
    taken = take_address();
  }
  if (!taken) return std::unexpected(std::string("fake dns do alloc ip failed"));
  const ip::address address = ip::address_v4(*taken);
  {
    // The reverse entry goes in first, so that a task finding the name in the other map does not
    // get an address whose name was not yet recorded.
    const std::lock_guard guard(ip_mutex_);
    const auto now = clock_->now();
    ip_to_domain_.purge_expired(now);
    ip_to_domain_.put(address, domain, now);
  }
  {
    const std::lock_guard guard(domain_mutex_);
    const auto now = clock_->now();
    domain_to_ip_.purge_expired(now);
    domain_to_ip_.put(std::move(domain), address, now);
  }
  return address;
}

bool FakeDns::is_fake_ip(const ip::address& address) const {
  if (address.is_v4()) {
    const auto value = address.to_v4().to_uint();
    return value >= v4_net_.network().to_uint() && value <= v4_net_.broadcast().to_uint();
  }
  const auto bytes = address.to_v6().to_bytes();
  const auto network = v6_net_.network().to_bytes();
  const auto prefix = static_cast<std::size_t>(v6_net_.prefix_length());
  // Compares just the prefix bits, highest first. With fc00::/8, fc12::1 matches on its first
  // byte, while fd00::1 differs at bit 7, where the mask is 0x01.
  for (std::size_t bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((bytes[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
  }
  return true;
}

std::optional<std::string> FakeDns::fake_ip_reverse_lookup(const ip::address& address) {
  const std::lock_guard guard(ip_mutex_);
  const auto now = clock_->now();
  ip_to_domain_.purge_expired(now);
  if (const auto* domain = ip_to_domain_.get(address, now)) return *domain;
  return std::nullopt;
}

}  // namespace tarnix::core::app
