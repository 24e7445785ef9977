/*
 * Reads the files of the settings directory and falls back to the build's values.
 * read_root_only_file opens, checks and reads a file, with three outcomes that the callers tell
 * apart: an error for a refused file, an empty optional for a missing one, and the content. The
 * load functions turn the content into a value, or log a refusal and take the build's value. The
 * payload key, pre-shared key and probe host are loaded on first use and then kept, while the root
 * certificates are read on each call.
 */
#include "platform/service_settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/unique_fd.hpp"
#include "crypto/stored_pem.hpp"
#include "platform/service_log.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::platform {
namespace {

constexpr off_t kMaxSettingsFile = 1 << 20;

std::string errno_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Gives 0 to 15, or -1 for a character that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, the high half first: "a7" gives 10 << 4 | 7 = 167. The length is
// checked before the loop, so its indexes stay inside the text.
std::expected<std::array<std::uint8_t, 32>, std::string> parse_key(std::string_view text) {
  text = trim(text);
  std::array<std::uint8_t, 32> key{};
  if (text.size() != 2 * key.size()) return std::unexpected(std::string("not 64 hex digits"));
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Clears the bytes decoded before the bad digit.
      crypto::wipe(key.data(), key.size());
      return std::unexpected(std::string("not 64 hex digits"));
    }
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

// A missing file leaves the refusal empty, so the build's key is used without a log line.
std::array<std::uint8_t, 32> load_payload_key() {
  const auto file = service_settings_dir() / "payload_key";
  auto content = read_root_only_file(file);
  std::string refusal;
  if (!content) {
    refusal = content.error();
  } else if (*content) {
    auto key = parse_key((*content)->text());
    if (key) {
      // Copied out first, because the next line wipes the key inside the parse result.
      const std::array<std::uint8_t, 32> out = *key;
      crypto::wipe(key->data(), key->size());
      return out;
    }
    refusal = file.string() + ": " + key.error();
  }
  if (!refusal.empty())
    (void)write_log_line("[service] payload key file refused, using the built-in key, err:" +
                         refusal);
  return build::kPayloadKey;
}

// The text needs no particular form here: what is left after trimming is the key.
std::string load_preshared_key() {
  auto content = read_service_setting("preshared_key");
  if (content && *content) return std::string(trim((*content)->text()));
  if (!content)
    (void)write_log_line("[service] pre-shared key file refused, using the built-in key, err:" +
                         content.error());
  return std::string(build::kDefaultPresharedKey);
}

// Tests the length and the characters, not whether the name resolves. A space, a slash or a line
// break inside the text fails it.
bool plain_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':';
  });
}

std::string load_probe_host() {
  auto content = read_service_setting("probe_host");
  std::string refusal;
  if (!content) {
    refusal = content.error();
  } else if (*content) {
    const std::string_view host = trim((*content)->text());
    // The view points into the content read above, so the host is returned as a string of its own.
    if (plain_host_name(host)) return std::string(host);
    refusal = "probe_host: not a host name or address";
  }
  if (!refusal.empty())
    (void)write_log_line("[service] probe host file refused, using the built-in host, err:" +
                         refusal);
  return std::string(build::kProbeHost);
}

}  // namespace

// A variable set to an empty string counts as unset.
std::filesystem::path service_settings_dir() {
  const char* dir = std::getenv("TARNIX_SETTINGS_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::path(build::kServiceSettingsDir);
}

std::expected<std::optional<crypto::SecretBytes>, std::string> read_root_only_file(
    const std::filesystem::path& file) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(fmt::format("{}: {}", file.string(), reason));
  };
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  base::UniqueFd fd(
      ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    // A missing directory gives ENOENT as well, so it too reads as an absent setting and not as a
    // refusal.
    if (err == ENOENT) return std::optional<crypto::SecretBytes>{};
    if (err == ELOOP) return refuse("is a symbolic link");
    return refuse(errno_text(err));
  }
  // The checks use the open descriptor, so the file that is checked is the one that is read, even
  // if the name is given to another file meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return refuse(fmt::format("owned by uid {}, not by root", st.st_uid));
  // 077 covers the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is refused.
  if ((st.st_mode & 077) != 0)
    return refuse(fmt::format("mode {:04o} gives group or other access", st.st_mode & 07777));
  if (st.st_nlink != 1) return refuse(fmt::format("has {} links", st.st_nlink));
  if (st.st_size > kMaxSettingsFile) return refuse("larger than 1 MiB");

  // Read into a buffer of the final size so that no partial copy of the
  // content is left behind by a reallocation.
  base::Bytes data(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Reads at most the size seen by fstat, so bytes appended later are left out and the size limit
  // holds for a growing file.
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      crypto::wipe(data);
      return refuse(errno_text(err));
    }
    if (n == 0) break;  // shrunk while being read: keep what is there
    got += static_cast<std::size_t>(n);
  }
  // After a full read the length is 0 and nothing happens. With a size of 100 and 60 bytes read,
  // it clears the 40 bytes that the resize cuts off.
  crypto::wipe(data.data() + got, data.size() - got);
  data.resize(got);
  return std::optional<crypto::SecretBytes>(crypto::SecretBytes(std::move(data)));
}

// Pass a plain file name: the path operator drops the directory when its right side is an absolute
// path.
std::expected<std::optional<crypto::SecretBytes>, std::string> read_service_setting(
    std::string_view name) {
  return read_root_only_file(service_settings_dir() / name);
}

// The span refers to the static array and stays valid until the process ends.
std::span<const std::uint8_t, 32> service_payload_key() {
  // Initialised once even with concurrent first callers; a trivially
  // destructible array, so nothing runs at exit under threads still using it.
  static const std::array<std::uint8_t, 32> key = load_payload_key();
  return key;
}

// Later changes to the file have no effect on the running process. The caller gets its own copy.
std::string service_preshared_key() {
  static const std::string key = load_preshared_key();
  return key;
}

std::string service_probe_host() {
  static const std::string host = load_probe_host();
  return host;
}

// An empty result stands for a missing file as well as for a refused or malformed one; the log
// line tells them apart. The next call reads the file again, so a corrected file needs no restart.
std::vector<base::Bytes> service_root_certs(std::string_view name) {
  auto content = read_service_setting(name);
  std::string refusal;
  if (!content) {
    refusal = content.error();
  } else if (*content) {
    // A trailing line break left by an editor does not belong to the text.
    auto certs = crypto::load_cert_list(trim((*content)->text()), build::kIdentityScrambleByte);
    if (certs) return std::move(*certs);
    refusal = fmt::format("{}: {}", name, certs.error());
  }
  if (!refusal.empty())
    (void)write_log_line(fmt::format("[service] roots file refused, err:{}", refusal));
  return {};
}

}  // namespace tarnix::platform
