// Pieces of the error texts that several error types share.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace tarnix::tls::detail {

// Lower-case hex, two digits a byte, no separators.
inline std::string hex_text(base::ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes)
    fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// "[a, b, c]" of each item's debug form.
template <class T, class Debug>
std::string debug_list(const std::vector<T>& items, Debug debug) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace tarnix::tls::detail
