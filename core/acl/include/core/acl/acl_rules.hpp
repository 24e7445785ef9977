// The finished rule tables of one application context. Read-only once built
// and shared by every connection and DNS task without locking; only the
// decision cache changes, behind its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/lru_cache.hpp"
#include "core/acl/geoip_database.hpp"
#include "core/acl/ip_network.hpp"
#include "core/acl/policy_map.hpp"
#include "core/acl/rule_builder.hpp"
#include "core/acl/rule_policy.hpp"
#include "core/common/address.hpp"

namespace tarnix::core::acl {

using KeywordRule = std::pair<std::string, RulePolicy>;
using Ipv4Rule = std::pair<Ipv4Network, RulePolicy>;
using Ipv6Rule = std::pair<Ipv6Network, RulePolicy>;
using WhiteHostSet = std::unordered_set<core::Address>;

// Route decisions found by the rules, by full target (name or IP, and port).
// Entries never expire; the least recently used one makes room when full.
// Hold `mutex` from lookup until the result is stored.
struct DecisionCache {
  static constexpr std::size_t kCapacity = 32;

  base::AsyncMutex mutex;
  // The idle limit is the largest duration: the cache only ever compares
  // elapsed time against it, so nothing expires and nothing overflows.
  base::LruCache<core::Address, RulePolicy> entries{kCapacity,
                                                    std::chrono::steady_clock::duration::max()};

  // Both need `mutex` held. A hit becomes the most recently used entry.
  std::optional<RulePolicy> find(const core::Address& target);
  void store(core::Address target, RulePolicy policy);
};

struct AclRules {
  std::optional<GeoIpDatabase> geoip;
  TextPolicyMap country_rules;  // lower-case country codes
  AsnPolicyMap asn_rules;
  mutable DecisionCache decision_cache;
  // Sorted: keywords by their bytes, networks by address bytes as written,
  // then prefix length. Matching takes the first hit in this order.
  std::vector<KeywordRule> keyword_rules;
  std::vector<Ipv4Rule> cidr_v4_rules;
  std::vector<Ipv6Rule> cidr_v6_rules;
  TextPolicyMap domain_rules;
  TextPolicyMap suffix_rules;
  // Targets that always go direct; absent when none are configured.
  std::optional<WhiteHostSet> white_host;
};

// Turns the loaded tables into the finished ones, with the opened GeoIP
// database (if any) and the white_host set (if configured). The decision
// cache starts empty.
std::shared_ptr<AclRules> build_acl_rules(RuleBuilder&& rules, std::optional<GeoIpDatabase> geoip,
                                          std::optional<WhiteHostSet> white_host);

}  // namespace tarnix::core::acl
