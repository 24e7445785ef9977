/*
 * Sends the three free logging functions through one shared logger, which asks its filter before
 * it calls the sink. The filter refuses each event, so the sink is not reached.
 */
#include "ui/i18n/app_logger.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <utility>

namespace tarnix::ui {
namespace {

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

void writeToStderr(const LogEvent& event) {
  if (event.error) {
    fmt::print(stderr, "[{}] {}: {}\n", levelName(event.level), event.message, *event.error);
  } else {
    fmt::print(stderr, "[{}] {}\n", levelName(event.level), event.message);
  }
}

}  // namespace

AppLogger::AppLogger() : sink_(writeToStderr) {}

AppLogger& AppLogger::get() {
  static AppLogger logger;
  return logger;
}

bool AppLogger::admits(const LogEvent&) {
  return false;
}

void AppLogger::log(const LogEvent& event) const {
  // The filter comes first, and an empty sink, as left by setSink(nullptr), is skipped because
  // calling an empty std::function throws.
  if (admits(event) && sink_) sink_(event);
}

void AppLogger::setSink(Sink sink) {
  sink_ = std::move(sink);
}

void logDebug(std::string_view message) {
  AppLogger::get().log({LogLevel::Debug, message, {}});
}

void logInfo(std::string_view message) {
  AppLogger::get().log({LogLevel::Info, message, {}});
}

void logError(std::string_view message, std::optional<std::string_view> error) {
  AppLogger::get().log({LogLevel::Error, message, error});
}

}  // namespace tarnix::ui
