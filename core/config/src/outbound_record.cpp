/*
 * Reads one outbound line from JSON into an Outbound and turns a JSON failure into a ConfigError.
 */
#include "core/config/outbound_record.hpp"

namespace tarnix::core::config {

namespace json = base::json;

// A missing "ratelimit" becomes an empty optional rather than 0; the other four keys are required.
const json::Record<Outbound>& json_record(std::type_identity<Outbound>) {
  static constexpr json::Field<Outbound> fields[] = {
      json::required<&Outbound::id>("id"),
      json::required<&Outbound::tag>("tag"),
      json::required<&Outbound::settings>("settings"),
      json::required<&Outbound::type>("type"),
      json::defaulted<&Outbound::ratelimit, &json::value_init<std::optional<std::int32_t>>>(
          "ratelimit"),
  };
  static constexpr json::Record<Outbound> record{"struct Outbound", fields};
  return record;
}

std::expected<Outbound, ConfigError> parse_outbound_record(std::string_view text) {
  auto record = json::read_document<Outbound>(text);
  // The JSON error is moved into the ConfigError, so its detail still reaches the caller.
  if (!record) return std::unexpected(ConfigError::json_format(std::move(record.error())));
  return std::move(*record);
}

}  // namespace tarnix::core::config
