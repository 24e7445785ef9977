// How the local DNS server answers: the strategy of the "local_dns" record,
// by its exact name, and the code it travels as.
//
//   "china_dns" 0   domain rules, else the direct lookup's addresses decide
//   "fake_dns"  1   a fake address for every name
//   "direct"    2   the direct resolver's answer
//   "proxy"     3   a name server asked through the outbound
//   "auto"      4   domain rules, else the direct resolver's answer
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnix::core::inbound::dns {

enum class DnsStrategy : std::uint8_t {
  ChinaDns = 0,
  FakeDns = 1,
  Direct = 2,
  Proxy = 3,
  Auto = 4,
};

// The strategy of a name, compared exactly; any other name fails with
// "local dns config ,not support stratagy".
std::expected<DnsStrategy, std::string> parse_dns_strategy(std::string_view name);

std::string_view dns_strategy_name(DnsStrategy strategy);

}  // namespace tarnix::core::inbound::dns
