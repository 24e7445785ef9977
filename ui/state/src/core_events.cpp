/*
 * Turns the text the core sends into typed values. One text is cut at its bars, each item is
 * sorted by its prefix, and the parser for that kind reads its numbers. Items with two values
 * share splitPair to find the fields, and parseDecimal reads the digits in all of them. No state
 * is kept between calls. The split items are views into the caller's text, which has to outlive
 * them, while the parsed results own what they hold.
 */
#include "ui/state/core_events.hpp"

#include <limits>

namespace tarnix::ui {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Text of nothing but white space gives an empty view, which parseDecimal then turns down.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

struct KeyPair {
  std::string_view first;   // the value after the first key, up to the separator
  std::string_view second;  // the value after the second key, to the end
};

// The two values of "<first key><value><sep><second key><value>": the first
// runs from its key to one character before the second key.
std::expected<KeyPair, CoreItemError> splitPair(std::string_view item, std::string_view first_key,
                                                std::string_view second_key) {
  // Both searches take the first match. In "Sync id:1,flow:0,pflow:0", "flow:" is at 10 and
  // "pflow:" at 17, so the first value is the one character at 15. With the fields swapped,
  // "flow:" is found inside "pflow:" and the range check below refuses the item.
  const auto a = item.find(first_key);
  const auto d = item.find(second_key);
  if (a == std::string_view::npos || d == std::string_view::npos) {
    return std::unexpected(CoreItemError::MissingKey);
  }
  const auto begin = a + first_key.size();
  // The positions are unsigned: without the first test d - 1 would wrap round when the second key
  // opens the item. The second test refuses keys in the wrong order.
  if (d < 1 || d - 1 < begin) return std::unexpected(CoreItemError::BadValue);
  return KeyPair{item.substr(begin, d - 1 - begin), item.substr(d + second_key.size())};
}

}  // namespace

// The text after the last bar is an item too, so "Started|" gives "Started" and an empty one, and
// an empty text gives one empty item. coreItemKind sorts empty items as Other.
std::vector<std::string_view> splitCoreEvents(std::string_view text) {
  std::vector<std::string_view> items;
  for (;;) {
    const auto bar = text.find('|');
    items.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return items;
}

CoreItemKind coreItemKind(std::string_view item) {
  if (item.starts_with("Started")) return CoreItemKind::Started;
  if (item.starts_with("Alived")) return CoreItemKind::Alived;
  if (item.starts_with("Terminal")) return CoreItemKind::Terminal;
  if (item.starts_with("Sync")) return CoreItemKind::Sync;
  if (item.starts_with("Flow")) return CoreItemKind::Flow;
  if (item.starts_with("Ping")) return CoreItemKind::Ping;
  return CoreItemKind::Other;
}

// The whole trimmed text has to be a number with at most one sign; empty text, a lone sign or a
// value out of range gives nullopt.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Digits only from here: from_chars would take a second sign.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Read as negative so that the smallest value fits too.
  std::int64_t value = 0;
  // For "120" the value goes -1, -12, -120 and is negated at the end.
  for (const char c : text) {
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  // The smallest value has no positive counterpart, so negating it would overflow.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// Skips the six letters of the prefix and one separator: "Alived:120" gives 120, while "Alived:"
// leaves no digits and is a BadValue.
std::expected<std::int64_t, CoreItemError> parseAlived(std::string_view item) {
  if (item.size() < 7) return std::unexpected(CoreItemError::BadValue);
  const auto seconds = parseDecimal(item.substr(7));
  if (!seconds) return std::unexpected(CoreItemError::BadValue);
  return *seconds;
}

std::expected<SyncCounts, CoreItemError> parseSync(std::string_view item) {
  const auto pair = splitPair(item, "flow:", "pflow:");
  if (!pair) return std::unexpected(pair.error());
  const auto flow = parseDecimal(pair->first);
  const auto pflow = parseDecimal(pair->second);
  // The sum is not returned. It is formed so that a pair whose total does not fit is refused, and
  // callers can add the two counts without overflow.
  std::int64_t total = 0;
  if (!flow || !pflow || __builtin_add_overflow(*flow, *pflow, &total)) {
    return std::unexpected(CoreItemError::BadValue);
  }
  return SyncCounts{*flow, *pflow};
}

// rx has to stand before tx: "tx:9,rx:8" is a BadValue and not a swapped pair.
std::expected<FlowCounts, CoreItemError> parseFlow(std::string_view item) {
  const auto pair = splitPair(item, "rx:", "tx:");
  if (!pair) return std::unexpected(pair.error());
  const auto rx = parseDecimal(pair->first);
  const auto tx = parseDecimal(pair->second);
  if (!rx || !tx) return std::unexpected(CoreItemError::BadValue);
  return FlowCounts{*rx, *tx};
}

// The tag loses the blanks around it, and the delay may be negative: "tag: p_3 ,delay:-1" gives
// "p_3" and -1.
std::expected<PingDelay, CoreItemError> parsePing(std::string_view item) {
  const auto pair = splitPair(item, "tag:", "delay:");
  if (!pair) return std::unexpected(pair.error());
  const auto delay = parseDecimal(pair->second);
  if (!delay) return std::unexpected(CoreItemError::BadValue);
  return PingDelay{std::string(trimmed(pair->first)), *delay};
}

}  // namespace tarnix::ui
