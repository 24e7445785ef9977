// nginx as the backend of the service's reports, on loopback over TLS with a
// CA made for the test. POSTs to any path are answered with the content of
// the answer file set for that path (404 without one), and every request is
// logged with its body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::test {

class BackendNginx {
 public:
  // Throws when a certificate cannot be made or nginx does not come up.
  BackendNginx();

  // Serves a certificate for localhost, 127.0.0.1 and ::1.
  std::uint16_t port() const { return port_; }
  // Serves a certificate of the same CA for the name wrong.test only.
  std::uint16_t wrong_name_port() const { return wrong_name_port_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  void set_answer(std::string_view path, std::string_view body);
  // Forgets the answers and the requests logged so far.
  void reset();

  struct Request {
    std::string uri;
    int status = 0;
    std::string body;
  };
  // The requests logged since the last reset, once at least `count` are
  // there (nginx logs a request after answering it).
  std::vector<Request> requests(std::size_t count = 0) const;

 private:
  tarnix::test::TempDir dir_{"tarnix-backend"};
  std::uint16_t port_ = 0;
  std::uint16_t wrong_name_port_ = 0;
  std::uint16_t answer_port_ = 0;
  std::unique_ptr<tarnix::test::PeerProcess> nginx_;
};

}  // namespace tarnix::core::test
