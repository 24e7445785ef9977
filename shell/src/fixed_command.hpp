// Runs a program with a fixed argument vector and captures its standard
// output, bounded by a deadline. Blocking: meant for short desktop tools run
// from the UI thread, which must never wait on them without a limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace tarnix::shell {

struct CommandResult {
  // The exit status, or 128 + the signal number when a signal ended it.
  int exit_status = -1;
  // Standard output up to the capture limit; bytes past it are read and dropped.
  std::string output;
};

// Starts argv[0] (looked up in PATH, never through a shell) with exactly
// `argv`, standard input and error on /dev/null and standard output captured.
// A program that cannot be started is the system's error (ENOENT when it does
// not exist). A program still running at `deadline` is killed and reaped and
// the result is std::errc::timed_out. Descriptors of the caller other than the
// three standard ones are not passed on.
std::expected<CommandResult, std::error_code> run_fixed_command(
    const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
    std::size_t output_limit = 64 * 1024);

}  // namespace tarnix::shell
