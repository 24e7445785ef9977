// The error of the core's operations (runtime, Setup, Start), with its Debug
// form (the variant's name and payload) and its Display text. The errors of
// the configuration, the outbounds, the inbounds, the tasks and the runtime's
// I/O are carried whole, so that both forms show the inner value.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/debug_text.hpp"
#include "base/io_error.hpp"
#include "base/task.hpp"
#include "core/error/config_error.hpp"
#include "core/error/inbound_error.hpp"
#include "core/error/outbound_error.hpp"

namespace tarnix::core {

// The declaration order is fixed.
enum class CoreErrorKind {
  JoinErr,        // base::JoinError
  Config,         // ConfigError
  LoadAclRule,    // text
  LogSetUp,       // text
  DnsResolve,     // text: the name
  OutBoundError,  // OutboundError
  InboundError,   // InboundError
  PingError,
  ApiError,      // text
  SetUpErr,      // text
  BuildRuntime,  // IoError
  NoSupport,     // text
  Todo,          // text
  DnsQuery,      // text, shown in Debug only
  Ignore,
  Unknow,
};

class CoreError {
 public:
  using Kind = CoreErrorKind;
  using Payload = std::variant<std::monostate, std::string, base::JoinError, ConfigError,
                               OutboundError, InboundError, base::IoError>;

  // The wrapped errors.
  CoreError(base::JoinError error) : CoreError(Kind::JoinErr, std::move(error)) {}
  CoreError(ConfigError error) : CoreError(Kind::Config, std::move(error)) {}
  CoreError(OutboundError error) : CoreError(Kind::OutBoundError, std::move(error)) {}
  CoreError(InboundError error) : CoreError(Kind::InboundError, std::move(error)) {}
  CoreError(base::IoError error) : CoreError(Kind::BuildRuntime, std::move(error)) {}

  // A variant that carries a text: LoadAclRule, LogSetUp, DnsResolve,
  // ApiError, SetUpErr, NoSupport, Todo, DnsQuery. Any other kind is a
  // programming error and aborts.
  static CoreError with_text(Kind kind, std::string text);
  // A variant without payload: PingError, Ignore, Unknow. Any other kind aborts.
  static CoreError bare(Kind kind);
  static CoreError setup(std::string text) { return with_text(Kind::SetUpErr, std::move(text)); }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The text payload; empty for a variant without one.
  const std::string& text() const;

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  template <class T>
  CoreError(Kind kind, T payload)
      : kind_(kind), payload_(std::in_place_type<T>, std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

std::string_view debug_name(CoreErrorKind kind);

// A text payload's Debug form: quoted, with quotes, backslashes and control
// characters escaped.
using base::debug_quote;

}  // namespace tarnix::core
