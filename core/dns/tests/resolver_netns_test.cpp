// The resolver's sockets pinned by SocketOptions, in a namespace of our own
// with two ways out: each a veth pair to a peer namespace, both peers holding
// the same name-server address, and only side b running a name server. The
// route prefers side a, so a lookup succeeds only when its sockets, UDP and
// TCP alike, are pinned to side b.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "async_test_support.hpp"
#include "core/dns/dns_resolver.hpp"
#include "dns_peers.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::dns {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using base::testing::run_async;
using test::NetNamespace;
using test::run_command;
using namespace std::chrono_literals;

constexpr const char* kServer = "10.232.9.9";

TEST(ResolverNetns, PinnedSocketsLeaveOnlyThroughTheirInterface) {
  std::string why;
  auto client = NetNamespace::create("dnspin", &why);
  std::unique_ptr<NetNamespace> side_a, side_b;
  if (client) side_a = NetNamespace::create("dnspin-a", &why);
  if (side_a) side_b = NetNamespace::create("dnspin-b", &why);
  if (!side_b) GTEST_SKIP() << "network namespaces cannot be created here: " << why;

  for (const auto& [side, ns, subnet, metric] :
       {std::tuple{"a", side_a.get(), 1, 100}, std::tuple{"b", side_b.get(), 2, 200}}) {
    run_command(fmt::format("ip link add d{} netns {} type veth peer name p{} netns {}", side,
                            client->name(), side, ns->name()));
    client->exec(
        fmt::format("ip addr add 10.232.{0}.1/24 dev d{1} && ip link set d{1} up && "
                    "ip route add default via 10.232.{0}.2 dev d{1} metric {2} && "
                    "sysctl -qw net.ipv4.conf.d{1}.rp_filter=0",
                    subnet, side, metric));
    ns->exec(
        fmt::format("ip addr add 10.232.{0}.2/24 dev p{1} && ip link set p{1} up && "
                    "ip addr add {2}/32 dev lo",
                    subnet, side, kServer));
  }
  // Replies come back on the interface the socket is pinned to, not the one
  // the route prefers: no reverse-path filter.
  client->exec("sysctl -qw net.ipv4.conf.all.rp_filter=0");
  const unsigned index_a = client->run([] { return ::if_nametoindex("da"); });
  const unsigned index_b = client->run([] { return ::if_nametoindex("db"); });
  ASSERT_NE(index_a, 0u);
  ASSERT_NE(index_b, 0u);

  // Its UDP answers are all truncated, so a lookup needs both a UDP socket
  // and a TCP connection through side b.
  testing::TruncatingServer server(3, kServer, {"ip", "netns", "exec", side_b->name()});
  const NameServerEntry entry{ip::make_address(kServer), server.port(), DnsTransport::Udp,
                              std::nullopt, true};

  const struct {
    const char* name;
    std::optional<std::uint64_t> luid;
    bool answered;
  } cases[] = {
      {"not pinned: the preferred route", std::nullopt, false},
      {"pinned to a", index_a, false},
      {"pinned to b, against the route", index_b, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short only where no answer is expected, so that a loaded machine does not
    // turn a slow answer into a failure.
    const ResolverOptions options{.timeout = c.answered ? 5000ms : 300ms, .attempts = 1};
    DnsResolver resolver({entry}, relay::SocketOptions{.out_if_luid = c.luid}, options);
    std::optional<std::expected<AddressLookup, DnsError>> result;
    client->run([&] {
      run_async(
          [&]() -> asio::awaitable<void> { result = co_await resolver.lookup_ip("pin.test"); }, 1);
    });
    ASSERT_TRUE(result.has_value());
    if (c.answered) {
      ASSERT_TRUE(result->has_value()) << (*result).error().text;
      EXPECT_EQ((*result)->addresses().size(), 3u);
      EXPECT_NE(server.log().find("tcp pin.test. A"), std::string::npos) << server.log();
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().kind, DnsErrorKind::Timeout);
      EXPECT_EQ(server.log().find("pin.test"), std::string::npos) << server.log();
    }
  }
}

}  // namespace
}  // namespace tarnix::core::dns
