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
// K in whole units of `unit` K, to the nearest, halves away from zero.
std::int64_t roundedUnits(std::int64_t kilobytes, std::int64_t unit);
// K to G (1 G = 1,024,000 K), rounded the same way.
std::int64_t roundedGigabytes(std::int64_t kilobytes);

// The traffic and VIP texts, shared with the account centre.
inline constexpr Tr kRemainLabel{"Remain", "剩余流量"};
inline constexpr Tr kPacketsLabel{"traffic packets", "流量包"};
inline constexpr Tr kVipExpired{"Your Vip has expired", "vip线路套餐已过期"};
inline constexpr Tr kVipStillHas{"vip still has", "vip将在"};
inline constexpr Tr kVipDaysToExpire{" days to expire", "天到期"};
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
