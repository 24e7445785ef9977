#include "fixed_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/unique_fd.hpp"

extern char** environ;

namespace tarnix::shell {

namespace {

using Clock = std::chrono::steady_clock;
using base::UniqueFd;

std::error_code os_error(int err) {
  return {err, std::system_category()};
}

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The wait for an ended (or just killed) child; it returns promptly.
std::expected<int, std::error_code> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return exit_status(status);
}

// Milliseconds left until the deadline, rounded up so that a poll never
// wakes just before it; 0 once it has passed.
int millis_left(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Reads what the pipe holds now. Returns false once the pipe has ended.
bool drain(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const auto room = limit - std::min(limit, out.size());
      out.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Spawns argv with stdin and stderr on /dev/null and stdout on `out_fd`.
std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0)
    return std::unexpected(os_error(err));
  posix_spawnattr_t attr;
  if (int err = ::posix_spawnattr_init(&attr); err != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(os_error(err));
  }
  int err = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err == 0)
    err = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The caller's other descriptors (sockets, the UI's own pipes) are none of
  // the child's business, whether or not they were opened close-on-exec.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever the UI thread has blocked or ignored for itself.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (err == 0) err = ::posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (err == 0)
    err = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (err == 0) err = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(os_error(err));
  return pid;
}

}  // namespace

std::expected<CommandResult, std::error_code> run_fixed_command(
    const std::vector<std::string>& argv, Clock::time_point deadline, std::size_t output_limit) {
  if (argv.empty() || argv[0].empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  UniqueFd read_end(fds[0]);
  auto pid = [&] {
    UniqueFd write_end(fds[1]);
    return spawn(argv, write_end.get());
  }();
  if (!pid) return std::unexpected(pid.error());
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  // A process descriptor turns readable when the child ends, so one poll
  // waits for output and exit together. Without one (an old kernel) the exit
  // is checked every few milliseconds.
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

  CommandResult result;
  bool pipe_open = true;
  for (;;) {
    // The exit is judged by the child itself, not by the end of its output: a
    // process it left behind (a bus it started) may hold the pipe open.
    int status = 0;
    const pid_t ended = ::waitpid(*pid, &status, WNOHANG);
    if (ended == *pid) {
      if (pipe_open) drain(read_end.get(), result.output, output_limit);
      result.exit_status = exit_status(status);
      return result;
    }
    if (ended < 0 && errno != EINTR) {
      const auto error = os_error(errno);
      ::kill(*pid, SIGKILL);
      (void)reap(*pid);
      return std::unexpected(error);
    }

    int timeout = millis_left(deadline);
    if (timeout == 0) {
      ::kill(*pid, SIGKILL);
      (void)reap(*pid);
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    if (!process) timeout = std::min(timeout, 10);

    pollfd waits[2];
    nfds_t count = 0;
    if (pipe_open) waits[count++] = {read_end.get(), POLLIN, 0};
    if (process) waits[count++] = {process.get(), POLLIN, 0};
    if (::poll(waits, count, timeout) < 0 && errno != EINTR) {
      const auto error = os_error(errno);
      ::kill(*pid, SIGKILL);
      (void)reap(*pid);
      return std::unexpected(error);
    }
    if (pipe_open && waits[0].revents != 0)
      pipe_open = drain(read_end.get(), result.output, output_limit);
  }
}

}  // namespace tarnix::shell
