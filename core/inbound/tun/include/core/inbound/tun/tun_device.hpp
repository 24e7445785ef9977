// The virtual adapter of TUN mode on Linux: a /dev/net/tun device (IP packets
// without a packet-information header) configured over rtnetlink, with the
// two capture routes 0.0.0.0/1 and 128.0.0.0/1 through it, and its DNS server
// handed to systemd-resolved as the link's DNS when resolved serves this
// network namespace.
//
// How the adapter configuration maps onto Linux:
//   name         the interface name; a name held by any existing interface is
//                refused, so the adapter never takes over a device of someone
//                else's
//   guid         kept for the caller's sake, unused: Linux has no adapter GUID
//   driver_path  unused: the tun driver is part of the kernel, no file is loaded
//   address      the interface address, with the netmask's prefix length
//   gateway      the next hop of the capture routes (it must lie in the
//                adapter's network)
//   dns          `resolvectl dns <name> <servers...>` and
//                `resolvectl domain <name> ~.`; left unset without resolved,
//                where DNS packets enter the adapter through the capture
//                routes like any other UDP
//
// When the kernel allows it, the device carries a virtio-net header before
// each packet and the adapter takes TCP segmentation and checksum offloads:
// the kernel then hands over TCP segments of up to 64 KiB (cut to the MTU only
// when they leave the machine) with the checksum left partial, and takes them
// back the same way, so that a bulk flow costs one read and one write per
// 64 KiB instead of per packet. The adapter's address, routes and MTU are the
// same either way. Without them (an old kernel) the device is opened as
// before, one MTU-sized packet with a complete checksum per read.
//
// The capture routes are half the address space each: more specific than any
// default route, they take every packet not covered by a narrower route, while
// sockets pinned to the physical interface (SO_BINDTOIFINDEX) only consider
// routes through that interface and so never enter the adapter.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"

namespace tarnix::core::inbound::tun {

struct TunAdapterConfig {
  std::string name;
  std::string guid;
  std::string driver_path;
  boost::asio::ip::address address;
  boost::asio::ip::address netmask;
  boost::asio::ip::address gateway;
  std::vector<boost::asio::ip::address> dns;
  // Whether to try the offloads; without them the device is a plain packet
  // device.
  bool offloads = true;
};

// A failure of creation that is not an error of a system call: a refused
// configuration, a name already in use, an error answer of the kernel's
// routing service or of the DNS command. The caller shows `text`.
struct TunDeviceError {
  std::string text;

  friend bool operator==(const TunDeviceError&, const TunDeviceError&) = default;
};

// How the kernel handed over a packet, or how it is to take one back, when the
// adapter's offloads are on (the fields of the device's virtio-net header).
struct TunOffload {
  // The transport checksum field holds only the folded pseudo-header sum; the
  // kernel adds the bytes from `checksum_start` and stores the result
  // `checksum_offset` bytes further.
  bool partial_checksum = false;
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;
  // A TCP segment larger than the MTU (the header's GSO type, 0 for none),
  // to be cut into pieces of `segment_size` payload bytes behind
  // `header_length` bytes of headers.
  std::uint8_t segmentation = 0;
  std::uint16_t header_length = 0;
  std::uint16_t segment_size = 0;

  friend bool operator==(const TunOffload&, const TunOffload&) = default;
};

struct TunPacket {
  std::size_t length = 0;
  TunOffload offload;
};

// Creation fails with a system call's error or with a TunDeviceError.
using TunCreateError = std::variant<base::IoError, TunDeviceError>;

class TunDevice;
using TunCreateResult = std::expected<TunDevice, TunCreateError>;

// The adapter and its packet session. Dropping it (or close()) removes the
// capture routes and closes the device, which removes the interface with its
// address and any route left through it.
class TunDevice {
 public:
  TunDevice(TunDevice&&) noexcept;
  TunDevice& operator=(TunDevice&&) noexcept;
  ~TunDevice();

  const std::string& name() const;
  // The interface index of the adapter.
  std::uint32_t index() const;

  // True when the device carries offloads (see above); the text of why not
  // otherwise.
  bool offloads() const;
  const std::string& offloads_refused() const;

  // Receives one IP packet into `buffer` and returns its length, waiting while
  // the device has none. A packet longer than the buffer is consumed and
  // reported as an InvalidData error. A cancelled wait throws
  // operation_aborted. One receive at a time. With offloads on, the packet may
  // be a large TCP segment or carry a partial checksum: receive_packet says so.
  boost::asio::awaitable<base::IoResult<std::size_t>> receive(base::MutableByteSpan buffer);
  boost::asio::awaitable<base::IoResult<TunPacket>> receive_packet(base::MutableByteSpan buffer);

  // Hands one IP packet to the system and returns its length. Never waits: a
  // full queue is a WouldBlock error, and a packet the system refuses is its
  // error (EINVAL for one that is not IP). `offload` (only with offloads on)
  // is how the system is to take it; without it the packet is whole.
  base::IoResult<std::size_t> send(base::ByteSpan packet);
  base::IoResult<std::size_t> send(base::ByteSpan packet, const TunOffload& offload);

  // Removes the capture routes and closes the device; a pending receive ends
  // with operation_aborted. Nothing happens on a closed or moved-from device.
  void close();

  struct State;

 private:
  explicit TunDevice(std::unique_ptr<State> state);
  friend boost::asio::awaitable<TunCreateResult> create_tun_adapter(boost::asio::any_io_executor,
                                                                    TunAdapterConfig);

  std::unique_ptr<State> state_;
};

// Creates the adapter: the tun interface with its address, up, the two
// capture routes through the gateway, and the link's DNS when resolved serves
// this network namespace. The interface is made in the calling thread's
// network namespace; the device then belongs to it for good. After a failure
// nothing of the adapter is left.
boost::asio::awaitable<TunCreateResult> create_tun_adapter(boost::asio::any_io_executor executor,
                                                           TunAdapterConfig config);

// The text of a creation failure: the system error's display text, or the
// TunDeviceError's text.
std::string tun_create_error_text(const TunCreateError& error);

}  // namespace tarnix::core::inbound::tun
