#include "openssl_cli.hpp"

#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support/temp_dir.hpp"

namespace tarnix::crypto::test {

std::string hex(base::ByteSpan bytes) {
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

std::string openssl_encrypt(std::string_view cipher, base::ByteSpan key, base::ByteSpan plain,
                            bool pad) {
  tarnix::test::TempDir dir;
  tarnix::test::write_file(dir / "plain", base::as_text(plain));
  std::string out = tarnix::test::run_command(
      fmt::format("openssl enc -{} -K {} -iv {} {} -base64 -A -in '{}'", cipher, hex(key),
                  std::string(32, '0'), pad ? "" : "-nopad", (dir / "plain").string()));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

}  // namespace tarnix::crypto::test
