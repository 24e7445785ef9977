/*
 * Checks the service log writer against a real file. The fixture gives each test a fresh temporary
 * directory and points TEMP at it, so the writer must pick its path up from that variable for the
 * tests to find tarnix.log there. Tests then call write_log_line and judge it by its result and
 * the bytes left on disk.
 */
#include "core/log/service_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tarnix::core {
namespace {

namespace fs = std::filesystem;

class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tarnix-log-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("TEMP", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path log() const { return dir_ / "tarnix.log"; }
  std::string read_log() const {
    std::ifstream in(log(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Opening truncates, so a second call replaces whatever the log held.
  void fill(std::size_t bytes) const {
    std::ofstream out(log(), std::ios::binary);
    out << std::string(bytes, 'x');
  }

  fs::path dir_;
};

TEST_F(ServiceLog, LineFormatAndCreation) {
  ASSERT_TRUE(write_log_line("service running"));
  ASSERT_TRUE(write_log_line("[ipc] client version 7 != 1"));
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[service\] )");
  const std::string text = read_log();
  std::istringstream lines(text);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(std::regex_search(first, line));
  EXPECT_TRUE(first.ends_with("] [service] service running"));
  EXPECT_TRUE(second.ends_with("] [service] [ipc] client version 7 != 1"));
  // Each line ends in a bare LF; the binary read would expose a CR.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(ServiceLog, EmptiedOnlyWhenLargerThanOneMebibyte) {
  fill(kLogSizeLimit);  // exactly at the limit: appended to
  ASSERT_TRUE(write_log_line("a"));
  EXPECT_GT(fs::file_size(log()), kLogSizeLimit);

  fill(kLogSizeLimit + 1);  // one byte over: emptied first
  ASSERT_TRUE(write_log_line("b"));
  const std::string text = read_log();
  // The filler letter occurs nowhere in a log line, so finding none proves the old content went.
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_TRUE(text.ends_with("] [service] b\n"));
}

TEST_F(ServiceLog, PlantedSymlinkIsNotFollowed) {
  const fs::path target = dir_ / "victim";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, log());
  // The call must report failure as well as leave the link's target unchanged.
  EXPECT_FALSE(write_log_line("must not land in the target"));
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace tarnix::core
