// The rule-file reader and the tables built from it. The input up to its
// first NUL is the rule file; each line after it is a probe asked of the
// finished tables as a route decision and as a DNS question would.
//
// Input: a flags byte (bit 0: a GeoIP database is configured), the file, a
// NUL, the probes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "core/acl/acl_rules.hpp"
#include "core/acl/ip_network.hpp"
#include "core/acl/matchers.hpp"
#include "core/acl/rule_builder.hpp"

using namespace tarnix;
using namespace tarnix::core::acl;

namespace {

constexpr std::size_t kMaxKeywordsChecked = 256;

void probe(const AclRules& rules, std::string_view line) {
  (void)match_domain_rules(rules, line);
  (void)normalize_domain(line);
  (void)parse_ip_network(line);
  auto target = core::parse_address(line);
  if (!target) return;
  (void)match_ip_cidr(rules.cidr_v4_rules, rules.cidr_v6_rules, *target);
  (void)match_exact_domain(rules.domain_rules, *target);
  (void)match_domain_suffix(rules.suffix_rules, *target);
  (void)match_keyword(rules.keyword_rules, *target);
  (void)geo_rule_lookup(rules, *target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool geoip = data[0] & 1;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nul = all.find('\0');
  const std::string_view file = all.substr(0, nul);
  std::string_view probes =
      nul == std::string_view::npos ? std::string_view{} : all.substr(nul + 1);

  RuleBuilder builder;
  std::istringstream in{std::string(file)};
  load_rule_file(builder, in, geoip);
  const auto rules = build_acl_rules(std::move(builder), std::nullopt, std::nullopt);

  // The keyword table never holds a keyword that contains another.
  const auto& keywords = rules->keyword_rules;
  if (keywords.size() <= kMaxKeywordsChecked) {
    for (std::size_t i = 0; i < keywords.size(); ++i)
      for (std::size_t j = 0; j < keywords.size(); ++j)
        if (i != j && keywords[j].first.find(keywords[i].first) != std::string::npos) std::abort();
  }
  if (!std::is_sorted(keywords.begin(), keywords.end())) std::abort();

  while (!probes.empty()) {
    const auto end = probes.find('\n');
    probe(*rules, probes.substr(0, end));
    probes.remove_prefix(end == std::string_view::npos ? probes.size() : end + 1);
  }
  return 0;
}
