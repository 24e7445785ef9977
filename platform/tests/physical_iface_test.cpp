/*
 * Checks how one adapter is chosen from a list, and how Linux link facts become the adapter
 * records that the choice works on. Hand-built adapters go straight into the selection and the
 * filter, so those tables do not depend on the machine's own network. A scripted source then
 * drives find_physical_iface through listing, probe and answer, including a listing that fails.
 * The last test feeds link types, states and flags through the mapping functions and ends by
 * comparing one complete record.
 */
#include "platform/physical_iface.hpp"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>

#include <functional>
#include <variant>

#include "platform/system_adapters.hpp"

namespace tarnix::platform {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using Mac = std::vector<std::uint8_t>;

// An up adapter with an ordinary vendor address and a description no rule
// rejects; the address 192.168.<luid>.10 lets a probe point at it.
Adapter nic(std::string name, std::uint32_t type, std::uint64_t luid,
            const std::function<void(Adapter&)>& adjust = {}) {
  Adapter adapter;
  adapter.friendly_name = std::move(name);
  adapter.description = type == kIfTypeIeee80211 ? "Intel(R) Wi-Fi 6 AX201 160MHz"
                                                 : "Intel(R) Ethernet Connection I219-V";
  // The prefix 3C:97:0E matches none of the address rules tested below. The last byte comes from
  // luid, so luid 5 gives 3C:97:0E:11:22:05; a luid above 255 would wrap here.
  adapter.physical_address = {0x3C, 0x97, 0x0E, 0x11, 0x22, static_cast<std::uint8_t>(luid)};
  adapter.oper_status = kOperStatusUp;
  adapter.if_type = type;
  // The luid becomes an IPv4 octet, so it must stay within 0 to 255 or make_address throws. The
  // link-local address is the same for each adapter built here and cannot tell two of them apart.
  adapter.unicast_addresses = {make_address("192.168." + std::to_string(luid) + ".10"),
                               make_address("fe80::1")};
  adapter.luid = luid;
  // Runs last, so a test can override the defaults set above, including those derived from type
  // and luid. The check is needed because calling an empty std::function throws.
  if (adjust) adjust(adapter);
  return adapter;
}

address_v4 probe_at(std::uint64_t luid) {
  return make_address_v4("192.168." + std::to_string(luid) + ".10");
}

// The rows fix the order of the rules: the filter applies first, then the adapter holding the
// probe address, then the first Wi-Fi adapter, then the first Ethernet one. The route match must
// itself be Ethernet or Wi-Fi: a PPP adapter at luid 9 passes the filter and holds the probed
// address, yet Ethernet at luid 3 is the answer.
TEST(PhysicalIface, Selection) {
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    std::optional<address_v4> probe;
    std::variant<PhysicalIface, std::string> expected;  // the answer or the error text
  };
  // Makes an adjustment that assigns one field through a member pointer. Both arguments are
  // captured by copy because the lambda runs inside nic, after set has returned.
  const auto set = [](auto member, auto value) { return [=](Adapter& a) { a.*member = value; }; };
  const Case cases[] = {
      {"the route's Ethernet adapter wins over Wi-Fi",
       {nic("Wi-Fi", kIfTypeIeee80211, 5), nic("Ethernet", kIfTypeEthernet, 7)},
       probe_at(7),
       PhysicalIface{"Ethernet", "route", 7}},
      {"without a probe Wi-Fi wins over an earlier Ethernet adapter",
       {nic("Ethernet", kIfTypeEthernet, 7), nic("Wi-Fi", kIfTypeIeee80211, 5)},
       std::nullopt,
       PhysicalIface{"Wi-Fi", "wifi", 5}},
      {"a probe address no adapter holds falls through",
       {nic("Ethernet", kIfTypeEthernet, 7), nic("Wi-Fi", kIfTypeIeee80211, 5)},
       make_address_v4("172.16.0.1"),
       PhysicalIface{"Wi-Fi", "wifi", 5}},
      {"the route rule picks a later Ethernet adapter over the first",
       {nic("Ethernet", kIfTypeEthernet, 3), nic("Ethernet 2", kIfTypeEthernet, 4)},
       probe_at(4),
       PhysicalIface{"Ethernet 2", "route", 4}},
      {"without Wi-Fi the first Ethernet adapter",
       {nic("Ethernet", kIfTypeEthernet, 3), nic("Ethernet 2", kIfTypeEthernet, 4)},
       std::nullopt,
       PhysicalIface{"Ethernet", "ethernet", 3}},
      {"a PPP adapter on the route is passed over",
       {nic("Ethernet", kIfTypeEthernet, 3),
        nic("Dial-up", kIfTypePpp, 9, set(&Adapter::physical_address, Mac{}))},
       probe_at(9),
       PhysicalIface{"Ethernet", "ethernet", 3}},
      {"a Hyper-V address prefix on the route is skipped",
       {nic("vEthernet", kIfTypeEthernet, 2,
            set(&Adapter::physical_address, Mac{0x00, 0x15, 0x5D, 1, 2, 3})),
        nic("Wi-Fi", kIfTypeIeee80211, 5)},
       probe_at(2),
       PhysicalIface{"Wi-Fi", "wifi", 5}},
      {"a Hyper-V description on the route is skipped",
       {nic("vEthernet", kIfTypeEthernet, 2,
            set(&Adapter::description, std::string("Hyper-V Virtual Ethernet Adapter"))),
        nic("Ethernet", kIfTypeEthernet, 3)},
       probe_at(2),
       PhysicalIface{"Ethernet", "ethernet", 3}},
      {"the service's own TUN adapter, in any letter case",
       {nic("tarnix", kIfTypeEthernet, 2), nic("TarNix", kIfTypeIeee80211, 3),
        nic("TARNIX", kIfTypeEthernet, 4)},
       probe_at(2),
       std::string("no found match iface")},
      {"TAP- in capitals is matched after lower-casing",
       {nic("OpenVPN", kIfTypeEthernet, 2,
            set(&Adapter::description, std::string("TAP-Windows Adapter V9")))},
       probe_at(2),
       std::string("no found match iface")},
      {"no physical address passes the address tests",
       {nic("Ethernet", kIfTypeEthernet, 3, set(&Adapter::physical_address, Mac{}))},
       std::nullopt,
       PhysicalIface{"Ethernet", "ethernet", 3}},
      {"down, loopback and tunnel adapters are never answered",
       {nic("Ethernet", kIfTypeEthernet, 2, set(&Adapter::oper_status, kOperStatusDown)),
        nic("Loopback", kIfTypeSoftwareLoopback, 1, set(&Adapter::physical_address, Mac{})),
        nic("WireGuard", kIfTypeTunnel, 6, set(&Adapter::physical_address, Mac{}))},
       probe_at(1),
       std::string("no found match iface")},
      {"only disconnected adapters",
       {nic("Ethernet", kIfTypeEthernet, 2, set(&Adapter::oper_status, 7u)),
        nic("Wi-Fi", kIfTypeIeee80211, 3, set(&Adapter::oper_status, 5u))},
       std::nullopt,
       std::string("no found match iface")},
      {"allowed types other than Ethernet and Wi-Fi are never answered",
       {nic("Other", kIfTypeOther, 2), nic("Token Ring", kIfTypeTokenRing, 3),
        nic("ATM", kIfTypeAtm, 4), nic("FireWire", kIfTypeIeee1394, 5)},
       probe_at(2),
       std::string("no found match iface")},
      {"an empty list", {}, std::nullopt, std::string("no found match iface")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = select_physical_iface(c.adapters, c.probe);
    // get_if gives null when the row holds an error text, so the type of the expected value
    // decides whether success or failure is required.
    if (const auto* want = std::get_if<PhysicalIface>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->name;
      EXPECT_EQ(got.error().display(), std::get<std::string>(c.expected));
      // Checked for each failing row, so an empty list and a list with nothing usable must give
      // the same error, of kind Other, in both its display and debug forms.
      EXPECT_EQ(got.error().debug(), R"(Custom { kind: Other, error: "no found match iface" })");
    }
  }
}

// One rule at a time on an adapter that otherwise passes.
TEST(PhysicalIface, Filter) {
  struct Case {
    const char* name;
    std::function<void(Adapter&)> adjust;
    bool kept;
  };
  // These helpers capture their argument by copy, since the adjustment is called from the loop,
  // long after the helper has returned.
  const auto mac = [](Mac m) { return [m](Adapter& a) { a.physical_address = m; }; };
  const auto description = [](std::string d) { return [d](Adapter& a) { a.description = d; }; };
  const auto status = [](std::uint32_t s) { return [s](Adapter& a) { a.oper_status = s; }; };
  const auto type = [](std::uint32_t t) { return [t](Adapter& a) { a.if_type = t; }; };
  // Many rows sit on either side of an edge. Three address bytes are refused and four kept,
  // 00:15:5D is refused and 00:15:5E kept, "tap-" is refused and "tap0" kept. The name has to
  // match as a whole apart from letter case, so "Tarnix" is refused but "tarnix2" passes. First
  // byte 0x0E is kept although 0x02, 0x06 and 0x0A are not, so the rule is a list of values and
  // not a test of the locally administered bit.
  const Case cases[] = {
      {"ordinary", [](Adapter&) {}, true},
      {"status 0, outside the known range", status(0), false},
      {"status 3 testing", status(3), false},
      {"status 4 unknown", status(4), false},
      {"status 8, outside the known range", status(8), false},
      {"3-byte address", mac({0x3C, 0x97, 0x0E}), false},
      {"4-byte address", mac({0x3C, 0x97, 0x0E, 0x01}), true},
      {"first byte 0x02", mac({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}), false},
      {"first byte 0x06", mac({0x06, 0x11, 0x22, 0x33, 0x44, 0x55}), false},
      {"first byte 0x0A", mac({0x0A, 0x11, 0x22, 0x33, 0x44, 0x55}), false},
      {"first byte 0x0E, also locally administered", mac({0x0E, 0x11, 0x22, 0x33, 0x44, 0x55}),
       true},
      {"first byte 0x12", mac({0x12, 0x11, 0x22, 0x33, 0x44, 0x55}), true},
      {"first three bytes zero", mac({0, 0, 0, 0x44, 0x55, 0x66}), false},
      {"only the first two bytes zero", mac({0, 0, 0x01, 0x44, 0x55, 0x66}), true},
      {"prefix 00:15:5D", mac({0x00, 0x15, 0x5D, 1, 2, 3}), false},
      {"prefix 00:50:56", mac({0x00, 0x50, 0x56, 1, 2, 3}), false},
      {"prefix 00:0C:29", mac({0x00, 0x0C, 0x29, 1, 2, 3}), false},
      {"prefix 00:05:69", mac({0x00, 0x05, 0x69, 1, 2, 3}), false},
      {"prefix 00:1C:14", mac({0x00, 0x1C, 0x14, 1, 2, 3}), false},
      {"prefix 08:00:27", mac({0x08, 0x00, 0x27, 1, 2, 3}), false},
      {"prefix 0A:00:27", mac({0x0A, 0x00, 0x27, 1, 2, 3}), false},
      {"prefix 00:15:5E", mac({0x00, 0x15, 0x5E, 1, 2, 3}), true},
      {"type 1 other", type(kIfTypeOther), true},
      {"type 9 token ring", type(kIfTypeTokenRing), true},
      {"type 23 PPP", type(kIfTypePpp), true},
      {"type 37 ATM", type(kIfTypeAtm), true},
      {"type 71 IEEE 802.11", type(kIfTypeIeee80211), true},
      {"type 144 IEEE 1394", type(kIfTypeIeee1394), true},
      {"type 24 software loopback", type(kIfTypeSoftwareLoopback), false},
      {"type 131 tunnel", type(kIfTypeTunnel), false},
      {"type 0, an unmapped Linux link", type(kIfTypeUnmapped), false},
      {"type 243 WWAN", type(243), false},
      {"name tarnix", [](Adapter& a) { a.friendly_name = "Tarnix"; }, false},
      {"name containing tarnix", [](Adapter& a) { a.friendly_name = "tarnix2"; }, true},
      {"Hyper-V", description("Hyper-V Virtual Ethernet Adapter #2"), false},
      {"VMware", description("VMware Virtual Ethernet Adapter for VMnet8"), false},
      {"VirtualBox", description("VirtualBox Host-Only Ethernet Adapter"), false},
      {"virtual adapter", description("Cisco AnyConnect Virtual Adapter"), false},
      {"tap-", description("tap-windows6"), false},
      {"Wintun", description("WireGuard Tunnel (Wintun Userspace Tunnel)"), false},
      {"tap without a dash", description("tap0"), true},
      {"virtual without adapter", description("Microsoft Wi-Fi Direct Virtual Ethernet"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes_adapter_filter(nic("Ethernet", kIfTypeEthernet, 2, c.adjust)), c.kept);
  }
}

// An adapter source that answers with whatever the test has put in its fields and counts the
// probes, so a test can see how often the route was asked for.
class ScriptedSource final : public AdapterSource {
 public:
  // Starts as a successful but empty listing; a test that wants a failure has to assign
  // std::unexpected.
  std::expected<std::vector<Adapter>, base::IoError> list = std::vector<Adapter>{};
  std::optional<address_v4> probe;
  int probes = 0;

  std::expected<std::vector<Adapter>, base::IoError> list_adapters() override { return list; }
  std::optional<address_v4> route_probe() override {
    ++probes;
    return probe;
  }
};

TEST(PhysicalIface, SourceFailuresAndProbe) {
  ScriptedSource failing;
  // The caller must see the system's text behind the prefix "get adapters failed: ", and the kind
  // must be Other, whatever error code the listing failed with here.
  failing.list = std::unexpected(base::IoError(std::make_error_code(std::errc::permission_denied)));
  const auto failed = find_physical_iface(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "get adapters failed: Permission denied");
  EXPECT_EQ(failed.error().kind(), base::IoKind::Other);

  ScriptedSource routed;
  routed.list =
      std::vector<Adapter>{nic("Wi-Fi", kIfTypeIeee80211, 5), nic("Ethernet", kIfTypeEthernet, 7)};
  // Wi-Fi comes first in the list and would also win without a probe, so getting Ethernet with
  // "route" shows that the probe's answer reached the selection.
  routed.probe = probe_at(7);
  EXPECT_EQ(find_physical_iface(routed), (PhysicalIface{"Ethernet", "route", 7}));
  EXPECT_EQ(routed.probes, 1);
}

TEST(SystemAdapters, LinkMapping) {
  // IFF_UP is the administrative state and IFF_LOWER_UP reports a carrier. As 32-bit constants
  // they combine into the flags column without casts.
  constexpr std::uint32_t kUp = IFF_UP;
  constexpr std::uint32_t kLowerUp = IFF_LOWER_UP;
  struct TypeCase {
    std::uint16_t arphrd;
    bool wireless;
    std::uint32_t type;
  };
  // Linux reports Wi-Fi links as ARPHRD_ETHER too, so only the wireless flag separates the first
  // two rows. The flag must not rescue other link types: radiotap with wireless set stays
  // unmapped, a type that the filter refuses.
  const TypeCase types[] = {
      {ARPHRD_ETHER, false, kIfTypeEthernet},
      {ARPHRD_ETHER, true, kIfTypeIeee80211},
      {ARPHRD_LOOPBACK, false, kIfTypeSoftwareLoopback},
      {ARPHRD_NONE, false, kIfTypeTunnel},
      {ARPHRD_IPGRE, false, kIfTypeTunnel},
      {ARPHRD_PPP, false, kIfTypePpp},
      // Linux types with no equivalent must not land on an allowed type.
      {ARPHRD_INFINIBAND, false, kIfTypeUnmapped},
      {ARPHRD_IEEE80211_RADIOTAP, true, kIfTypeUnmapped},
      {ARPHRD_CAN, false, kIfTypeUnmapped},
  };
  for (const TypeCase& c : types) {
    SCOPED_TRACE(c.arphrd);
    EXPECT_EQ(if_type_from_link(c.arphrd, c.wireless), c.type);
  }

  struct StatusCase {
    std::uint8_t operstate;
    std::uint32_t flags;
    std::uint32_t status;
  };
  // A state the kernel reports outranks the flags: dormant with both flags set is still 5, which
  // the selection does not accept. Only IF_OPER_UNKNOWN consults them and needs both, so either
  // flag alone gives unknown. The value 42 is no kernel state and stays unknown even with both
  // flags set.
  const StatusCase statuses[] = {
      {IF_OPER_UP, kUp | kLowerUp, kOperStatusUp},
      {IF_OPER_DOWN, kUp, kOperStatusDown},
      {IF_OPER_LOWERLAYERDOWN, kUp, 7},
      {IF_OPER_DORMANT, kUp | kLowerUp, 5},
      {IF_OPER_NOTPRESENT, 0, 6},
      {IF_OPER_TESTING, kUp, 3},
      // A driver that reports no state: usable while up with a carrier.
      {IF_OPER_UNKNOWN, kUp | kLowerUp, kOperStatusUp},
      {IF_OPER_UNKNOWN, kUp, kOperStatusUnknown},
      {IF_OPER_UNKNOWN, kLowerUp, kOperStatusUnknown},
      {42, kUp | kLowerUp, kOperStatusUnknown},
  };
  for (const StatusCase& c : statuses) {
    // Without the cast the 8-bit state would be traced as a character instead of a number.
    SCOPED_TRACE(static_cast<int>(c.operstate));
    EXPECT_EQ(oper_status_from_link(c.operstate, c.flags), c.status);
  }

  struct DescriptionCase {
    const char* driver;
    const char* kind;
    const char* description;
  };
  // The description joins driver and kind with a space, as in "r8152 vlan". Equal parts appear
  // once, so "tun" and "tun" give "tun", and an empty part adds no space. The filter's description
  // rules work on this text.
  const DescriptionCase descriptions[] = {
      {"virtio_net", "", "virtio_net"}, {"", "veth", "veth"}, {"tun", "tun", "tun"},
      {"r8152", "vlan", "r8152 vlan"},  {"", "", ""},
  };
  for (const DescriptionCase& c : descriptions) {
    SCOPED_TRACE(c.description);
    LinkFacts link;
    link.driver = c.driver;
    link.kind = c.kind;
    EXPECT_EQ(adapter_from_link(link).description, c.description);
  }

  // One link with its fields filled in: the interface index 3 becomes the luid, type and status
  // come from the mappings above, and the hardware and IP addresses must arrive unchanged.
  LinkFacts wlan;
  wlan.index = 3;
  wlan.name = "wlp2s0";
  wlan.arphrd = ARPHRD_ETHER;
  wlan.flags = kUp | kLowerUp;
  wlan.operstate = IF_OPER_UP;
  wlan.wireless = true;
  wlan.driver = "iwlwifi";
  wlan.hardware_address = {0x3C, 0x97, 0x0E, 1, 2, 3};
  wlan.addresses = {make_address("192.168.1.20")};
  Adapter expected;
  expected.friendly_name = "wlp2s0";
  expected.description = "iwlwifi";
  expected.physical_address = wlan.hardware_address;
  expected.oper_status = kOperStatusUp;
  expected.if_type = kIfTypeIeee80211;
  expected.unicast_addresses = wlan.addresses;
  expected.luid = 3;
  EXPECT_EQ(adapter_from_link(wlan), expected);
}

}  // namespace
}  // namespace tarnix::platform
