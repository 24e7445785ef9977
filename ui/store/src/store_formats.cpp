/*
 * Turns the store's raw numbers into display texts: traffic from kilobytes, prices from
 * hundredths, both in integer arithmetic so that no floating-point rounding creeps in. It also
 * sorts VIP packages into periods, finds where a tab's cards begin, and splits marked text into
 * spans. The functions keep no state between calls apart from one compiled pattern; vipTabOffset()
 * relies on the card order that groupVipPackages() makes.
 */
#include "ui/store/store_formats.hpp"

#include <QRegularExpression>

namespace tarnix::ui {

namespace {

// One G is 1000 M of 1024 K each, so 1'024'000 gives "1G" and 1'023'999 gives "999M".
constexpr std::int64_t kKPerG = 1'024'000;
constexpr std::int64_t kKPerM = 1024;

// The integer part and the two decimals of an amount in hundredths.
struct SplitAmount {
  // Kept apart from the units because -50 has zero units and would lose its minus: it becomes "-",
  // 0 and 50.
  QString sign;
  std::int64_t units;
  std::int64_t cents;
};

SplitAmount splitAmount(std::int64_t hundredths) {
  const bool negative = hundredths < 0;
  // In unsigned arithmetic the smallest int64 has a magnitude too.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(hundredths)
                                           : static_cast<std::uint64_t>(hundredths);
  return {negative ? QStringLiteral("-") : QString(), static_cast<std::int64_t>(magnitude / 100),
          static_cast<std::int64_t>(magnitude % 100)};
}

}  // namespace

QString formatTraffic(std::int64_t kilobytes) {
  if (const std::int64_t g = kilobytes / kKPerG; g != 0) return QString::number(g) + u'G';
  return QString::number(kilobytes / kKPerM) + u'M';
}

// Unlike formatTraffic(), an amount below one G reads "0G".
QString formatWholeG(std::int64_t kilobytes) {
  return QString::number(kilobytes / kKPerG) + u'G';
}

QString formatShortPrice(std::int64_t hundredths) {
  const SplitAmount amount = splitAmount(hundredths);
  QString decimals = QStringLiteral("%1").arg(amount.cents, 2, 10, QChar(u'0'));
  // Drops one zero at most, so a decimal remains: 1050 gives "10.5", 1000 gives "10.0" and 1 gives
  // "0.01".
  if (decimals.endsWith(u'0')) decimals.chop(1);
  return amount.sign + QString::number(amount.units) + u'.' + decimals;
}

QString formatMoney(std::int64_t hundredths) {
  const SplitAmount amount = splitAmount(hundredths);
  return amount.sign + QString::number(amount.units) + u'.' +
         QStringLiteral("%1").arg(amount.cents, 2, 10, QChar(u'0'));
}

// 33 to 89 days belong to no period, and groupVipPackages() leaves such packages out.
std::optional<VipPeriod> vipPeriodOf(std::int64_t days) {
  if (days >= 361) return VipPeriod::Year;
  if (days >= 90) return VipPeriod::Quarter;
  if (days <= 32) return VipPeriod::Month;
  return std::nullopt;
}

VipGroups groupVipPackages(const std::vector<VipPackage>& packages) {
  VipGroups groups;
  for (const VipPeriod period : {VipPeriod::Month, VipPeriod::Quarter, VipPeriod::Year}) {
    for (const VipPackage& package : packages) {
      if (vipPeriodOf(package.period) != period) continue;
      // Cards end up in the order month, quarter, year, and within a period in the order given.
      groups.cards.push_back(package);
      ++groups.counts[static_cast<std::size_t>(period)];
    }
    if (groups.counts[static_cast<std::size_t>(period)] > 0) groups.tabs.push_back(period);
  }
  return groups;
}

// The tab is a position among the tabs present, not a period. With no month cards and three
// quarter cards, tab 1 is the year and starts after three card widths.
std::optional<int> vipTabOffset(const VipGroups& groups, int tab) {
  const int months = groups.counts[0];
  const int quarters = groups.counts[1];
  switch (tab) {
    case 0:
      return 0;
    case 1:
      if (months > 0) return kVipCardWidth * months;
      if (quarters > 0) return kVipCardWidth * quarters;
      return std::nullopt;
    case 2:
      return kVipCardWidth * (months + quarters);
    default:
      return std::nullopt;
  }
}

std::vector<TextSpan> emphasisSpans(const QString& text) {
  // The shortest match keeps two marked words apart: "a **b** c" gives "a ", an emphasized "b" and
  // " c". Marks without a partner stay in the text.
  static const QRegularExpression emphasis(QStringLiteral("\\*\\*(.+?)\\*\\*"));
  std::vector<TextSpan> spans;
  qsizetype end = 0;
  for (auto it = emphasis.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    if (match.capturedStart() > end) spans.push_back({text.mid(end, match.capturedStart() - end)});
    spans.push_back({match.captured(1), true});
    end = match.capturedEnd();
  }
  if (end < text.size()) spans.push_back({text.mid(end)});
  return spans;
}

}  // namespace tarnix::ui
