// Finds the machine's real network adapter, the one the core's outgoing
// sockets are bound to, so that traffic never loops back into the service's
// own TUN adapter or leaves through the virtual adapter of a virtual machine
// or of another VPN. Nothing is kept between calls: every call lists the
// adapters afresh.
//
// The selection is a pure function over an adapter list and the result of the
// route probe, so that its rules are checked from tables; the system's list
// and probe come from an AdapterSource (system_adapters.hpp on Linux).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.hpp"

namespace tarnix::platform {

// The adapter that was found.
struct PhysicalIface {
  std::string name;      // the adapter's friendly name
  std::string found_by;  // "route", "wifi" or "ethernet": the rule that picked it
  std::uint64_t luid;

  friend bool operator==(const PhysicalIface&, const PhysicalIface&) = default;
};

// Interface types (IANA ifType numbers) that the selection names.
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeTokenRing = 9;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypeAtm = 37;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
inline constexpr std::uint32_t kIfTypeIeee1394 = 144;

// Operational status (IANA ifOperStatus): 1 up, 2 down, 3 testing, 4 unknown,
// 5 dormant, 6 not present, 7 lower layer down. Only "up" is ever selected;
// any other value, inside that range or not, counts as not up.
inline constexpr std::uint32_t kOperStatusUp = 1;
inline constexpr std::uint32_t kOperStatusDown = 2;
inline constexpr std::uint32_t kOperStatusUnknown = 4;

// One entry of the system's adapter list: the values the selection looks at.
struct Adapter {
  std::string friendly_name;
  std::string description;
  std::vector<std::uint8_t> physical_address;  // empty: the adapter has none
  std::uint32_t oper_status = 0;
  std::uint32_t if_type = 0;
  std::vector<boost::asio::ip::address> unicast_addresses;
  std::uint64_t luid = 0;

  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// Where the adapter list and the route probe come from.
class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // The adapters in the system's order. The error is the query's failure.
  virtual std::expected<std::vector<Adapter>, base::IoError> list_adapters() = 0;
  // The local address the system chooses for a UDP socket bound to 0.0.0.0
  // port 0 and connected to 10.254.254.254 port 1 (no packet is sent);
  // nothing when the socket cannot be opened, connected or read.
  virtual std::optional<boost::asio::ip::address_v4> route_probe() = 0;
};

// The texts of the routine's errors (the list failure is followed by the
// failure's own text).
inline constexpr std::string_view kGetAdaptersFailed = "get adapters failed: ";
inline constexpr std::string_view kNoFoundMatchIface = "no found match iface";

// Whether an adapter passes the filter that every candidate must pass: up, a
// plausible physical address that is not locally administered in the ways
// virtual adapters use nor a virtual machine vendor's, an allowed type, not
// the service's own TUN adapter, and no virtual adapter's word in its
// description.
bool passes_adapter_filter(const Adapter& adapter);

// Picks the adapter from a list (in the system's order) and the route probe's
// address: the kept adapter holding the probe's address, if it is Ethernet or
// Wi-Fi ("route"); else the first kept Wi-Fi adapter ("wifi"); else the first
// kept Ethernet adapter ("ethernet"); else the error "no found match iface".
std::expected<PhysicalIface, base::IoError> select_physical_iface(
    std::span<const Adapter> adapters, std::optional<boost::asio::ip::address_v4> route_address);

// Lists the adapters, probes the route and selects. A failed list ends with
// "get adapters failed: " followed by the failure's text.
std::expected<PhysicalIface, base::IoError> find_physical_iface(AdapterSource& source);

// The same over the system's adapters.
std::expected<PhysicalIface, base::IoError> find_physical_iface();

}  // namespace tarnix::platform
