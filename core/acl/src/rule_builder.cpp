#include "core/acl/rule_builder.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "base/ascii.hpp"

namespace tarnix::core::acl {
namespace {

// An unsigned 32-bit decimal number with at most one leading "+".
std::optional<std::uint32_t> parse_asn(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return number;
}

}  // namespace

void insert_geo_rule(RuleBuilder& rules, std::string_view value, RulePolicy policy) {
  if (auto number = parse_asn(value)) {
    rules.asn_rules.insert_or_assign(*number, policy);
    return;
  }
  rules.country_rules.insert_or_assign(base::ascii_lower(value), policy);
}

void insert_keyword_rule(RuleBuilder& rules, std::string_view keyword, RulePolicy policy) {
  // A keyword that already occurs in the new one makes the new one
  // redundant: every name containing it is matched already. Otherwise the
  // new, more general keyword replaces the ones that contain it.
  std::vector<std::map<std::string, RulePolicy, std::less<>>::iterator> covered;
  for (auto it = rules.keyword_rules.begin(); it != rules.keyword_rules.end(); ++it) {
    const std::string_view existing = it->first;
    if (existing.find(keyword) != std::string_view::npos) covered.push_back(it);
    if (keyword.find(existing) != std::string_view::npos) return;
  }
  for (auto it : covered)
    rules.keyword_rules.erase(it);
  rules.keyword_rules.emplace(std::string(keyword), policy);
}

}  // namespace tarnix::core::acl
