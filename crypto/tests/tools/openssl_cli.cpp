#include "openssl_cli.hpp"

#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support/hex.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::crypto::test {

std::string hex(base::ByteSpan bytes) {
  return tarnix::test::to_hex(bytes, "");
}

base::Bytes unhex(std::string_view text) {
  return tarnix::test::hex(text);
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

std::string openssl_bytes_to_key(std::string_view cipher, std::string_view password) {
  if (password.find('\'') != std::string_view::npos)
    throw std::invalid_argument("password with a single quote");
  const std::string out = tarnix::test::run_command(fmt::format(
      "openssl enc -{} -md md5 -nosalt -P -pass 'pass:{}' 2>/dev/null", cipher, password));
  // The lines are "key=<HEX>" and "iv =<HEX>".
  const auto start = out.find("key=");
  if (start == std::string::npos) throw std::runtime_error("openssl printed no key: " + out);
  const auto end = out.find('\n', start);
  std::string key = out.substr(start + 4, end - start - 4);
  for (auto& ch : key)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return key;
}

std::uint64_t openssl_siphash(base::ByteSpan key, int c_rounds, int d_rounds, base::ByteSpan data) {
  tarnix::test::TempDir dir;
  tarnix::test::write_file(dir / "data", base::as_text(data));
  const std::string out = tarnix::test::run_command(fmt::format(
      "openssl mac -macopt hexkey:{} -macopt size:8 -macopt c-rounds:{} -macopt d-rounds:{} "
      "-in '{}' SIPHASH",
      hex(key), c_rounds, d_rounds, (dir / "data").string()));
  if (out.size() < 16) throw std::runtime_error("openssl printed no mac: " + out);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | std::stoull(out.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16);
  return value;
}

}  // namespace tarnix::crypto::test
