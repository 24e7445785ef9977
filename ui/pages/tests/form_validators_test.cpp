/*
 * Runs one table of texts through the e-mail, password and invite code checks and compares each
 * answer with the expected one, so a new case is just a new row.
 */
#include "ui/pages/form_validators.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::ui {
namespace {

struct Case {
  const char* name;
  bool (*validator)(std::string_view);
  std::string text;
  bool valid;
};

// Rows sit on both sides of each length limit: passwords of 6 and 12 characters pass while 5 and
// 13 fail, and codes of 6 and 18 pass while 5 and 19 fail. The rows with a final line break matter
// because "$" in some regex dialects also matches just before one. The 100,000-character row must
// be refused as well; a matcher that recurses for each character could run out of stack on it.
const Case kCases[] = {
    {"plain e-mail", isValidEmail, "user@example.com", true},
    {"dotted and dashed local part", isValidEmail, "first.last-name@mail.example.org", true},
    {"underscore and capitals", isValidEmail, "First_Name2@a-b.io", true},
    {"blank before", isValidEmail, " user@example.com", false},
    {"blank after", isValidEmail, "user@example.com ", false},
    {"final line break", isValidEmail, "user@example.com\n", false},
    {"one-letter top level", isValidEmail, "user@example.c", false},
    {"plus sign", isValidEmail, "user+tag@example.com", false},
    {"non-ASCII letter", isValidEmail, "jos\xc3\xa9@example.com", false},
    {"no dot after the at sign", isValidEmail, "user@localhost", false},
    {"local part starts with a dot", isValidEmail, ".user@example.com", false},
    {"local part starts with a dash", isValidEmail, "-user@example.com", false},
    {"two at signs", isValidEmail, "a@b@example.com", false},
    {"empty e-mail", isValidEmail, "", false},
    {"long e-mail without an at sign", isValidEmail, std::string(100'000, 'a'), false},

    {"six digits", isValidPassword, "123456", true},
    {"twelve letters and digits", isValidPassword, "abcDEF123456", true},
    {"five characters", isValidPassword, "abc12", false},
    {"thirteen characters", isValidPassword, "abcdef1234567", false},
    {"a blank", isValidPassword, "abc 123", false},
    {"a symbol", isValidPassword, "abc!123", false},
    {"password and line break", isValidPassword, "abc123\n", false},

    {"five-character code", isValidInviteCode, "ab123", false},
    {"six-character code", isValidInviteCode, "ab1234", true},
    {"eighteen-character code", isValidInviteCode, "abcdefghij12345678", true},
    {"nineteen-character code", isValidInviteCode, "abcdefghij123456789", false},
    {"code with a dash", isValidInviteCode, "abc-12345", false},
};

TEST(FormValidators, AcceptWholeTextsOfTheirPatternOnly) {
  for (const Case& c : kCases) {
    // Names the row in a failure, which would otherwise show only true and false.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.validator(c.text), c.valid);
  }
}

}  // namespace
}  // namespace tarnix::ui
