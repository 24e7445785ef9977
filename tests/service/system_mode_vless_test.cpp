// VLESS from end to end in system mode: in B, v2ray's VLESS inbound, once
// plain and once behind its own TLS with a certificate of a test CA that the
// service trusts through its settings directory's extra relay roots. Through
// the SOCKS and HTTP ports: a short fetch from the origin (which must see
// v2ray, B's address, as its client) and several MB sent to an echo server in
// B and hashed on the way back. Without the CA among the roots nothing is
// carried. VLESS over XHTTP goes through the XHTTP test server in B (TLS with
// the same CA), which pipes each session to v2ray's plain VLESS inbound; its
// sessions share pooled HTTP/2 connections as the default xmux limits say.
// Over HTTP/3 the sessions go through caddy in B, which passes each request
// on to the same XHTTP test server.
#include <fmt/format.h>

#include <string>

#include "system_mode_fixture.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/test_pki.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::test {
namespace {

constexpr int kVlessPort = 8450;
constexpr int kVlessTlsPort = 8451;
constexpr int kXhttpPort = 8452;
constexpr int kXhttpH3Port = 8453;
constexpr int kEchoPort = 8460;
constexpr int kEchoSize = 6 * 1024 * 1024 + 3;
const std::string kUserId = "27a4d0a5-4b5e-4c3e-9f0a-6e1d2c3b4a59";
const std::string kRelayName = "relay.test";
const std::string kEchoScript = std::string(TARNIX_SOURCE_DIR) + "/tests/peers/proxy_echo.py";
const std::string kXhttpScript = std::string(TARNIX_SOURCE_DIR) + "/tests/peers/xhttp_server.py";
const std::string kXhttpH3Script =
    std::string(TARNIX_SOURCE_DIR) + "/tests/peers/xhttp_h3_front.py";
const std::string kXhttpPsk = "xhttp-e2e-key";

std::string stored_form(std::string_view pem) {
  return stored_settings_form(pem, build::kIdentityScrambleByte);
}

std::string vless_settings(const std::string& relay) {
  return R"({"stream":{"type":"vless","uuid":")" + kUserId + R"(","relay":)" + relay + "}}";
}

std::string plain_relay() {
  return R"({"type":"tcp","addr":")" + kAddrB + ":" + std::to_string(kVlessPort) + R"("})";
}

std::string tls_relay() {
  return R"({"type":"tls","sni":")" + kRelayName +
         R"(","alpn":[],"use_client_cert":false,"inner":{"type":"tcp","addr":")" + kAddrB + ":" +
         std::to_string(kVlessTlsPort) + R"("}})";
}

std::string xhttp_relay(const std::string& mode) {
  return R"({"type":"xhttp","path":"/x","host":")" + kRelayName + R"(","psk":")" + kXhttpPsk +
         R"(",)" + (mode.empty() ? "" : R"("mode":")" + mode + R"(",)") +
         R"("inner":{"type":"tls","sni":")" + kRelayName + R"(","inner":{"type":"tcp","addr":")" +
         kAddrB + ":" + std::to_string(kXhttpPort) + R"("}}})";
}

// The same over HTTP/3: QUIC to the front's UDP port.
std::string xhttp_h3_relay(const std::string& mode) {
  return R"({"type":"xhttp","path":"/x","host":")" + kRelayName + R"(","psk":")" + kXhttpPsk +
         R"(",)" + (mode.empty() ? "" : R"("mode":")" + mode + R"(",)") +
         R"("inner":{"type":"tls","sni":")" + kRelayName +
         R"(","alpn":["h3"],"inner":{"type":"udp","addr":")" + kAddrB + ":" +
         std::to_string(kXhttpH3Port) + R"("}}})";
}

// v2ray's configuration: the two inbounds, names from its static hosts only,
// and nothing let out but B's network.
std::string v2ray_config(const TestPki& pki) {
  const std::string clients = R"({"clients":[{"id":")" + kUserId + R"("}],"decryption":"none"})";
  const auto inbound = [&](int port, const std::string& stream) {
    return fmt::format(
        R"({{"listen":"{}","port":{},"protocol":"vless","settings":{},"streamSettings":{}}})",
        kAddrB, port, clients, stream);
  };
  const std::string tls = fmt::format(
      R"({{"network":"tcp","security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}})",
      pki.path("server.pem"), pki.path("server.key"));
  return fmt::format(
      R"({{"log":{{"loglevel":"info"}},
 "dns":{{"hosts":{{"origin.test":"{}"}},"servers":[]}},
 "inbounds":[{},{}],
 "outbounds":[{{"tag":"direct","protocol":"freedom","settings":{{"domainStrategy":"UseIPv4"}}}},
              {{"tag":"block","protocol":"blackhole"}}],
 "routing":{{"rules":[
   {{"type":"field","domain":["full:origin.test"],"outboundTag":"direct"}},
   {{"type":"field","ip":["10.77.0.0/24"],"outboundTag":"direct"}},
   {{"type":"field","network":"tcp,udp","outboundTag":"block"}}]}}}})",
      kAddrB, inbound(kVlessPort, R"({"network":"tcp","security":"none"})"),
      inbound(kVlessTlsPort, tls));
}

