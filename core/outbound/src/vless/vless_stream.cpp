#include "core/outbound/vless/vless_stream.hpp"

#include <algorithm>
#include <array>

#include "core/outbound/vless/request.hpp"

namespace tarnix::core::vless {

namespace asio = boost::asio;

namespace {

base::IoError response_truncated() {
  return base::IoError::custom(base::IoKind::UnexpectedEof, "VLESS response truncated");
}
base::IoError addon_truncated() {
  return base::IoError::custom(base::IoKind::UnexpectedEof, "VLESS addon truncated");
}

}  // namespace

VlessStream::VlessStream(std::unique_ptr<base::ByteStream> inner, base::Bytes request,
                         base::IoResult<relay::SocketInfo> socket_info)
    : inner_(std::move(inner)),
      request_(std::move(request)),
      request_sent_(request_.empty()),
      socket_info_(std::move(socket_info)) {}

asio::awaitable<base::IoResult<void>> VlessStream::send_request() {
  while (!request_sent_) {
    const base::ByteSpan rest = base::ByteSpan(request_).subspan(request_at_);
    auto n = co_await inner_->write_some(rest);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(base::write_zero());
    request_at_ += *n;
    if (request_at_ == request_.size()) {
      request_sent_ = true;
      request_ = {};
    }
  }
  co_return base::IoResult<void>{};
}

// Once the header is out and the response header is consumed, reads and
// writes hand back the inner stream's own awaitable: no frame of their own.
asio::awaitable<base::IoResult<std::size_t>> VlessStream::write_some(base::ByteSpan data) {
  if (request_sent_ && !data.empty()) return inner_->write_some(data);
  return write_after_request(data);
}

asio::awaitable<base::IoResult<std::size_t>> VlessStream::write_after_request(base::ByteSpan data) {
  if (auto sent = co_await send_request(); !sent)
    co_return std::unexpected(std::move(sent.error()));
  if (data.empty()) co_return std::size_t{0};
  co_return co_await inner_->write_some(data);
}

asio::awaitable<base::IoResult<void>> VlessStream::flush() {
  if (auto sent = co_await send_request(); !sent)
    co_return std::unexpected(std::move(sent.error()));
  co_return co_await inner_->flush();
}

asio::awaitable<base::IoResult<void>> VlessStream::shutdown() {
  return inner_->shutdown();
}

asio::awaitable<base::IoResult<void>> VlessStream::wait_readable() {
  return inner_->wait_readable();
}

asio::awaitable<base::IoResult<std::size_t>> VlessStream::read_some(base::MutableByteSpan buf) {
  if (response_ == Response::Done) return inner_->read_some(buf);
  return read_after_response(buf);
}

asio::awaitable<base::IoResult<std::size_t>> VlessStream::read_after_response(
    base::MutableByteSpan buf) {
  while (response_ == Response::Version || response_ == Response::AddonsLength) {
    std::uint8_t byte = 0;
    const base::MutableByteSpan one(&byte, 1);
    auto n = co_await inner_->read_some(one);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(response_truncated());
    if (response_ == Response::Version) {
      response_ = Response::AddonsLength;  // any version is taken
    } else if (byte == 0) {
      response_ = Response::Done;
    } else {
      response_ = Response::Addons;
      addons_left_ = byte;
    }
  }
  // The addons are skipped unread, never more of them per read than the
  // caller asked for, so no payload byte is read ahead.
  while (response_ == Response::Addons) {
    std::array<std::uint8_t, 255> scratch;
    const std::size_t want = std::clamp<std::size_t>(buf.size(), 1, addons_left_);
    const base::MutableByteSpan into(scratch.data(), want);
    auto n = co_await inner_->read_some(into);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(addon_truncated());
    addons_left_ = static_cast<std::uint8_t>(addons_left_ - *n);
    if (addons_left_ == 0) response_ = Response::Done;
  }
  co_return co_await inner_->read_some(buf);
}

base::IoResult<asio::ip::tcp::endpoint> VlessStream::local_address() const {
  if (!socket_info_) return std::unexpected(socket_info_.error());
  return socket_info_->local_addr;
}

base::IoResult<VlessStream> make_vless_stream(std::unique_ptr<base::ByteStream> inner,
                                              const UserId& user_id, const Address& target,
                                              base::IoResult<relay::SocketInfo> socket_info) {
  auto request = encode_vless_request(user_id, target);
  if (!request) return std::unexpected(std::move(request.error()));
  return VlessStream(std::move(inner), std::move(*request), std::move(socket_info));
}

}  // namespace tarnix::core::vless
