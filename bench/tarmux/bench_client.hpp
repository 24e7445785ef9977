// One measurement of the benchmark's client: N concurrent streams, either
// tarmux streams of one session over one TCP connection (our session code,
// started as the relay chain starts it), one TCP connection each through a
// tarwan tunnel (our tarwan leaf), or one plain TCP connection each, all on
// one Asio loop run by the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace tarnix::bench {

enum class Transport { Tarmux, Tarwan, Tcp };
enum class Job {
  Upload,    // each stream sends its share of the bytes to the sink
  Download,  // each stream receives its share from the source
  Open,      // each worker opens short echo streams one after another
};

struct ClientOptions {
  Transport transport = Transport::Tarmux;
  Job job = Job::Upload;
  // The server: its IPv4 address and its port (plain or tarmux).
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::size_t streams = 1;
  // Upload and Download: the bytes of all streams together.
  std::uint64_t bytes = 0;
  // Open: how long the workers keep opening streams.
  double seconds = 1;
  // The chain header's padding, fixed so that the server knows its length.
  std::uint32_t padding = 64;
  // Each tarmux stream's largest receive window (the session setting).
  std::uint32_t window = 262144;
  // Tarwan: the gateway ("IP:PORT"), its account and the packet cipher
  // ("none", "xor", "aes"). The tunnel is opened before the clock starts.
  std::string gateway;
  std::string user;
  std::string password;
  std::string salt;
  std::string cipher = "aes";
};

struct ClientSample {
  std::uint64_t count = 0;  // streams completed
  std::uint64_t bytes = 0;  // payload bytes moved
  double wall_seconds = 0;
  double cpu_seconds = 0;  // this process, user + system
};

std::expected<ClientSample, std::string> run_client(const ClientOptions& options);

}  // namespace tarnix::bench
