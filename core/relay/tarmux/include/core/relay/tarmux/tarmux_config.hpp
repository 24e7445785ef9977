// The settings of one tarmux relay, derived from its relay record: what each
// session runs with (TarmuxSessionConfig) and what the chain header and the
// session pool read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_stream.hpp"
#include "core/config/relay_config.hpp"

namespace tarnix::core::tarmux {

// What one session runs with.
struct TarmuxSessionConfig {
  // Period of the keepalive ping; 0 when keepalive is off.
  std::chrono::seconds keepalive_interval{30};
  bool keepalive_enabled = true;
  // How long the session lives on after sending its go-away when the peer
  // does not answer, and the limit on writing out its last frames.
  std::chrono::seconds connection_write_timeout{10};
  // Streams the peer opened and nobody took yet; streams in the table. A
  // peer's new stream beyond either is refused.
  std::size_t inbound_backlog = 256;
  std::size_t max_streams = 65535;
  // Each stream's largest receive window, and the largest data body read.
  std::uint32_t max_stream_window_size = 262144;
};

struct TarmuxConfig {
  std::chrono::seconds keepalive_interval{30};
  bool keepalive_enabled = true;
  std::chrono::seconds connection_write_timeout{10};
  std::size_t inbound_backlog = 256;
  std::size_t max_streams = 65535;
  std::uint32_t max_stream_window_size = 262144;
  // Read by the pool: a session is replaced after this many streams or this age.
  std::chrono::seconds max_connection_age{1800};
  std::uint64_t max_streams_per_connection = 128;
  // Read by the chain header.
  std::string psk;
  std::vector<std::string> route;
  std::uint32_t padding_min = 64;
  std::uint32_t padding_max = 512;

  TarmuxSessionConfig session() const;
};

// The settings of a "tarmux" relay record. Errors (kind Other): "tarmux_layer
// called on a non-tarmux RelayConfig"; "tarmux: max_stream_window_size must be
// >= 262144 (256 KiB)". Second counts too large for the clock are held at
// about a century.
base::IoResult<TarmuxConfig> tarmux_layer(const config::RelayConfig& relay);
base::IoResult<TarmuxConfig> tarmux_layer(const config::TarmuxRelay& relay);

}  // namespace tarnix::core::tarmux
