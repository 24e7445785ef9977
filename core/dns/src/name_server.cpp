/*
 * Turns the text of a name server setting into an entry with address, port and transport.
 * parse_name_server tries the URL form, then a plain address, then two preset names, and returns
 * nothing if none fits. Addresses must be literal, since no host name is looked up here. The small
 * parsers report bad input as an empty optional, which the public functions pass on.
 */
#include "core/dns/name_server.hpp"

#include <boost/system/error_code.hpp>
#include <charconv>

#include "core/common/url.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::core::dns {

namespace ip = boost::asio::ip;

namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kDnsOverTlsPort = 853;

// An address that takes the whole text. Scoped IPv6 forms ("fe80::1%eth0")
// are not addresses of a name server text.
std::optional<ip::address_v4> v4_of(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<ip::address_v6> v6_of(std::string_view text) {
  // make_address_v6 would itself accept a zone, so the percent sign is refused beforehand.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<ip::address> ip_of(std::string_view text) {
  if (auto v4 = v4_of(text)) return ip::address(*v4);
  if (auto v6 = v6_of(text)) return ip::address(*v6);
  return std::nullopt;
}

// A port of decimal digits only, 0 to 65535.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Catches values that do not fit: "65536" is out of range and gives nothing, while "053" is read
  // as 53.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// UDP entries carry no TLS name and have the last field set; the TLS and HTTPS entries built in
// this file have it cleared.
NameServerEntry plain(ip::address address, std::uint16_t port) {
  return {address, port, DnsTransport::Udp, std::nullopt, true};
}

// "dot://1.2.3.4:853#name" and its kin. The fragment is required; an empty
// one is kept as an empty name, which the resolver then refuses to connect
// with.
std::optional<NameServerEntry> url_form(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->host || !url->port || !url->fragment) return std::nullopt;
  DnsTransport transport;
  if (url->scheme == "dot" || url->scheme == "dots") {
    transport = DnsTransport::Tls;
  } else if (url->scheme == "doh" || url->scheme == "dohs") {
    transport = DnsTransport::Https;
  } else {
    return std::nullopt;
  }
  // The host as the URL writes it: an IPv6 host comes in brackets and is no
  // address in that form.
  auto address = ip_of(*url->host);
  if (!address) return std::nullopt;
  return NameServerEntry{*address, *url->port, transport, *url->fragment, false};
}

std::optional<NameServerEntry> plain_form(std::string_view text) {
  auto address = parse_server_address(text);
  if (!address) return std::nullopt;
  return plain(address->address(), address->port());
}

std::optional<NameServerEntry> preset(std::string_view text) {
  if (text != "alidns" && text != "ali_tls") return std::nullopt;
  // Both presets share one address from the build settings; if that is not a literal address,
  // neither preset is recognised.
  auto address = ip_of(build::kPresetDns);
  if (!address) return std::nullopt;
  if (text == "alidns") return plain(*address, kDnsPort);
  return NameServerEntry{*address, kDnsOverTlsPort, DnsTransport::Tls,
                         std::string(build::kPresetDnsTlsName), false};
}

}  // namespace

std::string_view transport_name(DnsTransport transport) {
  switch (transport) {
    case DnsTransport::Udp:
      return "udp";
    case DnsTransport::Tls:
      return "tls";
    case DnsTransport::Https:
      return "https";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

std::optional<ip::udp::endpoint> parse_server_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    // In "[::1]:53" the "]:" is found at 4, so the address is the three characters from 1, "::1",
    // and the port starts at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto v6 = v6_of(text.substr(1, close - 1));
    auto port = port_of(text.substr(close + 2));
    if (!v6 || !port) return std::nullopt;
    return ip::udp::endpoint(*v6, *port);
  }
  // Without brackets only IPv4 is accepted, so "::1:53" fails: "::1" before the last colon is no
  // IPv4 address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto v4 = v4_of(text.substr(0, colon));
  auto port = port_of(text.substr(colon + 1));
  if (!v4 || !port) return std::nullopt;
  return ip::udp::endpoint(*v4, *port);
}

// The whole text is tried as an address first, so "2001:db8::1:53" is one IPv6 address on port 53,
// not "2001:db8::1" with a port. An IPv6 address needs brackets to carry a port.
std::optional<ip::udp::endpoint> parse_server_address(std::string_view text) {
  if (auto v4 = v4_of(text)) return ip::udp::endpoint(*v4, kDnsPort);
  if (auto v6 = v6_of(text)) return ip::udp::endpoint(*v6, kDnsPort);
  return parse_server_socket_address(text);
}

std::optional<NameServerEntry> parse_name_server(std::string_view text) {
  if (auto entry = url_form(text)) return entry;
  if (auto entry = plain_form(text)) return entry;
  return preset(text);
}

}  // namespace tarnix::core::dns
