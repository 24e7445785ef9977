/*
 * Splits an absolute URL into scheme, host, port, path, query and fragment, and normalises the
 * scheme and host on the way. parse_url cleans the text, cuts it from the outside in and hands the
 * authority to parse_authority, which separates the port and leaves the host to parse_host. The
 * helpers write straight into the Url, so a failure at any depth makes parse_url drop it and
 * return nullopt. Whether the scheme is special steers slash handling, host rules and the default
 * path.
 */
#include "core/common/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <vector>

namespace tarnix::core {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_special(std::string_view scheme) {
  return scheme == "file" || default_port_of(scheme).has_value();
}

// '%' is not in this list, so an opaque host may keep its percent escapes. forbidden_domain_char
// adds it, since a domain is checked after decoding.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Returns -1 for a character that is not a hex digit, which callers test before using the value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = to_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text. An incomplete or malformed escape such as "%4" or
    // "%zz" is copied as it stands, and "%41" becomes "A".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// One part of an IPv4 host: decimal, octal with a leading 0, hex after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The size tests keep a lone "0" decimal. "0x" with nothing after it loses its prefix and yields
  // 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = radix == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + static_cast<std::uint64_t>(digit);
    // Clamping just above 32 bits keeps a long run of digits from wrapping the 64-bit value back
    // into range. The clamped value fails the range checks in parse_ipv4_host.
    if (value > 0xffffffffULL) value = 0x100000000ULL;  // too large either way
  }
  return value;
}

// The result has at least one part, even for an empty host, so callers may use back(). One
// trailing dot is ignored: "1.2.3.4." gives four parts, while "1..2" keeps its empty middle part.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Decides whether a host must be an IPv4 address. A last part of digits counts even if it is no
// valid number: "a.09" is bad octal, yet it returns true, so parse_host refuses the host instead
// of taking it as a domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Fails on a malformed part, more than four parts or a value out of range.
std::optional<boost::asio::ip::address_v4> parse_ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all bytes the earlier ones leave. For "1.2.3" that is 5 - 3 = 2 bytes,
  // so it must be below 65536, and the result is 1.2.0.3.
  const std::size_t rest_bytes = 5 - numbers.size();
  if (numbers.back() >= (1ULL << (8 * rest_bytes))) return std::nullopt;
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    value += numbers[i] << (8 * (3 - i));
  return boost::asio::ip::address_v4(static_cast<std::uint32_t>(value));
}

// The standard's IPv6 serialisation: lower-case hex pieces, the first longest
// run of two or more zero pieces written "::", no dotted IPv4 tail.
std::string serialise_ipv6(const boost::asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i)
    pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // A start of 8 means no run was found, as no piece index reaches it.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0)
      ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // An earlier piece has already written its own ':', so one more completes the "::". At the
      // start there is none, so both are written.
      out += i == 0 ? "::" : ":";
      // The loop's own increment makes up the last step past the run.
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Fills host, host_kind and, for IP addresses, ip. Brackets are tried first whatever the scheme;
// after that a non-special host is kept as written, and a special one is decoded, lower-cased and
// tested for IPv4.
bool parse_host(std::string_view input, bool special, Url& url) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    auto inner = input.substr(1, input.size() - 2);
    if (inner.find('%') != std::string_view::npos) return false;  // no zone ids in URLs
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(inner, ec);
    if (ec) return false;
    url.host = serialise_ipv6(v6);
    url.host_kind = UrlHostKind::Ipv6;
    url.ip = v6;
    return true;
  }
  if (!special) {
    for (unsigned char c : input) {
      if (forbidden_host_char(c)) return false;
    }
    url.host = std::string(input);
    url.host_kind = input.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque;
    return true;
  }
  if (input.empty()) return false;
  // Decoding comes before the checks so that an escape cannot bring in a forbidden character:
  // "%2F" turns into '/' and is refused, while "EX%41MPLE" becomes "example".
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    // Bytes outside ASCII are refused, whether written directly or decoded from escapes.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return false;
    c = to_lower(c);
  }
  if (domain.empty()) return false;
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4_host(domain);
    if (!v4) return false;
    url.host = v4->to_string();
    url.host_kind = UrlHostKind::Ipv4;
    url.ip = *v4;
    return true;
  }
  url.host = std::move(domain);
  url.host_kind = UrlHostKind::Domain;
  return true;
}

bool parse_authority(std::string_view authority, bool special, Url& url) {
  // The last '@' ends the credentials, which are dropped, so an earlier '@' counts as part of
  // them.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;  // credentials without a host
  }
  // The port separator is the first ':' outside brackets.
  std::size_t colon = std::string_view::npos;
  // Colons inside an IPv6 literal do not count: in "[::1]:80" the separator is the one after ']'.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, colon);
  if (!parse_host(host, special, url)) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = authority.substr(colon + 1);
  if (port.empty()) return true;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit stops value at 655359 at most, so it cannot overflow. Leading zeros
    // are allowed.
    if (value > 65535) return false;
  }
  // A port equal to the scheme's default is left unset: 443 is dropped for https but stored for
  // http. A scheme without a default stores whatever port was given.
  if (default_port_of(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
    text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  // This is a view into input, so the pieces kept in url are copied into strings of their own.
  std::string_view rest = input;

  Url url;
  if (rest.empty() || !is_alpha(rest.front())) return std::nullopt;
  std::size_t i = 0;
  while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.')) {
    url.scheme.push_back(to_lower(rest[i]));
    ++i;
  }
  // A scheme and its ':' are required, so relative references fail here.
  if (i == rest.size() || rest[i] != ':') return std::nullopt;
  rest.remove_prefix(i + 1);
  const bool special = is_special(url.scheme);

  // The fragment and the query end the text; what is before them is the
  // hierarchical part.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // The fragment is already cut off, so a '?' inside it starts no query: "a:b#c?d" has the
  // fragment "c?d".
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front()))
      rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]))
      ++end;
    if (!parse_authority(rest.substr(0, end), special && url.scheme != "file", url)) {
      return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  // The path is stored as written, with no decoding and no resolving of dot segments.
  url.path = std::string(rest);
  if (special && url.path.empty()) url.path.push_back('/');
  return url;
}

}  // namespace tarnix::core
