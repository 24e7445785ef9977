// The SOCKS5-over-QUIC test server of tests/peers (ngtcp2 with GnuTLS) on
// 127.0.0.1, or on an address of a network namespace, with a certificate of
// the TLS interop PKI (leaf: for localhost and 127.0.0.1; other: for
// other.test) and the server's switches. The PKI's root is trusted through
// the settings directory. Also the numbered datagrams the tests send, and
// one exchange over a QUIC path.
#pragma once

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "core/common/address.hpp"
#include "core/outbound/socks5/quic_udp.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"
#include "tls13_interop_fixture.hpp"
#include "tls_settings_support.hpp"

namespace tarnix::core::testing {

// Once per process, before the first TLS configuration is built.
inline void trust_interop_pki() {
  relay::testing::use_settings_once(
      {{"relay_roots", test::read_file(tls::testing::InteropPki::get().file("root.pem"))}});
}

// Where a server runs: on loopback, or in the namespace `netns` on `host`.
struct QuicServerPlace {
  std::string netns;
  std::string host = "127.0.0.1";
};

struct Socks5QuicServer {
  std::uint16_t port;
  QuicServerPlace place;
  test::TempDir dir{"socks5-quic"};
  std::unique_ptr<test::PeerProcess> process;

  // On `at` (a restarted server keeps its port), else on a free port.
  explicit Socks5QuicServer(std::vector<std::string> switches = {},
                            const std::string& cert = "leaf", std::uint16_t at = 0,
                            QuicServerPlace where = {})
      : port(at ? at : test::free_loopback_port()), place(std::move(where)) {
    const auto& pki = tls::testing::InteropPki::get();
    std::vector<std::string> argv;
    if (!place.netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", place.netns};
    for (std::string arg :
         {std::string(TARNIX_SOCKS5_QUIC_SERVER), std::string("--listen"),
          fmt::format("{}:{}", place.host, port), std::string("--cert"),
          pki.file(cert + ".pem").string(), std::string("--key"), pki.file(cert + ".key").string()})
      argv.push_back(std::move(arg));
    argv.insert(argv.end(), switches.begin(), switches.end());
    process = std::make_unique<test::PeerProcess>(argv, dir / "server.log");
  }
  bool ready() const {
    if (!place.netns.empty()) return process->wait_log("listening");
    return process->started() &&
           process->wait_until([&] { return test::loopback_udp_bound(port); });
  }
  Address address() const { return Address::ip(boost::asio::ip::make_address(place.host), port); }
};

// Datagram `seq` of `size` bytes: the sequence number first, then a pattern
// that depends on it.
inline base::Bytes numbered_datagram(std::uint8_t seq, std::size_t size) {
  base::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(i == 0 ? seq : seq * 7 + i);
  return out;
}

// Sends `out` over `path` and waits (5 s at most) for the next datagram,
// whose payload lands at the start of `buf`.
inline boost::asio::awaitable<base::IoResult<UdpReceived>> quic_round_trip(
    socks5::Socks5QuicUdp& path, const Address& to, const base::Bytes& out, base::Bytes& buf) {
  using namespace std::chrono_literals;
  if (auto sent = path.send_to(to, out); !sent) co_return std::unexpected(sent.error());
  base::SteadyClock clock;
  auto got = co_await base::with_timeout(clock, 5s, path.recv_from(buf));
  if (!got) co_return std::unexpected(base::IoError::other("no answer"));
  co_return std::move(*got);
}

}  // namespace tarnix::core::testing
