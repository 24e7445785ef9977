// The SOCKS5 vocabulary shared by the SOCKS inbound and the SOCKS5 client of
// the outbounds: the reply code, the codec error, and the reply a server sends
// for an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "core/error/address_error.hpp"

namespace tarnix::core {

// REP of a SOCKS5 reply, one byte on the wire.
class Socks5Reply {
 public:
  // Declaration order is the code order: Succeeded is 0x00, AddressTypeNotSupported 0x08.
  enum class Kind : std::uint8_t {
    Succeeded,
    GeneralFailure,
    ConnectionNotAllowed,
    NetworkUnreachable,
    HostUnreachable,
    ConnectionRefused,
    TtlExpired,
    CommandNotSupported,
    AddressTypeNotSupported,
    OtherReply,  // any other code, kept as it came
  };

  // A named reply; for OtherReply use other_reply() or from_byte().
  constexpr Socks5Reply(Kind kind) : kind_(kind), code_(static_cast<std::uint8_t>(kind)) {}
  static constexpr Socks5Reply other_reply(std::uint8_t code) { return {Kind::OtherReply, code}; }
  // 0x00..0x08 give their named reply, 0x09..0xff OtherReply.
  static constexpr Socks5Reply from_byte(std::uint8_t code) {
    return code <= static_cast<std::uint8_t>(Kind::AddressTypeNotSupported)
               ? Socks5Reply(static_cast<Kind>(code))
               : other_reply(code);
  }

  constexpr Kind kind() const { return kind_; }
  constexpr std::uint8_t to_byte() const { return code_; }

  std::string display() const;
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend constexpr bool operator==(const Socks5Reply&, const Socks5Reply&) = default;

 private:
  constexpr Socks5Reply(Kind kind, std::uint8_t code) : kind_(kind), code_(code) {}

  Kind kind_;
  std::uint8_t code_;
};

// The error of the SOCKS5 codec, server and client side.
class SocksError {
 public:
  // The declaration order is fixed.
  enum class Kind {
    IoError,
    AddressErr,
    UnsupportedSocksVersion,       // the version byte
    UnsupportedCommand,            // the command byte
    UnsupportedPasswdAuthVersion,  // the version byte
    PasswdAuthInvalidRequest,
    NoAcceptableAuthMethod,  // the method the server chose
    PasswdAuthFailed,        // the status byte
    Reply,
  };
  using Payload =
      std::variant<std::monostate, std::uint8_t, base::IoError, AddressError, Socks5Reply>;

  static SocksError io_error(base::IoError error) {
    return {Kind::IoError, Payload(std::in_place_type<base::IoError>, std::move(error))};
  }
  static SocksError address_err(AddressError error) {
    return {Kind::AddressErr, Payload(std::in_place_type<AddressError>, std::move(error))};
  }
  static SocksError unsupported_socks_version(std::uint8_t version) {
    return with_byte(Kind::UnsupportedSocksVersion, version);
  }
  static SocksError unsupported_command(std::uint8_t command) {
    return with_byte(Kind::UnsupportedCommand, command);
  }
  static SocksError unsupported_passwd_auth_version(std::uint8_t version) {
    return with_byte(Kind::UnsupportedPasswdAuthVersion, version);
  }
  static SocksError passwd_auth_invalid_request() { return {Kind::PasswdAuthInvalidRequest, {}}; }
  static SocksError no_acceptable_auth_method(std::uint8_t method) {
    return with_byte(Kind::NoAcceptableAuthMethod, method);
  }
  static SocksError passwd_auth_failed(std::uint8_t status) {
    return with_byte(Kind::PasswdAuthFailed, status);
  }
  static SocksError reply(Socks5Reply reply) {
    return {Kind::Reply, Payload(std::in_place_type<Socks5Reply>, reply)};
  }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  std::string display() const;
  std::string debug() const;
  static std::string_view name(Kind kind);

  // Carried as an I/O error of kind Other that displays this error's text.
  base::IoError to_io_error() const;

  friend bool operator==(const SocksError&, const SocksError&) = default;

 private:
  SocksError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static SocksError with_byte(Kind kind, std::uint8_t byte) {
    return {kind, Payload(std::in_place_type<std::uint8_t>, byte)};
  }

  Kind kind_;
  Payload payload_;
};

// The reply code a SOCKS5 server sends for an error: a refused connection is
// ConnectionRefused, an unknown command CommandNotSupported, a Reply its own
// code, everything else GeneralFailure.
Socks5Reply socks5_error_reply(const SocksError& error);

}  // namespace tarnix::core
