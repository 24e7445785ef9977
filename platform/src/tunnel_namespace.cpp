/*
 * Creates a separate network namespace with a configured tun device in it and opens sockets there
 * on behalf of threads that live elsewhere. Creation runs on a short-lived helper thread, which
 * unshares its network namespace, sets the device up and passes back two descriptors, one for the
 * namespace and one for the device. Later calls enter that namespace through a scope guard, do
 * their work and return to the thread's previous namespace. Network namespaces belong to single
 * threads, so other threads are not affected by these switches.
 */
#include "platform/tunnel_namespace.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace tarnix::platform {
namespace {

using base::IoError;
using base::IoResult;
using base::UniqueFd;
using boost::asio::ip::address_v4;

// Copied into zeroed arrays of IFNAMSIZ (16) bytes, so the name has to stay at 15 characters or
// fewer to keep its terminator.
constexpr std::string_view kDevice = "tarwan0";

IoError os_error() {
  return IoError(std::error_code(errno, std::system_category()));
}

// The calling thread's own network namespace, to return to.
IoResult<UniqueFd> own_namespace() {
  // Uses thread-self because /proc/self describes the main thread, whose namespace can differ from
  // the caller's.
  UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!own) return std::unexpected(os_error());
  return own;
}

// Keeps the calling thread inside a namespace while it lives.
class Inside {
 public:
  // The descriptor for the way back is opened before the switch; after it, the old namespace could
  // no longer be found this way. If setns fails the thread has not moved, so nothing needs
  // undoing.
  static IoResult<Inside> enter(int ns) {
    auto own = own_namespace();
    if (!own) return std::unexpected(std::move(own.error()));
    if (::setns(ns, CLONE_NEWNET) != 0) return std::unexpected(os_error());
    return Inside(std::move(*own));
  }
  // Moving hands the return descriptor over, and the destructor's test of own_ keeps the emptied
  // object from switching a second time.
  Inside(Inside&&) noexcept = default;
  ~Inside() {
    // A thread left in the tunnel's namespace would make the service's own
    // sockets there: there is no sound way on.
    if (own_ && ::setns(own_.get(), CLONE_NEWNET) != 0) std::abort();
  }

 private:
  explicit Inside(UniqueFd own) : own_(std::move(own)) {}
  UniqueFd own_;
};

IoResult<void> write_sysctl(const char* path, std::string_view value) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error());
  if (::write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size()))
    return std::unexpected(os_error());
  return {};
}

// The name must be shorter than IFNAMSIZ; no check is made here. The zeroed structure provides the
// terminating NUL.
ifreq request_for(std::string_view name) {
  ifreq r{};
  std::memcpy(r.ifr_name, name.data(), name.size());
  return r;
}

IoResult<void> control(int sock, unsigned long request, void* arg) {
  if (::ioctl(sock, request, arg) != 0) return std::unexpected(os_error());
  return {};
}

// Address, peer address and netmask share one union inside ifreq, so the request code alone
// decides which of them is set.
IoResult<void> set_address(int sock, unsigned long request, address_v4 ip) {
  ifreq r = request_for(kDevice);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(ip.to_uint());
  std::memcpy(&r.ifr_addr, &in, sizeof in);
  return control(sock, request, &r);
}

// Reads the current flags first and adds IFF_UP, because the set request replaces the flags and
// would otherwise clear the others.
IoResult<void> set_up(int sock, std::string_view name) {
  ifreq r = request_for(name);
  if (auto got = control(sock, SIOCGIFFLAGS, &r); !got) return got;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  return control(sock, SIOCSIFFLAGS, &r);
}

// The default route through the device (a point-to-point link: the router
// is its peer, so no gateway is named).
IoResult<void> add_default_route(int sock) {
  rtentry route{};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  std::memcpy(&route.rt_dst, &any, sizeof any);
  std::memcpy(&route.rt_genmask, &any, sizeof any);
  route.rt_flags = RTF_UP;
  char device[IFNAMSIZ] = {};
  std::memcpy(device, kDevice.data(), kDevice.size());
  route.rt_dev = device;
  // An already existing default route counts as success, so the call can be repeated.
  if (::ioctl(sock, SIOCADDRT, &route) != 0 && errno != EEXIST) return std::unexpected(os_error());
  return {};
}

IoResult<void> set_addresses(int sock, address_v4 tunnel_ip, address_v4 peer_ip) {
  if (auto r = set_address(sock, SIOCSIFADDR, tunnel_ip); !r) return r;
  if (auto r = set_address(sock, SIOCSIFDSTADDR, peer_ip); !r) return r;
  return set_address(sock, SIOCSIFNETMASK, address_v4::broadcast());
}

