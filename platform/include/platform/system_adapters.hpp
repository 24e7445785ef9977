// The adapter list of a Linux machine, in the terms of the selection in
// physical_iface.hpp. Each network interface of the caller's network
// namespace becomes one Adapter:
//
//   friendly name       the interface name ("eth0", "wlp2s0", "tarnix")
//   description         the driver name (the device's driver in sysfs) and the
//                       link kind (rtnetlink), joined by a blank: "virtio_net",
//                       "iwlwifi", "veth", "tun"
//   physical address    the link-layer address; empty when the link has none
//   operational status  the link's operstate as an ifOperStatus
//   interface type      from the ARPHRD type (adapter_from_link)
//   unicast addresses   the interface's IPv4 and IPv6 addresses
//   LUID                the interface index
//
// The list is in interface index order. The route probe is the real connected
// UDP socket: the kernel's route lookup picks the source address of the route
// to 10.254.254.254, which is the address of the interface that carries the
// default route unless a more specific route covers that address.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/physical_iface.hpp"

namespace tarnix::platform {

// What Linux tells about one network interface.
struct LinkFacts {
  std::uint32_t index = 0;
  std::string name;
  std::uint16_t arphrd = 0;    // ARPHRD_* of the link
  std::uint32_t flags = 0;     // IFF_* of the link (IFF_UP, IFF_LOWER_UP, ...)
  std::uint8_t operstate = 0;  // IF_OPER_* (RFC 2863 numbering of the kernel)
  bool wireless = false;       // sysfs has wireless/ or phy80211 for it
  std::string driver;          // the device's driver, empty for a virtual link
  std::string kind;            // the rtnetlink link kind, empty for a physical one
  std::vector<std::uint8_t> hardware_address;
  std::vector<boost::asio::ip::address> addresses;
};

// The type number a link is given when its ARPHRD type has no equivalent in
// the selection: 0 is no IANA ifType, so the filter rejects such a link (a
// value such as 1 "other" would let it through).
inline constexpr std::uint32_t kIfTypeUnmapped = 0;

// The interface type of a link: Ethernet 6, or 71 when it is wireless;
// loopback 24; tun, WireGuard and the IP tunnels (no link layer) 131; PPP 23;
// every other ARPHRD type kIfTypeUnmapped.
std::uint32_t if_type_from_link(std::uint16_t arphrd, bool wireless);

// The operational status of a link. The kernel's states map one to one onto
// ifOperStatus; "unknown" is the state of a driver that never reports one
// (loopback, tun, PPP, some Ethernet drivers), and the kernel asks that such
// a link be treated as usable, so it counts as up while the link is
// administratively up and has its carrier, and as unknown otherwise.
std::uint32_t oper_status_from_link(std::uint8_t operstate, std::uint32_t flags);

// The Adapter the selection sees for a link.
Adapter adapter_from_link(const LinkFacts& link);

// The links of the caller's network namespace with their addresses, from
// rtnetlink and sysfs, in interface index order. sysfs must belong to the same
// namespace (ip netns exec arranges that). The error is the first failure of
// the netlink socket or a malformed answer.
std::expected<std::vector<LinkFacts>, base::IoError> list_system_links();

// The real adapter source: list_system_links through adapter_from_link, and
// the route probe over a real UDP socket.
class SystemAdapterSource final : public AdapterSource {
 public:
  std::expected<std::vector<Adapter>, base::IoError> list_adapters() override;
  std::optional<boost::asio::ip::address_v4> route_probe() override;
};

}  // namespace tarnix::platform
