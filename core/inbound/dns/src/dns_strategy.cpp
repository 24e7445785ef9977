/*
 * Turns the strategy names of the local DNS config into DnsStrategy values and back, both by a
 * linear scan of one table, so that the two directions cannot disagree.
 */
#include "core/inbound/dns/dns_strategy.hpp"

#include <array>
#include <utility>

namespace tarnix::core::inbound::dns {

namespace {

constexpr std::array<std::pair<std::string_view, DnsStrategy>, 5> kStrategies = {{
    {"china_dns", DnsStrategy::ChinaDns},
    {"fake_dns", DnsStrategy::FakeDns},
    {"direct", DnsStrategy::Direct},
    {"proxy", DnsStrategy::Proxy},
    {"auto", DnsStrategy::Auto},
}};

}  // namespace

// The match is exact and case-sensitive: "direct" is found, "Direct" or an empty name gives the
// error.
std::expected<DnsStrategy, std::string> parse_dns_strategy(std::string_view name) {
  for (const auto& [text, strategy] : kStrategies) {
    if (text == name) return strategy;
  }
  return std::unexpected(std::string("local dns config ,not support stratagy"));
}

std::string_view dns_strategy_name(DnsStrategy strategy) {
  for (const auto& [text, value] : kStrategies) {
    if (value == strategy) return text;
  }
  return "unknown";
}

}  // namespace tarnix::core::inbound::dns
