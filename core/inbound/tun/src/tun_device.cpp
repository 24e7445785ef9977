/*
 * Moves whole packets between a tun device and its callers, one system call per packet. With
 * offloads on, a VnetHeader leads each packet in both directions; the code translates it to and
 * from TunOffload and leaves its bytes out of the lengths it reports. Receiving waits until the
 * descriptor is readable, while sending does not wait and returns the kernel's error. Both work on
 * the State behind the handle and answer EBADF once the device is closed or the handle has been
 * moved from.
 */
#include "core/inbound/tun/tun_device.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "tun_device_state.hpp"

namespace tarnix::core::inbound::tun {

namespace asio = boost::asio;

namespace {

base::IoError device_os_error(int err) {
  return base::IoError(std::error_code(err, std::system_category()));
}

// The header before each packet when offloads are on: the layout of the
// kernel's struct virtio_net_hdr (whose header C++ cannot include), in the
// machine's byte order (the legacy header the device keeps by default).
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
// The struct goes to readv and writev as raw bytes, so padding or another size would shift the
// start of the packet behind it.
static_assert(sizeof(VnetHeader) == 10, "the kernel's default virtio-net header size");
constexpr std::uint8_t kVnetNeedsChecksum = 1;

// Tests a single flag bit: flags 1 or 3 give a partial checksum, flags 2 does not. The checksum
// positions are copied in either case.
TunOffload offload_of_vnet(const VnetHeader& header) {
  return TunOffload{.partial_checksum = (header.flags & kVnetNeedsChecksum) != 0,
                    .checksum_start = header.csum_start,
                    .checksum_offset = header.csum_offset,
                    .segmentation = header.gso_type,
                    .header_length = header.hdr_len,
                    .segment_size = header.gso_size};
}

VnetHeader vnet_header_of(const TunOffload& offload) {
  VnetHeader header;
  if (offload.partial_checksum) header.flags = kVnetNeedsChecksum;
  header.gso_type = offload.segmentation;
  header.hdr_len = offload.header_length;
  header.gso_size = offload.segment_size;
  header.csum_start = offload.checksum_start;
  header.csum_offset = offload.checksum_offset;
  return header;
}

}  // namespace

TunDevice::TunDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}
TunDevice::TunDevice(TunDevice&&) noexcept = default;
TunDevice& TunDevice::operator=(TunDevice&&) noexcept = default;
TunDevice::~TunDevice() = default;

// Needs a handle that still owns its state. close() keeps the state, so the name can be read
// afterwards; a moved-from handle has none.
const std::string& TunDevice::name() const {
  return state_->name;
}

std::uint32_t TunDevice::index() const {
  return state_->index;
}

// Keeps its answer after close(), which leaves the flag alone. A moved-from handle gives false.
bool TunDevice::offloads() const {
  return state_ && state_->offloads;
}

// The text for a moved-from handle is static because the method returns a reference, which must
// outlive the call.
const std::string& TunDevice::offloads_refused() const {
  static const std::string closed = "the device is closed";
  return state_ ? state_->offloads_refused : closed;
}

// Drops the offload description, so a caller that must finish checksums or split segments needs
// receive_packet instead.
asio::awaitable<base::IoResult<std::size_t>> TunDevice::receive(base::MutableByteSpan buffer) {
  auto got = co_await receive_packet(buffer);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return got->length;
}

asio::awaitable<base::IoResult<TunPacket>> TunDevice::receive_packet(base::MutableByteSpan buffer) {
  if (!state_ || !state_->descriptor.is_open()) co_return std::unexpected(device_os_error(EBADF));
  // The state stays where it is when the handle moves during the wait.
  State& state = *state_;
  // One read returns one packet, behind the header when offloads are on. A
  // spare byte behind the buffer tells a packet that filled the buffer
  // exactly from one that was cut short.
  VnetHeader header;
  const std::size_t header_size = state.offloads ? sizeof header : 0;
  std::uint8_t spare = 0;
  for (;;) {
    // With a 1500-byte buffer and offloads on, a 1500-byte packet reads as 1510 and fits. A longer
    // one also fills the spare byte, reads as 1511, and is refused below as 1501 > 1500.
    iovec parts[3] = {{&header, sizeof header}, {buffer.data(), buffer.size()}, {&spare, 1}};
    const ssize_t got = state.offloads ? ::readv(state.descriptor.native_handle(), parts, 3)
                                       : ::readv(state.descriptor.native_handle(), parts + 1, 2);
    if (got >= 0) {
      const auto length = static_cast<std::size_t>(got);
      // Must come before the subtraction below, which is unsigned and would wrap to a huge length.
      if (length < header_size)
        co_return std::unexpected(
            base::IoError::custom(base::IoKind::InvalidData, "tun packet shorter than its header"));
      if (length - header_size > buffer.size())
        co_return std::unexpected(base::IoError::custom(
            base::IoKind::InvalidData, "tun packet larger than the receive buffer"));
      co_return TunPacket{.length = length - header_size,
                          .offload = state.offloads ? offload_of_vnet(header) : TunOffload{}};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(device_os_error(errno));
    // Reached only when the read found nothing. After waking, the loop reads again rather than
    // trusting the wake-up, so a wait that ends without a packet just leads to another wait.
    auto [ec] = co_await state.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
    // An aborted wait, as when the descriptor is closed meanwhile, is thrown and unwinds the
    // caller; other wait errors are returned as values.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(base::IoError(ec));
  }
}

base::IoResult<std::size_t> TunDevice::send(base::ByteSpan packet) {
  return send(packet, TunOffload{});
}

base::IoResult<std::size_t> TunDevice::send(base::ByteSpan packet, const TunOffload& offload) {
  if (!state_ || !state_->descriptor.is_open()) return std::unexpected(device_os_error(EBADF));
  // Without offloads no header is written, so the kernel would never learn of the request and the
  // packet would go out unfinished.
  if (!state_->offloads && offload != TunOffload{})
    return std::unexpected(
        base::IoError::custom(base::IoKind::InvalidInput, "tun offloads are off on this device"));
  VnetHeader header = vnet_header_of(offload);
  // The header does not count in the length given back.
  const std::size_t header_size = state_->offloads ? sizeof header : 0;
  // iovec has no const form; writev only reads from the packet.
  iovec parts[2] = {{&header, sizeof header},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  for (;;) {
    const ssize_t put = state_->offloads
                            ? ::writev(state_->descriptor.native_handle(), parts, 2)
                            : ::writev(state_->descriptor.native_handle(), parts + 1, 1);
    if (put >= 0) {
      const auto length = static_cast<std::size_t>(put);
      return length < header_size ? 0 : length - header_size;
    }
    // EAGAIN is returned as well, so a packet the device cannot take now is left to the caller to
    // retry or drop.
    if (errno != EINTR) return std::unexpected(device_os_error(errno));
  }
}

// A second call finds no routes and no netlink socket left, so nothing is removed twice.
void TunDevice::close() {
  if (state_) state_->close();
}

std::string tun_create_error_text(const TunCreateError& error) {
  if (const auto* io = std::get_if<base::IoError>(&error)) return io->display();
  return std::get<TunDeviceError>(error).text;
}

}  // namespace tarnix::core::inbound::tun
