// The header fields of one request: an ordered multi-map whose names are kept
// in lower case. A name keeps the position of its first insertion; requests
// go out with their fields in this order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::core::xhttp {

// A token of RFC 9110 (the characters a field name may hold), not empty.
bool valid_header_name(std::string_view name);
// No control byte other than tab, and no DEL.
bool valid_header_value(std::string_view value);

class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // Adds one more value under the name.
  void append(std::string_view name, std::string value);
  // Replaces every value of the name by this one, at the place of the first;
  // adds it at the end when the name is new.
  void set(std::string_view name, std::string value);
  void set_if_absent(std::string_view name, std::string value);
  void remove(std::string_view name);

  bool contains(std::string_view name) const;
  std::optional<std::string_view> first(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace tarnix::core::xhttp
