/*
 * Checks how the service's event text becomes values for the UI: a message is split at its bars,
 * an item's kind is told from its beginning, and a parser for that kind reads the numbers or the
 * tag. The parsers return either the values or a CoreItemError that tells a missing key from a bad
 * value. Each function is fed literal texts on its own, so the tests share no state and can run in
 * any order.
 */
#include "ui/state/core_events.hpp"

#include <gtest/gtest.h>

namespace tarnix::ui {
namespace {

// A text with n bars gives n + 1 items, so "||" gives three and the empty text still gives one. A
// message that ends in a bar therefore has an empty last item, which coreItemKind below classes as
// Other.
TEST(CoreEvents, SplitsAtEveryBarKeepingTheEmptyItems) {
  using Items = std::vector<std::string_view>;
  EXPECT_EQ(splitCoreEvents("Started|"), (Items{"Started", ""}));
  EXPECT_EQ(splitCoreEvents("Started|Flow id:1,rx:2,tx:3|"),
            (Items{"Started", "Flow id:1,rx:2,tx:3", ""}));
  EXPECT_EQ(splitCoreEvents("Terminal"), (Items{"Terminal"}));
  EXPECT_EQ(splitCoreEvents(""), (Items{""}));
  EXPECT_EQ(splitCoreEvents("||"), (Items{"", "", ""}));
}

// The match starts at the first character and minds case: "Started now" passes, " Started" and
// "started" do not. A name further inside does not count either, as the Tracking item shows.
TEST(CoreEvents, TellsAnItemByHowItBegins) {
  const std::pair<std::string_view, CoreItemKind> cases[] = {
      {"Started", CoreItemKind::Started},
      {"Started now", CoreItemKind::Started},
      {"Alived:12", CoreItemKind::Alived},
      {"Terminal", CoreItemKind::Terminal},
      {"Sync id:1,flow:2,pflow:3", CoreItemKind::Sync},
      {"Flow id:1,rx:2,tx:3", CoreItemKind::Flow},
      {"Ping tag:s_1,delay:5", CoreItemKind::Ping},
      // The service's other lines and anything else are not read.
      {"Connected", CoreItemKind::Other},
      {"CHANGE_LINE_s_4", CoreItemKind::Other},
      {"Tracking:{scope:\"Flow\",value:\"Started\"}", CoreItemKind::Other},
      {"started", CoreItemKind::Other},
      {" Started", CoreItemKind::Other},
      {"", CoreItemKind::Other},
  };
  for (const auto& [item, kind] : cases)
    EXPECT_EQ(coreItemKind(item), kind) << item;
}

// Blanks around the number, one sign and leading zeros are accepted, but the whole text must be
// used up, so "12a" gives nothing. A value one past either end of the range gives nothing too,
// rather than being clamped or wrapped.
TEST(CoreEvents, ReadsDecimalIntegersOfTheSigned64BitRangeOnly) {
  using R = std::optional<std::int64_t>;
  const std::pair<std::string_view, R> cases[] = {
      {"0", 0},
      {"1200", 1200},
      {"-1", -1},
      {"+7", 7},
      {" 42\t", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(parseDecimal(text), value) << text;
}

// A value runs from its key to one character before the next key: the keys in
// the service's order with exactly one separator read; anything else fails.
TEST(CoreEvents, ReadsTheValuesOfSyncFlowAndPingItems) {
  // MissingKey means that a key's text is nowhere in the item. BadValue means that the keys were
  // found but a value is no integer in range, or that the two Sync counts cannot be added in 64
  // bits.
  const auto bad = std::unexpected(CoreItemError::BadValue);
  const auto missing = std::unexpected(CoreItemError::MissingKey);

  using SyncResult = std::expected<SyncCounts, CoreItemError>;
  // With "flow:5,,pflow:6" the value runs up to one character before "pflow:", which leaves "5,"
  // and is no number. With "flow:5pflow:6" the same step leaves an empty text.
  const std::pair<std::string_view, SyncResult> syncs[] = {
      {"Sync id:7,flow:500,pflow:600", SyncCounts{500, 600}},
      {"Sync id:-1,flow:-5,pflow:0", SyncCounts{-5, 0}},
      {"Sync id:7,flow:0;pflow:0", SyncCounts{0, 0}},  // any one separator
      {"Sync id:7,flow:500", missing},
      {"Sync id:7,pflow:600", bad},        // "flow:" found inside "pflow:"
      {"Sync id:7,flow:5pflow:6", bad},    // no separator: the "5" is taken for it
      {"Sync id:7,flow:5,,pflow:6", bad},  // two separators
      {"Sync id:7,pflow:6,flow:5", bad},   // the order turned round
      {"Sync id:7,flow:x,pflow:6", bad},
      {"Sync id:7,flow:5,pflow:", bad},
      {"Sync id:7,flow:9223372036854775807,pflow:1", bad},  // the sum overflows
  };
  for (const auto& [item, result] : syncs)
    EXPECT_EQ(parseSync(item), result) << item;

  using FlowResult = std::expected<FlowCounts, CoreItemError>;
  // 18446744073709551615 is the largest unsigned 64-bit number. It does not fit the signed count
  // and is refused instead of turning into -1.
  const std::pair<std::string_view, FlowResult> flows[] = {
      {"Flow id:3,rx:1200,tx:800", FlowCounts{1200, 800}},
      {"Flow id:3,rx:0,tx:18446744073709551615", bad},  // beyond what the UI counts
      {"Flow id:3,tx:800,rx:1200", bad},
      {"Flow id:3,rx:1200", missing},
      {"Flow id:3,rx:,tx:1", bad},
  };
  for (const auto& [item, result] : flows)
    EXPECT_EQ(parseFlow(item), result) << item;

  using PingResult = std::expected<PingDelay, CoreItemError>;
  // The tag is cut by the same rule and then trimmed: " p_3 " becomes "p_3". A delay of -1 is
  // passed on as an ordinary value, so the caller has to tell it from a measured time.
  const std::pair<std::string_view, PingResult> pings[] = {
      {"Ping tag:s_12,delay:85", PingDelay{"s_12", 85}},
      {"Ping tag: p_3 ,delay:-1", PingDelay{"p_3", -1}},
      {"Ping tag:s_12,delay:", bad},
      {"Ping tag:s_12,delay:8.5", bad},
      {"Ping s_12,delay:85", missing},
      {"Ping tag:s_12", missing},
  };
  for (const auto& [item, result] : pings)
    EXPECT_EQ(parsePing(item), result) << item;
}

// The character at index six is not looked at, so "Alived 0" reads like "Alived:0". "Alived" has
// only six characters and "Alived:" has nothing after the seventh; both must end as BadValue, not
// as a read past the end.
TEST(CoreEvents, ReadsTheRunTimeOfAnAlivedItemFromIndexSeven) {
  using R = std::expected<std::int64_t, CoreItemError>;
  const auto bad = std::unexpected(CoreItemError::BadValue);
  const std::pair<std::string_view, R> cases[] = {
      {"Alived:120", 120}, {"Alived 0", 0}, {"Alived:-3", -3},
      {"Alived:", bad},    {"Alived", bad}, {"Alived:2m", bad},
  };
  for (const auto& [item, result] : cases)
    EXPECT_EQ(parseAlived(item), result) << item;
}

}  // namespace
}  // namespace tarnix::ui
