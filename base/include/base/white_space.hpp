// Trimming by the Unicode White_Space property over UTF-8 text.
#pragma once

#include <string_view>

namespace tarnix::base {

// The text without white space code points at either end. Trimming stops at
// a byte sequence that is not UTF-8, so any text is safe to pass.
std::string_view trim_white_space(std::string_view text);

}  // namespace tarnix::base
