// The store's numbers and groups from tables: traffic in G or M, prices in
// their two forms, the VIP periods, the tabs' jumps and the emphasis spans.
#include "ui/store/store_formats.hpp"

#include <gtest/gtest.h>

namespace tarnix::ui {
namespace {

// One number goes through all four formats, so each row also shows where they differ on the same
// input.
TEST(StoreFormats, TrafficAndPrices) {
  const struct {
    // As traffic, 1024 make an M and 1000 M make a G, so 1'024'000 is 1G and one less is 999M. As
    // a price it is in hundredths.
    std::int64_t value;
    const char* traffic;
    // Stays in G even below one, where the traffic form changes to M: 1'023'999 gives 0G.
    // Fractions are cut, not rounded.
    const char* wholeG;
    // Drops a trailing zero but keeps at least one decimal: 19990 gives 199.9 and 19900 gives
    // 199.0.
    const char* shortPrice;
    const char* money;
  } cases[] = {
      {1'536'000, "1G", "1G", "15360.0", "15360.00"},
      {1'024'000, "1G", "1G", "10240.0", "10240.00"},
      {1'023'999, "999M", "0G", "10239.99", "10239.99"},
      {102'400'000, "100G", "100G", "1024000.0", "1024000.00"},
      {1023, "0M", "0G", "10.23", "10.23"},
      {19990, "19M", "0G", "199.9", "199.90"},
      {19900, "19M", "0G", "199.0", "199.00"},
      {2990, "2M", "0G", "29.9", "29.90"},
      {1999, "1M", "0G", "19.99", "19.99"},
      {1, "0M", "0G", "0.01", "0.01"},
      {0, "0M", "0G", "0.0", "0.00"},
      {-1050, "-1M", "0G", "-10.5", "-10.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(formatTraffic(c.value), c.traffic);
    EXPECT_EQ(formatWholeG(c.value), c.wholeG);
    EXPECT_EQ(formatShortPrice(c.value), c.shortPrice);
    EXPECT_EQ(formatMoney(c.value), c.money);
  }
}

TEST(StoreFormats, PeriodsGroupTheVipRow) {
  // Both sides of each bound are here: months end at 32 days, quarters run from 90 to 360, and
  // years begin at 361. Days 33 to 89 belong to no period.
  const struct {
    std::int64_t days;
    std::optional<VipPeriod> period;
  } periods[] = {{1, VipPeriod::Month}, {32, VipPeriod::Month},   {33, std::nullopt},
                 {89, std::nullopt},    {90, VipPeriod::Quarter}, {360, VipPeriod::Quarter},
                 {361, VipPeriod::Year}};
  for (const auto& p : periods) {
    SCOPED_TRACE(p.days);
    EXPECT_EQ(vipPeriodOf(p.days), p.period);
  }

  // Ids count up from 1 in the order given, so the ids of a grouped row tell where each card came
  // from.
  auto packages = [](std::initializer_list<std::int64_t> days) {
    std::vector<VipPackage> list;
    std::int64_t id = 0;
    for (const std::int64_t d : days)
      list.push_back(VipPackage{.id = ++id, .period = d});
    return list;
  };
  // Received out of order: the row is months, quarters, years, each group in
  // the order received; a 45-day package has no card.
  const VipGroups all = groupVipPackages(packages({365, 30, 90, 45, 31, 120}));
  std::vector<std::int64_t> ids;
  for (const VipPackage& p : all.cards)
    ids.push_back(p.id);
  // The months 30 and 31 are ids 2 and 5, the quarters 90 and 120 are 3 and 6, and the year is 1.
  // Id 4, the 45-day package, is gone.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 5, 3, 6, 1}));
  EXPECT_EQ(all.tabs,
            (std::vector<VipPeriod>{VipPeriod::Month, VipPeriod::Quarter, VipPeriod::Year}));
  EXPECT_EQ(vipTabOffset(all, 0), 0);
  // A tab jumps past the cards before its group at 200 each: two months make 400, and two more
  // quarters make 800.
  EXPECT_EQ(vipTabOffset(all, 1), 400);
  EXPECT_EQ(vipTabOffset(all, 2), 800);

  // Without months the first tab is the quarter, so a tab's index counts the groups present and is
  // not tied to a period.
  const VipGroups later = groupVipPackages(packages({90, 100, 400}));
  EXPECT_EQ(later.tabs, (std::vector<VipPeriod>{VipPeriod::Quarter, VipPeriod::Year}));
  EXPECT_EQ(vipTabOffset(later, 1), 400);

  const VipGroups monthsAndYears = groupVipPackages(packages({30, 365}));
  // The year is tab 1 here, with a single month card before it.
  EXPECT_EQ(vipTabOffset(monthsAndYears, 1), 200);

  EXPECT_TRUE(groupVipPackages(packages({45, 60})).tabs.empty());
}

TEST(StoreFormats, EmphasisSpans) {
  using Spans = std::vector<std::pair<QString, bool>>;
  // Marks count only as a closed pair around some text on one line. An open pair, an empty one or
  // one broken by a newline stays as plain text with its asterisks. Neighbouring emphasised parts
  // are not merged, and empty text gives no span at all.
  const struct {
    const char* text;
    Spans spans;
  } cases[] = {
      {"plain", {{"plain", false}}},
      {"fast **4K** streaming", {{"fast ", false}, {"4K", true}, {" streaming", false}}},
      {"**a****b**", {{"a", true}, {"b", true}}},
      {"****", {{"****", false}}},
      {"**open", {{"**open", false}}},
      {"**two\nlines**", {{"**two\nlines**", false}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Spans got;
    for (const TextSpan& span : emphasisSpans(QString::fromUtf8(c.text)))
      got.emplace_back(span.text, span.emphasised);
    EXPECT_EQ(got, c.spans);
  }
}

}  // namespace
}  // namespace tarnix::ui
