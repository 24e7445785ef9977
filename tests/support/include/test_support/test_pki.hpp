// A test certificate authority, made with the openssl command in a folder of
// its own: the CA (ca.pem, ca.key) and the certificates it issues (NAME.pem,
// NAME.key), all P-256 and valid for two days.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "test_support/temp_dir.hpp"

namespace tarnix::test {

class TestPki {
 public:
  explicit TestPki(const std::string& ca_name);

  // A server certificate whose subjectAltName is `dns_name`.
  void issue_server(const std::string& name, const std::string& dns_name);
  // A client certificate.
  void issue_client(const std::string& name);

  std::string pem(const std::string& file) const { return read_file(dir_ / file); }
  std::string path(const std::string& file) const { return (dir_ / file).string(); }

 private:
  void issue(const std::string& name, const std::string& extensions);

  TempDir dir_{"tnx-pki"};
};

// A PEM text in the stored form of the service's settings files: each byte
// XORed with `scramble`, then base64, on one line.
std::string stored_settings_form(std::string_view pem, std::uint8_t scramble);

}  // namespace tarnix::test
