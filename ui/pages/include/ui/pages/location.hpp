// Locations: a route path with optional query parameters, as pages hand them
// to the navigator ("/tarnix?type=share&auto=false&param=eyJpZCI6MTJ9").
// Values are percent-encoded in the location text and decoded when read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::ui {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// A location taken apart.
struct RouteParams {
  std::string location;  // the whole text, as navigated to
  std::string path;      // up to the first "?"
  QueryItems query;      // decoded keys and values, in their order

  // The value of the first parameter with the key; none when it is absent.
  std::optional<std::string> value(std::string_view key) const;
};

// Splits at "?", "&" and the first "=" of each item and percent-decodes keys
// and values. A "+" stays a "+" (base64 values keep their meaning even when
// written unencoded), a malformed escape stays as written, a "#" ends the
// query, and an item without "=" has an empty value.
RouteParams parseLocation(std::string_view location);

// The location of a path with its parameters in the given order; keys and
// values are percent-encoded except for the unreserved characters, so "+",
// "/" and "=" of a base64 value come back unchanged from parseLocation.
std::string buildLocation(std::string_view path, const QueryItems& query = {});

struct LineParamError {
  std::string text;  // what was wrong, for the log
};

// The JSON text a "param" value carries: the inverse of encodeLineParam
// (standard base64 of the UTF-8 bytes). Anything that is not strict base64
// fails.
std::expected<std::string, LineParamError> decodeLineParam(std::string_view value);

}  // namespace tarnix::ui
