// The error of turning an outbound record into a protocol chain and of the
// outbound protocols' own setup. It travels inside CoreError, and as an I/O
// error of kind Other inside the outbound code (to_io_error).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"

namespace tarnix::core {

class OutboundError {
 public:
  // The declaration order is fixed. Every variant but NoFocus
  // carries a text.
  enum class Kind {
    SpecParseError,
    ParseMethodErr,
    TransConfig,
    FoundFocusByTag,  // the tag
    NoFocus,
    SetOutboundList,
    NotSupportProtocal,
    ShadowTlsErr,
    AnyTlsErr,
    VlessErr,
    TlsErr,
  };
  using Payload = std::variant<std::monostate, std::string>;

  static OutboundError spec_parse_error(std::string text) {
    return with_text(Kind::SpecParseError, std::move(text));
  }
  static OutboundError parse_method_err(std::string text) {
    return with_text(Kind::ParseMethodErr, std::move(text));
  }
  static OutboundError trans_config(std::string text) {
    return with_text(Kind::TransConfig, std::move(text));
  }
  static OutboundError found_focus_by_tag(std::string tag) {
    return with_text(Kind::FoundFocusByTag, std::move(tag));
  }
  static OutboundError no_focus() { return {Kind::NoFocus, {}}; }
  static OutboundError set_outbound_list(std::string text) {
    return with_text(Kind::SetOutboundList, std::move(text));
  }
  static OutboundError not_support_protocal(std::string text) {
    return with_text(Kind::NotSupportProtocal, std::move(text));
  }
  static OutboundError shadow_tls_err(std::string text) {
    return with_text(Kind::ShadowTlsErr, std::move(text));
  }
  static OutboundError any_tls_err(std::string text) {
    return with_text(Kind::AnyTlsErr, std::move(text));
  }
  static OutboundError vless_err(std::string text) {
    return with_text(Kind::VlessErr, std::move(text));
  }
  static OutboundError tls_err(std::string text) {
    return with_text(Kind::TlsErr, std::move(text));
  }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The text payload; empty for NoFocus.
  const std::string& text() const;

  std::string display() const;
  std::string debug() const;
  static std::string_view name(Kind kind);

  // Carried as an I/O error of kind Other that displays this error's text.
  base::IoError to_io_error() const;

  friend bool operator==(const OutboundError&, const OutboundError&) = default;

 private:
  OutboundError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static OutboundError with_text(Kind kind, std::string text) {
    return {kind, Payload(std::in_place_type<std::string>, std::move(text))};
  }

  Kind kind_;
  Payload payload_;
};

}  // namespace tarnix::core
