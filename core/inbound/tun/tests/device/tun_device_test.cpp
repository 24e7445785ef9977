// The adapter in a network namespace of its own: its address, link state and
// capture routes as the system reports them, packets both ways, the
// tear-down, and that a failed creation leaves nothing behind.
#include "core/inbound/tun/tun_device.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>

#include "async_test_support.hpp"
#include "base/clock.hpp"
#include "base/unique_fd.hpp"
#include "test_support/net_namespace.hpp"
#include "tun_test_packets.hpp"

namespace tarnix::core::inbound::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using ::testing::HasSubstr;
using testing::Ipv4Facts;
using ::testing::Not;
using ::testing::StartsWith;

const auto kOutside = asio::ip::make_address_v4("198.51.100.7");

TunAdapterConfig standard_config() {
  return {.name = "tarnix",
          .guid = "{5c1a0e52-7d3b-4b8e-9f0a-3d2c7e6b1a40}",
          .driver_path = "/opt/tarnix/wintun.dll",
          .address = make_address("10.10.0.10"),
          .netmask = make_address("255.255.255.0"),
          .gateway = make_address("10.10.0.1"),
          .dns = {make_address("10.10.0.2")}};
}

// A plain UDP socket of the calling thread's namespace, with a 5 s receive
// limit.
struct UdpProbe {
  base::UniqueFd fd;

  UdpProbe() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send_to(const udp::endpoint& to, const std::string& payload) const {
    ASSERT_EQ(::sendto(fd.get(), payload.data(), payload.size(), 0, to.data(), to.size()),
              static_cast<ssize_t>(payload.size()));
  }
  std::uint16_t port() const {
    udp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    ::getsockname(fd.get(), local.data(), &len);
    return local.port();
  }
  // The next datagram and its sender; empty text after the time limit.
  std::pair<std::string, udp::endpoint> receive() const {
    char buffer[2048];
    udp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    const ssize_t got = ::recvfrom(fd.get(), buffer, sizeof buffer, 0, from.data(), &len);
    if (got < 0) return {};
    return {std::string(buffer, static_cast<std::size_t>(got)), from};
  }
};

// Receives until an IPv4 UDP packet to `to` arrives; gives its facts and the
// length receive() reported.
asio::awaitable<std::pair<Ipv4Facts, std::size_t>> next_udp_to(TunDevice& device,
                                                               udp::endpoint to) {
  base::Bytes buffer(2048);
  for (;;) {
    auto got = co_await device.receive(buffer);
    if (!got) throw std::runtime_error("receive failed: " + got.error().display());
    const auto facts = testing::read_ipv4(base::ByteSpan(buffer).first(*got));
    if (facts && facts->protocol == 17 && facts->destination == to.address() &&
        facts->destination_port == to.port())
      co_return std::pair{*facts, *got};
  }
}

class TunDeviceTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string why;
    ns_ = test::NetNamespace::create("tdev", &why);
    if (!ns_) GTEST_SKIP() << "no network namespace: " << why;
    // Without IPv6 on new links the device carries only what a test sends.
    ns_->exec("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
  }

  // Runs the coroutine `body(*this)` on one thread inside the namespace.
  template <class Body>
  void run_inside(Body body) {
    ns_->run([&] { base::testing::run_async([&] { return body(*this); }, 1); });
  }

  std::string tun_links() const { return ns_->exec("ip -o link show type tun"); }
  std::string routes() const { return ns_->exec("ip -4 route show"); }

  std::unique_ptr<test::NetNamespace> ns_;
};

