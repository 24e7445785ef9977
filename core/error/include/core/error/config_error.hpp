// The error of reading JSON configuration: the core configuration and the
// outbound record.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/json_error.hpp"
#include "base/task.hpp"

namespace tarnix::core {

// A kind with the payload that belongs to it: JoinErr holds a JoinError, ConfigJsonFormat a
// JsonError and the other four kinds a text, so no kind is without a payload.
class ConfigError {
 public:
  // The declaration order is fixed.
  enum class Kind {
    JoinErr,
    ConfigJsonFormat,
    NoConfigFile,
    ParamError,
    NotSupport,
    Todo,
  };
  using Payload = std::variant<std::string, base::JoinError, base::JsonError>;

  // The JSON reader's error, as every configuration reader passes it on.
  ConfigError(base::JsonError error)
      : kind_(Kind::ConfigJsonFormat),
        payload_(std::in_place_type<base::JsonError>, std::move(error)) {}

  static ConfigError join_err(base::JoinError error) {
    return {Kind::JoinErr, Payload(std::in_place_type<base::JoinError>, std::move(error))};
  }
  static ConfigError json_format(base::JsonError error) { return ConfigError(std::move(error)); }
  static ConfigError no_config_file(std::string text) {
    return with_text(Kind::NoConfigFile, std::move(text));
  }
  static ConfigError param_error(std::string text) {
    return with_text(Kind::ParamError, std::move(text));
  }
  static ConfigError not_support(std::string text) {
    return with_text(Kind::NotSupport, std::move(text));
  }
  static ConfigError todo(std::string text) { return with_text(Kind::Todo, std::move(text)); }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  std::string display() const;
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  // Private because it does not check that the payload's type suits the kind; the factories and
  // the JSON constructor keep the two matched.
  ConfigError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static ConfigError with_text(Kind kind, std::string text) {
    return {kind, Payload(std::in_place_type<std::string>, std::move(text))};
  }

  Kind kind_;
  Payload payload_;
};

}  // namespace tarnix::core
