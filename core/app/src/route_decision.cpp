#include "core/app/route_decision.hpp"

#include <algorithm>
#include <optional>

#include "core/acl/matchers.hpp"
#include "core/app/dns_lookup.hpp"

namespace tarnix::core::app {
namespace {

using acl::RulePolicy;

std::optional<RulePolicy> match_rules(const acl::AclRules& rules, const Address& target) {
  if (auto r = acl::match_ip_cidr(rules.cidr_v4_rules, rules.cidr_v6_rules, target)) return r;
  if (auto r = acl::match_exact_domain(rules.domain_rules, target)) return r;
  if (auto r = acl::match_domain_suffix(rules.suffix_rules, target)) return r;
  if (auto r = acl::match_keyword(rules.keyword_rules, target)) return r;
  if (rules.geoip) return acl::geo_rule_lookup(rules, target);
  return std::nullopt;
}

// Mode 3 for an unmatched name: Direct only when it resolves and every
// address is in China.
boost::asio::awaitable<RulePolicy> china_check(const AppContext& context, const DomainName& name) {
  auto addresses = co_await app_dns_resolve(*context.dns, name.name);
  const auto& rules = *context.rules;
  if (!addresses || addresses->empty() || !rules.geoip) co_return RulePolicy::Proxy;
  const bool all_cn = std::all_of(addresses->begin(), addresses->end(),
                                  [&](const auto& ip) { return acl::is_cn_ip(rules, ip); });
  co_return all_cn ? RulePolicy::Direct : RulePolicy::Proxy;
}

}  // namespace

boost::asio::awaitable<RulePolicy> route_decision(const AppContext& context,
                                                  const Address& target) {
  auto& rules = *context.rules;
  if (rules.white_host && acl::white_host_contains(*rules.white_host, target)) {
    co_return RulePolicy::Direct;
  }

  std::optional<RulePolicy> result;
  {
    // Held from lookup to insert, so that concurrent decisions for one target
    // scan the rules once.
    auto& cache = rules.decision_cache;
    // A free lock is taken at once: a lock() grant is posted, which costs
    // every decision (every UDP datagram) an extra pass through the loop.
    std::optional<base::AsyncMutex::Guard> guard = cache.mutex.try_lock();
    if (!guard) guard.emplace(co_await cache.mutex.lock());
    result = cache.find(target);
    if (!result) {
      result = match_rules(rules, target);
      if (result) cache.store(target, *result);
    }
  }

  const std::uint8_t mode = context.control->proxy_mode.load(std::memory_order_relaxed);
  if (result) {
    if (mode == 0 && *result != RulePolicy::Reject) co_return RulePolicy::Proxy;
    co_return *result;
  }
  switch (mode) {
    case 2:
    case 4:
      co_return RulePolicy::Direct;
    case 3:
      if (const auto* name = target.domain_name()) co_return co_await china_check(context, *name);
      co_return RulePolicy::Proxy;
    default:
      co_return RulePolicy::Proxy;
  }
}

}  // namespace tarnix::core::app
