// Questions asked of the rule tables. Every answer is a policy or nothing
// (no match); no lookup fails. Domain names are compared byte for byte, case
// included.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "core/acl/acl_rules.hpp"
#include "core/acl/policy_map.hpp"
#include "core/acl/rule_policy.hpp"
#include "core/common/address.hpp"

namespace tarnix::core::acl {

// The name with surrounding white space and then every leading and trailing
// "." removed, as DOMAIN and DOMAIN-SUFFIX values are stored.
std::string_view normalize_domain(std::string_view name);

// DOMAIN: the normalised name of a domain target, looked up exactly.
std::optional<RulePolicy> match_exact_domain(const TextPolicyMap& domain_rules,
                                             const core::Address& target);

// DOMAIN-SUFFIX: the normalised name of a domain target, then the name after
// each of its dots in turn ("a.b.c" tries a.b.c, b.c, c).
std::optional<RulePolicy> match_domain_suffix(const TextPolicyMap& suffix_rules,
                                              const core::Address& target);

// DOMAIN-KEYWORD: the first keyword in list order that occurs in the name as
// given (not normalised).
std::optional<RulePolicy> match_keyword(std::span<const KeywordRule> keyword_rules,
                                        std::string_view name);
std::optional<RulePolicy> match_keyword(std::span<const KeywordRule> keyword_rules,
                                        const core::Address& target);

// IP-CIDR: the first network in list order of the address's family that
// contains it. No match for domain targets.
std::optional<RulePolicy> match_ip_cidr(std::span<const Ipv4Rule> v4_rules,
                                        std::span<const Ipv6Rule> v6_rules,
                                        const boost::asio::ip::address& ip);
std::optional<RulePolicy> match_ip_cidr(std::span<const Ipv4Rule> v4_rules,
                                        std::span<const Ipv6Rule> v6_rules,
                                        const core::Address& target);

// Direct when the target equals a member exactly (name or IP with scope, and
// port); no match otherwise.
std::optional<RulePolicy> white_host_contains(const WhiteHostSet& white_host,
                                              const core::Address& target);

// For the local DNS resolver: DOMAIN, then DOMAIN-SUFFIX, then DOMAIN-KEYWORD.
std::optional<RulePolicy> match_domain_rules(const AclRules& rules, std::string_view name);

// GEOIP and IP-ASN for an IP target: the country rule of the address's
// country, else the ASN rule of its autonomous system. Each lookup is skipped
// while its rule table is empty; no match for domain targets or without a
// database.
std::optional<RulePolicy> geo_rule_lookup(const AclRules& rules, const core::Address& target);

// Whether the database places the address in China. Always false when no
// country rule is loaded or there is no database.
bool is_cn_ip(const AclRules& rules, const boost::asio::ip::address& ip);

}  // namespace tarnix::core::acl
