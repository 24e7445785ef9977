// What the service shows the system around it: its states to systemd, and
// who may talk to it.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ffi/pipe_codec.hpp"
#include "test_support/service_process.hpp"

namespace tarnix::test {
namespace {

// A datagram socket in place of systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Messages until one contains `needle` (or the receive times out).
  std::vector<std::string> until(const std::string& needle) {
    std::vector<std::string> got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.emplace_back(buf, static_cast<std::size_t>(n));
      if (got.back().find(needle) != std::string::npos) return got;
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ServiceHost, ReportsReadyAndStoppingToSystemd) {
  TempDir dir;
  NotifySocket notify(dir.path() / "notify");
  ASSERT_TRUE(notify.ok());
  ServiceProcess svc(dir.path());
  ASSERT_TRUE(svc.start({{"NOTIFY_SOCKET", (dir.path() / "notify").string()}}));

  auto ready = notify.until("READY=1");
  ASSERT_FALSE(ready.empty());
  EXPECT_NE(ready.back().find("STATUS=running"), std::string::npos);

  svc.signal(SIGTERM);
  auto stopping = notify.until("STATUS=stopped");
  ASSERT_GE(stopping.size(), 2u);
  EXPECT_NE(stopping.front().find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(svc.wait_exit(), 0);
}

// Connects as another user and says Hello; returns 0 when the service closed
// the connection without a reply.
int hello_as(uid_t uid, gid_t gid, const std::filesystem::path& pipe) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pipe.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    const std::uint8_t hello[] = {0, 0, 0, 2, 0x07, 0x01};
    (void)::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t buf[16];
    // Closed with the Hello unread, the connection may end with a reset.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServiceHost, OtherUsersAreRefusedEvenWhenTheyReachTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ServiceProcess svc(dir.path());
  ASSERT_TRUE(svc.start());
  ASSERT_TRUE(svc.wait_log("service running"));
  // "service running" can come before the pipe server has made its socket;
  // wait until the socket exists with the mode the service gives it.
  struct stat st {};
  for (int i = 0; i < 500; ++i) {
    if (::stat(svc.pipe_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        (st.st_mode & 0777) == 0660)
      break;
    ::usleep(10'000);
  }
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  // Open the way through the file system on purpose: only the credential
  // check is left to refuse the client.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(svc.pipe_path().parent_path().c_str(), 0755);
  ::chmod(svc.pipe_path().c_str(), 0666);

  EXPECT_EQ(hello_as(65534, 65534, svc.pipe_path()), 0);
  EXPECT_TRUE(svc.wait_log("[pipe] refuse client, uid:65534 gid:65534"));

  PipeClient root;  // the service still serves the right users
  EXPECT_TRUE(root.hello_within(svc.pipe_path()));
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait_exit(), 0);
}

}  // namespace
}  // namespace tarnix::test
