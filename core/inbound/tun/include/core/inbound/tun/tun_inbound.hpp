// Setting up TUN mode: the adapter with its fixed addresses, the address pool
// of the TCP translation, the inner listener every translated TCP flow
// arrives on, its accept loop, and the channels between the engine and the
// tasks that answer through it. The engine (tun_stack.hpp) then runs on the
// result.
//
//   adapter "tarnix"   10.10.0.10/24, gateway 10.10.0.1, DNS 10.10.0.2
//   DNS interception   UDP to 10.10.0.2:53, relayed to 127.0.0.1:1053
//   translation pool   host addresses 12 to 20 of the network
//   inner listener     the adapter address, a port of the system's choosing;
//                      up to 10 attempts 2 s apart while the address is not
//                      usable yet
//
// Failures (InboundError):
//   no driver path                      TunErr "wintun dll path not config"
//   a setting that does not parse       TunErr "tun addr parse failed,check optin config of
//                                       tun ipv4 addr" (gw, dns: see the source)
//   the adapter: a system call failed   Io with its error
//   the adapter: anything else          TunErr "create tun failed :{}"
//   no free pool address                Io "tun network doesn't have enough free addresses"
//   10 failed binds                     Io "bind tun inner tcp socket failed"
// Whatever was made before a failure is undone (the adapter removed).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error/inbound_error.hpp"
#include "core/inbound/tun/tun_stack.hpp"
#include "core/proxy/inbound_context.hpp"

namespace tarnix::core::inbound::tun {

// The adapter's fixed settings; tests shorten the bind pause.
struct TunSettings {
  std::string name = "tarnix";
  // Kept for the adapter's configuration; Linux adapters have no GUID.
  std::string guid = "{6c1f4e2a-93b7-4d58-a0e6-5f2b8c17d934}";
  std::string network = "10.10.0.10/24";
  std::string gateway = "10.10.0.1";
  std::string dns = "10.10.0.2:53";
  std::string local_dns = "127.0.0.1:1053";
  int bind_attempts = 10;
  std::chrono::milliseconds bind_pause{2000};
};

// The translation pool of `network` (an address with its prefix length):
// its host addresses in ascending order after the first 11, at most 9.
std::vector<boost::asio::ip::address> tun_address_pool(const std::string& network);

// Builds the adapter and everything the engine needs. The accept loop starts
// here and runs until the returned stack is dropped.
boost::asio::awaitable<std::expected<TunStack, InboundError>> build_tun_inbound(
    std::optional<std::string> driver_path, proxy::InboundContext context, TunSettings settings);
// The same with the fixed settings above.
boost::asio::awaitable<std::expected<TunStack, InboundError>> build_tun_inbound(
    std::optional<std::string> driver_path, proxy::InboundContext context);

}  // namespace tarnix::core::inbound::tun
