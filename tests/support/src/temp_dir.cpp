/*
 * Gives tests a temporary directory that lives as long as its object, whole-file reads and writes,
 * and a shell command runner that returns the output. Failures throw, except that read_file gives
 * an empty string for a file it cannot open and that errors during directory cleanup are ignored.
 */
#include "test_support/temp_dir.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnix::test {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& file, std::string_view data, mode_t mode) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // The stream is closed by now, so the data is written out. Unlike a mode given at creation,
  // chmod is not cut down by the umask.
  if (::chmod(file.c_str(), mode) != 0) throw std::runtime_error("chmod failed");
}

void replace_file(const std::filesystem::path& file, std::string_view data) {
  std::filesystem::path temp = file;
  // The temporary file is in the same directory, so the rename replaces the target in one step and
  // a reader sees either the old or the new content.
  temp += ".tmp";
  write_file(temp, data);
  std::filesystem::rename(temp, file);
}

std::string run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
    out.append(buf, n);
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code: exit 1 arrives as 256.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = status != -1 && WIFEXITED(status)
                                ? "exit " + std::to_string(WEXITSTATUS(status))
                                : "status " + std::to_string(status);
    throw std::runtime_error("command failed (" + how + "): " + command + "\n" + out);
  }
  return out;
}

}  // namespace tarnix::test
