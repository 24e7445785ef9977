/*
 * Builds the list of network adapters from two netlink dumps and sysfs, and finds the local IPv4
 * address the kernel would route from. The link dump runs first and fills a map by interface
 * index; the address dump then attaches addresses to entries of that map, so the order matters.
 * Both dumps share one socket and one receive loop, which tells them apart by sequence number and
 * passes each message to a parser. Sysfs details are added by link name once both dumps are in,
 * and the collected facts are then translated into Adapter values. A malformed message fails the
 * whole listing, while missing sysfs entries do not.
 */
#include "platform/system_adapters.hpp"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "base/bytes.hpp"
#include "base/unique_fd.hpp"

namespace tarnix::platform {
namespace {

namespace fs = std::filesystem;
using base::ByteReader;
using base::ByteSpan;

// Reads errno, so it has to run straight after the failed call, before another library or system
// call can overwrite the value.
base::IoError last_os_error() {
  return base::IoError(std::error_code(errno, std::system_category()));
}

base::IoError malformed() {
  return base::IoError::custom(base::IoKind::InvalidData, "malformed netlink answer");
}

// Reads a fixed kernel structure from the front of a reader; netlink is in
// host byte order with the structures' own layout.
template <class T>
bool read_struct(ByteReader& reader, T& out) {
  // Copying into `out` instead of casting the buffer pointer avoids reading a structure at an
  // address that may not be aligned for it.
  const auto bytes = reader.bytes(sizeof(T));
  if (!bytes) return false;
  std::memcpy(&out, bytes->data(), sizeof(T));
  return true;
}

// Skips the padding that aligns the next netlink item; the last item of a
// buffer may lack it.
void skip_padding(ByteReader& reader, std::size_t item_len, std::size_t alignment) {
  // Rounds up to the next multiple: item_len 5 with alignment 4 gives 8, so 3 bytes are skipped;
  // item_len 8 skips none. The minimum with the remaining bytes covers a last item without
  // padding.
  const std::size_t padded = (item_len + alignment - 1) / alignment * alignment;
  reader.skip(std::min(padded - item_len, reader.remaining()));
}

// Calls on_attribute(type, payload) for each routing attribute in `data`.
// False when an attribute runs past the end.
bool for_each_attribute(ByteSpan data,
                        const std::function<void(std::uint16_t, ByteSpan)>& on_attribute) {
  ByteReader reader(data);
  // Fewer trailing bytes than one header end the walk and still count as success.
  while (reader.remaining() >= sizeof(rtattr)) {
    rtattr header{};
    read_struct(reader, header);
    // rta_len counts its own header. A smaller value would wrap the unsigned subtraction below to
    // a huge payload size.
    if (header.rta_len < sizeof(rtattr)) return false;
    const auto payload = reader.bytes(header.rta_len - sizeof(rtattr));
    if (!payload) return false;
    // The mask removes the nested and byte-order flag bits that share the type field, so handlers
    // can compare with plain IFLA_ and IFA_ constants.
    on_attribute(static_cast<std::uint16_t>(header.rta_type & NLA_TYPE_MASK), *payload);
    skip_padding(reader, header.rta_len, RTA_ALIGNTO);
  }
  return true;
}

// The attributes that follow a fixed header of `header_size` bytes.
std::optional<ByteSpan> attributes_after(ByteSpan payload, std::size_t header_size) {
  // Attributes start at the next 4-byte boundary after the header. An empty attribute area is
  // valid and gives an empty span; only a payload shorter than the aligned header gives nothing.
  const std::size_t aligned = NLMSG_ALIGN(header_size);
  if (payload.size() < aligned) return std::nullopt;
  return payload.subspan(aligned);
}

// Cuts the payload at its first NUL: the five bytes of "eth0" with its terminator become a
// four-character string. The std::string copy supplies a terminator of its own, so strlen stays in
// bounds even if the payload has none.
std::string attribute_text(ByteSpan payload) {
  std::string text(reinterpret_cast<const char*>(payload.data()), payload.size());
  text.resize(std::strlen(text.c_str()));  // the kernel ends strings with NUL
  return text;
}

using MessageHandler = std::function<bool(std::uint16_t type, ByteSpan payload)>;

// Sends one dump request (`request_body` after the netlink header) and hands
// every answer message to `on_message` until the dump is done. A false from
// the handler means the message was malformed.
std::expected<void, base::IoError> run_dump(int fd, std::uint16_t request_type,
                                            ByteSpan request_body, std::uint32_t seq,
                                            const MessageHandler& on_message) {
  // NLMSG_LENGTH adds the 16-byte netlink header to the body: a 16-byte ifinfomsg makes a 32-byte
  // request, an 8-byte ifaddrmsg one of 24.
  std::vector<std::uint8_t> request(NLMSG_LENGTH(request_body.size()));
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(request.size());
  header.nlmsg_type = request_type;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = seq;
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + NLMSG_HDRLEN, request_body.data(), request_body.size());

