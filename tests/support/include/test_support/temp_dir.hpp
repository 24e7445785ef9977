// A private temporary directory, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace tarnix::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarnix-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);

}  // namespace tarnix::test
