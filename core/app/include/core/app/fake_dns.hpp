// The fake-IP state: the local DNS server answers a name whose traffic is to
// be proxied with an address from a private pool and remembers the name, so
// that a later connection to that address is routed and proxied by name.
//
// Addresses are handed out in increasing order from 198.18.0.1 to
// 198.18.255.254, then again from the start. Both maps forget an entry after
// an hour without use and hold at most 10240 entries (least recently used go
// first). Each of the pool and the two maps has its own mutex, held only for
// a few steps that never wait, and no operation holds two at once, so two
// concurrent first requests for one name may each get an address; the name
// then keeps the later one.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/lru_cache.hpp"

namespace tarnix::core::app {

inline constexpr std::size_t kFakeDnsCapacity = 10240;
inline constexpr std::chrono::seconds kFakeDnsIdleLimit{3600};

class FakeDns {
 public:
  explicit FakeDns(std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>());
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  // The name's address: its current one (refreshed) or the next of the pool.
  // Fails with "fake dns do alloc ip failed" only if the pool is empty, which
  // the fixed network never is.
  std::expected<boost::asio::ip::address, std::string> fake_ip_for_domain(std::string domain);

  // Whether an address lies in the fake networks 198.18.0.0/16 or fc00::/8
  // (whether or not it was ever handed out).
  bool is_fake_ip(const boost::asio::ip::address& address) const;

  // The name an address was last handed out for, refreshed; none when never
  // handed out or forgotten.
  std::optional<std::string> fake_ip_reverse_lookup(const boost::asio::ip::address& address);

 private:
  // The allocation cursor over host addresses (as numbers) and the range it
  // restarts from once exhausted.
  struct Pool {
    std::uint32_t next = 0;
    std::uint32_t last = 0;
    bool exhausted = false;
    std::uint32_t first_host = 0;
    std::uint32_t last_host = 0;
  };
  std::optional<std::uint32_t> take_address();

  std::shared_ptr<base::Clock> clock_;
  boost::asio::ip::network_v4 v4_net_;
  boost::asio::ip::network_v6 v6_net_;

  std::mutex pool_mutex_;
  Pool pool_;
  std::mutex ip_mutex_;
  base::LruCache<boost::asio::ip::address, std::string> ip_to_domain_;
  std::mutex domain_mutex_;
  base::LruCache<std::string, boost::asio::ip::address> domain_to_ip_;
};

}  // namespace tarnix::core::app
