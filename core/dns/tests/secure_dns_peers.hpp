// Peers of the secure-DNS tests: a test CA made with openssl, installed as
// the secure-DNS certificate list of a settings directory of the test's own,
// and unbound answering over plain DNS, DNS over TLS and DNS over HTTPS on
// loopback ports with a certificate of that CA (or an untrusted one).
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::dns::testing {

// The certificates of one test binary run. The CA reaches the resolvers only
// through the settings directory's "dns_certs", which the process reads once:
// get() must run before the first resolver with a secure server is made.
class SecureDnsPki {
 public:
  static const SecureDnsPki& get() {
    static const SecureDnsPki pki;
    return pki;
  }

  std::filesystem::path file(std::string_view name) const { return dir_ / name; }

 private:
  SecureDnsPki() {
    const std::string at = "cd '" + dir_.path().string() + "' && ";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    test::run_command(at + "openssl req -x509 " + ec +
                      "-days 2 -subj /CN=Secure-DNS-Test-Root -keyout ca.key -out ca.pem "
                      "-addext basicConstraints=critical,CA:TRUE "
                      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
    // The server's leaf, for the name dns.test and the address 127.0.0.1.
    test::run_command(
        at + "openssl req -new " + ec +
        "-subj /CN=dns.test -keyout leaf.key -out leaf.csr 2>/dev/null && printf "
        "'basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n"
        "subjectAltName=DNS:dns.test,IP:127.0.0.1\\n' > leaf.ext && openssl x509 -req -in "
        "leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext -out "
        "leaf.pem 2>/dev/null");
    // The same names on a certificate no anchor vouches for.
    test::run_command(at + "openssl req -x509 " + ec +
                      "-days 2 -subj /CN=dns.test -keyout self.key -out self.pem "
                      "-addext subjectAltName=DNS:dns.test,IP:127.0.0.1 2>/dev/null");

    // The stored form of the list: the PEM's base64, each byte XORed.
    const std::string pem = test::read_file(dir_ / "ca.pem");
    base::Bytes scrambled(pem.begin(), pem.end());
    for (auto& b : scrambled)
      b ^= build::kIdentityScrambleByte;
    test::write_file(settings_ / "dns_certs", crypto::base64_encode(scrambled) + "\n", 0600);
    ::setenv("TARNIX_SETTINGS_DIR", settings_.path().c_str(), 1);
  }

  test::TempDir dir_{"sdns-pki"};
  test::TempDir settings_{"sdns-settings"};
};

// unbound on three loopback ports of its own: plain DNS, DNS over TLS and
// DNS over HTTPS (at "/dns-query" unless told otherwise), with the leaf of SecureDnsPki (or another
// certificate of it, "self" for the untrusted one) and only the records
// given, as local-data lines ("secure.test. 60 IN A 10.53.0.1"). It asks no
// other server: every other name is answered NXDOMAIN.
class Unbound {
 public:
  struct Ports {
    std::uint16_t plain;
    std::uint16_t tls;
    std::uint16_t https;
  };

  // On free ports, or on those of a server before it.
  explicit Unbound(const std::vector<std::string>& records, std::string cert = "leaf",
                   std::optional<Ports> ports = std::nullopt,
                   const std::string& endpoint = "/dns-query")
      : ports_(ports.value_or(Ports{test::free_loopback_port(), test::free_loopback_port(),
                                    test::free_loopback_port()})) {
    const auto& pki = SecureDnsPki::get();
    std::string conf = fmt::format(
        "server:\n"
        "  verbosity: 1\n  num-threads: 1\n"
        "  interface: 127.0.0.1@{0}\n  interface: 127.0.0.1@{1}\n  interface: 127.0.0.1@{2}\n"
        "  port: {0}\n  tls-port: {1}\n  https-port: {2}\n  http-endpoint: \"{6}\"\n"
        "  tls-service-key: \"{3}\"\n  tls-service-pem: \"{4}\"\n"
        "  username: \"\"\n  chroot: \"\"\n  directory: \"{5}\"\n  pidfile: \"\"\n"
        "  use-syslog: no\n  logfile: \"\"\n  do-daemonize: no\n"
        "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
        "  auto-trust-anchor-file: \"\"\n  local-zone: \".\" static\n",
        ports_.plain, ports_.tls, ports_.https, pki.file(cert + ".key").string(),
        pki.file(cert + ".pem").string(), dir_.path().string(), endpoint);
    for (const auto& record : records)
      conf += fmt::format("  local-data: \"{}\"\n", record);
    conf += "remote-control:\n  control-enable: no\n";
    test::write_file(dir_ / "unbound.conf", conf);
    process_ = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{"unbound", "-d", "-c", (dir_ / "unbound.conf").string()},
        dir_ / "unbound.log");
    if (!process_->started() || !process_->wait_log("start of service"))
      throw std::runtime_error("unbound did not start: " + process_->log());
  }

  const Ports& ports() const { return ports_; }
  std::string log() const { return process_->log(); }

 private:
  test::TempDir dir_{"unbound"};
  Ports ports_;
  std::unique_ptr<test::PeerProcess> process_;
};

// What kdig, an independent client, gets from `port` over TLS (or over
// HTTPS), trusting the test CA and checking the name dns.test.
inline std::string kdig_answer(std::uint16_t port, bool https, const std::string& name,
                               const std::string& type) {
  return test::run_command(fmt::format(
      "kdig @127.0.0.1 -p {} {} +tls-ca='{}' +tls-hostname=dns.test +short +timeout=5 {} {}", port,
      https ? "+https=/dns-query" : "+tls", SecureDnsPki::get().file("ca.pem").string(), name,
      type));
}

}  // namespace tarnix::core::dns::testing
