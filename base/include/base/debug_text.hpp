// The Debug form of a text as error and log lines show it: between double
// quotes, with quotes, backslashes and control characters escaped ("\n", "\t",
// "\r", "\0", others as "\u{1b}").
#pragma once

#include <string>
#include <string_view>

namespace tarnix::base {

std::string debug_quote(std::string_view text);

}  // namespace tarnix::base
