// Joins the two halves of a packet that the gateway split into fragment
// messages. Halves wait at most 200 ms for their partner; at most 16 wait at
// once, the oldest giving way to a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "core/relay/tarwan/control_message.hpp"

namespace tarnix::core::tarwan {

class FragmentJoiner {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kMaxWaiting = 16;
  static constexpr std::chrono::milliseconds kMaxAge{200};

  // The joined bytes when the half completes a pair, else nothing (the half
  // waits). The stored half's own flag decides the order: when it is the second
  // half the new bytes go first.
  std::optional<base::Bytes> add(const FragmentMessage& half, time_point now);

  std::size_t waiting() const { return halves_.size(); }

 private:
  struct Half {
    base::Bytes bytes;
    time_point arrival;
    std::uint32_t id = 0;
    bool second = false;
  };
  std::vector<Half> halves_;
};

}  // namespace tarnix::core::tarwan
