// How the error enumerations render themselves: each keeps one table of Debug
// names and Display templates in declaration order, and these helpers fill a
// template with the payload's Display text and build the Debug form from the
// name and the payload's Debug form.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/debug_text.hpp"
#include "base/task.hpp"

namespace tarnix::core::detail {

// In a Display template {} takes the payload's Display text (a number in
// decimal) and {:#x} a byte as "0x" and lower-case hex digits without padding.
// The templates hold no other braces.
struct VariantText {
  std::string_view name;
  std::string_view display;
};

template <class Kind, std::size_t N>
const VariantText& text_of(const VariantText (&table)[N], Kind kind) {
  return table[static_cast<std::size_t>(kind)];
}

inline std::string payload_debug(const std::string& text) {
  return base::debug_quote(text);
}
inline std::string payload_debug(std::uint8_t byte) {
  return std::to_string(byte);
}
inline std::string payload_debug(const base::JoinError& e) {
  return e.is_cancelled() ? std::string("Cancelled")
                          : fmt::format("Panic({})", base::debug_quote(e.what()));
}
template <class T>
requires requires(const T& v) {
  v.debug();
}
std::string payload_debug(const T& value) {
  return value.debug();
}

inline const std::string& payload_display(const std::string& text) {
  return text;
}
inline unsigned payload_display(std::uint8_t byte) {
  return byte;
}
inline std::string payload_display(const base::JoinError& e) {
  return e.text();
}
template <class T>
requires requires(const T& v) {
  v.display();
}
std::string payload_display(const T& value) {
  return value.display();
}

template <class... Payload>
std::string render_display(std::string_view tmpl, const std::variant<Payload...>& payload) {
  return std::visit(
      [&](const auto& p) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>)
          return fmt::format(fmt::runtime(tmpl));
        else
          return fmt::format(fmt::runtime(tmpl), payload_display(p));
      },
      payload);
}

// Name alone without a payload, else Name(payload's Debug form).
template <class... Payload>
std::string render_debug(std::string_view name, const std::variant<Payload...>& payload) {
  return std::visit(
      [&](const auto& p) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>)
          return std::string(name);
        else
          return fmt::format("{}({})", name, payload_debug(p));
      },
      payload);
}

}  // namespace tarnix::core::detail