// Inside the new namespace, on the helper thread.
IoResult<UniqueFd> configure(address_v4 tunnel_ip, address_v4 peer_ip, std::uint16_t mtu) {
  // These paths resolve to the calling thread's network namespace, so the service's own settings
  // stay as they are. Writing "default" before the tun device exists makes that device start with
  // IPv6 disabled.
  for (auto [path, value] : {std::pair{"/proc/sys/net/ipv6/conf/all/disable_ipv6", "1"},
                             std::pair{"/proc/sys/net/ipv6/conf/default/disable_ipv6", "1"},
                             std::pair{"/proc/sys/net/ipv4/tcp_max_tw_buckets", "0"}})
    if (auto r = write_sysctl(path, value); !r) return std::unexpected(std::move(r.error()));

  // A socket keeps the namespace it was created in, so the interface requests sent through it act
  // on the new one.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(os_error());
  if (auto r = set_up(sock.get(), "lo"); !r) return std::unexpected(std::move(r.error()));

  UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!tun) return std::unexpected(os_error());
  ifreq r = request_for(kDevice);
  // IFF_NO_PI makes each read and write a bare IP packet, without the 4-byte packet information
  // prefix.
  r.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI);
  if (auto set = control(tun.get(), TUNSETIFF, &r); !set)
    return std::unexpected(std::move(set.error()));

  if (auto set = set_addresses(sock.get(), tunnel_ip, peer_ip); !set)
    return std::unexpected(std::move(set.error()));
  ifreq m = request_for(kDevice);
  m.ifr_mtu = mtu;
  if (auto set = control(sock.get(), SIOCSIFMTU, &m); !set)
    return std::unexpected(std::move(set.error()));
  // The device must be up before the route is added, as the kernel refuses routes through a device
  // that is down.
  if (auto set = set_up(sock.get(), kDevice); !set) return std::unexpected(std::move(set.error()));
  if (auto set = add_default_route(sock.get()); !set)
    return std::unexpected(std::move(set.error()));
  // The device is not persistent: it exists only as long as this descriptor, or a duplicate of it,
  // stays open.
  return tun;
}

}  // namespace

IoResult<std::unique_ptr<TunnelNamespace>> TunnelNamespace::create(address_v4 tunnel_ip,
                                                                   address_v4 peer_ip,
                                                                   std::uint16_t mtu) {
  // The helper thread leaves the service's namespace for good and ends; its
  // namespace lives on through the descriptors it hands back.
  IoResult<std::pair<UniqueFd, UniqueFd>> made = std::unexpected(IoError(base::IoKind::Other));
  std::thread helper([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      made = std::unexpected(os_error());
      return;
    }
    // Taken after unshare, so this descriptor refers to the new namespace and not to the
    // service's.
    auto ns = own_namespace();
    if (!ns) {
      made = std::unexpected(std::move(ns.error()));
      return;
    }
    auto tun = configure(tunnel_ip, peer_ip, mtu);
    if (!tun) {
      made = std::unexpected(std::move(tun.error()));
      return;
    }
    made = std::pair{std::move(*ns), std::move(*tun)};
  });
  // The lambda writes to locals of this function by reference, so the thread has to finish before
  // `made` is read or the function returns.
  helper.join();
  if (!made) return std::unexpected(std::move(made.error()));
  return std::unique_ptr<TunnelNamespace>(
      new TunnelNamespace(std::move(made->first), std::move(made->second)));
}

// The returned socket stays in the tunnel's namespace even after the guard has taken the calling
// thread back, on success and failure alike.
IoResult<UniqueFd> TunnelNamespace::make_socket(int domain, int type, int protocol) const {
  auto inside = Inside::enter(ns_.get());
  if (!inside) return std::unexpected(std::move(inside.error()));
  UniqueFd fd(::socket(domain, type | SOCK_CLOEXEC, protocol));
  if (!fd) return std::unexpected(os_error());
  return fd;
}

IoResult<void> TunnelNamespace::readdress(address_v4 tunnel_ip, address_v4 peer_ip) const {
  auto inside = Inside::enter(ns_.get());
  if (!inside) return std::unexpected(std::move(inside.error()));
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(os_error());
  if (auto set = set_addresses(sock.get(), tunnel_ip, peer_ip); !set) return set;
  // A new address takes the routes of the old one with it.
  return add_default_route(sock.get());
}

}  // namespace tarnix::platform
