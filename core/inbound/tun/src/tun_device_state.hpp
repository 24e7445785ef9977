// What a TunDevice owns: the device descriptor, the netlink socket it was
// configured with (it belongs to the adapter's network namespace, so the
// tear-down works from any thread) and the routes it added.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapter_settings.hpp"
#include "core/inbound/tun/tun_device.hpp"
#include "route_netlink.hpp"

namespace tarnix::core::inbound::tun {

struct TunDevice::State {
  State(boost::asio::any_io_executor executor, std::string adapter_name)
      : name(std::move(adapter_name)), descriptor(std::move(executor)) {}
  ~State() { close(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Removes the routes that were added and closes the device; the kernel then
  // removes the interface (the device is not persistent) with its address.
  void close() {
    if (netlink) {
      for (const auto& route : routes)
        (void)netlink->delete_route(index, route.destination, route.prefix_len, gateway);
    }
    routes.clear();
    netlink.reset();
    boost::system::error_code ignored;
    descriptor.close(ignored);
  }

  std::string name;
  std::uint32_t index = 0;
  // A virtio-net header leads every packet both ways.
  bool offloads = false;
  std::string offloads_refused;
  boost::asio::ip::address gateway;
  boost::asio::posix::stream_descriptor descriptor;
  std::optional<RouteNetlink> netlink;
  std::vector<CaptureRoute> routes;
};

}  // namespace tarnix::core::inbound::tun
