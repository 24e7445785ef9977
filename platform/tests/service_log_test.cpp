/*
 * Checks the service log through the file it leaves behind: the shape of a line, the size at which
 * old content is dropped, and a symbolic link in the log's place. The fixture points TEMP at a new
 * directory before each test, and the tests prepare and read tarnix.log there.
 */
#include "platform/service_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnix::platform {
namespace {

namespace fs = std::filesystem;

class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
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
  // Opening truncates, so each call sets the exact size whatever was there before.
  void fill(std::size_t bytes) const {
    std::ofstream out(log(), std::ios::binary);
    out << std::string(bytes, 'x');
  }

  fs::path dir_;
};

TEST_F(ServiceLog, LineFormatAndCreation) {
  ASSERT_TRUE(write_log_line("service running"));
  ASSERT_TRUE(write_log_line("[ipc] client version 7 != 1"));
  const std::string text = read_log();
  std::istringstream lines(text);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // "[YYYY-MM-DD HH:MM:SS] [service] "
  const std::string_view shape = "[0000-00-00 00:00:00] [service] ";
  // Must hold before the loop, which indexes the line by the shape's 32 characters.
  ASSERT_GE(first.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0')
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first[i]))) << first;
    else
      EXPECT_EQ(first[i], shape[i]) << first;
  }
  EXPECT_TRUE(first.ends_with("] [service] service running"));
  EXPECT_TRUE(second.ends_with("] [service] [ipc] client version 7 != 1"));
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
  // The filler letter occurs nowhere in a log line here, so finding none proves the old content is
  // gone.
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_TRUE(text.ends_with("] [service] b\n"));
}

TEST_F(ServiceLog, PlantedSymlinkIsNotFollowed) {
  const fs::path target = dir_ / "victim";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, log());
  // The write has to report failure as well as leave the target alone.
  EXPECT_FALSE(write_log_line("must not land in the target"));
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace tarnix::platform
