/*
 * Turns SIGTERM and SIGHUP into the Qt signal ended(). The handler writes a byte to a socket pair,
 * and a notifier on the other end wakes the event loop, where ordinary code may run.
 */
#include "shell/session_end.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarnix::shell {

namespace {

// The handler only writes a byte; everything else happens in the event loop.
int signal_fds[2] = {-1, -1};

void on_signal(int) {
  // The handler may interrupt code that is about to read errno, so write() must not change it.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signal_fds[0], &byte, 1);
  errno = saved;
}

}  // namespace

SessionEndWatcher::SessionEndWatcher() {
  if (signal_fds[0] < 0 &&
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signal_fds) != 0)
    return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  notifier_ = std::make_unique<QSocketNotifier>(signal_fds[1], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Empties the socket, so several signals that arrived together give one ended(). The socket is
    // non-blocking, so the last read fails instead of waiting.
    while (::read(signal_fds[1], bytes, sizeof bytes) > 0) {
    }
    emit ended();
  });
}

SessionEndWatcher::~SessionEndWatcher() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace tarnix::shell
