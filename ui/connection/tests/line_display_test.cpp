/*
 * Pins the formatting rules that turn raw line and account figures into colours and text. The
 * tests call free functions with fixed inputs and need no window or shell. Most inputs sit on
 * either side of a limit, so moving a limit by one breaks a case.
 */
#include "ui/connection/line_display.hpp"

#include <gtest/gtest.h>

namespace tarnix::ui {
namespace {

const AppLocalizations& en = AppLocalizationsEn::instance();

TEST(LineDisplay, DelayBandsAndTheStatisticsLine) {
  // Fast ends at 350 and Slow at 1000, both inclusive. Zero and negative delays are timeouts, so
  // they must be sorted out before the test for fast.
  const struct {
    std::int64_t delay;
    DelayBand band;
  } cases[] = {{1, DelayBand::Fast},    {350, DelayBand::Fast}, {351, DelayBand::Slow},
               {1000, DelayBand::Slow}, {1001, DelayBand::Bad}, {0, DelayBand::Timeout},
               {-1, DelayBand::Timeout}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    EXPECT_EQ(delayBand(c.delay), c.band);
  }
  EXPECT_EQ(delayColour(DelayBand::Fast), QColor(76, 175, 80));
  EXPECT_EQ(delayColour(DelayBand::Slow), QColor(255, 235, 59));
  EXPECT_EQ(delayColour(DelayBand::Timeout), QColor(244, 67, 54));

  // Bandwidth is divided by 1024 and cut down, so 1023 gives 0M and 2048 gives 2M. Without a delay
  // value that part is left out, while -1 prints Timeout.
  EXPECT_EQ(lineStatsHtml(en, 1023, std::nullopt), "Bandwidth:0M ");
  EXPECT_EQ(lineStatsHtml(en, 2048, 120),
            "Bandwidth:2M Delay : <span style=\"color:#4caf50\">120</span> ms");
  EXPECT_EQ(lineStatsHtml(en, 2048, -1),
            "Bandwidth:2M Delay : &nbsp;<span style=\"color:#f44336\">Timeout</span>");
}

// The order of the rules matters: "GPT-udp" also contains udp but takes the GPT colour. Case
// matters for udp, since "UDP" falls through to grey.
TEST(LineDisplay, FeatureColourIsTheFirstMatchingRule) {
  const struct {
    const char* word;
    QColor colour;
  } cases[] = {
      {"ipv6", QColor(73, 242, 174)},      {"GPT-udp", QColor(54, 132, 79)},
      {"chatgpt", QColor(54, 132, 79)},    {"udp", QColor(240, 118, 131)},
      {"steam", QColor(240, 118, 131)},    {"netflix", QColor(223, 243, 177)},
      {"专用通道", QColor(133, 181, 233)}, {"联通", QColor(183, 237, 135)},
      {"UDP", QColor(158, 158, 158)},      {"", QColor(158, 158, 158)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(featureColour(c.word), c.colour);
  }
}

TEST(LineDisplay, DaysTrafficAndRunTime) {
  // Green starts at 14 days, yellow covers 7 to 13, and red begins at 6.
  EXPECT_EQ(remainDaysColour(14), QColor(76, 175, 80));
  EXPECT_EQ(remainDaysColour(13), QColor(255, 235, 59));
  EXPECT_EQ(remainDaysColour(7), QColor(255, 235, 59));
  EXPECT_EQ(remainDaysColour(6), QColor(244, 67, 54));

  // Negative traffic is shown as zero. The gigabyte figure is not simply cut off: 1536000K reads
  // 2G.
  EXPECT_EQ(remainTrafficText(en, -5), "Remain Traffic:0K (0G)");
  EXPECT_EQ(remainTrafficText(en, 1'536'000), "Remain Traffic:1536000K (2G)");
  EXPECT_EQ(remainTrafficText(AppLocalizationsZh::instance(), 1'024'000), "剩余流量:1024000K (1G)");

  // The day prefix appears from 86400 seconds on and is not padded. For example, 90061 is 86400 +
  // 3600 + 60 + 1, giving 1-01:01:01.
  const struct {
    std::int64_t seconds;
    const char* text;
  } times[] = {{0, "00:00:00"},       {59, "00:00:59"},      {3725, "01:02:05"},
               {86400, "1-00:00:00"}, {90061, "1-01:01:01"}, {12 * 86400 + 86399, "12-23:59:59"}};
  for (const auto& t : times)
    EXPECT_EQ(formatRunTime(t.seconds), t.text) << t.seconds;
}

}  // namespace
}  // namespace tarnix::ui
