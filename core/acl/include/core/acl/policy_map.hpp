// Hash maps from rule keys to policies. Text keys are compared byte for byte
// and can be looked up by string_view without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/acl/rule_policy.hpp"

namespace tarnix::core::acl {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using TextPolicyMap = std::unordered_map<std::string, RulePolicy, TextHash, std::equal_to<>>;
using AsnPolicyMap = std::unordered_map<std::uint32_t, RulePolicy>;

}  // namespace tarnix::core::acl
