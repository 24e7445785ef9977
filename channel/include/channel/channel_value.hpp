// The values the shell and the UI exchange over their channels: null, bool,
// 32- and 64-bit signed integers, UTF-8 strings, lists and maps with string
// keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tarnix::channel {

struct ChannelValue;
using ChannelList = std::vector<ChannelValue>;
using ChannelMap = std::map<std::string, ChannelValue, std::less<>>;

struct ChannelValue {
  using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::string,
                               ChannelList, ChannelMap>;
  Variant value;

  ChannelValue() = default;
  ChannelValue(bool b) : value(b) {}
  ChannelValue(std::int32_t i) : value(i) {}
  ChannelValue(std::int64_t i) : value(i) {}
  ChannelValue(std::string s) : value(std::move(s)) {}
  ChannelValue(const char* s) : value(std::string(s)) {}
  ChannelValue(ChannelList l) : value(std::move(l)) {}
  ChannelValue(ChannelMap m) : value(std::move(m)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool is_null() const { return std::holds_alternative<std::monostate>(value); }

  bool operator==(const ChannelValue&) const = default;
};

}  // namespace tarnix::channel
