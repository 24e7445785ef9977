// The account summary at the foot of the side menu: who is signed in and,
// by role, the remaining traffic, the traffic packets and the VIP days.
#pragma once

#include <QLabel>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "ui/api/records/user.hpp"
#include "ui/i18n/app_localizations.hpp"

namespace tarnix::ui {

class ElidedLabel;

// The e-mail, else the nickname, else the user name.
std::string statusDisplayName(const UserRecord& user);
// K to G (1 G = 1,024,000 K), to the nearest whole number, halves away from zero.
std::int64_t roundedGigabytes(std::int64_t kilobytes);
// " :" + K + "K (" + G + "G)".
QString trafficAmountText(std::int64_t kilobytes);

class UserStatusBlock : public QWidget {
  Q_OBJECT

 public:
  explicit UserStatusBlock(const AppLocalizations& texts, QWidget* parent = nullptr);

  // Shows the user; nothing without one (the menu is shown only after login).
  void showUser(const std::optional<UserRecord>& user);

  // The plain texts of the lines shown, top to bottom.
  QStringList shownLines() const;

 private:
  const AppLocalizations& texts_;
  ElidedLabel* name_;
  ElidedLabel* remain_;
  ElidedLabel* packets_;
  QLabel* vip_;
  QLabel* limited_;
};

}  // namespace tarnix::ui
