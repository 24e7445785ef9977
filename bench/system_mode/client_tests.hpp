#pragma once

// The client side of each benchmark test. Each prints its one JSON result
// line on stdout when it succeeds and returns the reason when it fails.

#include <cstdint>
#include <expected>
#include <string>

#include "client_conn.hpp"

namespace tarnix::bench {

// K streams at once, each downloading (op 'D') or uploading (op 'U') exactly
// `bytes`; timed from the first connect to the last byte.
std::expected<void, std::string> run_bulk(const Route& route, char op, std::uint64_t bytes,
                                          unsigned streams);

// `clients` threads each connecting, echoing 64 bytes and closing, for
// `seconds`.
std::expected<void, std::string> run_rate(const Route& route, unsigned clients, double seconds);

// `count` timed 64-byte round trips on one connection.
std::expected<void, std::string> run_latency(const Route& route, std::uint64_t count);

// Holds `connections` proven connections open until stdin gives a line or
// ends.
std::expected<void, std::string> run_idle(const Route& route, unsigned connections);

// Writes one result line and flushes it, so a script reading a pipe sees it
// at once.
void print_result(const std::string& json);

}  // namespace tarnix::bench
