// The local DNS server of system mode answering through DNS over TLS: its
// direct resolver is unbound in B, reached over TLS with a certificate of a
// test CA that the service trusts through the secure-DNS certificate list of
// its settings directory. The name is one only unbound knows.
#include <fmt/format.h>

#include <string>

#include "base/bytes.hpp"
#include "crypto/base64.hpp"
#include "system_mode_fixture.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::test {
namespace {

constexpr int kDotPort = 853;

// unbound in B on kDotPort only, over TLS, with a certificate of its own CA
// for dns.test and B's address; every name but its own records is NXDOMAIN.
class SecureDnsPeer {
 public:
  explicit SecureDnsPeer(const Topology& net) {
    const std::string at = "cd '" + dir_.path().string() + "' && ";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    run_command(at + "openssl req -x509 " + ec +
                "-days 2 -subj /CN=Secure-DNS-CA -keyout ca.key -out ca.pem "
                "-addext basicConstraints=critical,CA:TRUE "
                "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
    write_file(dir_ / "leaf.ext",
               "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:dns.test,IP:" + kAddrB + "\n");
    run_command(at + "openssl req -new " + ec +
                "-subj /CN=dns.test -keyout leaf.key -out leaf.csr 2>/dev/null && openssl x509 "
                "-req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "
                "leaf.ext -out leaf.pem 2>/dev/null");
    write_file(dir_ / "unbound.conf",
               fmt::format("server:\n  verbosity: 1\n  num-threads: 1\n"
                           "  interface: {0}@{1}\n  port: {1}\n  tls-port: {1}\n"
                           "  tls-service-key: \"{2}/leaf.key\"\n"
                           "  tls-service-pem: \"{2}/leaf.pem\"\n"
                           "  username: \"\"\n  chroot: \"\"\n  directory: \"{2}\"\n"
                           "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
                           "  do-daemonize: no\n  access-control: 0.0.0.0/0 allow\n"
                           "  module-config: \"iterator\"\n  auto-trust-anchor-file: \"\"\n"
                           "  local-zone: \".\" static\n"
                           "  local-data: \"secure.test. 60 IN A 10.53.0.1\"\n"
                           "remote-control:\n  control-enable: no\n",
                           kAddrB, kDotPort, dir_.path().string()));
    auto argv = net.in_b();
    for (const std::string& arg : {std::string("unbound"), std::string("-d"), std::string("-c"),
                                   (dir_ / "unbound.conf").string()})
      argv.push_back(arg);
    process_ = std::make_unique<PeerProcess>(argv, dir_ / "unbound.log");
  }

  bool ready() const { return process_->wait_log("start of service"); }
  std::string log() const { return process_->log(); }
  std::string ca_pem() const { return read_file(dir_ / "ca.pem"); }

 private:
  TempDir dir_{"tnx-sdns"};
  std::unique_ptr<PeerProcess> process_;
};

// A PEM text in the stored form of the settings files.
std::string stored_form(std::string_view pem) {
  base::Bytes bytes(pem.begin(), pem.end());
  for (auto& b : bytes)
    b ^= build::kIdentityScrambleByte;
  return crypto::base64_encode(bytes) + "\n";
}

// config_json() with the local DNS server answering every name from the
// secure server in B.
std::string config_with_secure_direct_dns() {
  return R"({"log":{"level":"info","output":"file"},"dns":{"platform":{"secure":")" + kAddrB +
         R"(:53","bare":")" + kAddrB +
         R"(:53"},"local_dns":{"strategy":"direct","direct_dns":"dot://)" + kAddrB + ":" +
         std::to_string(kDotPort) + R"(#dns.test"}},"ctl":{"report_log":false,"proxy_mode":1}})";
}

using SecureDnsSystemMode = SystemMode;

TEST_F(SecureDnsSystemMode, LocalDnsAnswersThroughDnsOverTls) {
  SecureDnsPeer peer(net());
  ASSERT_TRUE(peer.ready()) << peer.log();
  write_file(dir_ / "settings" / "dns_certs", stored_form(peer.ca_pem()));
  start_service();
  ASSERT_EQ(setup(encrypt_env(env_json(dir_ / "root")), config_with_secure_direct_dns()), 0)
      << trace();
  ASSERT_EQ(start_system(record_json(link_of(ss_settings()))), 0) << trace();
  ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();

  const std::string answer = A().exec("dig @127.0.0.1 -p " + std::to_string(kDnsPort) +
                                      " +short +time=5 +tries=1 secure.test A");
  EXPECT_EQ(answer, "10.53.0.1\n") << trace() << "--- unbound:\n" << peer.log();
  stop_core();
}

}  // namespace
}  // namespace tarnix::test
