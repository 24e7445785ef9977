/*
 * Answers which policy a target or a bare name gets from the finished rule tables. The policy
 * lookups return nullopt when they have no answer, so a caller can chain them, and the order of
 * its calls sets the precedence. Exact and suffix rules go through normalize_domain, which
 * load_rule_file also applies to the keys it stores; keywords are searched in the name as given.
 * Networks are scanned in list order, and the geo lookups need an IP address and an opened
 * database.
 */
#include "core/acl/matchers.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/ascii.hpp"
#include "base/white_space.hpp"

namespace tarnix::core::acl {
namespace {

std::optional<RulePolicy> find_policy(const TextPolicyMap& map, std::string_view key) {
  if (auto it = map.find(key); it != map.end()) return it->second;
  return std::nullopt;
}

std::optional<RulePolicy> match_exact_name(const TextPolicyMap& domain_rules,
                                           std::string_view name) {
  if (domain_rules.empty()) return std::nullopt;
  return find_policy(domain_rules, normalize_domain(name));
}

// Tries the whole name, then drops one label at a time, so the longest stored suffix wins.
// "a.example.com" is looked up as itself, then "example.com", then "com". Cutting only after a dot
// keeps "badexample.com" from matching "example.com".
std::optional<RulePolicy> match_suffix_name(const TextPolicyMap& suffix_rules,
                                            std::string_view name) {
  auto rest = normalize_domain(name);
  if (rest.empty()) return std::nullopt;
  while (true) {
    if (auto policy = find_policy(suffix_rules, rest)) return policy;
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
}

// The order of the span decides between overlapping networks, not the longest prefix.
template <class Rule, class Bytes>
std::optional<RulePolicy> first_containing(std::span<const Rule> rules, const Bytes& bytes) {
  for (const auto& [network, policy] : rules) {
    if (network.contains(bytes)) return policy;
  }
  return std::nullopt;
}

}  // namespace

// White space goes before the dots, so " .example.com. " becomes "example.com". Case is kept. The
// result is a view, so the text behind the argument must outlive it.
std::string_view normalize_domain(std::string_view name) {
  name = base::trim_white_space(name);
  while (name.starts_with('.'))
    name.remove_prefix(1);
  while (name.ends_with('.'))
    name.remove_suffix(1);
  return name;
}

std::optional<RulePolicy> match_exact_domain(const TextPolicyMap& domain_rules,
                                             const core::Address& target) {
  const auto* domain = target.domain_name();
  if (domain == nullptr) return std::nullopt;
  return match_exact_name(domain_rules, domain->name);
}

std::optional<RulePolicy> match_domain_suffix(const TextPolicyMap& suffix_rules,
                                              const core::Address& target) {
  const auto* domain = target.domain_name();
  if (domain == nullptr) return std::nullopt;
  return match_suffix_name(suffix_rules, domain->name);
}

std::optional<RulePolicy> match_keyword(std::span<const KeywordRule> keyword_rules,
                                        std::string_view name) {
  for (const auto& [keyword, policy] : keyword_rules) {
    // An empty keyword is found in every name.
    if (name.find(keyword) != std::string_view::npos) return policy;
  }
  return std::nullopt;
}

std::optional<RulePolicy> match_keyword(std::span<const KeywordRule> keyword_rules,
                                        const core::Address& target) {
  const auto* domain = target.domain_name();
  if (domain == nullptr) return std::nullopt;
  return match_keyword(keyword_rules, domain->name);
}

std::optional<RulePolicy> match_ip_cidr(std::span<const Ipv4Rule> v4_rules,
                                        std::span<const Ipv6Rule> v6_rules,
                                        const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return first_containing(v4_rules, ip.to_v4().to_bytes());
  return first_containing(v6_rules, ip.to_v6().to_bytes());
}

std::optional<RulePolicy> match_ip_cidr(std::span<const Ipv4Rule> v4_rules,
                                        std::span<const Ipv6Rule> v6_rules,
                                        const core::Address& target) {
  const auto* socket = target.socket_address();
  if (socket == nullptr) return std::nullopt;
  return match_ip_cidr(v4_rules, v6_rules, socket->ip);
}

std::optional<RulePolicy> white_host_contains(const WhiteHostSet& white_host,
                                              const core::Address& target) {
  if (white_host.contains(target)) return RulePolicy::Direct;
  return std::nullopt;
}

std::optional<RulePolicy> match_domain_rules(const AclRules& rules, std::string_view name) {
  if (auto policy = match_exact_name(rules.domain_rules, name)) return policy;
  if (auto policy = match_suffix_name(rules.suffix_rules, name)) return policy;
  return match_keyword(rules.keyword_rules, name);
}

// A country without a rule of its own does not end the lookup: the ASN rules are tried next.
std::optional<RulePolicy> geo_rule_lookup(const AclRules& rules, const core::Address& target) {
  const auto* socket = target.socket_address();
  if (socket == nullptr || !rules.geoip) return std::nullopt;
  if (!rules.country_rules.empty()) {
    if (auto code = rules.geoip->country_iso_code(socket->ip)) {
      // insert_geo_rule stores country keys in lower case, so the code from the database must be
      // lowered too.
      if (auto policy = find_policy(rules.country_rules, base::ascii_lower(*code))) return policy;
    }
  }
  if (!rules.asn_rules.empty()) {
    if (auto number = rules.geoip->asn(socket->ip)) {
      if (auto it = rules.asn_rules.find(*number); it != rules.asn_rules.end()) return it->second;
    }
  }
  return std::nullopt;
}

// Needs at least one country rule, for whatever country; without one the answer is false even for
// a Chinese address.
bool is_cn_ip(const AclRules& rules, const boost::asio::ip::address& ip) {
  if (rules.country_rules.empty() || !rules.geoip) return false;
  const auto code = rules.geoip->country_iso_code(ip);
  return code && base::ascii_lower(*code) == "cn";
}

}  // namespace tarnix::core::acl
