// The one deadline of a connection's handshake, from its first byte to its
// request, shared by the stages that read it (base::with_deadline).
#pragma once

#include "base/clock.hpp"
#include "core/error/inbound_error.hpp"

namespace tarnix::core::inbound::socks::detail {

inline InboundError handshake_timed_out() {
  return InboundError::io(
      base::IoError::custom(base::IoKind::TimedOut, "socks handshake timed out"));
}

}  // namespace tarnix::core::inbound::socks::detail