  // nl_pid stays 0, which addresses the request to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::unexpected(last_os_error());
  }

  // Dump answers come in batches of at most 32 KiB.
  std::vector<std::uint8_t> buffer(64 * 1024);
  // One dump may span several datagrams, so the loop is left only by an end message or an error,
  // not by reaching the end of a buffer.
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // recvmsg drops the part of a datagram that does not fit, so a truncated batch has lost
    // messages and cannot be used.
    if (msg.msg_flags & MSG_TRUNC) return std::unexpected(malformed());
    if (from.nl_pid != 0) continue;  // only the kernel answers a dump

    ByteReader reader(ByteSpan(buffer.data(), static_cast<std::size_t>(n)));
    while (reader.remaining() >= sizeof(nlmsghdr)) {
      nlmsghdr answer{};
      read_struct(reader, answer);
      // As with attributes, the length includes the header and is checked before the subtraction
      // that would otherwise wrap.
      if (answer.nlmsg_len < sizeof(nlmsghdr)) return std::unexpected(malformed());
      const auto payload = reader.bytes(answer.nlmsg_len - sizeof(nlmsghdr));
      if (!payload) return std::unexpected(malformed());
      // The padding is consumed before the sequence check, so that skipping a foreign message
      // still leaves the reader on the next header.
      skip_padding(reader, answer.nlmsg_len, NLMSG_ALIGNTO);
      // Messages left over from an earlier request on the same socket carry another number and
      // must not reach this request's handler.
      if (answer.nlmsg_seq != seq) continue;

      // Both end the dump with an errno value: 0 or negative.
      if (answer.nlmsg_type == NLMSG_DONE || answer.nlmsg_type == NLMSG_ERROR) {
        ByteReader body(*payload);
        std::int32_t error = 0;
        // An end message without a code counts as success, because `error` keeps its 0; an error
        // message has to carry one.
        if (!read_struct(body, error) && answer.nlmsg_type == NLMSG_ERROR)
          return std::unexpected(malformed());
        // The kernel sends errno values negated: -1 is turned into system error 1 (EPERM), while 0
        // ends the dump normally.
        if (error >= 0) return {};
        return std::unexpected(base::IoError(std::error_code(-error, std::system_category())));
      }
      if (!on_message(answer.nlmsg_type, *payload)) return std::unexpected(malformed());
    }
  }
}

// Fills `link` from one RTM_NEWLINK payload. On false the structure may be half filled, so the
// caller must drop it. A link without a name is refused, since the name is the key to its sysfs
// directory.
bool read_link(ByteSpan payload, LinkFacts& link) {
  ByteReader reader(payload);
  ifinfomsg info{};
  // The index is signed in the kernel structure; checking that it is positive keeps the conversion
  // to unsigned from wrapping.
  if (!read_struct(reader, info) || info.ifi_index <= 0) return false;
  link.index = static_cast<std::uint32_t>(info.ifi_index);
  link.arphrd = info.ifi_type;
  link.flags = info.ifi_flags;

  const auto attributes = attributes_after(payload, sizeof(ifinfomsg));
  if (!attributes) return false;
  // The callback returns nothing, so damage inside the nested attributes is carried out through
  // this flag and joined with the outer result at the end.
  bool nested_ok = true;
  const bool ok = for_each_attribute(*attributes, [&](std::uint16_t type, ByteSpan value) {
    switch (type) {
      case IFLA_IFNAME:
        link.name = attribute_text(value);
        break;
      case IFLA_ADDRESS:
        link.hardware_address.assign(value.begin(), value.end());
        break;
      case IFLA_OPERSTATE:
        if (!value.empty()) link.operstate = value[0];
        break;
      // The kind sits one level deeper: this attribute's payload is itself a list of attributes.
      case IFLA_LINKINFO:
        nested_ok = nested_ok && for_each_attribute(value, [&](std::uint16_t inner, ByteSpan v) {
                      if (inner == IFLA_INFO_KIND) link.kind = attribute_text(v);
                    });
        break;
      default:
        break;
    }
  });
  return ok && nested_ok && !link.name.empty();
}

