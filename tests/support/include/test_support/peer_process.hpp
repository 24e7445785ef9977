// A real peer (ss-server, obfs-server, a Python test server) run as a child
// of the test, its output in a log file, ended with SIGTERM when the object
// goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnix::test {

class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, std::filesystem::path log);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() const;
  void signal(int sig) const;
  // The exit status (128 + the signal for one that killed it), or nothing when
  // the process has not ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string log() const;

  // Polls ready() while the peer runs; false when it ended first or after
  // 10 s (a guard against a hang, not a measure of time).
  template <class Ready>
  bool wait_until(Ready ready) const {
    for (int i = 0; i < 1000; ++i) {
      if (ready()) return true;
      if (!running()) return ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_log(std::string_view needle) const {
    return wait_until([&] { return log().find(needle) != std::string::npos; });
  }
  // The port a test server writes into its ready file once it listens;
  // nothing when it ended first or after the guard time.
  std::optional<std::uint16_t> wait_ready_port(const std::filesystem::path& ready_file) const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// How often `needle` stands in `text` (a peer's log or report lines).
int count_of(std::string_view text, std::string_view needle);

}  // namespace tarnix::test
