// The tarwan test gateway of tests/peers (Python, written apart from this
// code) on loopback: logins of one account, its settings changed through the
// control file, its log telling what it received.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/relay/tarwan_login.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::core::relay::testing {

inline constexpr std::string_view kGatewayUser = "alice";
inline constexpr std::string_view kGatewayPassword = "pw-0123456789abcdef";
inline constexpr std::string_view kGatewaySalt = "s4lt";

class TarwanTestGateway {
 public:
  // `netns`: the namespace to run in (the gateway's own TUN device goes
  // there); none: the test's.
  explicit TarwanTestGateway(std::vector<std::string> extra = {"--reflect"},
                             const std::string& netns = {}) {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
    std::vector<std::string> gateway = {
        "/usr/bin/python3", std::string(TARNIX_SOURCE_DIR) + "/tests/peers/tarwan_gateway.py",
        "--user",           std::string(kGatewayUser),
        "--password",       std::string(kGatewayPassword),
        "--salt",           std::string(kGatewaySalt),
        "--ready-file",     (dir_ / "ready").string(),
        "--control-file",   (dir_ / "control").string()};
    argv.insert(argv.end(), gateway.begin(), gateway.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<test::PeerProcess>(argv, dir_ / "gateway.log");
  }

  bool ready() {
    const auto port = process_->wait_ready_port(dir_ / "ready");
    if (port) port_ = *port;
    return port.has_value();
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return process_->log(); }
  bool wait_log(std::string_view needle) const { return process_->wait_log(needle); }
  // Waits until the log holds `needle` at least n times.
  bool wait_count(std::string_view needle, int n) const {
    return process_->wait_until([&] { return test::count_of(log(), needle) >= n; });
  }

  // Applies one JSON object of settings (or an action) and waits until the
  // gateway has taken it.
  bool set(const std::string& json) {
    const auto before = test::count_of(log(), "control: ");
    test::replace_file(dir_ / "control", json + "\n");
    return process_->wait_until([&] { return test::count_of(log(), "control: ") > before; });
  }

  // A leaf to `target` through this gateway.
  config::TarwanLeaf leaf(Address target,
                          config::TarwanCipherMode mode = config::TarwanCipherMode::aes) const {
    return config::TarwanLeaf{
        .addr = std::move(target),
        .server = Address::ip(boost::asio::ip::make_address("127.0.0.1"), port_),
        .username = std::string(kGatewayUser),
        .password = std::string(kGatewayPassword),
        .salt = std::string(kGatewaySalt),
        .encrypt = mode,
        .mtu = 1400};
  }

  TarwanTunnelKey key(config::TarwanCipherMode mode = config::TarwanCipherMode::aes) const {
    return TarwanTunnelKey{std::string(kGatewayUser),
                           std::string(kGatewayPassword),
                           std::string(kGatewaySalt),
                           Address::ip(boost::asio::ip::make_address("127.0.0.1"), port_),
                           1400,
                           mode};
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<test::PeerProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tarnix::core::relay::testing
