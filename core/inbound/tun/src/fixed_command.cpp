/*
 * Starts one child process and turns its end into an exit status inside a coroutine. The child is
 * spawned first; the coroutine then suspends on a process descriptor and collects the status with
 * waitpid once the child has ended.
 */
#include "fixed_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace tarnix::core::inbound::tun {

namespace asio = boost::asio;

namespace {

base::IoError os_error(int err) {
  return base::IoError(std::error_code(err, std::system_category()));
}

// Signal deaths map above 128: SIGKILL (9) gives 137.
int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

base::IoResult<int> reap(pid_t pid) {
  int status = 0;
  // A signal can interrupt waitpid before the child has ended (EINTR), so the wait is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return exit_status(status);
}

}  // namespace

asio::awaitable<base::IoResult<int>> run_fixed_command(std::vector<std::string> argv) {
  if (argv.empty()) co_return std::unexpected(base::IoError(base::IoKind::InvalidInput));
  std::vector<char*> args;
  // The pointers refer to strings owned by the coroutine's own `argv`, which must not change until
  // the spawn.
  for (auto& arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0)
    co_return std::unexpected(os_error(err));
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno.
  if (spawned != 0) co_return std::unexpected(os_error(spawned));

  // A process descriptor turns readable when the process ends, so the wait
  // needs no thread of its own. Without one (an old kernel) the command is
  // waited for in place; it is short.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) co_return reap(pid);
  // The stream descriptor owns `pidfd` and closes it when destroyed.
  asio::posix::stream_descriptor process(co_await asio::this_coro::executor, pidfd);
  auto [ec] = co_await process.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
  // The kill comes first so that the blocking reap ends soon.
  if (ec == asio::error::operation_aborted) {
    ::kill(pid, SIGKILL);
    (void)reap(pid);
    throw boost::system::system_error(ec);
  }
  // A readable descriptor means the child has ended, so waitpid returns at once.
  co_return reap(pid);
}

}  // namespace tarnix::core::inbound::tun
