// The translation pool of the adapter's network: host addresses after the
// first 11, at most 9, never the adapter's own, gateway or DNS address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/inbound/tun/tun_inbound.hpp"

namespace tarnix::core::inbound::tun {
namespace {

std::vector<std::string> pool_of(const std::string& network) {
  std::vector<std::string> out;
  for (const auto& address : tun_address_pool(network))
    out.push_back(address.to_string());
  return out;
}

TEST(TunAddressPool, HostsAfterTheFirstElevenAtMostNine) {
  const struct {
    std::string network;
    std::vector<std::string> pool;
  } cases[] = {
      {"10.10.0.10/24",
       {"10.10.0.12", "10.10.0.13", "10.10.0.14", "10.10.0.15", "10.10.0.16", "10.10.0.17",
        "10.10.0.18", "10.10.0.19", "10.10.0.20"}},
      // 14 hosts (.1 to .14): the pool is what is left after 11.
      {"192.0.2.1/28", {"192.0.2.12", "192.0.2.13", "192.0.2.14"}},
      {"192.0.2.1/29", {}},
      {"192.0.2.0/31", {}},
      {"192.0.2.7/32", {}},
      // IPv6 counts from the network address itself.
      {"fd00::10/120",
       {"fd00::b", "fd00::c", "fd00::d", "fd00::e", "fd00::f", "fd00::10", "fd00::11", "fd00::12",
        "fd00::13"}},
      {"not a network", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pool_of(c.network), c.pool) << c.network;
  }
}

}  // namespace
}  // namespace tarnix::core::inbound::tun
