// The outbound in use, published by Start and copied by every connection
// when it begins. Readers take the current value without a lock; a writer's
// exchange is atomic, and the old value lives on while readers hold it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace tarnix::core {

struct FocusOutbound {
  std::string tag;
};

class FocusOutboundCell {
 public:
  FocusOutboundCell() : value_(std::make_shared<const FocusOutbound>()) {}
  std::shared_ptr<const FocusOutbound> load() const { return value_.load(); }
  void store(std::shared_ptr<const FocusOutbound> next) { value_.store(std::move(next)); }

 private:
  std::atomic<std::shared_ptr<const FocusOutbound>> value_;
};

}  // namespace tarnix::core
