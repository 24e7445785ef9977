// The SOCKS4 vocabulary of the SOCKS inbound: the result code of a reply and
// the error of the request reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"

namespace tarnix::core {

// CD of a SOCKS4 reply, one byte on the wire.
class Socks4Reply {
 public:
  enum class Kind : std::uint8_t {
    RequestGranted,                  // 0x5a
    RequestRejectedOrFailed,         // 0x5b
    RequestRejectedCannotConnect,    // 0x5c
    RequestRejectedDifferentUserId,  // 0x5d
    Other,                           // any other code, kept as it came
  };

  // A named result; for Other use other() or from_byte().
  constexpr Socks4Reply(Kind kind)
      : kind_(kind), code_(static_cast<std::uint8_t>(kFirstCode + static_cast<int>(kind))) {}
  static constexpr Socks4Reply other(std::uint8_t code) { return {Kind::Other, code}; }
  // 0x5a..0x5d give their named result, any other byte Other.
  static constexpr Socks4Reply from_byte(std::uint8_t code) {
    return code >= kFirstCode && code < kFirstCode + static_cast<int>(Kind::Other)
               ? Socks4Reply(static_cast<Kind>(code - kFirstCode))
               : other(code);
  }

  constexpr Kind kind() const { return kind_; }
  constexpr std::uint8_t to_byte() const { return code_; }

  std::string display() const;
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend constexpr bool operator==(const Socks4Reply&, const Socks4Reply&) = default;

 private:
  static constexpr int kFirstCode = 0x5a;
  constexpr Socks4Reply(Kind kind, std::uint8_t code) : kind_(kind), code_(code) {}

  Kind kind_;
  std::uint8_t code_;
};

// The error of the SOCKS4 request reader.
class Socks4Error {
 public:
  // The declaration order is fixed.
  enum class Kind {
    IoError,
    AddressHostInvalidEncoding,
    UnsupportedSocksVersion,  // the version byte
    UnsupportedCommand,       // the command byte
    Result,
  };
  using Payload = std::variant<std::monostate, std::uint8_t, base::IoError, Socks4Reply>;

  static Socks4Error io_error(base::IoError error) {
    return {Kind::IoError, Payload(std::in_place_type<base::IoError>, std::move(error))};
  }
  static Socks4Error address_host_invalid_encoding() {
    return {Kind::AddressHostInvalidEncoding, {}};
  }
  static Socks4Error unsupported_socks_version(std::uint8_t version) {
    return {Kind::UnsupportedSocksVersion, Payload(std::in_place_type<std::uint8_t>, version)};
  }
  static Socks4Error unsupported_command(std::uint8_t command) {
    return {Kind::UnsupportedCommand, Payload(std::in_place_type<std::uint8_t>, command)};
  }
  static Socks4Error result(Socks4Reply reply) {
    return {Kind::Result, Payload(std::in_place_type<Socks4Reply>, reply)};
  }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  std::string display() const;
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend bool operator==(const Socks4Error&, const Socks4Error&) = default;

 private:
  Socks4Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace tarnix::core
