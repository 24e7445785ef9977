/*
 * Picks where the app starts and where the home location leads. redirectHome() gives the page of
 * the connected line if its tag is found in the store, and otherwise the desktop home; none means
 * that the location is not the home path and needs no redirect.
 */
#include <string>

#include "ui/api/records/lines.hpp"
#include "ui/pages/navigator.hpp"

namespace tarnix::ui {

namespace {

// connectTargetFrom() reads these three keys back; "false" leaves autoStart off.
std::string connectLocation(std::string_view type, const nlohmann::ordered_json& line) {
  return buildLocation(
      kConnectLocation,
      {{"type", std::string(type)}, {"auto", "false"}, {"param", encodeLineParam(line.dump())}});
}

}  // namespace

std::optional<std::string> redirectHome(std::string_view location, const ConnectionProbe& probe,
                                        const LinesStore& lines) {
  if (parseLocation(location).path != kHomeLocation) return std::nullopt;
  const std::string fallback(kDesktopHomeLocation);
  // Either callback may be unset, which counts as not connected or as no tag.
  if (!probe.lineConnected || !probe.lineConnected()) return fallback;
  const std::optional<std::string> tag =
      probe.currentTag ? probe.currentTag() : std::optional<std::string>{};
  if (!tag || tag->empty()) return fallback;
  // The prefix picks the list to search: "s_" for shared nodes, "p_" for special lines. A tag
  // found in neither falls through to the desktop home.
  if (tag->starts_with("s_")) {
    for (const NodeGroup& group : lines.groups) {
      for (const SharedNode& node : group.nodes) {
        if (sharedNodeTag(node.id) == *tag) return connectLocation("share", sharedNodeToJson(node));
      }
    }
  }
  if (tag->starts_with("p_")) {
    for (const SpecialLine& line : lines.specialLines) {
      if (specialLineTag(line.id) == *tag) {
        return connectLocation("special", specialLineToJson(line));
      }
    }
  }
  return fallback;
}

std::string startLocation(std::optional<std::string_view> platformRoute) {
  // "/" counts as no route, like an empty one.
  if (platformRoute && !platformRoute->empty() && *platformRoute != "/") {
    return std::string(*platformRoute);
  }
  return std::string(kSplashLocation);
}

}  // namespace tarnix::ui
