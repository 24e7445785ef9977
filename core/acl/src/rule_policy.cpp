/*
 * Turns the type and policy fields of a rule line into enum values by case-sensitive comparison.
 * For an unknown word the result is nullopt, on which insert_rule skips the line.
 */
#include "core/acl/rule_policy.hpp"

#include "base/white_space.hpp"

namespace tarnix::core::acl {

std::optional<RulePolicy> parse_policy(std::string_view field) {
  const auto word = base::trim_white_space(field);
  if (word == "PROXY") return RulePolicy::Proxy;
  if (word == "DIRECT") return RulePolicy::Direct;
  // A prefix test, so REJECT-DROP and REJECTED both give Reject.
  if (word.starts_with("REJECT")) return RulePolicy::Reject;
  return std::nullopt;
}

// The field is not trimmed, so "DOMAIN " with a trailing space is unknown.
std::optional<RuleKind> parse_rule_kind(std::string_view type) {
  if (type == "DOMAIN") return RuleKind::Domain;
  if (type == "DOMAIN-SUFFIX") return RuleKind::DomainSuffix;
  if (type == "DOMAIN-KEYWORD") return RuleKind::DomainKeyword;
  if (type == "IP-CIDR") return RuleKind::IpCidr;
  if (type == "IP-ASN") return RuleKind::IpAsn;
  if (type == "GEOIP") return RuleKind::GeoIp;
  if (type == "RULE-SET") return RuleKind::RuleSet;
  if (type == "FINAL") return RuleKind::Final;
  return std::nullopt;
}

}  // namespace tarnix::core::acl
