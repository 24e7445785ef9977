/*
 * Chooses the network interface that counts as the machine's physical one. A filter first drops
 * adapters that are down, of an unlisted type, or marked as virtual by address, name or
 * description. Up to three passes then search the rest: the Ethernet or wireless adapter that
 * holds the route's source address, the first wireless one, the first Ethernet one.
 * find_physical_iface supplies the adapter list and the route address from an AdapterSource, which
 * the overload without arguments creates for the real system.
 */
#include "platform/physical_iface.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/system_adapters.hpp"

namespace tarnix::platform {
namespace {

// Passing this list does not make an adapter selectable: the three passes of select_physical_iface
// answer with Ethernet and wireless adapters alone.
constexpr std::array<std::uint32_t, 7> kAllowedIfTypes = {
    kIfTypeOther, kIfTypeEthernet,  kIfTypeTokenRing, kIfTypePpp,
    kIfTypeAtm,   kIfTypeIeee80211, kIfTypeIeee1394,
};

// First bytes of the locally administered addresses that virtual adapters
// are given.
constexpr std::array<std::uint8_t, 3> kRejectedFirstBytes = {0x02, 0x06, 0x0A};

// Organisationally unique identifiers of virtual machine vendors (Hyper-V,
// VMware, Parallels, VirtualBox).
constexpr std::array<std::array<std::uint8_t, 3>, 7> kRejectedPrefixes = {{
    {0x00, 0x15, 0x5D},
    {0x00, 0x50, 0x56},
    {0x00, 0x0C, 0x29},
    {0x00, 0x05, 0x69},
    {0x00, 0x1C, 0x14},
    {0x08, 0x00, 0x27},
    {0x0A, 0x00, 0x27},
}};

// Matched against the lower-cased description.
constexpr std::array<std::string_view, 6> kRejectedDescriptionWords = {
    "hyper-v", "vmware", "virtualbox", "virtual adapter", "tap-", "wintun",
};

// The service's own TUN adapter.
constexpr std::string_view kOwnTunName = "tarnix";

constexpr std::string_view kFoundByRoute = "route";
constexpr std::string_view kFoundByWifi = "wifi";
constexpr std::string_view kFoundByEthernet = "ethernet";

// Changes A to Z and leaves other bytes alone, so the comparisons do not depend on the locale.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

bool is_up(const Adapter& adapter) {
  return adapter.oper_status == kOperStatusUp;
}

// An empty address passes, since a link may have none. One to three bytes fail, which also keeps
// the reads of address[1] and address[2] in range. 02:42:ac:11:00:02 fails on its first byte, and
// an address that begins 00:00:00 fails the last test.
bool plausible_physical_address(const std::vector<std::uint8_t>& address) {
  if (address.empty()) return true;
  if (address.size() < 4) return false;
  if (std::ranges::find(kRejectedFirstBytes, address[0]) != kRejectedFirstBytes.end()) return false;
  return !(address[0] == 0 && address[1] == 0 && address[2] == 0);
}

bool allowed_type(const Adapter& adapter) {
  return std::ranges::find(kAllowedIfTypes, adapter.if_type) != kAllowedIfTypes.end();
}

bool not_own_tun(const Adapter& adapter) {
  return !equals_ignoring_ascii_case(adapter.friendly_name, kOwnTunName);
}

// The size test comes first because std::equal reads three bytes of the address without knowing
// where it ends.
bool no_vendor_prefix(const std::vector<std::uint8_t>& address) {
  if (address.size() <= 2) return true;
  return std::ranges::none_of(kRejectedPrefixes, [&](const auto& prefix) {
    return std::equal(prefix.begin(), prefix.end(), address.begin());
  });
}

// A word may stand anywhere in the description. The words in the table must be lower case, because
// the description is the side that gets lowered.
bool no_virtual_description(const Adapter& adapter) {
  const std::string lowered = ascii_lowered(adapter.description);
  return std::ranges::none_of(kRejectedDescriptionWords, [&](std::string_view word) {
    return lowered.find(word) != std::string::npos;
  });
}

PhysicalIface answer(const Adapter& adapter, std::string_view found_by) {
  return PhysicalIface{adapter.friendly_name, std::string(found_by), adapter.luid};
}

}  // namespace

bool passes_adapter_filter(const Adapter& adapter) {
  return is_up(adapter) && plausible_physical_address(adapter.physical_address) &&
         allowed_type(adapter) && not_own_tun(adapter) &&
         no_vendor_prefix(adapter.physical_address) && no_virtual_description(adapter);
}

// The order of the adapters decides ties within a pass, while the order of the passes decides
// between kinds. The kept pointers refer into the caller's span and are not used after the return.
std::expected<PhysicalIface, base::IoError> select_physical_iface(
    std::span<const Adapter> adapters, std::optional<boost::asio::ip::address_v4> route_address) {
  std::vector<const Adapter*> kept;
  for (const Adapter& adapter : adapters) {
    if (passes_adapter_filter(adapter)) kept.push_back(&adapter);
  }

  // With no route address, or when no kept Ethernet or wireless adapter holds it, the search goes
  // on with the next pass. That happens, for example, when the address belongs to the service's
  // own TUN adapter, which the filter has already removed.
  if (route_address) {
    const boost::asio::ip::address wanted(*route_address);
    for (const Adapter* adapter : kept) {
      // An adapter of another type that holds the address (PPP, say) is
      // passed over rather than ending the search.
      if (adapter->if_type != kIfTypeEthernet && adapter->if_type != kIfTypeIeee80211) continue;
      if (std::ranges::find(adapter->unicast_addresses, wanted) != adapter->unicast_addresses.end())
        return answer(*adapter, kFoundByRoute);
    }
  }
  // Wireless wins over Ethernet whatever the list order: with eth0 at index 2 and wlan0 at index
  // 3, both kept and no route match, the answer is wlan0, found by "wifi".
  for (const Adapter* adapter : kept) {
    if (adapter->if_type == kIfTypeIeee80211) return answer(*adapter, kFoundByWifi);
  }
  for (const Adapter* adapter : kept) {
    if (adapter->if_type == kIfTypeEthernet) return answer(*adapter, kFoundByEthernet);
  }
  return std::unexpected(base::IoError::other(std::string(kNoFoundMatchIface)));
}

// A failed listing ends the search, and its text is appended to the fixed prefix. A route probe
// without a result is no error; it just skips the first pass.
std::expected<PhysicalIface, base::IoError> find_physical_iface(AdapterSource& source) {
  auto adapters = source.list_adapters();
  if (!adapters) {
    return std::unexpected(
        base::IoError::other(std::string(kGetAdaptersFailed) + adapters.error().display()));
  }
  return select_physical_iface(*adapters, source.route_probe());
}

std::expected<PhysicalIface, base::IoError> find_physical_iface() {
  SystemAdapterSource source;
  return find_physical_iface(source);
}

}  // namespace tarnix::platform
