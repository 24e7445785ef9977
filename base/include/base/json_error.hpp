// The error of the strict JSON reader: a message and the place where reading
// stopped. line counts from 1; 0 means the place is not known. column is the
// number of bytes between the last line feed before that place and the place.
#pragma once

#include <cstddef>
#include <string>

namespace tarnix::base {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone when the
  // line is not known.
  std::string display() const;
  std::string debug() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace tarnix::base
