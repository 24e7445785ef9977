// gnutls-serv --echo as a peer of the interop tests. It cannot be told which
// address to listen on, so it runs in a network namespace made by the test,
// and our client connects from a thread that entered the same namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/net_namespace.hpp"
#include "tls13_interop_fixture.hpp"

namespace tarnix::tls::testing {

// gnutls-serv in `ns` with a certificate of the interop PKI ("leaf" is the
// localhost leaf), a priority string and extra options. Each server gets a
// port of its own so that a row never meets the previous row's closing
// sockets.
class GnutlsServer {
 public:
  GnutlsServer(const test::NetNamespace& ns, const std::string& priority,
               std::vector<std::string> options = {}, const std::string& cert = "leaf")
      : port_(next_port_++) {
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     ns.name(),
                                     "gnutls-serv",
                                     "--echo",
                                     "-p",
                                     std::to_string(port_),
                                     "--x509certfile",
                                     pki_path(cert + ".pem"),
                                     "--x509keyfile",
                                     pki_path(cert + ".key"),
                                     "--priority",
                                     priority};
    argv.insert(argv.end(), options.begin(), options.end());
    server_ = std::make_unique<ServerProcess>(argv, dir_ / "gnutls-serv.log");
  }

  bool ready() const {
    return server_->wait_log("IPv4 0.0.0.0 port " + std::to_string(port_) + "...done");
  }
  std::uint16_t port() const { return port_; }
  const ServerProcess& process() const { return *server_; }
  std::string log() const { return server_->log(); }

 private:
  static inline std::uint16_t next_port_ = 24437;
  test::TempDir dir_{"gnutls-serv"};
  std::uint16_t port_;
  std::unique_ptr<ServerProcess> server_;
};

// The line sent through the echo, which comes back unchanged.
inline constexpr const char* kGnutlsHello = "hello gnutls\n";

}  // namespace tarnix::tls::testing

// The test's namespace, or a skip when namespaces cannot be made here.
#define MAKE_GNUTLS_NAMESPACE(ns, name)             \
  std::string why;                                  \
  auto ns = test::NetNamespace::create(name, &why); \
  if (!ns) GTEST_SKIP() << "no network namespace: " << why
