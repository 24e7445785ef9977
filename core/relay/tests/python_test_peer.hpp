// A Python test peer of tests/peers run for a relay test: its folder (ready
// file, report, log), its process, and the port it reports ready on.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support/loopback.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::core::relay::testing {

class PythonTestPeer {
 public:
  // `script` is a file of tests/peers; "{dir}" in an argument stands for the
  // peer's folder. "--ready-file" and "--report-file" into that folder come
  // after `args`.
  PythonTestPeer(const std::string& folder, const std::string& script,
                 std::vector<std::string> args)
      : dir_(folder) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(TARNIX_SOURCE_DIR) + "/tests/peers/" + script};
    for (std::string& arg : args) {
      if (const auto at = arg.find("{dir}"); at != std::string::npos)
        arg.replace(at, 5, dir_.path().string());
      argv.push_back(std::move(arg));
    }
    for (const std::string& arg :
         {std::string("--ready-file"), path("ready"), std::string("--report-file"), path("report")})
      argv.push_back(arg);
    process_ = std::make_unique<test::PeerProcess>(argv, dir_ / "server.log");
  }

  bool ready() {
    const auto port = process_->wait_ready_port(dir_ / "ready");
    if (port) port_ = *port;
    return port.has_value();
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return process_->log(); }
  std::string path(const std::string& file) const { return (dir_ / file).string(); }
  const test::PeerProcess& process() const { return *process_; }

  // The report, once `done(text)` holds (or the guard time passed).
  template <class Done>
  std::string report_when(Done done) const {
    std::string text;
    process_->wait_until([&] {
      if (!std::filesystem::exists(dir_ / "report")) return false;
      text = test::read_file(dir_ / "report");
      return done(text);
    });
    return text;
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<test::PeerProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tarnix::core::relay::testing