class Vless : public SystemMode {
 protected:
  static void SetUpTestSuite() {
    SystemMode::SetUpTestSuite();
    if (!topology_) return;
    dir_v2ray_ = new TempDir("tnx-vless");
    const std::filesystem::path& dir = dir_v2ray_->path();
    pki_ = new TestPki("Vless-Relay-CA");
    pki_->issue_server("server", kRelayName);
    write_file(dir / "config.json", v2ray_config(*pki_));

    auto argv = net().in_b();
    for (const std::string& arg :
         {std::string("v2ray"), std::string("-config"), (dir / "config.json").string()})
      argv.push_back(arg);
    v2ray_ = new PeerProcess(argv, dir / "v2ray.log");
    auto echo_argv = net().in_b();
    for (const std::string& arg :
         {std::string("/usr/bin/python3"), std::string("-u"), kEchoScript, std::string("serve"),
          std::string("--listen"), kAddrB + ":" + std::to_string(kEchoPort)})
      echo_argv.push_back(arg);
    echo_ = new PeerProcess(echo_argv, dir / "echo.log");
    if (!v2ray_->wait_log("started")) why_ = "v2ray did not start: " + v2ray_->log();
    for (const int port : {kVlessPort, kVlessTlsPort}) {
      const std::string listener = "ss -Hltn \"sport = :" + std::to_string(port) + "\"";
      if (!v2ray_->wait_until([&] { return !net().b->exec(listener).empty(); }))
        why_ = "v2ray does not listen on " + std::to_string(port) + ": " + v2ray_->log();
    }
    if (!echo_->wait_log("listening")) why_ = "echo server did not start: " + echo_->log();

    auto xhttp_argv = net().in_b();
    for (const std::string& arg :
         {std::string("/usr/bin/python3"), kXhttpScript, std::string("--cert"),
          pki_->path("server.pem"), std::string("--key"), pki_->path("server.key"),
          std::string("--psk"), kXhttpPsk, std::string("--path"), std::string("/x"),
          std::string("--listen"), kAddrB + ":" + std::to_string(kXhttpPort),
          std::string("--backend"), kAddrB + ":" + std::to_string(kVlessPort)})
      xhttp_argv.push_back(arg);
    xhttp_ = new PeerProcess(xhttp_argv, dir / "xhttp.log");
    if (!xhttp_->wait_log("xhttp-server ready"))
      why_ = "xhttp server did not start: " + xhttp_->log();

    auto front_argv = net().in_b();
    for (const std::string& arg :
         {std::string("/usr/bin/python3"), kXhttpH3Script, std::string("--cert"),
          pki_->path("server.pem"), std::string("--key"), pki_->path("server.key"),
          std::string("--ca"), pki_->path("ca.pem"), std::string("--upstream"),
          kAddrB + ":" + std::to_string(kXhttpPort), std::string("--listen"),
          kAddrB + ":" + std::to_string(kXhttpH3Port)})
      front_argv.push_back(arg);
    xhttp_h3_ = new PeerProcess(front_argv, dir / "xhttp_h3.log");
    if (!xhttp_h3_->wait_log("xhttp-h3-front ready"))
      why_ = "xhttp http/3 front did not start: " + xhttp_h3_->log();
  }
  static void TearDownTestSuite() {
    delete v2ray_;
    v2ray_ = nullptr;
    delete echo_;
    echo_ = nullptr;
    delete xhttp_h3_;
    xhttp_h3_ = nullptr;
    delete xhttp_;
    xhttp_ = nullptr;
    delete dir_v2ray_;
    dir_v2ray_ = nullptr;
    delete pki_;
    pki_ = nullptr;
    SystemMode::TearDownTestSuite();
  }

  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(v2ray_ && v2ray_->running() && echo_ && echo_->running() && xhttp_ &&
                xhttp_->running() && xhttp_h3_ && xhttp_h3_->running())
        << why_;
    write_file(dir_ / "settings" / "relay_roots", stored_form(pki_->pem("ca.pem")));
  }

  void start_over(const std::string& relay) {
    start_service();
    ASSERT_EQ(setup(), 0) << trace();
    ASSERT_EQ(start_system(record_json(link_of(vless_settings(relay)))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  }

  // Several MB to the echo server in B through each of the service's ports,
  // hashed both ways.
  void expect_echoes_through_proxy() {
    const std::string target = kAddrB + ":" + std::to_string(kEchoPort);
    for (const auto& [name, how] :
         {std::pair{"socks", "--socks5 " + kSocksProxy},
          {"http", "--http-connect 127.0.0.1:" + std::to_string(kHttpPort)}}) {
      SCOPED_TRACE(name);
      std::string line;
      try {
        line = A().exec("/usr/bin/python3 " + kEchoScript + " client " + how + " --target " +
                        target + " --size " + std::to_string(kEchoSize));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << trace();
        continue;
      }
      const auto sent = line.find("sent="), received = line.find(" received=");
      ASSERT_NE(sent, std::string::npos) << line;
      ASSERT_NE(received, std::string::npos) << line;
      EXPECT_EQ(line.substr(sent + 5, 64), line.substr(received + 10, 64)) << line;
      EXPECT_NE(line.find("bytes=" + std::to_string(kEchoSize)), std::string::npos) << line;
    }
  }

  static inline TempDir* dir_v2ray_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  static inline PeerProcess* v2ray_ = nullptr;
  static inline PeerProcess* echo_ = nullptr;
  static inline PeerProcess* xhttp_ = nullptr;
  static inline PeerProcess* xhttp_h3_ = nullptr;
};

TEST_F(Vless, PlainRelay) {
  start_over(plain_relay());
  expect_fetches_through_proxy("vless-plain");
  expect_echoes_through_proxy();
  stop_core();
}

TEST_F(Vless, OverTlsRelayWithTheTestCa) {
  start_over(tls_relay());
  expect_fetches_through_proxy("vless-tls");
  expect_echoes_through_proxy();
  stop_core();
}

// Each request pattern, and the automatic choice (packet-up over TLS). The
// fetches and echoes are four sessions one after the other: the first three
// open a connection each, the fourth rides on one of them.
TEST_F(Vless, OverXhttpRelaySharesConnections) {
  for (const std::string mode : {"", "stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode.empty() ? "auto" : mode);
    const int before = count_of(xhttp_->log(), " accepted");
    start_over(xhttp_relay(mode));
    expect_fetches_through_proxy("vless-xhttp-" + (mode.empty() ? std::string("auto") : mode));
    expect_echoes_through_proxy();
    EXPECT_EQ(count_of(xhttp_->log(), " accepted") - before, 3) << xhttp_->log();
    stop_core();
    service_.reset();
  }
  EXPECT_EQ(count_of(xhttp_->log(), "reject"), 0) << xhttp_->log();
}

// Over HTTP/3, packet-up and the automatic choice (packet-up too): the front
// takes a request body without a length as empty, so the streaming patterns
// cannot pass it.
TEST_F(Vless, OverXhttpH3Relay) {
  for (const std::string mode : {"", "packet-up"}) {
    SCOPED_TRACE(mode.empty() ? "auto" : mode);
    start_over(xhttp_h3_relay(mode));
    expect_fetches_through_proxy("vless-xhttp-h3-" + (mode.empty() ? std::string("auto") : mode));
    expect_echoes_through_proxy();
    stop_core();
    service_.reset();
  }
  EXPECT_EQ(count_of(xhttp_->log(), "reject"), 0) << xhttp_->log();
}

// Without the test CA among the relay roots v2ray's certificate is refused
// and nothing reaches the origin.
TEST_F(Vless, OverTlsRelayWithoutTheTestCaCarriesNothing) {
  std::filesystem::remove(dir_ / "settings" / "relay_roots");
  start_over(tls_relay());
  for (const auto& [name, proxy_args] :
       {std::pair{"socks", "--socks5-hostname " + kSocksProxy}, {"http", "-x " + kHttpProxy}}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("/file.bin?c=vless-untrusted-") + name;
    std::string got;
    try {
      got = fetch(A(), dir_ / "got.bin", proxy_args, kOriginByName + path);
    } catch (const std::exception&) {
    }
    EXPECT_NE(got, net().file);
    EXPECT_FALSE(net().origin_client_of(path).has_value());
  }
  stop_core();
}

}  // namespace
}  // namespace tarnix::test