// One address of an interface: its index and the address.
struct InterfaceAddress {
  std::uint32_t index = 0;
  boost::asio::ip::address address;
};

// Converts raw network-order bytes to an address. The length has to fit the family, 4 bytes for
// IPv4 and 16 for IPv6; other combinations give no value rather than an error.
std::optional<boost::asio::ip::address> address_from(int family, ByteSpan value,
                                                     std::uint32_t index) {
  if (family == AF_INET && value.size() == 4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::copy(value.begin(), value.end(), bytes.begin());
    return boost::asio::ip::address_v4(bytes);
  }
  if (family == AF_INET6 && value.size() == 16) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(value.begin(), value.end(), bytes.begin());
    boost::asio::ip::address_v6 v6(bytes);
    // A link-local IPv6 address is ambiguous without its interface, because the same prefix exists
    // on each link; the scope id records which one is meant.
    if (v6.is_link_local()) v6.scope_id(index);
    return v6;
  }
  return std::nullopt;
}

// Has three outcomes: false for a malformed message, true with `out` untouched when there is no
// address of a known family, and true with `out` set. The middle case lets the dump go on past
// entries that are of no use here.
bool read_address(ByteSpan payload, std::optional<InterfaceAddress>& out) {
  ByteReader reader(payload);
  ifaddrmsg info{};
  if (!read_struct(reader, info)) return false;
  const auto attributes = attributes_after(payload, sizeof(ifaddrmsg));
  if (!attributes) return false;

  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a
  // point-to-point link and the same as IFA_LOCAL (or alone) elsewhere.
  std::optional<ByteSpan> local, address;
  const bool ok = for_each_attribute(*attributes, [&](std::uint16_t type, ByteSpan value) {
    if (type == IFA_LOCAL) local = value;
    if (type == IFA_ADDRESS) address = value;
  });
  if (!ok) return false;
  const auto chosen = local ? local : address;
  if (!chosen) return true;
  if (auto parsed = address_from(info.ifa_family, *chosen, info.ifa_index))
    out = InterfaceAddress{info.ifa_index, *parsed};
  return true;
}

// What sysfs adds: whether the link is wireless and its device's driver.
void read_sysfs_facts(LinkFacts& link) {
  // The error_code overloads keep a vanished link or an absent entry from throwing; the affected
  // facts then simply say not wireless or no driver.
  const fs::path dir = fs::path("/sys/class/net") / link.name;
  std::error_code ec;
  // wireless/ is the wireless extensions' directory; phy80211 links every
  // cfg80211 device, also on kernels built without those extensions.
  link.wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
  // The link's target ends in the driver's name, so a target ending in drivers/e1000e yields
  // "e1000e". Virtual links usually have no device directory and keep an empty driver.
  const fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
  if (!ec) link.driver = driver.filename().string();
}

}  // namespace

// The wireless flag counts only for the Ethernet hardware type, because Linux normally presents
// Wi-Fi interfaces as Ethernet. Unlisted hardware types become kIfTypeUnmapped instead of failing.
std::uint32_t if_type_from_link(std::uint16_t arphrd, bool wireless) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      return wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
    case ARPHRD_LOOPBACK:
      return kIfTypeSoftwareLoopback;
    case ARPHRD_PPP:
      return kIfTypePpp;
    // Layer 3 devices without a link-level header, such as tun devices, report ARPHRD_NONE and are
    // therefore grouped with the tunnels.
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return kIfTypeTunnel;
    default:
      return kIfTypeUnmapped;
  }
}

std::uint32_t oper_status_from_link(std::uint8_t operstate, std::uint32_t flags) {
  switch (operstate) {
    case IF_OPER_UP:
      return kOperStatusUp;
    case IF_OPER_DOWN:
      return kOperStatusDown;
    case IF_OPER_TESTING:
      return 3;
    case IF_OPER_DORMANT:
      return 5;
    case IF_OPER_NOTPRESENT:
      return 6;
    case IF_OPER_LOWERLAYERDOWN:
      return 7;
    // Drivers that do not maintain an operational state, loopback among them, stay at unknown. The
    // flags decide then: both IFF_UP and IFF_LOWER_UP must be set to count as up, so an enabled
    // link without carrier remains unknown.
    case IF_OPER_UNKNOWN: {
      const std::uint32_t usable =
          static_cast<std::uint32_t>(IFF_UP) | static_cast<std::uint32_t>(IFF_LOWER_UP);
      return (flags & usable) == usable ? kOperStatusUp : kOperStatusUnknown;
    }
    default:
      return kOperStatusUnknown;
  }
}

