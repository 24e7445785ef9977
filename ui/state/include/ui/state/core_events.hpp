// The service's event lines as the UI reads them. One event text holds items
// separated by "|"; an item's kind is told by how it begins, and the items
// with values carry them as "key:value" pairs in a fixed order:
//   "Sync id:<id>,flow:<flow>,pflow:<pflow>"
//   "Flow id:<id>,rx:<rx>,tx:<tx>"
//   "Ping tag:<tag>,delay:<ms>"
//   "Alived:<seconds>" (from the event source, never from the service)
// A value runs from its key to one character before the next key, so exactly
// one separator must stand between them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::ui {

enum class CoreItemKind { Started, Alived, Terminal, Sync, Flow, Ping, Other };

enum class CoreItemError {
  MissingKey,  // a key of the item is not there
  BadValue,    // a value is empty, out of place or not a decimal integer
};

struct SyncCounts {
  std::int64_t flow = 0;
  std::int64_t pflow = 0;
  bool operator==(const SyncCounts&) const = default;
};

struct FlowCounts {
  std::int64_t rx = 0;
  std::int64_t tx = 0;
  bool operator==(const FlowCounts&) const = default;
};

struct PingDelay {
  std::string tag;
  std::int64_t delay = 0;  // milliseconds; negative when the probe failed
  bool operator==(const PingDelay&) const = default;
};

// The items of an event text, split at every "|": "a|b|" gives "a", "b" and
// an empty last item.
std::vector<std::string_view> splitCoreEvents(std::string_view text);

// The first of Started, Alived, Terminal, Sync, Flow, Ping that the item
// begins with; Other for anything else (the service's "Connected",
// "CHANGE_LINE_..." and "Tracking:..." items among them).
CoreItemKind coreItemKind(std::string_view item);

// A decimal integer with an optional sign, white space around it allowed; no
// value outside the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// The run time in seconds from index 7 on ("Alived:120"); BadValue when that
// part is missing or no decimal integer.
std::expected<std::int64_t, CoreItemError> parseAlived(std::string_view item);

// flow and pflow; BadValue also when their sum leaves the 64-bit range.
std::expected<SyncCounts, CoreItemError> parseSync(std::string_view item);

std::expected<FlowCounts, CoreItemError> parseFlow(std::string_view item);

// The tag with the white space around it removed, and the delay.
std::expected<PingDelay, CoreItemError> parsePing(std::string_view item);

}  // namespace tarnix::ui
