// How the store writes its numbers and groups its VIP packages. Traffic is
// counted in K (1 G = 1,024,000 K here, 1 M = 1024 K); prices and amounts in
// hundredths of the currency unit, written from the integer so that no
// amount is rounded or cut.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/api/records/market.hpp"
#include "ui/i18n/tr.hpp"

namespace tarnix::ui {

// The currency's word after an amount.
inline constexpr Tr kDollar{"Dollar", "元"};

// Whole G when there is at least one ("1G"), else whole M ("999M").
QString formatTraffic(std::int64_t kilobytes);
// Whole G, also when that is 0 ("0G"): the VIP cards' traffic.
QString formatWholeG(std::int64_t kilobytes);

// The shortest decimal form with at least one decimal: 2990 is "29.9",
// 19900 is "199.0", 1999 is "19.99".
QString formatShortPrice(std::int64_t hundredths);
// Exactly two decimals: 1999 is "19.99", 19990 is "199.90".
QString formatMoney(std::int64_t hundredths);

enum class VipPeriod { Month, Quarter, Year };

// 32 days or less: a month; 90 to 360: a quarter; 361 or more: a year.
// Periods of 33 to 89 days belong to no group.
std::optional<VipPeriod> vipPeriodOf(std::int64_t days);

// The VIP row: the month group's packages, then the quarter's, then the
// year's, each in the order received; one tab per group that has any.
struct VipGroups {
  std::vector<VipPeriod> tabs;
  std::vector<VipPackage> cards;
  std::array<int, 3> counts{};  // by VipPeriod
};
VipGroups groupVipPackages(const std::vector<VipPackage>& packages);

inline constexpr int kVipCardWidth = 200;
// Where the row jumps for a tab: 200 pixels for every card before the tab's
// group; none where the tab makes no jump.
std::optional<int> vipTabOffset(const VipGroups& groups, int tab);

// A feature text in spans: the text between two pairs of asterisks is
// emphasised (without them), the rest plain; empty parts are left out.
struct TextSpan {
  QString text;
  bool emphasised = false;
};
std::vector<TextSpan> emphasisSpans(const QString& text);

}  // namespace tarnix::ui
