// The proxy address: where a proxied connection or datagram goes, either an
// IP socket address or a domain name with a port, and its codecs.
//
// Wire form, the address encoding of SOCKS5 (RFC 1928 section 5), integers
// big-endian:
//   ATYP   1 byte    1 = IPv4, 3 = domain name, 4 = IPv6
//   addr   4 bytes | length byte n (0..255) + n name bytes | 16 bytes
//   port   2 bytes
// It serves the Shadowsocks request header and UDP packets, SOCKS5 requests,
// replies and UDP datagrams, and the AnyTLS stream-open frame.
//
// Text form: "name:port", "a.b.c.d:port", "[v6]:port" (RFC 5952 notation; an
// IPv4-mapped address keeps its dotted tail, a scope id follows as "%id").
#pragma once

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/error/address_error.hpp"

namespace tarnix::core {

// An IPv4 or IPv6 address with a port. The scope id of an IPv6 address is kept
// when a text names one; the wire form neither carries nor writes it.
struct SocketAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// A host name with a port. The name is kept exactly as given: no case
// folding, no removal of a trailing dot, no check beyond UTF-8 on the wire.
struct DomainName {
  std::string name;
  std::uint16_t port = 0;

  friend bool operator==(const DomainName&, const DomainName&) = default;
};

class Address {
 public:
  using Value = std::variant<SocketAddress, DomainName>;

  // 0.0.0.0:0, so that records holding an address can be default-built.
  Address() = default;
  Address(SocketAddress address) : value_(std::move(address)) {}
  Address(DomainName name) : value_(std::move(name)) {}

  static Address ip(boost::asio::ip::address ip, std::uint16_t port) {
    return SocketAddress{ip, port};
  }
  static Address domain(std::string name, std::uint16_t port) {
    return DomainName{std::move(name), port};
  }

  const Value& value() const { return value_; }
  // Null when the address is of the other kind.
  const SocketAddress* socket_address() const { return std::get_if<SocketAddress>(&value_); }
  const DomainName* domain_name() const { return std::get_if<DomainName>(&value_); }
  std::uint16_t port() const;

  // The text form of the header comment.
  std::string to_string() const;

  friend bool operator==(const Address&, const Address&) = default;

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& out, const Address& address);

// The longest name the wire form can carry.
inline constexpr std::size_t kMaxWireNameLength = 255;

// Reads the text form of an outbound record's "addr" or "server". First the
// whole text as an IP socket address ("a.b.c.d:port", "[v6]:port",
// "[v6%scope]:port"); otherwise a host and a port split at ':': the host is
// everything before the first ':' as it is (possibly empty), the port is the
// part up to the next ':' (further parts are ignored) and must be one or more
// decimal digits, optionally after one '+', at most 65535. Any other text
// fails with AddressParseErr carrying the whole text.
std::expected<Address, AddressError> parse_address(std::string_view text);

// Bytes of the wire form: 7 for IPv4, 19 for IPv6, 4 + n for a name of n
// bytes (a name longer than kMaxWireNameLength has no wire form).
std::size_t encoded_address_len(const Address& address);

// Appends the wire form. A name longer than kMaxWireNameLength cannot be
// written, not even truncated: that fails with an Io error of kind
// InvalidInput and leaves `out` as it was.
std::expected<void, AddressError> write_address(const Address& address, base::ByteWriter& out);

// A SOCKS5 UDP datagram (RFC 1928 section 7): RSV 00 00, FRAG, the address in
// wire form, then the payload, in a buffer of exactly that size. Fails as
// write_address does.
std::expected<base::Bytes, AddressError> write_address_to_buf(std::uint8_t frag,
                                                              const Address& address,
                                                              base::ByteSpan payload);

// Reads one address in wire form; on success the cursor stands just after the
// port. Errors:
//   AddressReadFromBuf            fewer than 2 bytes, or a short IPv4, IPv6 or
//                                 port field
//   AddressDomainInvalidEncoding  a name length beyond the remaining bytes, or
//                                 name bytes that are not UTF-8 (checked after
//                                 the port has been read)
//   AddressTypeNotSupported       any other ATYP
// After an error the cursor's position is of no further use.
std::expected<Address, AddressError> address_from_buf(base::ByteReader& cursor);

// Reads one address in wire form from a stream, each field with one exact
// read (a name and its port in one read of n + 2 bytes). Errors:
//   the stream ends first   UnexpectedEof, "early eof"
//   a failing read          that read's error, unchanged
//   any other ATYP          Other, "address typr not support"
//   name bytes not UTF-8    Other, "address read error"
boost::asio::awaitable<base::IoResult<Address>> read_address_from_stream(base::ByteStream& stream);

}  // namespace tarnix::core

template <>
struct fmt::formatter<tarnix::core::Address> : fmt::formatter<std::string_view> {
  auto format(const tarnix::core::Address& address, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
  }
};

// Hashes every part that equality compares (kind, IP with its IPv6 scope id,
// name, port), so that an Address keys hash maps and sets.
template <>
struct std::hash<tarnix::core::Address> {
  std::size_t operator()(const tarnix::core::Address& address) const noexcept;
};
