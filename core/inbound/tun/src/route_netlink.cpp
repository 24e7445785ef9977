/*
 * Configures addresses, links and routes by talking to the kernel over a netlink socket. Each
 * operation builds one message in a byte buffer, a netlink header followed by a fixed body and,
 * where needed, attributes, and hands it to a shared exchange that numbers it, sends it and blocks
 * until its acknowledgement arrives. Failures of the socket come back as errors, while a refusal
 * by the kernel comes back as a positive errno inside a successful result. The sequence counter
 * ties answers to requests.
 */
#include "route_netlink.hpp"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tarnix::core::inbound::tun {

namespace {

// Reads errno, so it must be called before anything else can overwrite it.
base::IoError last_os_error() {
  return base::IoError(std::error_code(errno, std::system_category()));
}

base::IoError malformed() {
  return base::IoError::custom(base::IoKind::InvalidData, "malformed netlink answer");
}

// Appends a kernel structure at the next NLMSG_ALIGNTO boundary.
template <class T>
void append_struct(base::Bytes& out, const T& value) {
  // Pads with zero bytes up to a multiple of 4, so a buffer of 17 bytes grows to 20 before the
  // structure is added.
  out.resize(NLMSG_ALIGN(out.size()));
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), raw, raw + sizeof(T));
}

void append_attribute(base::Bytes& out, std::uint16_t type, const void* data, std::size_t size) {
  out.resize(RTA_ALIGN(out.size()));
  rtattr header{};
  // The length covers the 4-byte attribute header and the data, but no padding: 8 for an IPv4
  // address, 20 for an IPv6 one. Padding is added only when something else is appended.
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  header.rta_type = type;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&header);
  out.insert(out.end(), raw, raw + sizeof header);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

void append_address(base::Bytes& out, std::uint16_t type, const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    append_attribute(out, type, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    append_attribute(out, type, bytes.data(), bytes.size());
  }
}

// The value goes out in host byte order, as netlink expects for integers such as an interface
// index; addresses are in network order.
void append_u32(base::Bytes& out, std::uint16_t type, std::uint32_t value) {
  append_attribute(out, type, &value, sizeof value);
}

// A request that starts with its netlink header; the length and sequence
// number are filled in by exchange().
base::Bytes start_request(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  // Without NLM_F_ACK the kernel would answer only failures, and exchange() would wait in vain
  // after a success.
  header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  base::Bytes out;
  append_struct(out, header);
  return out;
}

unsigned char family_of(const boost::asio::ip::address& address) {
  return address.is_v4() ? AF_INET : AF_INET6;
}

}  // namespace

base::IoResult<RouteNetlink> RouteNetlink::open() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::unexpected(last_os_error());
  // The port id stays 0, so the kernel picks a unique one at bind.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return std::unexpected(last_os_error());
  // The kernel answers a route request at once; the limit only keeps a lost
  // answer from stalling the caller for good.
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  // When the limit passes, recv fails with EAGAIN, which exchange() returns as a system error.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
    return std::unexpected(last_os_error());
  return RouteNetlink(std::move(fd));
}

base::IoResult<NetlinkAnswer> RouteNetlink::add_address(std::uint32_t index,
                                                        const boost::asio::ip::address& address,
                                                        std::uint8_t prefix_len) {
  // With NLM_F_EXCL an address that is already there is not replaced: the answer is EEXIST, which
  // the caller sees as a value and not as an IoError.
  auto request = start_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  ifaddrmsg body{};
  body.ifa_family = family_of(address);
  body.ifa_prefixlen = prefix_len;
  body.ifa_scope = RT_SCOPE_UNIVERSE;
  body.ifa_index = index;
  append_struct(request, body);
  // Both attributes carry the same address. A different IFA_ADDRESS would name the peer of a
  // point-to-point link.
  append_address(request, IFA_LOCAL, address);
  append_address(request, IFA_ADDRESS, address);
  return exchange(request);
}

base::IoResult<NetlinkAnswer> RouteNetlink::set_link_up(std::uint32_t index) {
  auto request = start_request(RTM_NEWLINK, 0);
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = static_cast<int>(index);
  body.ifi_flags = IFF_UP;
  // `ifi_change` is the mask of flags to alter, so the interface's other flags stay as they are.
  body.ifi_change = IFF_UP;
  append_struct(request, body);
  return exchange(request);
}

