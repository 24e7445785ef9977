// The application's logger. Its filter admits no event: the UI writes no log
// output, but keeps its log calls so that one switch would bring them back.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace tarnix::ui {

enum class LogLevel { Debug, Info, Error };

struct LogEvent {
  LogLevel level;
  std::string_view message;
  std::optional<std::string_view> error;  // the text of the error object, if any
};

class AppLogger {
 public:
  using Sink = std::function<void(const LogEvent&)>;

  // The one logger, made on first use; its sink writes to stderr.
  static AppLogger& get();

  // Whether an event passes the filter: never.
  static bool admits(const LogEvent& event);

  void log(const LogEvent& event) const;

  // Where admitted events go; tests put a recorder here.
  void setSink(Sink sink);

 private:
  AppLogger();
  Sink sink_;
};

void logDebug(std::string_view message);
void logInfo(std::string_view message);
void logError(std::string_view message, std::optional<std::string_view> error = std::nullopt);

}  // namespace tarnix::ui
