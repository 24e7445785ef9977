// What the core tells the desktop side, and the short "|"-terminated event
// line each event becomes on the pipe.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tarnix::core {

namespace event {
struct Connected {};
struct Started {};
struct ChangeLine {
  std::string line;
};
struct Flow {
  std::int64_t id;
  std::uint64_t rx;
  std::uint64_t tx;
};
struct Sync {
  std::int64_t id;
  std::int64_t flow;
  std::int64_t pflow;
};
struct Ping {
  std::string tag;
  std::int32_t delay;
};
struct Tracking {
  std::string scope;
  std::string value;
};
struct Terminal {};
}  // namespace event

using CoreEvent = std::variant<event::Connected, event::Started, event::ChangeLine, event::Flow,
                               event::Sync, event::Ping, event::Tracking, event::Terminal>;

// Texts are inserted as they are, without escaping.
std::string event_line(const CoreEvent& ev);

}  // namespace tarnix::core
