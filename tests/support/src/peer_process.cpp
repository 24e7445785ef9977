/*
 * Runs a peer as a child process and follows it through its log file and its exit status. A pid_
 * of -1 means it never started, and status_ is set only when wait_exit() has reaped it. Signals
 * are sent only between those two states, since the system may reuse a reaped pid.
 */
#include "test_support/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "test_support/temp_dir.hpp"

extern char** environ;

namespace tarnix::test {

PeerProcess::PeerProcess(const std::vector<std::string>& argv, std::filesystem::path log)
    : log_(std::move(log)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order: stdout opens the log, then stderr becomes a copy of it. Sharing
  // one open file gives both one write position, so neither overwrites the other.
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  // The list must end with a null pointer. Its entries point into argv, which outlives the spawn
  // call.
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool PeerProcess::running() const {
  if (pid_ <= 0 || status_) return false;
  // Looks without reaping, so that wait_exit still finds the status.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  // With WNOHANG, waitid also returns 0 when the child has not ended; si_pid then stays 0.
  return info.si_pid == 0;
}

void PeerProcess::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> PeerProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit with 3 gives 3; a death by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Checked after waitpid, so even a limit of 0 looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string PeerProcess::log() const {
  return read_file(log_);
}

std::optional<std::uint16_t> PeerProcess::wait_ready_port(
    const std::filesystem::path& ready_file) const {
  // Without the started() check, a ready file that already exists would count although no peer
  // runs.
  if (!started() || !wait_until([&] { return std::filesystem::exists(ready_file); }))
    return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(read_file(ready_file)));
}

int count_of(std::string_view text, std::string_view needle) {
  int n = 0;
  // The search goes on one character after each hit, so overlapping hits count: "aa" stands three
  // times in "aaaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace tarnix::test
