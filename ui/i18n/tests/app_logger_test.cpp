#include "ui/i18n/app_logger.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnix::ui {
namespace {

void logAtEveryLevel() {
  logDebug("debug line");
  logInfo("info line");
  logError("error line");
  logError("request failed", "BException: code 500");
}

TEST(AppLogger, WritesNothingAtAnyLevel) {
  // First with the logger's own sink: nothing may reach the terminal.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  logAtEveryLevel();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // Then with a recorder, which sees what the filter lets through.
  std::vector<LogLevel> seen;
  AppLogger::get().setSink([&seen](const LogEvent& event) { seen.push_back(event.level); });
  logAtEveryLevel();
  AppLogger::get().setSink(nullptr);
  EXPECT_TRUE(seen.empty());

  for (const LogLevel level : {LogLevel::Debug, LogLevel::Info, LogLevel::Error}) {
    EXPECT_FALSE(AppLogger::admits({level, "m", "e"}));
  }
}

}  // namespace
}  // namespace tarnix::ui
