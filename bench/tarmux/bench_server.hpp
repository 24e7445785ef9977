// The benchmark's server: one Asio loop on the calling thread that serves the
// stream jobs of stream_command.hpp on plain TCP connections (one job per
// connection) and on tarmux connections (one job per stream).
//
// The tarmux side is a minimal server of the frame protocol, made for the
// benchmark only: it skips the chain header by its known length (the client
// uses a fixed padding) and does not check the token; it accepts every
// stream the client opens, grants window back as it consumes (the sink at
// once, the echo once the bytes went back out), answers pings and ends the
// connection on go-away. It sends data frames of at most 64 KiB and never
// more than the client's window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnix::bench {

struct ServerOptions {
  // The IPv4 address both ports listen on.
  std::string address = "127.0.0.1";
  std::uint16_t tcp_port = 0;
  std::uint16_t tarmux_port = 0;
  // Bytes of the chain header each tarmux connection starts with.
  std::size_t header_bytes = 0;
  // Written once both ports listen: "TCP_PORT TARMUX_PORT\n".
  std::string ready_file;
};

// Runs until killed; returns only when a port cannot be opened (1).
int run_server(const ServerOptions& options);

}  // namespace tarnix::bench
