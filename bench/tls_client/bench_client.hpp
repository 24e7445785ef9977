// What both clients of the TLS client benchmark share: where the server is,
// what a measurement returns, and the process CPU clock both are timed by.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace tarnix::bench {

// An `openssl s_server` on loopback, its certificate issued by the root
// (PEM and DER files of the same certificate) for `host`.
struct ServerTarget {
  std::uint16_t port = 0;
  std::string root_pem;
  std::string root_der;
  std::string host = "localhost";
};

// One run: completed operations (handshakes or downloads), plaintext bytes
// received, wall and CPU (user + system) seconds of this process.
struct Sample {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  double wall_seconds = 0;
  double cpu_seconds = 0;
};

using SampleResult = std::expected<Sample, std::string>;

// The file a download asks the server for and the bytes it holds.
struct DownloadTarget {
  std::string path;
  std::uint64_t size = 0;
  int count = 1;
};

// Wall and CPU time since construction.
class RunClock {
 public:
  RunClock() : wall_start_(std::chrono::steady_clock::now()), cpu_start_(cpu_now()) {}

  double wall() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  }
  double cpu() const { return cpu_now() - cpu_start_; }

 private:
  static double cpu_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }

  std::chrono::steady_clock::time_point wall_start_;
  double cpu_start_;
};

// The request line s_server -WWW answers with the file.
inline std::string http_get(const std::string& path) {
  return "GET /" + path + " HTTP/1.0\r\n\r\n";
}

// Reads land in a buffer of this size in both clients.
inline constexpr std::size_t kReadBuffer = 65536;

// Full handshakes, one connection after another, for `seconds`; each is
// closed with close_notify right after its handshake.
SampleResult ours_handshakes(const ServerTarget& target, double seconds);
SampleResult libssl_handshakes(const ServerTarget& target, double seconds);

// `count` downloads of the file, each on a new connection, read to the end.
SampleResult ours_downloads(const ServerTarget& target, const DownloadTarget& download);
SampleResult libssl_downloads(const ServerTarget& target, const DownloadTarget& download);

}  // namespace tarnix::bench
