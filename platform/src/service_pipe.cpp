/*
 * Provides the Unix socket through which local clients reach the service. claim_service_instance
 * takes a lock file that keeps a second instance off the same path, and PipeInstance::create then
 * makes the socket there. The claim has to come first, because create removes an existing socket
 * without asking whether a process still listens on it. wait_client hands out connections from
 * root, the service's own user or members of the group "tarnix", and split_pipe turns one into
 * separate read and write ends.
 */
#include "platform/service_pipe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/service_log.hpp"

namespace tarnix::platform {
namespace {

namespace fs = std::filesystem;
using boost::asio::local::stream_protocol;

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Without a result the socket keeps its default group, and wait_client admits root and the
// service's own user alone.
std::optional<gid_t> pipe_group() {
  std::vector<char> buf(4096);
  group grp{};
  group* found = nullptr;
  if (getgrnam_r("tarnix", &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->gr_gid;
}

// The primary group needs no lookup. Otherwise the user's groups come from the system's databases,
// so a uid without a passwd entry is not a member.
bool user_in_group(uid_t uid, gid_t primary, gid_t group) {
  if (primary == group) return true;
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // n goes in as the capacity and comes back as the count. For a user in 100 groups the first call
  // fails and sets n to 100, the vector grows to that size and the second call fills it.
  if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(n));
  for (gid_t g : groups)
    if (g == group) return true;
  return false;
}

// Creates the socket's directory when it is missing (0750, group "tarnix").
// An existing directory is used as it is.
std::error_code ensure_pipe_dir(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the directory is reported as not
  // a directory.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  std::error_code ec;
  // The error is not looked at here: if the parent is still missing, the mkdir below fails and
  // reports it.
  fs::create_directories(dir.parent_path(), ec);
  // EEXIST is accepted because another process may have created the directory since the lstat.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return last_error();
  if (auto g = pipe_group()) {
    // A uid of -1 leaves the owner unchanged.
    if (::chown(dir.c_str(), static_cast<uid_t>(-1), *g) != 0) return last_error();
  }
  return {};
}

}  // namespace

fs::path service_pipe_path() {
  const char* env = std::getenv("TARNIX_PIPE");
  if (env != nullptr && *env != '\0') return env;
  return "/run/tarnix/tarnix_service_pipe";
}

// Call it once per process: flock locks belong to the open file, so a second call would open the
// file anew and meet the first call's lock as if it were another instance's.
std::expected<void, std::string> claim_service_instance() {
  const fs::path pipe = service_pipe_path();
  if (auto ec = ensure_pipe_dir(pipe.parent_path()))
    return std::unexpected(
        fmt::format("cannot create {}: {}", pipe.parent_path().string(), ec.message()));
  // The lock has a file of its own because create unlinks and remakes the socket. The default path
  // gives /run/tarnix/tarnix_service_pipe.lock.
  const fs::path lock = pipe.string() + ".lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot open {}: {}", lock.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(
          fmt::format("pipe path {} is in use by another instance", pipe.string()));
    return std::unexpected(fmt::format("cannot lock {}: {}", lock.string(), std::strerror(err)));
  }
  // The descriptor stays open, and the lock held, until the process ends.
  return {};
}

PipeInstance::PipeInstance(stream_protocol::acceptor acceptor, std::optional<gid_t> group)
    : acceptor_(std::move(acceptor)), group_(group) {}

std::expected<std::unique_ptr<PipeInstance>, std::error_code> PipeInstance::create(
    const boost::asio::any_io_executor& ex) {
  const fs::path path = service_pipe_path();
  if (auto ec = ensure_pipe_dir(path.parent_path())) return std::unexpected(ec);

  // A socket left by the previous instance is replaced; anything else at the
  // path is not ours to remove.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::file_exists));
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  }

  boost::system::error_code ec;
  stream_protocol::acceptor acceptor(ex);
  // Each step runs if the one before succeeded, so ec holds the first failure.
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(path.string()), ec);
  if (!ec) acceptor.listen(1, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));

  const auto group = pipe_group();
  // The group is set before the mode opens the socket to it. Connecting to a Unix socket takes
  // write permission, which 0660 gives to the owner and the group.
  if (group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0)
    return std::unexpected(last_error());
  if (::chmod(path.c_str(), 0660) != 0) return std::unexpected(last_error());
  return std::unique_ptr<PipeInstance>(new PipeInstance(std::move(acceptor), group));
}

// Waits until an admitted client connects. A refused one is logged and its socket closes at the
// end of the loop pass; an accept error ends the wait and goes to the caller.
boost::asio::awaitable<std::expected<PipeSocket, std::error_code>> PipeInstance::wait_client() {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));

    // The kernel fills in these credentials from the time of the connect, so the client cannot
    // state others of its own. The group is tested last, as it may need the database lookup.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    const bool admitted = cred.uid == 0 || cred.uid == ::geteuid() ||
                          (group_ && user_in_group(cred.uid, cred.gid, *group_));
    if (admitted) co_return std::move(socket);
    (void)write_log_line(
        fmt::format("[pipe] refuse client, uid:{} gid:{} pid:{}", cred.uid, cred.gid, cred.pid));
  }
}

// Closing the acceptor cancels an accept in progress, so a waiting wait_client returns an error.
// The socket file stays on disk until the next create replaces it.
void PipeInstance::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

// Both ends refer to the same connection, so it stays open until both descriptors are closed,
// whereas a shutdown on either acts on both. On failure the socket passed in is closed too, since
// this function owns it.
std::expected<PipeHalves, std::error_code> split_pipe(PipeSocket socket) {
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  PipeSocket write(socket.get_executor());
  boost::system::error_code ec;
  write.assign(stream_protocol(), fd, ec);
  // A failed assign has not taken over the duplicate, so it is closed here.
  if (ec) {
    ::close(fd);
    return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  return PipeHalves{std::move(socket), std::move(write)};
}

}  // namespace tarnix::platform