base::IoResult<NetlinkAnswer> RouteNetlink::add_route(std::uint32_t index,
                                                      const boost::asio::ip::address& destination,
                                                      std::uint8_t prefix_len,
                                                      const boost::asio::ip::address& gateway) {
  return route_request(true, index, destination, prefix_len, gateway);
}

base::IoResult<NetlinkAnswer> RouteNetlink::delete_route(
    std::uint32_t index, const boost::asio::ip::address& destination, std::uint8_t prefix_len,
    const boost::asio::ip::address& gateway) {
  return route_request(false, index, destination, prefix_len, gateway);
}

// Adding and deleting share one body, so a delete describes the route with the same fields that
// created it. Only the message type and the create flags differ.
base::IoResult<NetlinkAnswer> RouteNetlink::route_request(
    bool add, std::uint32_t index, const boost::asio::ip::address& destination,
    std::uint8_t prefix_len, const boost::asio::ip::address& gateway) {
  auto request =
      add ? start_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL) : start_request(RTM_DELROUTE, 0);
  rtmsg body{};
  body.rtm_family = family_of(destination);
  body.rtm_dst_len = prefix_len;
  body.rtm_table = RT_TABLE_MAIN;
  body.rtm_protocol = RTPROT_STATIC;
  body.rtm_scope = RT_SCOPE_UNIVERSE;
  body.rtm_type = RTN_UNICAST;
  append_struct(request, body);
  append_address(request, RTA_DST, destination);
  append_u32(request, RTA_OIF, index);
  // Without a gateway attribute the destination is reached directly on the link.
  if (!gateway.is_unspecified()) append_address(request, RTA_GATEWAY, gateway);
  return exchange(request);
}

base::IoResult<NetlinkAnswer> RouteNetlink::exchange(base::Bytes& request) {
  // The number is raised before use, so the first request has 1 and no answer to an earlier
  // request matches this one.
  const std::uint32_t seq = ++seq_;
  nlmsghdr header{};
  // The header is copied out and back because the byte buffer is not typed as an nlmsghdr. The
  // length can be set only now that the body and attributes are in place.
  std::memcpy(&header, request.data(), sizeof header);
  header.nlmsg_len = static_cast<std::uint32_t>(request.size());
  header.nlmsg_seq = seq;
  std::memcpy(request.data(), &header, sizeof header);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.get(), request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(last_os_error());

  // An acknowledgement is a netlink error message; its error field is 0 for
  // success. Anything else, or an answer to an older request, is skipped.
  alignas(nlmsghdr) std::array<std::uint8_t, 8192> answer{};
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), answer.data(), answer.size(), 0);
    if (got < 0) {
      // A signal interrupted the wait; the request is already sent, so only the receive is
      // repeated.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    std::size_t offset = 0;
    const auto size = static_cast<std::size_t>(got);
    // One datagram may hold several messages. `offset` never exceeds `size` here, so the
    // subtraction can't wrap.
    while (size - offset >= sizeof(nlmsghdr)) {
      nlmsghdr message{};
      std::memcpy(&message, answer.data() + offset, sizeof message);
      // A length below the header size could keep the loop from advancing, and one beyond the
      // received bytes would lead to reads past them.
      if (message.nlmsg_len < sizeof(nlmsghdr) || message.nlmsg_len > size - offset)
        return std::unexpected(malformed());
      if (message.nlmsg_seq == seq && message.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        if (message.nlmsg_len < NLMSG_LENGTH(sizeof error)) return std::unexpected(malformed());
        std::memcpy(&error, answer.data() + offset + NLMSG_HDRLEN, sizeof error);
        // The kernel reports a negated errno: -17 (EEXIST) becomes 17, and 0 stays 0 for success.
        return -error.error;
      }
      offset += NLMSG_ALIGN(message.nlmsg_len);
      // Rounding up can step past the end: a last message of 37 bytes moves the offset to 40.
      // Without this check `size - offset` would wrap to a huge value.
      if (offset > size) break;
    }
  }
}

}  // namespace tarnix::core::inbound::tun
