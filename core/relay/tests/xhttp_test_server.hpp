// The XHTTP test server of tests/peers (Python, written apart from this code)
// on loopback with a certificate of the test PKI for "relay.test": its
// sessions go to --backend or to its built-in echo; its report has one JSON
// line per request and per closed session.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_stream.hpp"
#include "core/config/relay_config.hpp"
#include "python_test_peer.hpp"
#include "test_support/test_pki.hpp"
#include "tls_settings_support.hpp"

namespace tarnix::core::relay::testing {

inline constexpr std::string_view kXhttpPsk = "12345678";

// One test PKI with a server certificate for "relay.test", trusted as the
// process's relay roots (which are read once per process).
inline test::TestPki& xhttp_test_pki() {
  static test::TestPki* made = [] {
    auto* pki = new test::TestPki("Xhttp-CA");
    pki->issue_server("server", "relay.test");
    return pki;
  }();
  use_settings_once({{"relay_roots", made->pem("ca.pem")}});
  return *made;
}

// Writes "hello", then reads until the download fails or ends: the error's
// text, or "<end>".
inline boost::asio::awaitable<std::string> read_until_failure(base::ByteStream& stream) {
  (void)co_await base::write_all(stream, base::as_bytes(std::string_view("hello")));
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return n.error().display();
    if (*n == 0) co_return "<end>";
  }
}

class XhttpTestServer {
 public:
  // `listeners` addresses on loopback share the server's sessions.
  XhttpTestServer(const test::TestPki& pki, std::vector<std::string> extra = {},
                  std::uint16_t backend = 0, int listeners = 1)
      : peer_("xhttp-server", "xhttp_server.py", arguments(pki, extra, backend, listeners)) {}

  bool ready() { return peer_.ready(); }
  std::uint16_t port() const { return peer_.port(); }
  std::string log() const { return peer_.log(); }
  void signal(int sig) const { peer_.process().signal(sig); }
  // Every listener's port, in the order of the listeners.
  std::vector<std::uint16_t> ports() const {
    std::vector<std::uint16_t> out;
    std::istringstream lines(test::read_file(peer_.path("ready")));
    for (int port = 0; lines >> port;)
      out.push_back(static_cast<std::uint16_t>(port));
    return out;
  }

  // The report, once it holds `needle` at least `n` times (or the guard time
  // passed).
  std::string report_with(std::string_view needle, int n = 1) const {
    return peer_.report_when(
        [&](const std::string& text) { return test::count_of(text, needle) >= n; });
  }

  // An XHTTP relay to this server over TLS.
  config::XhttpRelay relay(std::optional<std::string> mode) const {
    config::XhttpRelay relay;
    relay.path = "/x";
    relay.host = "relay.test";
    relay.psk = std::string(kXhttpPsk);
    relay.mode = std::move(mode);
    relay.inner = config::XhttpTls{.sni = "relay.test",
                                   .inner = config::TcpRecord{Address::ip(
                                       boost::asio::ip::make_address("127.0.0.1"), port())}};
    return relay;
  }

 private:
  static std::vector<std::string> arguments(const test::TestPki& pki,
                                            const std::vector<std::string>& extra,
                                            std::uint16_t backend, int listeners) {
    std::vector<std::string> args = {
        "--cert", pki.path("server.pem"), "--key",  pki.path("server.key"),
        "--psk",  std::string(kXhttpPsk), "--path", "/x"};
    if (backend != 0) {
      args.push_back("--backend");
      args.push_back("127.0.0.1:" + std::to_string(backend));
    }
    for (int i = 0; i < listeners && listeners > 1; ++i) {
      args.push_back("--listen");
      args.push_back("127.0.0.1:0");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  PythonTestPeer peer_;
};

}  // namespace tarnix::core::relay::testing
