/*
 * Turns a core event into the text that PipeOutputSink sends to the client, each closed by a "|".
 * std::visit picks the overload for the event held, so an event type without an overload does not
 * compile.
 */
#include "core/runtime/core_event.hpp"

#include <fmt/format.h>

namespace tarnix::core {

std::string event_line(const CoreEvent& ev) {
  struct Line {
    std::string operator()(const event::Connected&) const { return "Connected|"; }
    std::string operator()(const event::Started&) const { return "Started|"; }
    std::string operator()(const event::ChangeLine& e) const {
      return "CHANGE_LINE_" + e.line + "|";
    }
    std::string operator()(const event::Flow& e) const {
      return fmt::format("Flow id:{},rx:{},tx:{}|", e.id, e.rx, e.tx);
    }
    std::string operator()(const event::Sync& e) const {
      return fmt::format("Sync id:{},flow:{},pflow:{}|", e.id, e.flow, e.pflow);
    }
    std::string operator()(const event::Ping& e) const {
      return fmt::format("Ping tag:{},delay:{}|", e.tag, e.delay);
    }
    std::string operator()(const event::Tracking& e) const {
      // Doubled braces print as single ones: scope "a" and value "b" give
      // Tracking:{scope:"a",value:"b"}|.
      return fmt::format("Tracking:{{scope:\"{}\",value:\"{}\"}}|", e.scope, e.value);
    }
    std::string operator()(const event::Terminal&) const { return "Terminal|"; }
  };
  return std::visit(Line{}, ev);
}

}  // namespace tarnix::core
