/*
 * Turns the builder's tables into the form used for matching and wraps the decision cache's lookup
 * and insertion. Hash tables move over unchanged, while ordered maps are flattened into vectors
 * that are scanned in order.
 */
#include "core/acl/acl_rules.hpp"

namespace tarnix::core::acl {
namespace {

// Entries never expire, so any fixed instant serves as "now".
constexpr std::chrono::steady_clock::time_point kNoTime{};

template <class Map>
auto to_sorted_list(Map&& map) {
  std::vector<std::pair<typename std::decay_t<Map>::key_type, RulePolicy>> list;
  list.reserve(map.size());
  for (auto& [key, policy] : map)
    list.emplace_back(std::move(key), policy);
  return list;
}

}  // namespace

std::optional<RulePolicy> DecisionCache::find(const core::Address& target) {
  // The policy is copied out because the pointer refers to a cache entry, which a later store may
  // evict once the mutex is released.
  if (auto* policy = entries.get(target, kNoTime)) return *policy;
  return std::nullopt;
}

void DecisionCache::store(core::Address target, RulePolicy policy) {
  entries.put(std::move(target), policy, kNoTime);
}

std::shared_ptr<AclRules> build_acl_rules(RuleBuilder&& rules, std::optional<GeoIpDatabase> geoip,
                                          std::optional<WhiteHostSet> white_host) {
  auto acl = std::make_shared<AclRules>();
  acl->geoip = std::move(geoip);
  acl->country_rules = std::move(rules.country_rules);
  acl->asn_rules = std::move(rules.asn_rules);
  // The ordered maps iterate in key order, which is the matching order.
  acl->keyword_rules = to_sorted_list(std::move(rules.keyword_rules));
  acl->cidr_v4_rules = to_sorted_list(std::move(rules.cidr_v4_rules));
  acl->cidr_v6_rules = to_sorted_list(std::move(rules.cidr_v6_rules));
  acl->domain_rules = std::move(rules.domain_rules);
  acl->suffix_rules = std::move(rules.suffix_rules);
  acl->white_host = std::move(white_host);
  return acl;
}

}  // namespace tarnix::core::acl
