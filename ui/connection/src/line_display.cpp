/*
 * Turns the raw numbers of lines and users into the texts and colours shown on the pages. The
 * functions keep no state between calls: a delay is first sorted into a band, and the band picks
 * the colour, so lists and the connect page agree. Functions with Html in their name return markup
 * for rich text labels; the other texts are plain unless they say they are escaped.
 */
#include "ui/connection/line_display.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tarnix::ui {

namespace {

constexpr Tr kRemainTraffic{"Remain Traffic", "剩余流量"};

const QColor kGreen(76, 175, 80);
const QColor kYellow(255, 235, 59);

struct FeatureRule {
  std::array<std::string_view, 2> texts;  // the word contains one of them
  QColor colour;
};

QString coloured(const QString& text, const QColor& colour) {
  return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colour.name(), text);
}

}  // namespace

// Upper limits belong to the better band: 350 is Fast, 351 Slow, 1000 still Slow, 1001 Bad. Zero
// and negative values stand for a probe without an answer.
DelayBand delayBand(std::int64_t millis) {
  if (millis <= 0) return DelayBand::Timeout;
  if (millis <= 350) return DelayBand::Fast;
  if (millis <= 1000) return DelayBand::Slow;
  return DelayBand::Bad;
}

QColor delayColour(DelayBand band) {
  switch (band) {
    case DelayBand::Fast:
      return kGreen;
    case DelayBand::Slow:
      return kYellow;
    case DelayBand::Bad:
    case DelayBand::Timeout:
      return kWarningRed;
  }
  return kWarningRed;
}

// The first matching rule wins, so order matters: a word with both "GPT" and "game" gets the GPT
// colour. The search is case-sensitive, and a word that matches nothing turns grey.
QColor featureColour(std::string_view word) {
  static const std::array<FeatureRule, 10> kRules{{
      {{"ipv6", ""}, QColor(73, 242, 174)},
      {{"道", ""}, QColor(133, 181, 233)},
      {{"tunnel", ""}, QColor(133, 181, 233)},
      {{"GPT", "gpt"}, QColor(54, 132, 79)},
      {{"netflix", "spotify"}, QColor(223, 243, 177)},
      {{"udp", ""}, QColor(240, 118, 131)},
      {{"game", "steam"}, QColor(240, 118, 131)},
      {{"移动", ""}, QColor(241, 229, 132)},
      {{"联通", ""}, QColor(183, 237, 135)},
      {{"电信", ""}, QColor(168, 165, 139)},
  }};
  for (const FeatureRule& rule : kRules) {
    for (std::string_view text : rule.texts) {
      // An empty text fills the unused second place of a rule. It must be skipped, because
      // find("") succeeds in any word and would end the search at the first rule.
      if (!text.empty() && word.find(text) != std::string_view::npos) return rule.colour;
    }
  }
  return QColor(158, 158, 158);
}

// Whole division drops the rest: 10240 gives 10, and 1535 gives 1.
std::int64_t bandwidthMegabits(std::int64_t bandwidth) {
  return bandwidth / 1024;
}

// Without a delay the text ends after the bandwidth. With 10240 and 420 it reads 10M and then a
// yellow 420 followed by ms.
QString lineStatsHtml(const AppLocalizations& texts, std::int64_t bandwidth,
                      std::optional<std::int64_t> delay) {
  QString html = texts.qtext(kBandwidthLabel).toHtmlEscaped() + QStringLiteral(":") +
                 QString::number(bandwidthMegabits(bandwidth)) + QStringLiteral("M ");
  if (!delay) return html;
  html += texts.qtext(kDelayLabel).toHtmlEscaped() + QStringLiteral(" : ");
  const DelayBand band = delayBand(*delay);
  if (band == DelayBand::Timeout) {
    html += QStringLiteral("&nbsp;") +
            coloured(texts.qtext(kTimeoutLabel).toHtmlEscaped(), delayColour(band));
  } else {
    html += coloured(QString::number(*delay), delayColour(band)) + QStringLiteral(" ms");
  }
  return html;
}

// 14 days and more are green, 7 to 13 yellow, and anything below 7 red, 0 and negatives included.
QColor remainDaysColour(std::int64_t remain) {
  if (remain >= 14) return kGreen;
  if (remain >= 7) return kYellow;
  return kWarningRed;
}

std::int64_t userTraffic(const UserRecord& user) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(user.flow, user.pflow, &sum)) {
    // A sum can overflow only when both parts have the same sign, so the sign of flow alone tells
    // which limit to return.
    return user.flow > 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

QString remainTrafficText(const AppLocalizations& texts, std::int64_t traffic) {
  const std::int64_t k = std::max<std::int64_t>(traffic, 0);
  // Rounds to the nearest whole number, halves upward: 1536000 is 1.5 and shows as 2G, while
  // 500000 is about 0.49 and shows as 0G. Negative traffic was raised to 0 above.
  const auto g = static_cast<std::int64_t>(std::llround(static_cast<double>(k) / 1'024'000.0));
  return texts.qtext(kRemainTraffic) + QStringLiteral(":%1K (%2G)").arg(k).arg(g);
}

// Days appear only from 86400 seconds on: 3661 gives 01:01:01 and 90061 gives 1-01:01:01. Negative
// input counts as 0.
QString formatRunTime(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(seconds, 0);
  const std::int64_t days = s / 86400;
  const QString clock = QStringLiteral("%1:%2:%3")
                            .arg((s / 3600) % 24, 2, 10, QLatin1Char('0'))
                            .arg((s % 3600) / 60, 2, 10, QLatin1Char('0'))
                            .arg(s % 60, 2, 10, QLatin1Char('0'));
  if (days < 1) return clock;
  return QString::number(days) + QStringLiteral("-") + clock;
}

QString escaped(std::string_view text) {
  // The length is passed along because a string_view need not end in a null character.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toHtmlEscaped();
}

}  // namespace tarnix::ui
