#pragma once

// The client side of each benchmark test. Each prints its one JSON result
// line on stdout when it succeeds and returns the reason when it fails.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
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

// The HTTP test's load: `clients` threads for `seconds`, each opening
// connections that carry `per_connection` GETs of a `size`-byte body one
// after another (keep-alive), the last one with "Connection: close" when
// `close` is set. `authority` is the origin's IP:PORT as written in the
// requests.
struct HttpLoad {
  std::string authority;
  unsigned clients = 32;
  double seconds = 10;
  std::uint64_t per_connection = 1;
  bool close = false;
  std::size_t size = 64;
};
std::expected<void, std::string> run_http(const Route& route, const HttpLoad& load);

// A closed loop: `clients` threads, each running `cycle(client, round)` again
// and again for `seconds`. A cycle says how many units of work it completed
// and, when it failed, why; a cycle still running at the deadline counts
// neither way.
struct CycleResult {
  std::uint64_t completed = 0;
  std::optional<std::string> error;
};
struct LoopTotals {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::string first_error;
};
LoopTotals run_closed_loop(
    unsigned clients, double seconds,
    const std::function<CycleResult(unsigned client, std::uint64_t round)>& cycle);

// Writes one result line and flushes it, so a script reading a pipe sees it
// at once.
void print_result(const std::string& json);

}  // namespace tarnix::bench
