/*
 * Converts proxy addresses between their value, text and wire forms, and hashes them. Text is
 * tried first as a strict IP socket address and only then as a host and port, so the helpers
 * report a mismatch as an empty optional and parse_address alone makes the error. The wire writer
 * and reader share the type bytes and must keep the same field order. Lengths are checked before
 * fields are written or dereferenced.
 */
#include "core/common/address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>

#include "base/utf8.hpp"

namespace tarnix::core {
namespace {

namespace ip = boost::asio::ip;

constexpr std::uint8_t kTypeIpv4 = 1;
constexpr std::uint8_t kTypeDomain = 3;
constexpr std::uint8_t kTypeIpv6 = 4;

// One or more decimal digits, no sign, any number of leading zeros, at most
// `max`.
template <class T>
std::optional<T> parse_decimal(std::string_view digits, T max = std::numeric_limits<T>::max()) {
  // Without this test an empty text would read as 0, and "host:" would get port 0.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value is at most max before the next multiplication and cannot
    // overflow 64 bits for the 8, 16 and 32-bit types used here. For an octet, "256" goes 2, 25,
    // 256 and is refused.
    if (value > max) return std::nullopt;
  }
  return static_cast<T>(value);
}

// Dotted quad: exactly four octets of one to three digits, no leading zero
// ("01" is refused so that no octal reading can be meant).
std::optional<ip::address_v4> parse_ipv4(std::string_view text) {
  ip::address_v4::bytes_type octets{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    auto dot = text.find('.');
    bool last = i + 1 == octets.size();
    // A dot must follow each of the first three octets and none may follow the fourth: "1.2.3"
    // fails at the third, "1.2.3.4.5" at the fourth. An empty part, as in "1..2.3", is left for
    // parse_decimal to refuse.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto part = text.substr(0, dot);
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    auto octet = parse_decimal<std::uint8_t>(part);
    if (!octet) return std::nullopt;
    octets[i] = *octet;
    if (!last) text.remove_prefix(dot + 1);
  }
  return ip::address_v4(octets);
}

// An IPv6 address without brackets, with an optional "%scope" of decimal
// digits. Interface names are not taken as scopes: what an address means must
// not depend on the host's interfaces.
std::optional<ip::address_v6> parse_ipv6(std::string_view text) {
  std::uint32_t scope = 0;
  if (auto percent = text.find('%'); percent != std::string_view::npos) {
    // A bare "%" is refused as empty digits; "%0" gives the same value as no scope at all.
    auto id = parse_decimal<std::uint32_t>(text.substr(percent + 1));
    if (!id) return std::nullopt;
    scope = *id;
    text = text.substr(0, percent);
  }
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  in6_addr raw{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &raw) != 1) return std::nullopt;
  ip::address_v6::bytes_type bytes;
  std::copy(std::begin(raw.s6_addr), std::end(raw.s6_addr), bytes.begin());
  return ip::address_v6(bytes, scope);
}

// "a.b.c.d:port" or "[v6]:port", the whole text; the port is plain digits.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::optional<ip::address> host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // With nothing after the bracket, substr yields an empty view, so "[::1]" is refused here.
    // Past this test the ':' exists, which keeps the substr at close + 2 in range.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    if (auto v6 = parse_ipv6(text.substr(1, close - 1))) host = *v6;
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (auto v4 = parse_ipv4(text.substr(0, colon))) host = *v4;
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal<std::uint16_t>(port_text);
  if (!host || !port) return std::nullopt;
  return SocketAddress{*host, *port};
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::", and an IPv4-mapped
// address with its last 32 bits dotted.
std::string ipv6_text(const ip::address_v6& address) {
  auto bytes = address.to_bytes();
  std::string out;
  if (address.is_v4_mapped()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  } else {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i)
      groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
    // Starting at length 1 means a single zero group never wins; best == groups.size() means there
    // is no run to shorten.
    std::size_t best = groups.size(), best_len = 1;
    for (std::size_t i = 0; i < groups.size();) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < groups.size() && groups[end] == 0)
        ++end;
      // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs at
      // groups 2 and 5, both of length 2, and becomes 2001:db8::1:0:0:1.
      if (end - i > best_len) best = i, best_len = end - i;
      i = end;
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (i == best) {
        out += "::";
        // The loop's own increment skips the last group of the run.
        i += best_len - 1;
        continue;
      }
      // No separator at the start or right after "::", which already ends in a colon.
      if (!out.empty() && !out.ends_with(':')) out += ':';
      out += fmt::format("{:x}", groups[i]);
    }
  }
  if (address.scope_id() != 0) out += fmt::format("%{}", address.scope_id());
  return out;
}

AddressError name_too_long() {
  return AddressError::io(base::IoError::custom(base::IoKind::InvalidInput,
                                                "address domain name longer than 255 bytes"));
}

}  // namespace

std::uint16_t Address::port() const {
  if (auto* socket = socket_address()) return socket->port;
  return domain_name()->port;
}

// The brackets keep the port apart from the colons of an IPv6 address; parse_address reads the IP
// forms back, scope id included.
std::string Address::to_string() const {
  if (auto* name = domain_name()) return fmt::format("{}:{}", name->name, name->port);
  const auto& socket = *socket_address();
  if (socket.ip.is_v4()) return fmt::format("{}:{}", socket.ip.to_v4().to_string(), socket.port);
  return fmt::format("[{}]:{}", ipv6_text(socket.ip.to_v6()), socket.port);
}

