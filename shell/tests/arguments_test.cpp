#include "shell/arguments.hpp"

#include <gtest/gtest.h>

namespace tarnix::shell {
namespace {

TEST(CommandLineArguments, AfterThePathAsUtf8AndInvalidOnesEmpty) {
  const char* argv[] = {
      "/usr/bin/tarnix",
      "--flag",
      "/home/u/\xF0\x9F\x98\x80.json",  // a character outside the BMP
      "bad\xC3",                        // a cut sequence
      "\xED\xA0\x80",                   // an encoded surrogate
      "",
  };
  EXPECT_EQ(command_line_arguments(6, argv),
            (std::vector<std::string>{"--flag", "/home/u/\xF0\x9F\x98\x80.json", "", "", ""}));
  EXPECT_TRUE(command_line_arguments(1, argv).empty());
}

}  // namespace
}  // namespace tarnix::shell
