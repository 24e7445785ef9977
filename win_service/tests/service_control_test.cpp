/*
 * Runs the control handler over a table of codes and checks the result for each, without
 * registering a service.
 */
#include "win_service/service_control.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace tarnix::service {
namespace {

TEST(ServiceControlHandler, AnswersByControlCode) {
  // mkdtemp rewrites the XXXXXX in place, so this must be a writable array.
  char dir[] = "/tmp/tarnix-control-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::setenv("TEMP", dir, 1);

  const struct {
    std::uint32_t control;
    std::uint32_t result;
  } cases[] = {
      {platform::kControlStop, platform::kNoError},
      {platform::kControlShutdown, platform::kNoError},
      {platform::kControlInterrogate, platform::kNoError},
      {platform::kControlPause, platform::kErrorCallNotImplemented},
      {platform::kControlContinue, platform::kErrorCallNotImplemented},
      {6, platform::kErrorCallNotImplemented},    // parameter change
      {128, platform::kErrorCallNotImplemented},  // user-defined
  };
  // The test stores no status handle, so for stop and shutdown the state reports return early
  // while stop_core still runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(service_control_handler(c.control, 0, nullptr, nullptr), c.result);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnix::service
