// How the line list and the connect page show a line's figures: the bands
// and colours of a measured delay, the colour of a feature word, bandwidth in
// M, the days a dedicated line has left, the user's remaining traffic and the
// run time. Backend texts never go into rich text unescaped.
#pragma once

#include <QColor>
#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/api/records/user.hpp"
#include "ui/i18n/app_localizations.hpp"

namespace tarnix::ui {

// A failed probe reports 0 or less: it shows as a time-out, never as a delay.
enum class DelayBand { Fast, Slow, Bad, Timeout };
DelayBand delayBand(std::int64_t millis);
QColor delayColour(DelayBand band);

inline constexpr Tr kDelayLabel{"Delay", "延迟"};
inline constexpr Tr kTimeoutLabel{"Timeout", "超时"};
inline constexpr Tr kBandwidthLabel{"Bandwidth", "带宽"};

// The red of time-outs, expired lines and few remaining days.
inline const QColor kWarningRed(244, 67, 54);

// The chip colour of a feature word: the first rule whose text the word
// contains, grey when none does.
QColor featureColour(std::string_view word);

// Bandwidth in K as whole M, the fraction dropped.
std::int64_t bandwidthMegabits(std::int64_t bandwidth);

// "Bandwidth:N" + "M " and, when the line was measured, its delay in its
// band's colour ("Delay : 120 ms", or "Delay :  Timeout" in red). Rich text.
QString lineStatsHtml(const AppLocalizations& texts, std::int64_t bandwidth,
                      std::optional<std::int64_t> delay);

// Days left on a dedicated line: green from 14, yellow from 7, red below.
QColor remainDaysColour(std::int64_t remain);

// The user's traffic, flow + pflow in K, held at the int64 range's ends.
std::int64_t userTraffic(const UserRecord& user);

// "Remain Traffic:" + K + "K (" + G + "G)": K never below 0, G = K / 1,024,000
// rounded to the nearest whole number.
QString remainTrafficText(const AppLocalizations& texts, std::int64_t traffic);

// HH:MM:SS, with "D-" in front from one day on.
QString formatRunTime(std::int64_t seconds);

// Text as rich text shows it: markup characters escaped.
QString escaped(std::string_view text);

}  // namespace tarnix::ui
