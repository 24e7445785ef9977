// What a rule says about a target, and the rule types of a rule file line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnix::core::acl {

enum class RulePolicy : std::uint8_t { Proxy = 0, Direct = 1, Reject = 2 };

// "No rule matched" where the answer travels as one byte; no table stores it.
inline constexpr std::uint8_t kNoMatch = 255;

inline std::uint8_t policy_byte(std::optional<RulePolicy> policy) {
  return policy ? static_cast<std::uint8_t>(*policy) : kNoMatch;
}

// The POLICY field of a rule line: surrounding white space is ignored; then
// "PROXY", "DIRECT", or any word that begins with "REJECT" (REJECT-DROP,
// REJECT-TINYGIF, ... all refuse the connection). Case-sensitive; anything
// else is no policy.
std::optional<RulePolicy> parse_policy(std::string_view field);

// The TYPE field of a rule line, with its numeric code.
enum class RuleKind : std::uint8_t {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  IpCidr = 3,
  IpAsn = 4,
  GeoIp = 5,
  RuleSet = 7,
  Final = 11,
};

// Exact, case-sensitive, untrimmed: "DOMAIN ", "domain" are no kind.
std::optional<RuleKind> parse_rule_kind(std::string_view type);

}  // namespace tarnix::core::acl
