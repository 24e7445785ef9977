/*
 * Keeps header fields as an ordered list of name and value pairs in which a name may repeat. Names
 * are folded to lower case on entry and on lookup, so matching ignores case while values stay as
 * given. The two validity checks stand apart: the map never calls them, so a caller runs them
 * before it adds outside text.
 */
#include "core/relay/xhttp/header_map.hpp"

#include <algorithm>

namespace tarnix::core::xhttp {
namespace {

std::string lower_header_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61); '@' becomes 0x60 and '[' becomes 0x7b, both
  // outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return token_char(static_cast<unsigned char>(c));
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Refuses CR, LF and NUL; an empty value and bytes from 0x80 up pass.
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

void HeaderMap::append(std::string_view name, std::string value) {
  fields_.emplace_back(lower_header_name(name), std::move(value));
}

void HeaderMap::set(std::string_view name, std::string value) {
  const std::string key = lower_header_name(name);
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.first == key; });
  if (first == fields_.end()) {
    fields_.emplace_back(key, std::move(value));
    return;
  }
  first->second = std::move(value);
  // The first match keeps its place with the new value; only later duplicates go.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return f.first == key; }),
                fields_.end());
}

void HeaderMap::set_if_absent(std::string_view name, std::string value) {
  if (!contains(name)) append(name, std::move(value));
}

void HeaderMap::remove(std::string_view name) {
  const std::string key = lower_header_name(name);
  std::erase_if(fields_, [&](const Field& f) { return f.first == key; });
}

bool HeaderMap::contains(std::string_view name) const {
  return first(name).has_value();
}

// The view points into the map, so it must not be used after the field is changed or removed.
std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  const std::string key = lower_header_name(name);
  for (const auto& [n, v] : fields_)
    if (n == key) return std::string_view(v);
  return std::nullopt;
}

}  // namespace tarnix::core::xhttp
