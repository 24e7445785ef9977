// What identifies this build of the library: the SHA-256 of its own file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnix::ffi {

// The file this code was loaded from, as the dynamic loader knows it.
std::optional<std::filesystem::path> own_library_file();

// The lower-case hex SHA-256 of a file's contents, or nothing when it cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& file);

}  // namespace tarnix::ffi
