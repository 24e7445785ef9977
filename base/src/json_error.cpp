#include "base/json_error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace tarnix::base {

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), line, column);
}

}  // namespace tarnix::base
