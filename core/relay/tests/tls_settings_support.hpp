// The service's settings directory for the TLS layer tests: the test PKI's
// root as an extra relay root and, when asked, a client identity. Written
// once per process, before the first TLS configuration reads it.
#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/base64.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::relay::testing {

// A PEM text in the stored form of the settings files.
inline std::string stored_form(std::string_view pem) {
  base::Bytes bytes(pem.begin(), pem.end());
  for (auto& b : bytes)
    b ^= build::kIdentityScrambleByte;
  return crypto::base64_encode(bytes) + "\n";
}

struct SettingsFile {
  std::string name;
  std::string pem;
};

// Points TARNIX_SETTINGS_DIR at a directory holding `files` (stored form).
// Only the first call of a process takes effect.
inline void use_settings_once(std::initializer_list<SettingsFile> files) {
  static tarnix::test::TempDir* dir = [&] {
    auto* made = new tarnix::test::TempDir("relay-tls-settings");
    for (const auto& f : files)
      tarnix::test::write_file(*made / f.name, stored_form(f.pem), 0600);
    ::setenv("TARNIX_SETTINGS_DIR", made->path().c_str(), 1);
    return made;
  }();
  (void)dir;
}

}  // namespace tarnix::core::relay::testing
