// Files for tests: a private temporary directory, reading and writing whole
// files, and running a command line for its output.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnix::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarnix-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
// Writes the file (truncating it) and sets its mode. Throws on failure.
void write_file(const std::filesystem::path& file, std::string_view data, mode_t mode = 0600);
// Writes a temporary file beside `file` and renames it over `file`, so that a
// peer polling for `file` (a test server's control file) never reads a part.
void replace_file(const std::filesystem::path& file, std::string_view data);

// Runs a command line with /bin/sh and returns its standard output. Throws
// std::runtime_error when it does not exit with 0.
std::string run_command(const std::string& command);

}  // namespace tarnix::test
