// Runs a system command with a fixed argument vector: no shell, nothing of
// the arguments is interpreted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/byte_stream.hpp"

namespace tarnix::core::inbound::tun {

// Starts argv[0] (looked up in PATH) with exactly `argv`, its standard
// streams on /dev/null, and returns its exit status once it has ended (128 +
// the signal number when a signal ended it). A program that cannot be started
// is the system's error (NotFound when it does not exist). When the caller's
// wait is cancelled the command is killed and reaped before
// operation_aborted is thrown.
boost::asio::awaitable<base::IoResult<int>> run_fixed_command(std::vector<std::string> argv);

}  // namespace tarnix::core::inbound::tun
