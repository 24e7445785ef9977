/*
 * Shows the user's name and what the account still has, as a few lines of text. showUser() hides
 * every line first and then fills and shows those that the role calls for, so no line of an
 * earlier user stays visible. shownLines() reads the result back as plain text.
 */
#include "ui/pages/user_status_block.hpp"

#include <QVBoxLayout>

#include "ui/pages/elided_label.hpp"

namespace tarnix::ui {

namespace {

constexpr std::int64_t kKilobytesPerGigabyte = 1'024'000;

constexpr Tr kLimited{"Account Limited", "使用受限"};

const QColor kLight(0xe6, 0xe9, 0xef);
const QColor kRed(0xe5, 0x39, 0x35);

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

// Takes the first that is not empty of email, nick name and user name; the last is returned even
// when empty.
std::string statusDisplayName(const UserRecord& user) {
  if (!user.email.empty()) return user.email;
  if (!user.nick_name.empty()) return user.nick_name;
  return user.user_name;
}

// Rounds to the nearest unit, halves going away from zero; unit must be positive. With a unit of
// 1,024,000, the amount 1,536,000 leaves a rest of 512,000; twice that reaches the unit, so 1
// becomes 2. In the same way -512,000 gives -1.
std::int64_t roundedUnits(std::int64_t kilobytes, std::int64_t unit) {
  const std::int64_t whole = kilobytes / unit;
  const std::int64_t rest = kilobytes % unit;  // same sign as kilobytes
  if (2 * rest >= unit) return whole + 1;
  if (2 * rest <= -unit) return whole - 1;
  return whole;
}

std::int64_t roundedGigabytes(std::int64_t kilobytes) {
  return roundedUnits(kilobytes, kKilobytesPerGigabyte);
}

// 1536000 gives " :1536000K (2G)".
QString trafficAmountText(std::int64_t kilobytes) {
  return QStringLiteral(" :%1K (%2G)").arg(kilobytes).arg(roundedGigabytes(kilobytes));
}

UserStatusBlock::UserStatusBlock(const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent),
      texts_(texts),
      name_(new ElidedLabel(this)),
      remain_(new ElidedLabel(this)),
      packets_(new ElidedLabel(this)),
      vip_(new QLabel(this)),
      limited_(new QLabel(texts.qtext(kLimited), this)) {
  setObjectName(QStringLiteral("userStatusBlock"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 12);
  layout->setSpacing(4);
  QFont bold = name_->font();
  bold.setBold(true);
  name_->setFont(bold);
  for (ElidedLabel* line : {name_, remain_, packets_}) {
    line->setColor(kLight);
    layout->addWidget(line);
  }
  vip_->setTextFormat(Qt::RichText);
  layout->addWidget(vip_);
  limited_->setTextFormat(Qt::PlainText);
  limited_->setStyleSheet(QStringLiteral("color: %1;").arg(kRed.name()));
  layout->addWidget(limited_);
  showUser(std::nullopt);
}

void UserStatusBlock::showUser(const std::optional<UserRecord>& user) {
  for (QWidget* line : {static_cast<QWidget*>(name_), static_cast<QWidget*>(remain_),
                        static_cast<QWidget*>(packets_), static_cast<QWidget*>(vip_),
                        static_cast<QWidget*>(limited_)}) {
    line->hide();
  }
  vip_->setProperty("plainText", QString());
  if (!user) return;

  name_->setText(q(statusDisplayName(*user)));
  name_->show();
  const std::int64_t role = user->role;
  // Roles 2, 3 and 4 get both traffic lines, 3 and 4 also the VIP line, and 5 the limit notice
  // below the name. Other roles show the name alone.
  if (role == 2 || role == 3 || role == 4) {
    remain_->setText(texts_.qtext(kRemainLabel) + trafficAmountText(user->flow));
    packets_->setText(texts_.qtext(kPacketsLabel) + trafficAmountText(user->pflow));
    remain_->show();
    packets_->show();
  }
  if (role == 3 || role == 4) {
    if (user->time <= 0) {
      const QString expired = texts_.qtext(kVipExpired);
      // The label is rich text, so the translated text is escaped. One arg() call with both values
      // fills them in a single pass, so a percent sign in them is not taken for a placeholder.
      vip_->setText(QStringLiteral("<span style=\"color:%1\">%2</span>")
                        .arg(kRed.name(), expired.toHtmlEscaped()));
      vip_->setProperty("plainText", expired);
    } else {
      const QString head = texts_.qtext(kVipStillHas) + QStringLiteral(":");
      const QString days = QString::number(user->time);
      const QString tail = texts_.qtext(kVipDaysToExpire);
      vip_->setText(QStringLiteral("<span style=\"color:%1\">%2<b>%3</b>%4</span>")
                        .arg(kLight.name(), head.toHtmlEscaped(), days, tail.toHtmlEscaped()));
      // text() on this label would return the markup, so the readable form is kept beside it for
      // shownLines().
      vip_->setProperty("plainText", head + days + tail);
    }
    vip_->show();
  }
  if (role == 5) limited_->show();
}

QStringList UserStatusBlock::shownLines() const {
  QStringList lines;
  for (const ElidedLabel* line : {name_, remain_, packets_}) {
    // isHidden() tells whether the line itself was hidden, so this also works while the block or
    // its window is not on screen.
    if (!line->isHidden()) lines << line->text();
  }
  if (!vip_->isHidden()) lines << vip_->property("plainText").toString();
  if (!limited_->isHidden()) lines << limited_->text();
  return lines;
}

}  // namespace tarnix::ui
