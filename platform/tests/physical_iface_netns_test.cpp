// Discovery over the real Linux adapter list, inside network namespaces the
// test creates: "disc" holds two veth ends with ordinary vendor addresses,
// "peer" holds their other ends. The discovery runs in "disc" through a
// helper program started with `ip netns exec`, which also gives it the sysfs
// of that namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/net_namespace.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using tarnix::test::NetNamespace;
using tarnix::test::run_command;

// A command's output, or nothing when it fails.
std::optional<std::string> try_command(const std::string& command) {
  try {
    return run_command(command + " 2>&1");
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

struct Probe {
  std::string output;  // the helper's whole report, for failure messages
  std::string chosen;  // its last line
};

Probe run_probe(const std::string& ns) {
  // The helper prints its report either way and fails only when nothing is chosen.
  const std::string output =
      run_command("ip netns exec " + ns + " " TARNIX_PHYSICAL_IFACE_PROBE " 2>&1 || true");
  std::istringstream lines(output);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  return {output, last};
}

std::string ifindex(const std::string& ns, const std::string& dev) {
  std::string index =
      run_command("ip netns exec " + ns + " cat /sys/class/net/" + dev + "/ifindex");
  while (!index.empty() && (index.back() == '\n' || index.back() == ' '))
    index.pop_back();
  return index;
}

// The kernel updates a link's state after a carrier change with a delay of up
// to a second.
bool wait_operstate(const std::string& ns, const std::string& dev, const std::string& state) {
  for (int i = 0; i < 50; ++i) {
    const auto now =
        try_command("ip netns exec " + ns + " cat /sys/class/net/" + dev + "/operstate");
    if (now && *now == state + "\n") return true;
    ::usleep(100'000);
  }
  return false;
}

TEST(PhysicalIfaceNetns, RouteRulePicksTheDefaultRouteVeth) {
  std::string why;
  auto disc_ns = NetNamespace::create("disc", &why);
  auto peer_ns = disc_ns ? NetNamespace::create("peer", &why) : nullptr;
  if (!disc_ns || !peer_ns) GTEST_SKIP() << why;
  const std::string& disc = disc_ns->name();
  const std::string& peer = peer_ns->name();

  // wire-a comes first in the list, so without the route rule the Ethernet
  // rule would pick it; the default route goes through wire-b.
  const std::vector<std::string> setup = {
      "ip link add wire-a netns " + disc +
          " address 3c:97:0e:a1:00:01 type veth peer name peer-a netns " + peer,
      "ip link add wire-b netns " + disc +
          " address 3c:97:0e:a1:00:02 type veth peer name peer-b netns " + peer,
      "ip -n " + disc + " addr add 10.201.1.2/24 dev wire-a",
      "ip -n " + disc + " addr add 10.201.2.2/24 dev wire-b",
      "ip -n " + peer + " addr add 10.201.1.1/24 dev peer-a",
      "ip -n " + peer + " addr add 10.201.2.1/24 dev peer-b",
      "ip -n " + disc + " link set wire-a up",
      "ip -n " + disc + " link set wire-b up",
      "ip -n " + peer + " link set peer-a up",
      "ip -n " + peer + " link set peer-b up",
      "ip -n " + disc + " route add default via 10.201.2.1 dev wire-b",
  };
  for (const std::string& command : setup)
    ASSERT_NO_THROW(run_command(command)) << command;

  const std::string wire_a = ifindex(disc, "wire-a");
  const std::string wire_b = ifindex(disc, "wire-b");

  const Probe routed = run_probe(disc);
  EXPECT_EQ(routed.chosen, "chosen wire-b route " + wire_b) << routed.output;
  EXPECT_NE(routed.output.find("probe 10.201.2.2\n"), std::string::npos) << routed.output;
  EXPECT_NE(routed.output.find("adapter " + wire_b +
                               " wire-b type=6 status=1 mac=3c:97:0e:a1:00:02 "
                               "description=\"veth\" kept=1 addresses=10.201.2.2"),
            std::string::npos)
      << routed.output;

  // Without a default route the probe cannot connect, and the first Ethernet
  // adapter in the list is the answer.
  ASSERT_NO_THROW(run_command("ip -n " + disc + " route del default"));
  const Probe unrouted = run_probe(disc);
  EXPECT_EQ(unrouted.chosen, "chosen wire-a ethernet " + wire_a) << unrouted.output;
  EXPECT_NE(unrouted.output.find("probe none\n"), std::string::npos) << unrouted.output;

  // With one veth end down and the other without its carrier nothing is
  // left; the loopback link, up, never counts.
  ASSERT_NO_THROW(run_command("ip -n " + disc + " link set lo up"));
  ASSERT_NO_THROW(run_command("ip -n " + disc + " link set wire-b down"));
  ASSERT_NO_THROW(run_command("ip -n " + peer + " link set peer-a down"));
  ASSERT_TRUE(wait_operstate(disc, "wire-a", "down"));
  const Probe none = run_probe(disc);
  EXPECT_EQ(none.chosen, "error no found match iface") << none.output;
}

}  // namespace