// The same with the device's offloads on (this kernel has them) and off:
// whole packets both ways in either case.
asio::awaitable<void> check_adapter_and_packets(TunDeviceTest& t, bool offloads = true) {
  const test::NetNamespace& ns = *t.ns_;
  auto ex = co_await asio::this_coro::executor;
  auto config = standard_config();
  config.offloads = offloads;
  auto created = co_await create_tun_adapter(ex, std::move(config));
  if (!created) {
    ADD_FAILURE() << tun_create_error_text(created.error());
    co_return;
  }
  TunDevice& device = *created;
  EXPECT_EQ(device.name(), "tarnix");
  EXPECT_EQ(device.offloads(), offloads) << device.offloads_refused();
  if (!offloads) {
    EXPECT_EQ(device.offloads_refused(), "not asked for");
    // An offloaded packet cannot go through a device without the header.
    EXPECT_FALSE(device.send(base::Bytes(40, 0x45), TunOffload{.partial_checksum = true}));
  }

  EXPECT_THAT(ns.exec("ip -o -4 addr show dev tarnix"), HasSubstr("inet 10.10.0.10/24"));
  EXPECT_THAT(ns.exec("ip -o link show dev tarnix"), HasSubstr(",UP"));
  const std::string routes = ns.exec("ip -4 route show");
  EXPECT_THAT(routes, HasSubstr("0.0.0.0/1 via 10.10.0.1 dev tarnix"));
  EXPECT_THAT(routes, HasSubstr("128.0.0.0/1 via 10.10.0.1 dev tarnix"));

  base::SteadyClock clock;
  UdpProbe app;
  // Out of the machine: an application's datagram comes out of receive() as
  // one whole IPv4 packet.
  app.send_to(udp::endpoint(kOutside, 5353), "hello through the adapter");
  auto out = co_await base::with_timeout(clock, std::chrono::seconds(5),
                                         next_udp_to(device, udp::endpoint(kOutside, 5353)));
  if (!out) {
    ADD_FAILURE() << "the datagram never reached the device";
    co_return;
  }
  const auto& [facts, length] = *out;
  EXPECT_EQ(facts.source, asio::ip::make_address_v4("10.10.0.10"));
  EXPECT_EQ(facts.source_port, app.port());
  EXPECT_EQ(facts.udp_payload, "hello through the adapter");
  EXPECT_EQ(length, facts.total_length);

  // A receive that is already waiting is woken by the packet that comes.
  auto late = [](UdpProbe& app, base::Clock& clock) -> asio::awaitable<void> {
    co_await clock.sleep_for(std::chrono::milliseconds(200));
    app.send_to(udp::endpoint(kOutside, 5356), "late");
  };
  asio::co_spawn(ex, late(app, clock), asio::detached);
  auto woken = co_await base::with_timeout(clock, std::chrono::seconds(5),
                                           next_udp_to(device, udp::endpoint(kOutside, 5356)));
  EXPECT_TRUE(woken) << "a waiting receive was not woken by a later packet";

  // A packet longer than the buffer is an error, and is gone afterwards.
  app.send_to(udp::endpoint(kOutside, 5354), std::string(600, 'x'));
  base::Bytes small(64);
  auto cut = co_await device.receive(small);
  if (cut.has_value()) {
    ADD_FAILURE() << "a cut packet was received";
    co_return;
  }
  EXPECT_EQ(cut.error().kind(), base::IoKind::InvalidData) << cut.error().debug();
  app.send_to(udp::endpoint(kOutside, 5355), "after");
  auto after = co_await base::with_timeout(clock, std::chrono::seconds(5),
                                           next_udp_to(device, udp::endpoint(kOutside, 5355)));
  if (!after) {
    ADD_FAILURE() << "nothing received after the cut packet";
    co_return;
  }
  EXPECT_EQ(after->first.udp_payload, "after");

  // Into the machine: a packet written to the device reaches the socket.
  const auto packet = testing::udp_ipv4_packet(
      udp::endpoint(kOutside, 5353),
      udp::endpoint(asio::ip::make_address_v4("10.10.0.10"), app.port()), "answer from outside");
  auto sent = device.send(packet);
  EXPECT_EQ(sent, base::IoResult<std::size_t>(packet.size()));
  const auto [text, from] = app.receive();
  EXPECT_EQ(text, "answer from outside");
  EXPECT_EQ(from, udp::endpoint(kOutside, 5353));

  // What is not an IP packet is refused by the system.
  const base::Bytes junk(40, 0xee);
  EXPECT_FALSE(device.send(junk).has_value());
}

TEST_F(TunDeviceTest, CarriesItsAddressAndCaptureRoutesAndPacketsBothWays) {
  run_inside([](TunDeviceTest& t) { return check_adapter_and_packets(t); });
}

TEST_F(TunDeviceTest, WithoutOffloadsIsAPlainPacketDevice) {
  run_inside([](TunDeviceTest& t) { return check_adapter_and_packets(t, false); });
}

