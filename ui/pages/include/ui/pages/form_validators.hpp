// The checks the account forms make before anything is sent: each is true
// when the whole text matches its pattern. Letters and digits are ASCII ones,
// and a final line break is not ignored.
#pragma once

#include <string_view>

namespace tarnix::ui {

bool isValidEmail(std::string_view text);
// Six to twelve ASCII letters or digits.
bool isValidPassword(std::string_view text);
// Six to eighteen ASCII letters or digits.
bool isValidInviteCode(std::string_view text);

}  // namespace tarnix::ui
