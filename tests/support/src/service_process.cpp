/*
 * Runs the service binary as a child process with its own temp directory and socket path, and
 * talks to it in framed messages over that Unix socket. start() launches the child and polls until
 * the socket appears or the child dies. Whichever call reaps the child stores its exit code in
 * status_, and from then on signal(), wait_exit() and the destructor leave the process id alone.
 * PipeClient owns one descriptor, with -1 for none, and its timed calls turn their limit into a
 * single deadline shared by all their retries.
 */
#include "test_support/service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "ffi/pipe_codec.hpp"

#ifndef TARNIX_SERVICE_BINARY
#error "TARNIX_SERVICE_BINARY must name the service binary"
#endif

namespace tarnix::test {
namespace {

using Clock = std::chrono::steady_clock;

// The inode of the socket at `p`, or 0 when there is none.
ino_t socket_inode(const std::filesystem::path& p) {
  // lstat does not follow a symbolic link, so a link to a socket gives 0, as does any other kind
  // of file.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& dir, std::string netns)
    : dir_(dir),
      pipe_(dir / "pipe" / "tarnix_service_pipe"),
      temp_(dir / "temp"),
      netns_(std::move(netns)) {
  // This also creates dir_ itself, where the child's stderr.txt goes. The pipe directory is not
  // created here.
  std::filesystem::create_directories(temp_);
}

ServiceProcess::~ServiceProcess() {
  // Once the child is reaped its id may belong to another process, so only an unreaped child is
  // killed. SIGKILL cannot be caught, and the wait after it keeps the child from staying behind as
  // a zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// The argument and environment arrays are built before the fork, so the child has no strings to
// allocate between fork and exec.
bool ServiceProcess::launch(const std::map<std::string, std::string>& env) {
  std::vector<std::string> vars;
  // Inherited values of these names are dropped, since a second entry of the same name would leave
  // it to the lookup which one the service sees.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v(*e);
    if (v.starts_with("TEMP=") || v.starts_with("TARNIX_PIPE=") || v.starts_with("NOTIFY_SOCKET="))
      continue;
    vars.push_back(v);
  }
  vars.push_back("TEMP=" + temp_.string());
  vars.push_back("TARNIX_PIPE=" + pipe_.string());
  for (const auto& [k, v] : env)
    vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings in vars, so vars must not change from here until the
  // exec.
  for (auto& v : vars)
    envp.push_back(v.data());
  envp.push_back(nullptr);

  // `ip netns exec` replaces itself with the service, so pid_ stays the
  // service's own process id.
  std::vector<std::string> args;
  if (!netns_.empty()) args = {"ip", "netns", "exec", netns_};
  args.emplace_back(TARNIX_SERVICE_BINARY);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string err = (dir_ / "stderr.txt").string();
  pid_ = ::fork();
  if (pid_ < 0) return false;
  // exec returns only on failure. _exit then ends the child without running the exit handlers
  // copied from the test process, and start() sees status 127.
  if (pid_ == 0) {
    // O_APPEND keeps the output of earlier launches from the same directory.
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return true;
}

bool ServiceProcess::start(const std::map<std::string, std::string>& env) {
  // A socket left by an earlier process at the same path must not count as
  // ready; the new process replaces it anyway.
  if (socket_inode(pipe_) != 0) std::filesystem::remove(pipe_);
  if (!launch(env)) return false;
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (socket_inode(pipe_) != 0) return true;
    int st = 0;
    // A child that dies before its socket appears ends the wait at once instead of using up the 20
    // seconds.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A normal exit keeps its code, and a death by signal becomes 128 plus the signal number:
      // SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  // On a timeout the child is still running and status_ is empty, so the destructor will kill it.
  return false;
}

void ServiceProcess::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// An exit code already stored is returned whatever the limit. Otherwise a limit of zero gives none
// without looking at the child.
std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::string ServiceProcess::log_text() const {
  return read_file(log_path());
}
std::string ServiceProcess::stderr_text() const {
  return read_file(dir_ / "stderr.txt");
}

// The log is read again in full on each turn, and at least once even with a limit of zero.
bool ServiceProcess::wait_log(const std::string& needle, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  do {
    if (log_text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < deadline);
  return false;
}

PipeClient::~PipeClient() {
  close();
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
PipeClient::PipeClient(PipeClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeClient& PipeClient::operator=(PipeClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PipeClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PipeClient::connect(const std::filesystem::path& pipe) {
  close();
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and its last byte is never written, which keeps the path null-terminated.
  std::strncpy(addr.sun_path, pipe.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  return true;
}

bool PipeClient::connect_within(const std::filesystem::path& pipe,
                                std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  do {
    if (connect(pipe)) return true;
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < deadline);
  return false;
}

bool PipeClient::hello_within(const std::filesystem::path& pipe, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!connect_within(
            pipe, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
      return false;
    // The read may use all the time that is left, so another round happens only when the exchange
    // fails early, as when the peer closes. The next connect() drops the old connection first.
    if (send(ffi::Hello{ffi::kPipeVersion}) &&
        read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) ==
            ffi::AppMsg{ffi::HelloReply{ffi::kPipeVersion}})
      return true;
  }
  return false;
}

bool PipeClient::send(const ffi::AppMsg& msg) {
  auto frame = ffi::encode_frame(msg);
  return frame && send_raw(*frame);
}

bool PipeClient::send_raw(base::ByteSpan bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool PipeClient::read_exact(std::uint8_t* out, std::size_t n, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait without limit, so an expired deadline must return
    // here.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<ffi::AppMsg> PipeClient::read(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  // The deadline is fixed once, so all the pieces of one message share the limit.
  return ffi::read_message_blocking(
      [&](std::uint8_t* out, std::size_t n) { return read_exact(out, n, deadline); });
}

bool PipeClient::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::uint8_t buf[4096];
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The timeout is at least 1 ms, so the last fraction of a millisecond does not become a busy
    // loop.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    // Data that arrives first is thrown away. Both an orderly close, 0, and a receive error count
    // as closed.
    if (r <= 0) return true;
  }
  return false;
}

}  // namespace tarnix::test
