// The error of the core's operations (runtime, Setup, Start), with its Debug
// form (the variant's name and payload) and its Display text.
#pragma once

#include <string>
#include <string_view>

namespace tarnix::core {

// Declaration order is part of the contract.
enum class CoreErrorKind {
  JoinErr,
  Config,
  LoadAclRule,
  LogSetUp,
  DnsResolve,
  OutBoundError,
  InboundError,
  PingError,
  ApiError,
  SetUpErr,
  BuildRuntime,
  NoSupport,
  Todo,
  DnsQuery,
  Ignore,
  Unknow,
};

class CoreError {
 public:
  static CoreError with_text(CoreErrorKind kind, std::string text) {
    return {kind, std::move(text)};
  }
  static CoreError setup(std::string text) { return {CoreErrorKind::SetUpErr, std::move(text)}; }
  static CoreError bare(CoreErrorKind kind) { return {kind, {}}; }

  CoreErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  std::string display() const;
  std::string debug() const;

 private:
  CoreError(CoreErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  CoreErrorKind kind_;
  std::string text_;
};

std::string_view debug_name(CoreErrorKind kind);

// A text payload's Debug form: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace tarnix::core