std::ostream& operator<<(std::ostream& out, const Address& address) {
  return out << address.to_string();
}

std::expected<Address, AddressError> parse_address(std::string_view text) {
  if (auto socket = parse_socket_address(text)) return *socket;
  auto fail = [text] { return std::unexpected(AddressError::parse_err(std::string(text))); };
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail();
  auto port_text = text.substr(colon + 1);
  port_text = port_text.substr(0, port_text.find(':'));
  // Only one sign is dropped; in "++80" the second '+' fails as a non-digit.
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  auto port = parse_decimal<std::uint16_t>(port_text);
  if (!port) return fail();
  return DomainName{std::string(text.substr(0, colon)), *port};
}

// Type and port take 3 bytes. A name adds its length byte and n bytes, IPv4 adds 4 and IPv6 16.
// Writers use this only to reserve space, so a name of any length gets a number here.
std::size_t encoded_address_len(const Address& address) {
  if (auto* name = address.domain_name()) return 4 + name->name.size();
  return address.socket_address()->ip.is_v4() ? 7 : 19;
}

std::expected<void, AddressError> write_address(const Address& address, base::ByteWriter& out) {
  if (auto* name = address.domain_name()) {
    // Must precede the first write, so that a failure leaves out untouched; it also makes the cast
    // of the length to one byte lossless.
    if (name->name.size() > kMaxWireNameLength) return std::unexpected(name_too_long());
    out.reserve(encoded_address_len(address));
    out.u8(kTypeDomain);
    out.u8(static_cast<std::uint8_t>(name->name.size()));
    out.text(name->name);
    out.u16_be(name->port);
    return {};
  }
  const auto& socket = *address.socket_address();
  out.reserve(encoded_address_len(address));
  if (socket.ip.is_v4()) {
    out.u8(kTypeIpv4);
    out.bytes(socket.ip.to_v4().to_bytes());
  } else {
    out.u8(kTypeIpv6);
    out.bytes(socket.ip.to_v6().to_bytes());
  }
  out.u16_be(socket.port);
  return {};
}

std::expected<base::Bytes, AddressError> write_address_to_buf(std::uint8_t frag,
                                                              const Address& address,
                                                              base::ByteSpan payload) {
  base::ByteWriter out;
  out.reserve(3 + encoded_address_len(address) + payload.size());
  out.u16_be(0);  // RSV
  out.u8(frag);
  // The datagram is built in a local writer, so on failure the three header bytes are dropped with
  // it.
  if (auto written = write_address(address, out); !written)
    return std::unexpected(std::move(written.error()));
  out.bytes(payload);
  return out.take();
}

std::expected<Address, AddressError> address_from_buf(base::ByteReader& cursor) {
  // Two bytes cover the type and, for a name, the length byte, which is why both are dereferenced
  // without a further check.
  if (cursor.remaining() < 2) return std::unexpected(AddressError::read_from_buf());
  auto type = *cursor.u8();
  switch (type) {
    case kTypeIpv4: {
      // One check for 4 address bytes and 2 port bytes; the reads below rely on it.
      if (cursor.remaining() < 6) return std::unexpected(AddressError::read_from_buf());
      ip::address_v4::bytes_type octets;
      auto raw = *cursor.bytes(octets.size());
      std::copy(raw.begin(), raw.end(), octets.begin());
      return SocketAddress{ip::address_v4(octets), *cursor.u16_be()};
    }
    case kTypeIpv6: {
      if (cursor.remaining() < 18) return std::unexpected(AddressError::read_from_buf());
      ip::address_v6::bytes_type octets;
      auto raw = *cursor.bytes(octets.size());
      std::copy(raw.begin(), raw.end(), octets.begin());
      return SocketAddress{ip::address_v6(octets), *cursor.u16_be()};
    }
    case kTypeDomain: {
      // The bytes 03 01 61 00 50 give the name "a" with port 80. A name running past the end and a
      // missing port are reported as different errors.
      auto length = *cursor.u8();
      auto name = cursor.bytes(length);
      if (!name) return std::unexpected(AddressError::domain_invalid_encoding());
      auto port = cursor.u16_be();
      if (!port) return std::unexpected(AddressError::read_from_buf());
      if (!base::is_valid_utf8(*name))
        return std::unexpected(AddressError::domain_invalid_encoding());
      return DomainName{std::string(base::as_text(*name)), *port};
    }
    default:
      return std::unexpected(AddressError::type_not_supported(type));
  }
}

}  // namespace tarnix::core

std::size_t std::hash<tarnix::core::Address>::operator()(
    const tarnix::core::Address& address) const noexcept {
  // boost's hash_combine mixing step over the parts' own hashes.
  std::size_t seed = address.value().index();
  // The result depends on the order of the mixed parts, so equal addresses must take the same path
  // through the branches below.
  auto mix = [&seed](std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(address.port());
  if (const auto* socket = address.socket_address()) {
    if (socket->ip.is_v4()) {
      mix(socket->ip.to_v4().to_uint());
    } else {
      const auto v6 = socket->ip.to_v6();
      const auto bytes = v6.to_bytes();
      mix(std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      // Equality compares the scope id, so addresses differing only in it should spread over
      // different hashes.
      mix(v6.scope_id());
    }
  } else {
    mix(std::hash<std::string_view>{}(address.domain_name()->name));
  }
  return seed;
}
