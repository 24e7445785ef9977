// The error of the local inbounds (TUN, SOCKS, HTTP, local DNS): of one
// connection, or of starting the inbounds. It travels inside CoreError.
//
// HttpErr carries the HTTP library's error as an IoError: the library
// reports error codes, and its text is the code's message.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "base/task.hpp"
#include "core/error/socks4_error.hpp"
#include "core/error/socks_error.hpp"

namespace tarnix::core {

class InboundError {
 public:
  // The declaration order is fixed.
  enum class Kind {
    TunErr,
    TransConfig,
    NotSupportProtocol,
    NoFocusOutBound,
    AuthDeny,
    SocksErr,
    Socks4Err,
    Io,
    JoinErr,
    HttpErr,
    LocalDnsErr,
  };
  using Payload = std::variant<std::monostate, std::string, SocksError, Socks4Error, base::IoError,
                               base::JoinError>;

  // The wrapped errors of the codecs, the sockets and the tasks.
  InboundError(SocksError error)
      : InboundError(Kind::SocksErr, Payload(std::in_place_type<SocksError>, std::move(error))) {}
  InboundError(Socks4Error error)
      : InboundError(Kind::Socks4Err, Payload(std::in_place_type<Socks4Error>, std::move(error))) {}
  InboundError(base::IoError error)
      : InboundError(Kind::Io, Payload(std::in_place_type<base::IoError>, std::move(error))) {}
  InboundError(base::JoinError error)
      : InboundError(Kind::JoinErr,
                     Payload(std::in_place_type<base::JoinError>, std::move(error))) {}

  static InboundError tun_err(std::string text) { return with_text(Kind::TunErr, std::move(text)); }
  static InboundError trans_config(std::string text) {
    return with_text(Kind::TransConfig, std::move(text));
  }
  static InboundError not_support_protocol(std::string text) {
    return with_text(Kind::NotSupportProtocol, std::move(text));
  }
  static InboundError no_focus_out_bound() { return {Kind::NoFocusOutBound, {}}; }
  static InboundError auth_deny(std::string text) {
    return with_text(Kind::AuthDeny, std::move(text));
  }
  static InboundError socks_err(SocksError error) { return InboundError(std::move(error)); }
  static InboundError socks4_err(Socks4Error error) { return InboundError(std::move(error)); }
  static InboundError io(base::IoError error) { return InboundError(std::move(error)); }
  static InboundError join_err(base::JoinError error) { return InboundError(std::move(error)); }
  static InboundError http_err(base::IoError error) {
    return {Kind::HttpErr, Payload(std::in_place_type<base::IoError>, std::move(error))};
  }
  static InboundError local_dns_err(std::string text) {
    return with_text(Kind::LocalDnsErr, std::move(text));
  }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  std::string display() const;
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend bool operator==(const InboundError&, const InboundError&) = default;

 private:
  InboundError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static InboundError with_text(Kind kind, std::string text) {
    return {kind, Payload(std::in_place_type<std::string>, std::move(text))};
  }

  Kind kind_;
  Payload payload_;
};

}  // namespace tarnix::core
