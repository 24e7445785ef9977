// The core's running context, as far as the service host touches it: the
// shared switches (the proxy-mode byte that every routing decision reads
// afresh) and the shared traffic counters. The routing context joins it when
// Setup builds one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tarnix::core {

struct CtlSwitches {
  std::atomic<std::uint8_t> proxy_mode{0};
};

struct TrafficCounters {
  std::atomic<std::uint64_t> tx{0};
  std::atomic<std::uint64_t> rx{0};
};

struct CoreContext {
  std::shared_ptr<CtlSwitches> ctl = std::make_shared<CtlSwitches>();
  std::shared_ptr<TrafficCounters> traffic = std::make_shared<TrafficCounters>();
};

// A copy for one core run or one probe: shared parts stay shared, so the copy
// adds to the same counters.
std::shared_ptr<CoreContext> fork_core_context(const CoreContext& ctx);

}  // namespace tarnix::core