Adapter adapter_from_link(const LinkFacts& link) {
  Adapter adapter;
  adapter.friendly_name = link.name;
  adapter.description = link.driver;
  // Joins driver and kind without repeating a name: an empty driver with kind "veth" gives "veth",
  // driver "a" with kind "b" gives "a b", and two equal names appear once.
  if (!link.kind.empty() && link.kind != link.driver) {
    if (!adapter.description.empty()) adapter.description += ' ';
    adapter.description += link.kind;
  }
  adapter.physical_address = link.hardware_address;
  adapter.oper_status = oper_status_from_link(link.operstate, link.flags);
  adapter.if_type = if_type_from_link(link.arphrd, link.wireless);
  adapter.unicast_addresses = link.addresses;
  // The interface index serves as the identifier; it is unique only within one network namespace.
  adapter.luid = link.index;
  return adapter;
}

std::expected<std::vector<LinkFacts>, base::IoError> list_system_links() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  // With nl_pid left at 0 the kernel assigns the socket a free port id, so several sockets in one
  // process do not collide.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
    return std::unexpected(last_os_error());

  std::map<std::uint32_t, LinkFacts> links;  // by index: the list's order
  ifinfomsg link_request{};
  link_request.ifi_family = AF_UNSPEC;
  auto dumped =
      run_dump(fd.get(), RTM_GETLINK,
               ByteSpan(reinterpret_cast<const std::uint8_t*>(&link_request), sizeof link_request),
               1, [&](std::uint16_t type, ByteSpan payload) {
                 if (type != RTM_NEWLINK) return true;
                 LinkFacts link;
                 if (!read_link(payload, link)) return false;
                 // The index is copied out first because `link` is moved from in the next call. A
                 // repeated index replaces the earlier entry.
                 const std::uint32_t index = link.index;
                 links.insert_or_assign(index, std::move(link));
                 return true;
               });
  if (!dumped) return std::unexpected(dumped.error());

  ifaddrmsg address_request{};
  address_request.ifa_family = AF_UNSPEC;
  // Sequence number 2 keeps these answers apart from those of the link dump, which used 1.
  dumped = run_dump(
      fd.get(), RTM_GETADDR,
      ByteSpan(reinterpret_cast<const std::uint8_t*>(&address_request), sizeof address_request), 2,
      [&](std::uint16_t type, ByteSpan payload) {
        if (type != RTM_NEWADDR) return true;
        std::optional<InterfaceAddress> address;
        if (!read_address(payload, address)) return false;
        if (address) {
          // An address of a link that appeared after the link dump is left out
          // with its link.
          if (auto it = links.find(address->index); it != links.end())
            it->second.addresses.push_back(address->address);
        }
        return true;
      });
  if (!dumped) return std::unexpected(dumped.error());

  std::vector<LinkFacts> out;
  out.reserve(links.size());
  // Walks the map in ascending index order, so the result has a stable order that callers choosing
  // the first match can build on.
  for (auto& [index, link] : links) {
    read_sysfs_facts(link);
    out.push_back(std::move(link));
  }
  return out;
}

std::expected<std::vector<Adapter>, base::IoError> SystemAdapterSource::list_adapters() {
  auto links = list_system_links();
  if (!links) return std::unexpected(links.error());
  std::vector<Adapter> adapters;
  adapters.reserve(links->size());
  for (const LinkFacts& link : *links)
    adapters.push_back(adapter_from_link(link));
  return adapters;
}

// Returns the source address the kernel picks for the probe target, or nothing when any step
// fails, for instance when no route covers the target.
std::optional<boost::asio::ip::address_v4> SystemAdapterSource::route_probe() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;

  // Binding to the wildcard address with port 0 leaves the source address open, so that connect
  // can fill it in from the route.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0)
    return std::nullopt;

  // Connecting a UDP socket only looks the route up and fixes the source
  // address; nothing is sent.
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(1);
  target.sin_addr.s_addr = htonl(0x0AFEFEFE);  // 10.254.254.254
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
    return std::nullopt;

  sockaddr_in chosen{};
  socklen_t length = sizeof chosen;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&chosen), &length) < 0 ||
      chosen.sin_family != AF_INET) {
    return std::nullopt;
  }
  // address_v4 takes its integer in host byte order, while the socket structure holds network
  // order.
  return boost::asio::ip::address_v4(ntohl(chosen.sin_addr.s_addr));
}

}  // namespace tarnix::platform
