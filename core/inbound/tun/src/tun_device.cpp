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

}  // namespace

TunDevice::TunDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}
TunDevice::TunDevice(TunDevice&&) noexcept = default;
TunDevice& TunDevice::operator=(TunDevice&&) noexcept = default;
TunDevice::~TunDevice() = default;

const std::string& TunDevice::name() const {
  return state_->name;
}

std::uint32_t TunDevice::index() const {
  return state_->index;
}

asio::awaitable<base::IoResult<std::size_t>> TunDevice::receive(base::MutableByteSpan buffer) {
  if (!state_ || !state_->descriptor.is_open()) co_return std::unexpected(device_os_error(EBADF));
  // The state stays where it is when the handle moves during the wait.
  State& state = *state_;
  // One read returns one packet. A spare byte behind the buffer tells a packet
  // that filled the buffer exactly from one that was cut short.
  std::uint8_t spare = 0;
  for (;;) {
    iovec parts[2] = {{buffer.data(), buffer.size()}, {&spare, 1}};
    const ssize_t got = ::readv(state.descriptor.native_handle(), parts, 2);
    if (got >= 0) {
      if (static_cast<std::size_t>(got) > buffer.size())
        co_return std::unexpected(base::IoError::custom(
            base::IoKind::InvalidData, "tun packet larger than the receive buffer"));
      co_return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(device_os_error(errno));
    auto [ec] = co_await state.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(base::IoError(ec));
  }
}

base::IoResult<std::size_t> TunDevice::send(base::ByteSpan packet) {
  if (!state_ || !state_->descriptor.is_open()) return std::unexpected(device_os_error(EBADF));
  for (;;) {
    const ssize_t put = ::write(state_->descriptor.native_handle(), packet.data(), packet.size());
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return std::unexpected(device_os_error(errno));
  }
}

void TunDevice::close() {
  if (state_) state_->close();
}

std::string tun_create_error_text(const TunCreateError& error) {
  if (const auto* io = std::get_if<base::IoError>(&error)) return io->display();
  return std::get<TunDeviceError>(error).text;
}

}  // namespace tarnix::core::inbound::tun
