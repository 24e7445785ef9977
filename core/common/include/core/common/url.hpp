// A small URL reader after the WHATWG URL Standard, for the URL texts of the
// configuration: name-server texts ("dot://1.2.3.4:853#dns.example") and the
// white-list entries ("https://example.com", "http://10.0.0.1:8080/").
//
// It reads what those texts use: the scheme, the authority (user info is
// skipped), the host by the standard's host parser, the explicit port, and the
// fragment; path and query are kept as written. Differences from the full
// standard: no base URL, no percent-encoding of the output, and a special
// scheme's host with characters outside ASCII is refused instead of being
// converted to Punycode.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::core {

enum class UrlHostKind {
  Domain,  // a special scheme's domain, lower-cased
  Ipv4,    // any IPv4 form of a special scheme ("10.1", "0x7f.1"), written dotted
  Ipv6,    // "[...]" in either kind of scheme, written "[compressed form]"
  Opaque,  // a non-special scheme's host as written ("1.2.3.4" is opaque there)
  Empty,   // "scheme://" with nothing before the path (non-special schemes)
};

struct Url {
  std::string scheme;  // lower case, without ':'
  // Absent when the text has no authority ("mailto:x", "dot:1.2.3.4").
  std::optional<std::string> host;  // as the URL writes it out
  UrlHostKind host_kind = UrlHostKind::Empty;
  // The parsed address for Ipv4 and Ipv6 hosts.
  std::optional<boost::asio::ip::address> ip;
  // Only an explicit port; like the standard, a special scheme's default port
  // written out ("https://x:443") counts as none.
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// The URL of `text`, or nothing when the text is not a valid absolute URL.
std::optional<Url> parse_url(std::string_view text);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21), nothing for any other scheme.
std::optional<std::uint16_t> default_port_of(std::string_view scheme);

}  // namespace tarnix::core