asio::awaitable<void> check_tear_down(TunDeviceTest& t) {
  auto ex = co_await asio::this_coro::executor;
  {
    auto config = standard_config();
    auto first = co_await create_tun_adapter(ex, std::move(config));
    if (!first) {
      ADD_FAILURE() << tun_create_error_text(first.error());
      co_return;
    }
    EXPECT_THAT(t.tun_links(), HasSubstr("tarnix"));
  }
  EXPECT_EQ(t.tun_links(), "");
  EXPECT_THAT(t.routes(), Not(HasSubstr("/1 ")));
  EXPECT_THAT(t.routes(), Not(HasSubstr("tarnix")));

  // The name is free again; an explicit close does what dropping does, and a
  // closed device reports errors rather than touching a stale descriptor.
  auto config = standard_config();
  auto second = co_await create_tun_adapter(ex, std::move(config));
  if (!second) {
    ADD_FAILURE() << tun_create_error_text(second.error());
    co_return;
  }
  EXPECT_THAT(t.routes(), HasSubstr("0.0.0.0/1 via 10.10.0.1 dev tarnix"));
  second->close();
  EXPECT_EQ(t.tun_links(), "");
  EXPECT_THAT(t.routes(), Not(HasSubstr("tarnix")));
  const base::Bytes packet(20, 0);
  EXPECT_FALSE(second->send(packet).has_value());
  base::Bytes buffer(64);
  EXPECT_FALSE((co_await second->receive(buffer)).has_value());
}

TEST_F(TunDeviceTest, DroppingRemovesRoutesAndLinkAndFreesTheName) {
  run_inside([](TunDeviceTest& t) { return check_tear_down(t); });
}

struct FailureCase {
  const char* name;
  const char* before;  // run in the namespace first, or empty
  TunAdapterConfig config;
  const char* text;  // the start of the error's text
  bool starts_only;
};

asio::awaitable<void> check_failures(TunDeviceTest& t, const std::vector<FailureCase>& cases) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& c : cases) {
    if (*c.before) t.ns_->exec(c.before);
    auto config = c.config;
    auto created = co_await create_tun_adapter(ex, std::move(config));
    if (created) {
      ADD_FAILURE() << c.name << ": created";
      continue;
    }
    const auto* error = std::get_if<TunDeviceError>(&created.error());
    if (!error) {
      ADD_FAILURE() << c.name << ": I/O error " << tun_create_error_text(created.error());
      continue;
    }
    if (c.starts_only)
      EXPECT_THAT(error->text, StartsWith(c.text)) << c.name;
    else
      EXPECT_EQ(error->text, c.text) << c.name;
    EXPECT_EQ(t.tun_links(), "") << c.name;
    EXPECT_THAT(t.routes(), Not(HasSubstr("/1 "))) << c.name;
  }
}

TEST_F(TunDeviceTest, FailedCreationLeavesNothingBehind) {
  auto off_network = standard_config();
  off_network.gateway = make_address("192.0.2.1");
  auto holey_mask = standard_config();
  holey_mask.netmask = make_address("255.0.255.0");
  auto long_name = standard_config();
  long_name.name = "tarnix-much-too-long";
  auto mixed = standard_config();
  mixed.gateway = make_address("fd00::1");
  const std::vector<FailureCase> cases = {
      // Fails after the link is up with its address: the kernel refuses the
      // first route.
      {"gateway off the adapter network", "", off_network,
       "add route 0.0.0.0/1 via 192.0.2.1 failed: ", true},
      {"netmask with a hole", "", holey_mask, "invalid netmask 255.0.255.0", false},
      {"name too long", "", long_name, "invalid adapter name \"tarnix-much-too-long\"", false},
      {"families differ", "", mixed, "adapter address, netmask and gateway differ in family",
       false},
      {"name held by another kind of link", "ip link add tarnix type bridge", standard_config(),
       "the name tarnix is already used by another network interface", false},
  };
  run_inside([&](TunDeviceTest& t) { return check_failures(t, cases); });
  // The bridge is left as it was.
  EXPECT_THAT(ns_->exec("ip -o -d link show tarnix"), HasSubstr("bridge"));
}

}  // namespace
}  // namespace tarnix::core::inbound::tun
