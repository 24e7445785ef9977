// What the add-rule dialog accepts: a host name (possibly inside a URL) or an
// IP address or network, turned into one rule line.
#include <algorithm>
#include <charconv>
#include <regex>
#include <sstream>
#include <string>
#include <variant>

#include "base/white_space.hpp"
#include "core/acl/ip_network.hpp"
#include "core/acl/matchers.hpp"
#include "core/acl/rule_builder.hpp"
#include "ui/pages/rule_editor_page.hpp"

namespace tarnix::ui {
namespace {

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDecimalOctet(std::string_view part) {
  if (part.empty() || !std::ranges::all_of(part, isAsciiDigit)) return false;
  if (part.size() > 1 && part.front() == '0') return false;
  // Without a leading zero, four digits or more are above 255.
  if (part.size() > 3) return false;
  unsigned value = 0;
  std::from_chars(part.data(), part.data() + part.size(), value);
  return value <= 255;
}

// The prefix length of a network: plain decimal digits only, the form the
// core's rule reader takes.
bool isPrefixUpTo(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 3 || !std::ranges::all_of(text, isAsciiDigit)) return false;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value <= max;
}

std::size_t countDoubleColons(std::string_view text) {
  std::size_t count = 0;
  for (auto at = text.find("::"); at != std::string_view::npos; at = text.find("::", at + 2))
    ++count;
  return count;
}

}  // namespace

std::string_view ruleWord(RulePolicyWord policy) {
  switch (policy) {
    case RulePolicyWord::PROXY:
      return "PROXY";
    case RulePolicyWord::DIRECT:
      return "DIRECT";
    case RulePolicyWord::REJECT:
      return "REJECT";
  }
  return "PROXY";
}

bool isIpv4Address(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return false;
  const auto parts = splitAt(text, '.');
  return parts.size() == 4 && std::ranges::all_of(parts, isDecimalOctet);
}

bool isIpv6Address(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return false;
  // A zone ("%eth0") is not tested; the caller keeps it in the text.
  const auto tested = text.substr(0, text.find('%'));
  if (countDoubleColons(tested) > 1) return false;
  const auto parts = splitAt(tested, ':');
  if (parts.size() < 2 || parts.size() > 8) return false;
  return std::ranges::all_of(parts, [](std::string_view part) {
    return part.empty() || (part.size() <= 4 && std::ranges::all_of(part, isHexDigit));
  });
}

bool isIpv4Cidr(std::string_view text) {
  const auto parts = splitAt(text, '/');
  return parts.size() == 2 && isIpv4Address(parts[0]) && isPrefixUpTo(parts[1], 32);
}

bool isIpv6Cidr(std::string_view text) {
  const auto parts = splitAt(text, '/');
  return parts.size() == 2 && isIpv6Address(parts[0]) && isPrefixUpTo(parts[1], 128);
}

std::optional<std::string> extractRuleDomain(std::string_view text) {
  // The domain pattern's length limit comes first, so a long paste fails at
  // once; the scheme and the user part are cut by hand for the same reason.
  static const std::regex kDomain(
      R"(^(?=.{1,253}$)([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,}$)");
  std::string_view host = text;
  if (host.starts_with("http://"))
    host.remove_prefix(7);
  else if (host.starts_with("https://"))
    host.remove_prefix(8);
  if (const auto at = host.find('@'); at != std::string_view::npos && at > 0)
    host.remove_prefix(at + 1);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  std::string domain(host);
  if (!std::regex_match(domain, kDomain)) return std::nullopt;
  return domain;
}

std::optional<std::string> normalizeIpTarget(std::string_view text) {
  if (isIpv4Cidr(text) || isIpv6Cidr(text)) return std::string(text);
  if (isIpv4Address(text)) return std::string(text) + "/32";
  if (isIpv6Address(text)) return std::string(text) + "/128";
  return std::nullopt;
}

bool hasThreeFields(std::string_view line) {
  return splitAt(line, ',').size() == 3;
}

std::vector<std::string_view> ruleFields(std::string_view line) {
  return splitAt(line, ',');
}

bool coreReadsRuleLine(std::string_view line) {
  // The core skips a line it cannot read and says nothing, so such a line
  // must not reach the file looking like a working rule.
  const auto fields = splitAt(line, ',');
  if (fields.size() != 3) return false;
  const auto policy = core::acl::parse_policy(fields[2]);
  if (!policy) return false;
  std::istringstream file("[Rule]\n" + std::string(line) + "\n");
  core::acl::RuleBuilder rules;
  core::acl::load_rule_file(rules, file, false);
  const auto kind = core::acl::parse_rule_kind(fields[0]);
  if (kind == core::acl::RuleKind::DomainSuffix) {
    const auto found = rules.suffix_rules.find(core::acl::normalize_domain(fields[1]));
    return found != rules.suffix_rules.end() && found->second == *policy;
  }
  if (kind == core::acl::RuleKind::IpCidr) {
    const auto network = core::acl::parse_ip_network(fields[1]);
    if (!network) return false;
    if (const auto* v4 = std::get_if<core::acl::Ipv4Network>(&*network)) {
      const auto found = rules.cidr_v4_rules.find(*v4);
      return found != rules.cidr_v4_rules.end() && found->second == *policy;
    }
    const auto found = rules.cidr_v6_rules.find(std::get<core::acl::Ipv6Network>(*network));
    return found != rules.cidr_v6_rules.end() && found->second == *policy;
  }
  return false;
}

std::expected<std::string, RuleInputError> ruleLineFromInput(std::string_view input,
                                                             RulePolicyWord policy) {
  if (input.empty()) return std::unexpected(RuleInputError::Empty);
  const auto target = base::trim_white_space(input);
  std::string line;
  if (const auto domain = extractRuleDomain(target)) {
    line = "DOMAIN-SUFFIX," + *domain + "," + std::string(ruleWord(policy));
  } else if (const auto network = normalizeIpTarget(target)) {
    line = "IP-CIDR," + *network + "," + std::string(ruleWord(policy));
  } else {
    return std::unexpected(RuleInputError::NotDomainOrNetwork);
  }
  if (!coreReadsRuleLine(line)) return std::unexpected(RuleInputError::NotReadByCore);
  return line;
}

}  // namespace tarnix::ui
