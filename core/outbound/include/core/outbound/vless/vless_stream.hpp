// VlessStream: the client side of one VLESS connection as a ByteStream over
// the stream it owns (a relay stream, or an XHTTP stream). VLESS adds no
// encryption; the relay chain below provides it.
//
// Writing: the first write, flush (or empty write) sends the request header
// first, as a write of its own, then the caller's data goes straight to the
// inner stream. A header write that stops half-way (a cancelled task) resumes
// where it stopped. A shutdown before anything was written sends nothing.
//
// Reading: the server's response header (a version byte, an addons-length
// byte m and m addon bytes) is consumed before any payload reaches the
// caller: the two bytes one at a time, the addons at most the caller's
// buffer size at a time, so no payload byte is read ahead. After that reads
// go straight to the inner stream. Failures:
//   end of stream before the two header bytes   UnexpectedEof, "VLESS response truncated"
//   end of stream inside the addons             UnexpectedEof, "VLESS addon truncated"
//   the request header write takes nothing      WriteZero, "write zero"
//   other inner failures                        unchanged
// A failed read or write leaves the stream's state as it was.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/common/address.hpp"
#include "core/outbound/vless/user_id.hpp"
#include "core/relay/relay_connect.hpp"

namespace tarnix::core::vless {

class VlessStream final : public base::ByteStream {
 public:
  // `request` is the encoded request header; `socket_info` what the connect
  // saw of the relay's leaf (or why it saw nothing), kept for local_address.
  VlessStream(std::unique_ptr<base::ByteStream> inner, base::Bytes request,
              base::IoResult<relay::SocketInfo> socket_info);
  VlessStream(VlessStream&&) noexcept = default;
  VlessStream& operator=(VlessStream&&) noexcept = default;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  // data may be empty: the request header still goes out if it has not, and
  // the write reports 0.
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  // The stored local address of the leaf; its error again (a copy) when the
  // connect recorded none.
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  bool request_sent() const { return request_sent_; }
  bool response_done() const { return response_ == Response::Done; }
  base::ByteStream& inner() { return *inner_; }

 private:
  enum class Response : std::uint8_t { Version, AddonsLength, Addons, Done };

  boost::asio::awaitable<base::IoResult<void>> send_request();
  boost::asio::awaitable<base::IoResult<std::size_t>> write_after_request(base::ByteSpan data);
  boost::asio::awaitable<base::IoResult<std::size_t>> read_after_response(
      base::MutableByteSpan buf);

  std::unique_ptr<base::ByteStream> inner_;
  base::Bytes request_;
  std::size_t request_at_ = 0;  // bytes of request_ written so far
  bool request_sent_ = false;
  Response response_ = Response::Version;
  std::uint8_t addons_left_ = 0;
  base::IoResult<relay::SocketInfo> socket_info_;
};

// A stream for `target` with the request header encoded and nothing sent.
// Fails only for a name too long to encode (encode_vless_request).
base::IoResult<VlessStream> make_vless_stream(std::unique_ptr<base::ByteStream> inner,
                                              const UserId& user_id, const Address& target,
                                              base::IoResult<relay::SocketInfo> socket_info);

}  // namespace tarnix::core::vless
