// The service's main loop: serves the pipe to one client at a time, reads
// requests through a reader task, dispatches them in arrival order, writes the
// replies and forwards the core's event lines to the client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/runtime/output_sink.hpp"

namespace tarnix::service {

inline constexpr std::size_t kInboundQueue = 16;
inline constexpr std::size_t kOutboundQueue = 32;

// Never returns.
boost::asio::awaitable<void> pipe_server_loop(std::shared_ptr<core::EventSlot> slot);

}  // namespace tarnix::service
