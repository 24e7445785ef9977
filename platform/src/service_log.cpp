/*
 * Appends timestamped lines to tarnix.log in the temporary directory. Under one lock, each call
 * works out the path, opens and checks the file, empties it when it has grown past the limit and
 * writes the whole line. No descriptor is kept between calls, so a removed file is created again
 * by the next line.
 */
#include "platform/service_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/unique_fd.hpp"

namespace tarnix::platform {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace

// TEMP goes before TMPDIR, and a variable set to an empty string counts as unset.
std::filesystem::path service_log_path() {
  for (const char* var : {"TEMP", "TMPDIR"}) {
    const char* dir = std::getenv(var);
    if (dir != nullptr && *dir != '\0') return std::filesystem::path(dir) / "tarnix.log";
  }
  return "/tmp/tarnix.log";
}

std::expected<void, std::error_code> write_log_line(std::string_view message) {
  // Lines of concurrent callers never interleave.
  static std::mutex mutex;
  std::lock_guard lock(mutex);

  const auto path = service_log_path();
  base::UniqueFd file{
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640)};
  if (!file) return std::unexpected(last_error());

  // The checks look at the open descriptor rather than the path, so the file examined is the one
  // written to. A file of another owner or with a second hard link is refused before anything is
  // truncated or appended.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  // The old lines are dropped without a backup. O_APPEND makes the next write start at the new
  // end, offset 0.
  if (static_cast<std::uintmax_t>(st.st_size) > kLogSizeLimit && ::ftruncate(file.get(), 0) != 0)
    return std::unexpected(last_error());

  std::string line;
  // The fixed parts take 33 bytes: bracket 1, time 19, middle text 12, line break 1.
  line.reserve(40 + message.size());
  line += '[';
  line += timestamp();
  line += "] [service] ";
  line += message;
  line += '\n';

  const char* p = line.data();
  std::size_t left = line.size();
  // write may take part of the line, so the loop goes on from where it stopped and repeats a call
  // that a signal interrupted.
  while (left > 0) {
    ssize_t n = ::write(file.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tarnix::platform
