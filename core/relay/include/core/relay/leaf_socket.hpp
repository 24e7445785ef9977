// Leaf sockets: the OS TCP sockets that every connection towards a proxy
// server, and every direct connection, starts with. Each is pinned to the
// core's outgoing interface so that its traffic never loops back into the
// core's own TUN adapter.
//
// How the settings map onto Linux:
//   interface pin  SO_BINDTOIFINDEX (the LUID is the interface index)
//   Fast Open      TCP_FASTOPEN_CONNECT: connect() returns at once and the
//                  kernel sends the first write's bytes with the SYN
//   keep-alive     SO_KEEPALIVE with TCP_KEEPIDLE and TCP_KEEPINTVL, both the
//                  configured time in whole seconds
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>

#include "base/byte_stream.hpp"
#include "core/common/address.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/socket_options.hpp"
#include "core/relay/tcp_stream.hpp"

namespace tarnix::core::relay {

// Pins the socket to the interface of index `luid`, for both sending and
// receiving. Fails with kind InvalidInput: "invalid interface name" for index
// 0, "invalid interface luid" for an index that names no interface (in the
// calling thread's network namespace, which must be the socket's); any other
// failure is the OS error.
base::IoResult<void> bind_to_interface_luid(int fd, std::uint64_t luid);

// In this order, stopping at the first OS error: binds to (bind_addr, port 0)
// when bind_addr has the socket's family (one of the other family is
// skipped), then SO_SNDBUF, then SO_RCVBUF. The kernel doubles the buffer
// sizes for its own bookkeeping and caps them at net.core.[wr]mem_max.
base::IoResult<void> apply_socket_options(Family family, int fd, const SocketOptions& options);

// TCP_NODELAY when asked, then keep-alive when a time is set. Works on a
// connected socket and on a Fast Open socket that has not connected yet.
base::IoResult<void> set_stream_options(int fd, const TcpSocketOptions& options);

// The keep-alive time in milliseconds: seconds * 1000 + nanoseconds / 10^6,
// saturated at 2^32 - 1 (negative times count as 0).
std::uint32_t keepalive_millis(std::chrono::nanoseconds keepalive);
// The whole seconds the kernel takes for TCP_KEEPIDLE and TCP_KEEPINTVL:
// rounded up, so that probing never starts before the configured time, and
// kept within the kernel's range of 1 to 32767.
int keepalive_seconds(std::uint32_t millis);

// Creates a TCP socket of the target's family, pins it, applies the options
// and connects. With Fast Open the stream is returned before any packet was
// sent (see TcpStream); otherwise once connected. A socket that fails on the
// way is closed. No time limit of its own: callers bound it.
boost::asio::awaitable<base::IoResult<TcpStream>> tcp_connect_with_options(
    const boost::asio::ip::tcp::endpoint& target, const SocketOptions& options);

// Resolves the target (resolve_target) and connects to it with the
// context's socket options. Errors of either step are returned unchanged.
boost::asio::awaitable<base::IoResult<TcpStream>> connect_tcp_direct(const Address& target,
                                                                     const LeafContext& context);

}  // namespace tarnix::core::relay
