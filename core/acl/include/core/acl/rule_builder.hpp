// Rule tables while rule files are being loaded, and the rule file reader.
//
// Rule file: UTF-8 text, lines ending at LF (a CR before it is dropped).
// Lines before the first one that reads "[Rule]" (after trimming) are
// ignored. In the section each line is trimmed of Unicode white space; empty
// lines, lines with any non-ASCII byte and "#" comments are skipped; a line
// starting with "[" ends the section and the rest of the file is not read.
// Rule lines are TYPE,VALUE,POLICY (further fields ignored) or FINAL,POLICY:
//
//   DOMAIN,www.example.com,PROXY       exact name
//   DOMAIN-SUFFIX,example.com,DIRECT   the name and every name below it
//   DOMAIN-KEYWORD,track,REJECT        names containing the text
//   IP-CIDR,10.0.0.0/8,DIRECT          also IPv6 networks
//   GEOIP,CN,DIRECT                    country code or AS number
//   IP-ASN,4134,DIRECT                 AS number or country code
//   FINAL,PROXY                        accepted, no effect
//
// Broken or unsupported lines (RULE-SET among them) are skipped silently.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "core/acl/ip_network.hpp"
#include "core/acl/policy_map.hpp"
#include "core/acl/rule_policy.hpp"

namespace tarnix::core::acl {

// Several files load into one builder. DOMAIN, DOMAIN-SUFFIX and
// DOMAIN-KEYWORD keep the first rule for a key; IP-CIDR, GEOIP and IP-ASN the
// last. The ordered maps become the sorted lists of AclRules.
struct RuleBuilder {
  TextPolicyMap domain_rules;
  TextPolicyMap suffix_rules;
  std::map<std::string, RulePolicy, std::less<>> keyword_rules;
  std::map<Ipv4Network, RulePolicy> cidr_v4_rules;
  std::map<Ipv6Network, RulePolicy> cidr_v6_rules;
  TextPolicyMap country_rules;  // lower-case country codes
  AsnPolicyMap asn_rules;
};

// Reads one rule file into the builder. GEOIP and IP-ASN lines are kept only
// when a GeoIP database is configured (whether it opens is not checked).
// Never fails: reading stops quietly at the end of the stream or at a read
// error.
void load_rule_file(RuleBuilder& rules, std::istream& in, bool geoip_configured);

// One GEOIP or IP-ASN rule; the value alone decides the table: an unsigned
// 32-bit decimal number (one optional leading "+") keys asn_rules, any other
// text keys country_rules in lower case. The last rule for a key wins.
void insert_geo_rule(RuleBuilder& rules, std::string_view value, RulePolicy policy);

// One DOMAIN-KEYWORD rule. No keyword in the table ever contains another: a
// keyword that contains (or equals) one already there is dropped, and one
// that is contained in existing keywords replaces them.
void insert_keyword_rule(RuleBuilder& rules, std::string_view keyword, RulePolicy policy);

}  // namespace tarnix::core::acl
