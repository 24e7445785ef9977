// Runs the real tarnix_service binary as a child of the test, with a private
// pipe path and a private TEMP, and talks to it over its pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "ffi/app_msg.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::test {

using namespace std::chrono_literals;

class ServiceProcess {
 public:
  // Paths live in `dir`: pipe/tarnix_service_pipe, temp/ (TEMP), stderr.txt.
  // With a network namespace name the binary runs inside it (`ip netns exec`,
  // which also shows it that namespace's /sys/class/net); the pipe stays a
  // path in the shared file system, reachable from outside.
  explicit ServiceProcess(const std::filesystem::path& dir, std::string netns = {});
  ~ServiceProcess();  // kills the process if it still runs

  // Starts the binary and waits (bounded) until its pipe listens. Extra
  // environment entries are added to the child's.
  bool start(const std::map<std::string, std::string>& env = {});
  // Starts the binary without waiting for anything.
  bool launch(const std::map<std::string, std::string>& env = {});
  void signal(int sig) const;
  // The exit status, or nothing when the process has not exited within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);

  const std::filesystem::path& pipe_path() const { return pipe_; }
  const std::filesystem::path& temp_dir() const { return temp_; }
  std::filesystem::path log_path() const { return temp_ / "tarnix.log"; }
  std::string log_text() const;
  std::string stderr_text() const;
  // Waits (bounded) until the log holds `needle`.
  bool wait_log(const std::string& needle, std::chrono::milliseconds limit = 10s) const;
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_, pipe_, temp_;
  std::string netns_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A blocking end of the service pipe with bounded waits.
class PipeClient {
 public:
  PipeClient() = default;
  // Takes over a connected descriptor, such as the server's end of an
  // accepted connection in a scripted peer.
  explicit PipeClient(int fd) : fd_(fd) {}
  ~PipeClient();
  PipeClient(PipeClient&& other) noexcept;
  PipeClient& operator=(PipeClient&& other) noexcept;

  // One attempt; false when refused.
  bool connect(const std::filesystem::path& pipe);
  // Retries until connected or `limit` has passed.
  bool connect_within(const std::filesystem::path& pipe, std::chrono::milliseconds limit = 10s);
  // Connects and says Hello until the service answers. A client that races
  // another one to the pipe can be accepted and dropped, as it would be when
  // the pipe was busy; it then tries again.
  bool hello_within(const std::filesystem::path& pipe, std::chrono::milliseconds limit = 10s);
  bool send(const ffi::AppMsg& msg);
  bool send_raw(base::ByteSpan bytes);
  // The next message, or nothing on end of stream, error or time-out.
  std::optional<ffi::AppMsg> read(std::chrono::milliseconds limit = 10s);
  // True when the service closes the connection within `limit` (pending
  // frames are skipped).
  bool wait_closed(std::chrono::milliseconds limit = 10s);
  void close();

 private:
  bool read_exact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
};

}  // namespace tarnix::test
