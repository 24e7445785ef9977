// DNS over TLS and over HTTPS against unbound on loopback, with the test CA
// as the secure-DNS certificate list of the settings; servers that refuse,
// close or stay silent; and the core's fallback to its plain servers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/app/dns_lookup.hpp"
#include "core/app/dns_resolvers.hpp"
#include "core/dns/dns_resolver.hpp"
#include "relay_test_support.hpp"
#include "secure_dns_peers.hpp"
#include "test_support/dnsmasq.hpp"

namespace tarnix::core::dns {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using base::testing::run_async;
using namespace std::chrono_literals;
using testing::SecureDnsPki;
using testing::Unbound;

using LookupResult = std::expected<AddressLookup, DnsError>;

const std::vector<std::string> kRecords = {
    "secure.test. 60 IN A 10.53.0.1", "secure.test. 60 IN AAAA fd00::53",
    "one.test. 60 IN A 10.53.0.11",   "two.test. 60 IN A 10.53.0.12",
    "three.test. 60 IN A 10.53.0.13",
};

class SecureDns : public ::testing::Test {
 protected:
  // The CA must be in the settings before the first secure resolver exists.
  void SetUp() override { (void)SecureDnsPki::get(); }
};

NameServerEntry secure_entry(DnsTransport transport, std::uint16_t port,
                             std::optional<std::string> name = "dns.test") {
  return {ip::make_address("127.0.0.1"), port, transport, std::move(name), false};
}

std::uint16_t port_for(const Unbound::Ports& ports, DnsTransport transport) {
  return transport == DnsTransport::Https ? ports.https : ports.tls;
}

std::vector<std::string> addresses_of(const LookupResult& result) {
  std::vector<std::string> out;
  if (result) {
    for (const auto& address : result->addresses())
      out.push_back(address.to_string());
  }
  return out;
}

std::string shown(const LookupResult& result) {
  if (result) return "addresses " + ::testing::PrintToString(addresses_of(result));
  return std::string(dns_error_kind_name(result.error().kind)) + ": " + result.error().text;
}

LookupResult lookup(DnsResolver& resolver, const std::string& name) {
  std::optional<LookupResult> result;
  run_async([&]() -> asio::awaitable<void> { result = co_await resolver.lookup_ip(name); });
  return std::move(*result);
}

// Every query asks the server, and once: a failure cannot hide behind a
// second try.
ResolverOptions no_cache_single_try() {
  return {.timeout = 5s, .attempts = 1, .cache_size = 0};
}

// Local ports of the established TCP connections towards 127.0.0.1:port:
// the client sides of the connections to a server of this machine.
std::set<unsigned> connections_to(std::uint16_t port) {
  std::set<unsigned> local_ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const unsigned remote_port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (remote.starts_with("0100007F") && remote_port == port && state == "01")
      local_ports.insert(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return local_ports;
}

TEST_F(SecureDns, AnswersOverTlsAndHttps) {
  Unbound server(kRecords);
  // An independent client first: the peer itself works.
  EXPECT_EQ(testing::kdig_answer(server.ports().tls, false, "secure.test", "A"), "10.53.0.1\n");
  EXPECT_EQ(testing::kdig_answer(server.ports().https, true, "secure.test", "AAAA"), "fd00::53\n");

  const struct {
    const char* name;
    DnsTransport transport;
    std::string server_name;
  } cases[] = {
      {"dns over tls", DnsTransport::Tls, "dns.test"},
      {"dns over https", DnsTransport::Https, "dns.test"},
      {"dns over tls, certificate checked for the address", DnsTransport::Tls, "127.0.0.1"},
      {"dns over https, certificate checked for the address", DnsTransport::Https, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsResolver resolver(
        {secure_entry(c.transport, port_for(server.ports(), c.transport), c.server_name)}, {});
    auto found = lookup(resolver, "secure.test");
    ASSERT_TRUE(found) << shown(found);
    EXPECT_EQ(addresses_of(found), (std::vector<std::string>{"10.53.0.1", "fd00::53"}));
    // A secure server's word that a name does not exist is not final, but
    // with no other server to ask it is the answer.
    auto missing = lookup(resolver, "missing.test");
    ASSERT_FALSE(missing) << shown(missing);
    EXPECT_EQ(missing.error(),
              (DnsError{DnsErrorKind::NoSuchName, "no records found for missing.test. IN A"}));
  }
}

// Consecutive queries go over the connections of the ones before; kept
// connections the server has closed since are replaced without a failure.
TEST_F(SecureDns, ConsecutiveQueriesKeepTheirConnections) {
  for (DnsTransport transport : {DnsTransport::Tls, DnsTransport::Https}) {
    SCOPED_TRACE(transport_name(transport));
    auto server = std::make_unique<Unbound>(kRecords);
    const Unbound::Ports ports = server->ports();
    const std::uint16_t port = port_for(ports, transport);
    DnsResolver resolver({secure_entry(transport, port)}, {}, no_cache_single_try());
    run_async([&]() -> asio::awaitable<void> {
      auto first = co_await resolver.lookup_ip("one.test");
      EXPECT_TRUE(first) << shown(first);
      const auto kept = connections_to(port);
      // The A and AAAA queries run at once, each on a connection.
      EXPECT_EQ(kept.size(), 2u);

      auto second = co_await resolver.lookup_ip("two.test");
      EXPECT_EQ(addresses_of(second), std::vector<std::string>{"10.53.0.12"}) << shown(second);
      EXPECT_EQ(connections_to(port), kept);

      // A new server on the same ports: the kept connections are closed.
      server.reset();
      server = std::make_unique<Unbound>(kRecords, "leaf", ports);
      auto third = co_await resolver.lookup_ip("three.test");
      EXPECT_EQ(addresses_of(third), std::vector<std::string>{"10.53.0.13"}) << shown(third);
      const auto renewed = connections_to(port);
      EXPECT_EQ(renewed.size(), 2u);
      for (unsigned local : renewed)
        EXPECT_FALSE(kept.contains(local));
    });
  }
}

// Servers that are reached but give no usable answer: a certificate that
// does not verify, or no DNS service at the path asked.
TEST_F(SecureDns, ServersThatGiveNoAnswer) {
  Unbound trusted(kRecords);
  Unbound untrusted(kRecords, "self");
  Unbound elsewhere(kRecords, "leaf", std::nullopt, "/elsewhere");
  const auto unknown_issuer = DnsError{DnsErrorKind::Io, "invalid peer certificate: UnknownIssuer"};
  const struct {
    const char* name;
    DnsTransport transport;
    std::uint16_t port;
    std::string server_name;
    DnsError expected;
  } cases[] = {
      {"dns over tls, certificate of an unknown issuer", DnsTransport::Tls, untrusted.ports().tls,
       "dns.test", unknown_issuer},
      {"dns over https, certificate of an unknown issuer", DnsTransport::Https,
       untrusted.ports().https, "dns.test", unknown_issuer},
      {"dns over tls, certificate for another name",
       DnsTransport::Tls,
       trusted.ports().tls,
       "other.test",
       {DnsErrorKind::Io,
        "invalid peer certificate: certificate not valid for name \"other.test\"; certificate "
        "is only valid for dns.test or 127.0.0.1"}},
      {"dns over https, no service at the path",
       DnsTransport::Https,
       elsewhere.ports().https,
       "dns.test",
       {DnsErrorKind::Proto,
        fmt::format("dns over https server 127.0.0.1:{} answered http status 404",
                    elsewhere.ports().https)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsResolver resolver({secure_entry(c.transport, c.port, c.server_name)}, {});
    auto found = lookup(resolver, "secure.test");
    ASSERT_FALSE(found) << shown(found);
    EXPECT_EQ(found.error(), c.expected) << shown(found);
  }
}

// A server that takes each connection's ClientHello and then either closes
// the connection or keeps it open and never answers.
class HelloTaker {
 public:
  enum class Then { Close, StaySilent };

  explicit HelloTaker(Then then) {
    thread_ = std::thread([this, then] {
      std::vector<relay::testing::Fd> kept;
      while (!stop_) {
        auto client = listener_.accept(100);
        if (!client) continue;
        std::uint8_t header[5];
        if (::recv(client.get(), header, 5, MSG_WAITALL) != 5) continue;
        std::vector<std::uint8_t> body(std::size_t{header[3]} << 8 | header[4]);
        (void)::recv(client.get(), body.data(), body.size(), MSG_WAITALL);
        if (then == Then::StaySilent) kept.push_back(std::move(client));
        ++hellos_;
      }
    });
  }
  ~HelloTaker() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.endpoint().port(); }
  int hellos() const { return hellos_; }

 private:
  relay::testing::Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hellos_{0};
  std::thread thread_;
};

TEST_F(SecureDns, ServerThatCloses) {
  for (DnsTransport transport : {DnsTransport::Tls, DnsTransport::Https}) {
    SCOPED_TRACE(transport_name(transport));
    HelloTaker server(HelloTaker::Then::Close);
    DnsResolver resolver({secure_entry(transport, server.port())}, {});
    auto found = lookup(resolver, "secure.test");
    ASSERT_FALSE(found) << shown(found);
    EXPECT_EQ(found.error(), (DnsError{DnsErrorKind::Io, "tls handshake eof"}));
    // Two tries for each of the A and AAAA queries.
    EXPECT_EQ(server.hellos(), 4);
  }
}

// Time passes on a manual clock: whenever the resolver sleeps and `ready`
// says the attempts in flight have got as far as the test wants, time jumps
// by a whole time-out, until the lookup has ended. (A connect's own deadline
// falls in the same instant as its request's: jumping while it still sleeps
// would time out the connect instead of the request.)
LookupResult lookup_on_manual_clock(DnsResolver& resolver, base::ManualClock& clock,
                                    std::chrono::nanoseconds step,
                                    const std::function<bool(int steps)>& ready) {
  std::optional<LookupResult> result;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = base::spawn(ex, resolver.lookup_ip("secure.test"));
    asio::steady_timer pause(ex);
    int steps = 0;
    for (int i = 0; i < 5000 && !task.is_finished(); ++i) {
      if (clock.sleepers() > 0 && ready(steps)) {
        clock.advance(step);
        ++steps;
      }
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto joined = co_await task.join();
    if (joined) result = std::move(*joined);
  });
  if (!result) return std::unexpected(DnsError{DnsErrorKind::Io, "lookup never ended"});
  return std::move(*result);
}

TEST_F(SecureDns, SilentServerTimesOut) {
  for (DnsTransport transport : {DnsTransport::Tls, DnsTransport::Https}) {
    SCOPED_TRACE(transport_name(transport));
    HelloTaker silent(HelloTaker::Then::StaySilent);
    auto clock = std::make_shared<base::ManualClock>();
    DnsResolver resolver({secure_entry(transport, silent.port())}, {},
                         {.timeout = 5s, .attempts = 2, .cache_size = 64, .clock = clock});
    const auto started = std::chrono::steady_clock::now();
    // The A and AAAA queries try together: each step times out a pair of
    // connections whose ClientHellos have arrived, so their connects have
    // completed and only the two requests' deadlines still sleep.
    auto found = lookup_on_manual_clock(
        resolver, *clock, 5s, [&](int steps) { return silent.hellos() >= 2 * (steps + 1); });
    ASSERT_FALSE(found) << shown(found);
    EXPECT_EQ(found.error(), (DnsError{DnsErrorKind::Timeout, "request timed out"}))
        << shown(found);
    EXPECT_EQ(silent.hellos(), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
}

// The core's lookups: the secure resolver's addresses when it has them,
// else those of the plain servers.
TEST_F(SecureDns, CoreFallsBackToPlainServers) {
  Unbound trusted(kRecords);
  Unbound untrusted(kRecords, "self");
  test::Dnsmasq plain({"--local=/test/", "--host-record=secure.test,10.99.0.1"});
  const std::string bare = "127.0.0.1:" + std::to_string(plain.port());
  const auto url = [](const char* scheme, std::uint16_t port, const char* fragment) {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port, fragment);
  };
  const struct {
    const char* name;
    std::string secure;
    std::vector<std::string> expected;
  } cases[] = {
      {"dns over tls answers",
       url("dot", trusted.ports().tls, "#dns.test"),
       {"10.53.0.1", "fd00::53"}},
      {"dns over https answers",
       url("dohs", trusted.ports().https, "#dns.test"),
       {"10.53.0.1", "fd00::53"}},
      {"certificate refused", url("dot", untrusted.ports().tls, "#dns.test"), {"10.99.0.1"}},
      {"no secure server: no fragment", url("dot", trusted.ports().tls, ""), {"10.99.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Dns settings;
    settings.platform = {c.secure, bare};
    auto resolvers = app::setup_dns(settings, {});
    std::optional<base::IoResult<std::vector<ip::address>>> result;
    run_async([&]() -> asio::awaitable<void> {
      result = co_await app::secure_dns_lookup(*resolvers, "secure.test");
    });
    ASSERT_TRUE(*result) << result->error().display();
    std::vector<std::string> got;
    for (const auto& address : **result)
      got.push_back(address.to_string());
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace tarnix::core::dns
