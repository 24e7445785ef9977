/*
 * Turns the target of a request, with its Host field where needed, into a URI and the address to
 * connect to. request_target parses the text; if that yields an authority, target_from_uri reads
 * the address from it, otherwise rebuild_absolute_uri takes Host and rewrites the request's target
 * in absolute form. The character checks come first and are loose; target_from_uri then decides
 * whether the host makes an address. If no address results, request_target returns nothing.
 */
#include "core/inbound/http/request_target.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "base/ascii.hpp"

namespace tarnix::core::inbound::http {

namespace {

bool is_unreserved_or_sub_delim(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%";
  return kAllowed.find(c) != std::string_view::npos;
}

// RFC 3986 authority: [userinfo "@"] host [":" port]. Inside brackets only
// the characters of an IP literal; whether it is a valid address is decided
// when the target is taken.
bool valid_authority(std::string_view text) {
  if (text.empty()) return false;
  // The last '@' ends the userinfo; an earlier one falls inside it and is refused there.
  const auto at = text.rfind('@');
  if (at != std::string_view::npos) {
    for (char c : text.substr(0, at))
      if (!is_unreserved_or_sub_delim(c) && c != ':') return false;
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : text.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%' &&
          !is_unreserved_or_sub_delim(c))
        return false;
    const auto rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where it is refused, so an
    // IPv6 address needs brackets: "::1" fails, "[::1]" passes.
    const auto colon = text.rfind(':');
    const auto host = text.substr(0, colon);
    for (char c : host)
      if (!is_unreserved_or_sub_delim(c)) return false;
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  // An empty port passes, as in "example.com:", and the range is left to port_number().
  return std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  // Five digits fit in 32 bits, so the range check below sees the true value: 65535 passes, 65536
  // does not.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string RequestUri::to_string() const {
  std::string out;
  if (scheme) out.append(*scheme).append("://");
  if (authority) out.append(*authority);
  // The asterisk form names the server itself, not a path on it.
  if (!authority || path_and_query != "*") out.append(path_and_query);
  return out;
}

std::optional<RequestUri> parse_request_uri(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target == "*" || target.front() == '/') return RequestUri{{}, {}, std::string(target)};
  const auto colon = target.find(':');
  const auto slash = target.find('/');
  if (colon != std::string_view::npos && slash == colon + 1) {
    const auto scheme = target.substr(0, colon);
    if (!valid_scheme(scheme) || target.substr(colon + 1, 2) != "//") return std::nullopt;
    auto rest = target.substr(colon + 3);
    const auto end = std::min(rest.find_first_of("/?#"), rest.size());
    const auto authority = rest.substr(0, end);
    if (!valid_authority(authority)) return std::nullopt;
    std::string path(rest.substr(end));
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    return RequestUri{base::ascii_lower(scheme), std::string(authority), std::move(path)};
  }
  // What remains is the bare authority form; a path cannot slip in, since '/' is not an allowed
  // character.
  if (!valid_authority(target)) return std::nullopt;
  return RequestUri{{}, std::string(target), {}};
}

std::optional<Address> target_from_uri(const std::optional<std::string>& scheme,
                                       std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port_text;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
    bracketed = true;
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }

  auto port = port_number(port_text);
  // An absent scheme counts as http, so "example.com" alone gets port 80. The comparison is
  // case-sensitive and relies on parse_request_uri having lowered the scheme.
  if (!port) {
    if (!scheme || *scheme == "http") {
      port = 80;
    } else if (*scheme == "https") {
      port = 443;
    } else {
      return std::nullopt;
    }
  }

  // inet_pton needs a terminated string, which a view into the authority does not give.
  const std::string host_text(host);
  // Brackets promise an IPv6 literal, so a failed parse ends here with nothing, whereas an
  // unbracketed host that is no IPv4 address is taken as a domain name.
  if (bracketed) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, host_text.c_str(), bytes.data()) != 1) return std::nullopt;
    return Address::ip(boost::asio::ip::address_v6(bytes), *port);
  }
  if (host_text.empty()) return std::nullopt;
  if (host_text.size() <= 15) {
    std::array<unsigned char, 4> bytes{};
    if (::inet_pton(AF_INET, host_text.c_str(), bytes.data()) == 1)
      return Address::ip(boost::asio::ip::address_v4(bytes), *port);
  }
  return Address::domain(host_text, *port);
}

std::optional<Address> rebuild_absolute_uri(boost::beast::http::request_header<>& request,
                                            RequestUri& uri) {
  const auto host = request.find(boost::beast::http::field::host);
  if (host == request.end()) return std::nullopt;
  const std::string_view value(host->value().data(), host->value().size());
  if (!base::ascii_printable_or_tab(value) || !valid_authority(value)) return std::nullopt;
  auto target = target_from_uri(uri.scheme, value);
  if (!target) return std::nullopt;
  if (!uri.scheme) uri.scheme = "http";
  uri.authority = std::string(value);
  request.target(uri.to_string());
  return target;
}

std::optional<RequestTarget> request_target(boost::beast::http::request_header<>& request) {
  // This view points into the request, whose target rebuild_absolute_uri may replace;
  // parse_request_uri copies what it keeps, so the view is not needed after that call.
  const auto target = request.target();
  auto uri = parse_request_uri(std::string_view(target.data(), target.size()));
  if (!uri) return std::nullopt;
  auto address = uri->authority ? target_from_uri(uri->scheme, *uri->authority)
                                : rebuild_absolute_uri(request, *uri);
  if (!address) return std::nullopt;
  return RequestTarget{std::move(*uri), std::move(*address)};
}

}  // namespace tarnix::core::inbound::http
