/*
 * Pure helpers turn addresses into prefix lengths, routes and resolver command lines, and one
 * probe asks the running system whether systemd-resolved is reachable here. They share no state
 * and need no call order. Routes and commands are only returned as data; nothing here applies
 * them.
 */
#include "adapter_settings.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <bit>
#include <cstring>

#include "base/unique_fd.hpp"

namespace tarnix::core::inbound::tun {

namespace {

template <class Bytes>
std::optional<std::uint8_t> prefix_of(const Bytes& bytes) {
  std::uint8_t length = 0;
  bool ended = false;
  for (const std::uint8_t byte : bytes) {
    if (ended) {
      if (byte != 0) return std::nullopt;
      continue;
    }
    const int ones = std::countl_one(byte);
    // After the leading ones the rest of the byte must be zero.
    if (static_cast<std::uint8_t>(byte << ones) != 0) return std::nullopt;
    length = static_cast<std::uint8_t>(length + ones);
    if (ones < 8) ended = true;
  }
  return length;
}

}  // namespace

std::optional<std::uint8_t> netmask_prefix_length(const boost::asio::ip::address& netmask) {
  if (netmask.is_v4()) return prefix_of(netmask.to_v4().to_bytes());
  return prefix_of(netmask.to_v6().to_bytes());
}

std::vector<CaptureRoute> capture_routes(const boost::asio::ip::address& family_of) {
  namespace ip = boost::asio::ip;
  // Two /1 halves cover the whole family and, being more specific, win over an existing /0 default
  // route without replacing it.
  if (family_of.is_v4())
    return {{ip::make_address_v4("0.0.0.0"), 1}, {ip::make_address_v4("128.0.0.0"), 1}};
  return {{ip::make_address_v6("::"), 1}, {ip::make_address_v6("8000::"), 1}};
}

std::vector<std::vector<std::string>> link_dns_commands(
    const std::string& name, const std::vector<boost::asio::ip::address>& servers) {
  std::vector<std::string> dns{"resolvectl", "dns", name};
  for (const auto& server : servers)
    dns.push_back(server.to_string());
  // The routing domain "~." makes resolved prefer this link's servers for all names, not just for
  // a search suffix.
  return {std::move(dns), {"resolvectl", "domain", name, "~."}};
}

bool resolved_serves_this_namespace() {
  struct stat own {};
  struct stat init {};
  // Device and inode together identify a namespace; if either cannot be read, the answer is no.
  if (::stat("/proc/self/ns/net", &own) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return false;
  if (own.st_dev != init.st_dev || own.st_ino != init.st_ino) return false;

  // The socket file stays behind when resolved stops; only a listener
  // accepts the connection.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const char path[] = "/run/systemd/resolve/io.systemd.Resolve";
  std::memcpy(address.sun_path, path, sizeof path);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace tarnix::core::inbound::tun
