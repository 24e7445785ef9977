// The outbound in use, published by Start and copied by every connection,
// UDP association and proxied DNS query when it begins. Readers take the
// current record without waiting for the writer and work on their own copy;
// a record lives on while any reader still holds it, so a Start that replaces
// the outbound never pulls it from under a connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/swap_cell.hpp"
#include "core/outbound/resolved_outbound.hpp"

namespace tarnix::core {

// Never changed once published.
struct FocusOutbound {
  std::string tag;  // the Start request's tag; no meaning without an outbound
  std::optional<ResolvedOutbound> outbound;
};

class FocusOutboundCell {
 public:
  FocusOutboundCell() : value_(std::make_shared<const FocusOutbound>()) {}
  std::shared_ptr<const FocusOutbound> load() const { return value_.load(); }
  // Publishes a new record in one atomic exchange; the previous one is freed
  // after the last reader holding it lets go.
  void publish(FocusOutbound next) {
    value_.store(std::make_shared<const FocusOutbound>(std::move(next)));
  }

 private:
  base::SwapCell<FocusOutbound> value_;
};

// An owned copy of the focus outbound, or nothing before the first
// publication. What the copy shares with the record (identity keys, rate
// limiter) is read-only or safe for concurrent use.
std::optional<ResolvedOutbound> clone_outbound_state(const FocusOutboundCell& cell);

}  // namespace tarnix::core
