/*
 * Fixes the exact text that event_line gives for core events, where a changed character would fail
 * the comparison.
 */
#include "core/runtime/core_event.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarnix::core {
namespace {

TEST(CoreEvent, Lines) {
  // Texts go in unescaped: the tag a|b keeps its bar and the quotes in "hi" stay bare. A reader
  // therefore cannot rely on the first bar ending the line.
  const struct {
    CoreEvent event;
    const char* line;
  } cases[] = {
      {event::Connected{}, "Connected|"},
      {event::Started{}, "Started|"},
      {event::ChangeLine{"s_3"}, "CHANGE_LINE_s_3|"},
      {event::Flow{3, 1024, 2048}, "Flow id:3,rx:1024,tx:2048|"},
      {event::Flow{-1, std::numeric_limits<std::uint64_t>::max(), 0},
       "Flow id:-1,rx:18446744073709551615,tx:0|"},
      {event::Sync{7, -5, 9}, "Sync id:7,flow:-5,pflow:9|"},
      {event::Ping{"s_12", -2}, "Ping tag:s_12,delay:-2|"},
      {event::Ping{"a|b", -1}, "Ping tag:a|b,delay:-1|"},
      {event::Tracking{"net", "say \"hi\""}, "Tracking:{scope:\"net\",value:\"say \"hi\"\"}|"},
      {event::Terminal{}, "Terminal|"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(event_line(c.event), c.line);
}

}  // namespace
}  // namespace tarnix::core
