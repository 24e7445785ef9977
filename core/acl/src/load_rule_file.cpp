#include <algorithm>
#include <array>
#include <istream>
#include <span>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "core/acl/matchers.hpp"
#include "core/acl/rule_builder.hpp"
#include "base/white_space.hpp"

namespace tarnix::core::acl {
namespace {

constexpr std::size_t kReadChunk = 8 * 1024;

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void insert_rule(RuleBuilder& rules, std::string_view line, bool geoip_configured) {
  const auto fields = split_fields(line);
  // Two fields are only ever "FINAL,POLICY", which changes nothing: what an
  // unmatched target does is the proxy mode's business.
  if (fields.size() < 3) return;
  const auto policy = parse_policy(fields[2]);
  const auto kind = parse_rule_kind(fields[0]);
  if (!policy || !kind) return;
  const auto value = fields[1];
  switch (*kind) {
    case RuleKind::Domain:
      rules.domain_rules.try_emplace(std::string(normalize_domain(value)), *policy);
      return;
    case RuleKind::DomainSuffix:
      rules.suffix_rules.try_emplace(std::string(normalize_domain(value)), *policy);
      return;
    case RuleKind::DomainKeyword:
      insert_keyword_rule(rules, value, *policy);
      return;
    case RuleKind::IpCidr: {
      const auto network = parse_ip_network(value);
      if (!network) return;
      if (const auto* v4 = std::get_if<Ipv4Network>(&*network)) {
        rules.cidr_v4_rules.insert_or_assign(*v4, *policy);
      } else {
        rules.cidr_v6_rules.insert_or_assign(std::get<Ipv6Network>(*network), *policy);
      }
      return;
    }
    case RuleKind::IpAsn:
    case RuleKind::GeoIp:
      if (geoip_configured) insert_geo_rule(rules, value, *policy);
      return;
    case RuleKind::RuleSet:  // rule sets are not supported
    case RuleKind::Final:    // only valid in the two-field form
      return;
  }
}

// Fills as much of the chunk as the stream gives; the count of bytes read.
// A stream set to throw at its end or on errors gives its last bytes too.
std::size_t read_chunk(std::istream& in, std::span<char> chunk) {
  try {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  } catch (const std::ios_base::failure&) {
    // gcount() still tells what was read before the state changed.
  }
  return static_cast<std::size_t>(in.gcount());
}

// Line by line through the file; the state decides what a line means.
class RuleFileReader {
 public:
  RuleFileReader(RuleBuilder& rules, bool geoip_configured)
      : rules_(rules), geoip_configured_(geoip_configured) {}

  bool done() const { return state_ == State::Done; }

  void line(std::string_view raw) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (!base::is_valid_utf8(raw)) return;
    const auto text = base::trim_white_space(raw);
    if (state_ == State::BeforeSection) {
      if (text == "[Rule]") state_ = State::InSection;
      return;
    }
    if (text.empty() || !is_ascii(text) || text.front() == '#') return;
    if (text.front() == '[') {
      state_ = State::Done;
      return;
    }
    insert_rule(rules_, text, geoip_configured_);
  }

 private:
  enum class State { BeforeSection, InSection, Done };
  RuleBuilder& rules_;
  bool geoip_configured_;
  State state_ = State::BeforeSection;
};

}  // namespace

void load_rule_file(RuleBuilder& rules, std::istream& in, bool geoip_configured) {
  RuleFileReader reader(rules, geoip_configured);
  std::array<char, kReadChunk> chunk;
  std::string pending;  // the line read so far, without its end
  while (!reader.done()) {
    std::string_view data(chunk.data(), read_chunk(in, chunk));
    while (!reader.done()) {
      const auto end = data.find('\n');
      if (end == std::string_view::npos) {
        pending.append(data);
        break;
      }
      if (pending.empty()) {
        reader.line(data.substr(0, end));
      } else {
        pending.append(data.substr(0, end));
        reader.line(pending);
        pending.clear();
      }
      data.remove_prefix(end + 1);
    }
    if (!in) break;
  }
  // The last line need not end with LF; a line cut short by a read error is
  // not read.
  if (!reader.done() && !pending.empty() && !in.bad()) reader.line(pending);
}

}  // namespace tarnix::core::acl
