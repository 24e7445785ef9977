#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "adapter_settings.hpp"
#include "base/unique_fd.hpp"
#include "core/inbound/tun/tun_device.hpp"
#include "fixed_command.hpp"
#include "route_netlink.hpp"
#include "tun_device_state.hpp"

namespace tarnix::core::inbound::tun {

namespace asio = boost::asio;

namespace {

TunCreateError last_create_error() {
  return base::IoError(std::error_code(errno, std::system_category()));
}

TunCreateError refused(std::string text) {
  return TunDeviceError{std::move(text)};
}

// The kernel's error answer to the step `what`.
TunCreateError kernel_refused(std::string_view what, NetlinkAnswer answer) {
  return refused(fmt::format("{} failed: {}", what, std::strerror(answer)));
}

// Checks the configuration and gives the adapter network's prefix length.
std::expected<std::uint8_t, TunCreateError> check_config(const TunAdapterConfig& config) {
  if (config.name.empty() || config.name.size() >= IFNAMSIZ ||
      config.name.find_first_of("/ \t\n:") != std::string::npos || config.name == "." ||
      config.name == "..")
    return std::unexpected(refused(fmt::format("invalid adapter name \"{}\"", config.name)));
  if (config.address.is_v4() != config.netmask.is_v4() ||
      (!config.gateway.is_unspecified() && config.address.is_v4() != config.gateway.is_v4()))
    return std::unexpected(refused("adapter address, netmask and gateway differ in family"));
  const auto prefix = netmask_prefix_length(config.netmask);
  if (!prefix)
    return std::unexpected(refused(fmt::format("invalid netmask {}", config.netmask.to_string())));
  return *prefix;
}

// What the adapter takes over from the kernel when it can: checksums left
// partial and TCP segments of up to 64 KiB, both ways. No UDP segmentation:
// datagrams are relayed one by one.
constexpr unsigned kTunOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

// Opens a tun device under the adapter's name. IFF_TUN_EXCL makes the kernel
// refuse a name taken in the meantime instead of attaching to that device.
std::expected<base::UniqueFd, TunCreateError> attach_device(const std::string& name,
                                                            int extra_flags) {
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(last_create_error());
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  // IFF_TUN_EXCL sits in the sign bit of the 16-bit flags field.
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | extra_flags);
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return std::unexpected(last_create_error());
  return fd;
}

// The device with a virtio-net header and the offloads, or the reason it
// cannot have them. Closing a refused one removes its interface again.
std::expected<base::UniqueFd, std::string> attach_with_offloads(const std::string& name) {
  auto fd = attach_device(name, IFF_VNET_HDR);
  if (!fd)
    return std::unexpected("a device with a virtio-net header: " +
                           tun_create_error_text(fd.error()));
  if (::ioctl(fd->get(), TUNSETOFFLOAD, kTunOffloads) != 0)
    return std::unexpected(fmt::format("TUNSETOFFLOAD: {}", std::strerror(errno)));
  return std::move(*fd);
}

// The device with offloads when asked for and the kernel allows them, else as
// a plain packet device.
std::expected<void, TunCreateError> open_device(TunDevice::State& state, bool want_offloads) {
  base::UniqueFd fd;
  state.offloads_refused = "not asked for";
  if (want_offloads) {
    auto with = attach_with_offloads(state.name);
    if (with)
      fd = std::move(*with);
    else
      state.offloads_refused = std::move(with.error());
  }
  state.offloads = static_cast<bool>(fd);
  if (state.offloads) {
    state.offloads_refused.clear();
  } else {
    auto plain = attach_device(state.name, 0);
    if (!plain) return std::unexpected(std::move(plain.error()));
    fd = std::move(*plain);
  }
  // Only now: the device's poll joins the packet queue's wait list only once
  // the file is attached, so a descriptor registered before would never be
  // woken by a packet.
  boost::system::error_code ec;
  state.descriptor.assign(fd.get(), ec);
  if (ec) return std::unexpected(base::IoError(ec));
  (void)fd.release();
  state.index = ::if_nametoindex(state.name.c_str());
  if (state.index == 0) return std::unexpected(last_create_error());
  return {};
}

std::expected<void, TunCreateError> configure_link(TunDevice::State& state,
                                                   const TunAdapterConfig& config,
                                                   std::uint8_t prefix_len) {
  auto netlink = RouteNetlink::open();
  if (!netlink) return std::unexpected(std::move(netlink.error()));
  state.netlink.emplace(std::move(*netlink));

  auto address = state.netlink->add_address(state.index, config.address, prefix_len);
  if (!address) return std::unexpected(std::move(address.error()));
  if (*address != 0)
    return std::unexpected(kernel_refused(
        fmt::format("set adapter address {}/{}", config.address.to_string(), prefix_len),
        *address));

  auto up = state.netlink->set_link_up(state.index);
  if (!up) return std::unexpected(std::move(up.error()));
  if (*up != 0) return std::unexpected(kernel_refused("set adapter up", *up));

  state.gateway = config.gateway;
  for (const auto& route : capture_routes(config.address)) {
    auto added =
        state.netlink->add_route(state.index, route.destination, route.prefix_len, state.gateway);
    if (!added) return std::unexpected(std::move(added.error()));
    if (*added != 0)
      return std::unexpected(
          kernel_refused(fmt::format("add route {}/{} via {}", route.destination.to_string(),
                                     route.prefix_len, state.gateway.to_string()),
                         *added));
    state.routes.push_back(route);
  }
  return {};
}

asio::awaitable<std::expected<void, TunCreateError>> set_link_dns(const TunAdapterConfig& config) {
  if (config.dns.empty() || !resolved_serves_this_namespace())
    co_return std::expected<void, TunCreateError>{};
  auto commands = link_dns_commands(config.name, config.dns);
  for (auto& command : commands) {
    std::string shown = fmt::format("{}", fmt::join(command, " "));
    auto status = co_await run_fixed_command(std::move(command));
    if (!status) co_return std::unexpected(TunCreateError(std::move(status.error())));
    if (*status != 0)
      co_return std::unexpected(
          refused(fmt::format("{} failed with exit status {}", shown, *status)));
  }
  co_return std::expected<void, TunCreateError>{};
}

}  // namespace

asio::awaitable<TunCreateResult> create_tun_adapter(asio::any_io_executor executor,
                                                    TunAdapterConfig config) {
  // The GUID and the driver file have no meaning here: the tun driver is part
  // of the kernel and an interface is known by its name.
  auto prefix_len = check_config(config);
  if (!prefix_len) co_return std::unexpected(std::move(prefix_len.error()));
  // A name already in use belongs to someone else: this adapter is never
  // persistent, so none of ours outlives its process.
  if (::if_nametoindex(config.name.c_str()) != 0)
    co_return std::unexpected(refused(
        fmt::format("the name {} is already used by another network interface", config.name)));

  // From here on, dropping the state undoes whatever was made.
  auto state = std::make_unique<TunDevice::State>(executor, config.name);
  if (auto opened = open_device(*state, config.offloads); !opened)
    co_return std::unexpected(std::move(opened.error()));
  if (auto configured = configure_link(*state, config, *prefix_len); !configured)
    co_return std::unexpected(std::move(configured.error()));
  auto dns = co_await set_link_dns(config);
  if (!dns) co_return std::unexpected(std::move(dns.error()));
  co_return TunDevice(std::move(state));
}

}  // namespace tarnix::core::inbound::tun
