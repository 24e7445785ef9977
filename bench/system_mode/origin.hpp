#pragma once

// The origin the load client talks to: serves downloads, uploads, echoes and
// small HTTP GETs on one listening port until SIGTERM or SIGINT.

#include <expected>
#include <string>

#include "endpoint.hpp"

namespace tarnix::bench {

// Prints "ready" once listening; returns when a stop signal arrives.
std::expected<void, std::string> run_origin(const Endpoint& listen, unsigned threads);

}  // namespace tarnix::bench
