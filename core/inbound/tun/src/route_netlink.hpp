// A route-netlink socket of the calling thread's network namespace that makes
// the adapter's changes one request at a time, each acknowledged by the
// kernel before the next is sent.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>

#include "base/byte_stream.hpp"
#include "base/unique_fd.hpp"

namespace tarnix::core::inbound::tun {

// What the kernel answered to a request: 0 for success, else the errno of its
// error answer.
using NetlinkAnswer = int;

class RouteNetlink {
 public:
  // The socket's own failures are system errors.
  static base::IoResult<RouteNetlink> open();

  // Adds `address` with `prefix_len` to the interface.
  base::IoResult<NetlinkAnswer> add_address(std::uint32_t index,
                                            const boost::asio::ip::address& address,
                                            std::uint8_t prefix_len);
  // Sets the interface administratively up.
  base::IoResult<NetlinkAnswer> set_link_up(std::uint32_t index);
  // Adds (refusing an existing one) or deletes the unicast route to
  // destination/prefix_len through the interface, via `gateway` unless it is
  // unspecified, in the main table.
  base::IoResult<NetlinkAnswer> add_route(std::uint32_t index,
                                          const boost::asio::ip::address& destination,
                                          std::uint8_t prefix_len,
                                          const boost::asio::ip::address& gateway);
  base::IoResult<NetlinkAnswer> delete_route(std::uint32_t index,
                                             const boost::asio::ip::address& destination,
                                             std::uint8_t prefix_len,
                                             const boost::asio::ip::address& gateway);

 private:
  explicit RouteNetlink(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::IoResult<NetlinkAnswer> route_request(bool add, std::uint32_t index,
                                              const boost::asio::ip::address& destination,
                                              std::uint8_t prefix_len,
                                              const boost::asio::ip::address& gateway);
  // Sends one request (a whole netlink message whose sequence number is set
  // here) and waits for its acknowledgement.
  base::IoResult<NetlinkAnswer> exchange(base::Bytes& request);

  base::UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace tarnix::core::inbound::tun
