// The service log: "tarnix.log" in the temporary directory, one line per call,
// "[YYYY-MM-DD HH:MM:SS] [service] message". A file over 1 MiB is emptied
// before the next line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tarnix::platform {

inline constexpr std::uintmax_t kLogSizeLimit = 1024 * 1024;

// $TEMP, else $TMPDIR, else /tmp, recomputed on every call.
std::filesystem::path service_log_path();

// Appends one line. The file is opened without following a symbolic link and
// must be a regular file of ours with one link, so a name planted in a shared
// temporary directory cannot redirect the log. Callers ignore the result.
std::expected<void, std::error_code> write_log_line(std::string_view message);

}  // namespace tarnix::platform
