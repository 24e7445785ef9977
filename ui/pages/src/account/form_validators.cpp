#include "ui/pages/form_validators.hpp"

#include <QRegularExpression>
#include <QString>

namespace tarnix::ui {

namespace {

// PCRE2 in place of the ECMAScript patterns the forms are known by: "\w" is
// ASCII without the Unicode option, and "\z" ends the match at the very end
// (PCRE's "$" would also match before a final line break). PCRE2's match
// limits keep a long text from exhausting the stack.
bool wholeMatch(const QRegularExpression& pattern, std::string_view text) {
  const QString subject = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return pattern.match(subject).hasMatch();
}

}  // namespace

bool isValidEmail(std::string_view text) {
  static const QRegularExpression pattern(QStringLiteral(R"(\A(\w-*\.*)+@(\w-?)+(\.\w{2,})+\z)"));
  return wholeMatch(pattern, text);
}

bool isValidPassword(std::string_view text) {
  static const QRegularExpression pattern(QStringLiteral(R"(\A[0-9A-Za-z]{6,12}\z)"));
  return wholeMatch(pattern, text);
}

bool isValidInviteCode(std::string_view text) {
  static const QRegularExpression pattern(QStringLiteral(R"(\A[0-9a-zA-Z]{6,18}\z)"));
  return wholeMatch(pattern, text);
}

}  // namespace tarnix::ui
