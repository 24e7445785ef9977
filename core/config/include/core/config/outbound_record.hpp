// One proxy line as the desktop side sends it in Start and Ping. Its settings
// text is still encrypted under the user's token when read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "core/error/config_error.hpp"

namespace tarnix::core::config {

struct Outbound {
  std::int64_t id = 0;
  std::string tag;
  std::string settings;
  std::string type;  // kept, not interpreted
  // Bandwidth limit; applied only when present and above 0.
  std::optional<std::int32_t> ratelimit;
};

std::expected<Outbound, ConfigError> parse_outbound_record(std::string_view text);

const base::json::Record<Outbound>& json_record(std::type_identity<Outbound>);

}  // namespace tarnix::core::config
