// The XHTTP test server of tests/peers (Python, written apart from this code)
// on loopback with a certificate of the test PKI for "relay.test": its
// sessions go to --backend or to its built-in echo; its report has one JSON
// line per request and per closed session.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/relay_config.hpp"
#include "test_support/loopback.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/test_pki.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::core::relay::testing {

inline constexpr std::string_view kXhttpPsk = "12345678";

class XhttpTestServer {
 public:
  XhttpTestServer(const test::TestPki& pki, std::vector<std::string> extra = {},
                  std::uint16_t backend = 0) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(TARNIX_SOURCE_DIR) + "/tests/peers/xhttp_server.py",
        "--cert",
        pki.path("server.pem"),
        "--key",
        pki.path("server.key"),
        "--psk",
        std::string(kXhttpPsk),
        "--path",
        "/x",
        "--ready-file",
        (dir_ / "ready").string(),
        "--report-file",
        (dir_ / "report").string()};
    if (backend != 0) {
      argv.push_back("--backend");
      argv.push_back("127.0.0.1:" + std::to_string(backend));
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<test::PeerProcess>(argv, dir_ / "server.log");
  }

  bool ready() {
    const auto port = process_->wait_ready_port(dir_ / "ready");
    if (port) port_ = *port;
    return port.has_value();
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return process_->log(); }

  // The report, once it holds `needle` at least `n` times (or the guard time
  // passed).
  std::string report_with(std::string_view needle, int n = 1) const {
    std::string text;
    process_->wait_until([&] {
      if (!std::filesystem::exists(dir_ / "report")) return false;
      text = test::read_file(dir_ / "report");
      return test::count_of(text, needle) >= n;
    });
    return text;
  }

  // An XHTTP relay to this server over TLS.
  config::XhttpRelay relay(std::optional<std::string> mode) const {
    config::XhttpRelay relay;
    relay.path = "/x";
    relay.host = "relay.test";
    relay.psk = std::string(kXhttpPsk);
    relay.mode = std::move(mode);
    relay.inner = config::XhttpTls{
        .sni = "relay.test",
        .inner = config::TcpRecord{Address::ip(boost::asio::ip::make_address("127.0.0.1"), port_)}};
    return relay;
  }

 private:
  test::TempDir dir_{"xhttp-server"};
  std::unique_ptr<test::PeerProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tarnix::core::relay::testing
