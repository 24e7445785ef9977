// Reading and writing one frame on an Asio byte stream (the service's side of
// the pipe). One task reads and one task writes; frames never interleave.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ffi/pipe_codec.hpp"

namespace tarnix::ffi {

inline PipeError transport_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return early_eof();
  return {PipeErrorKind::Other, ec.message()};
}

template <class Stream>
boost::asio::awaitable<std::expected<AppMsg, PipeError>> read_pipe_message(Stream& stream) {
  namespace asio = boost::asio;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), token);
  if (ec) co_return std::unexpected(transport_error(ec));
  auto len = decode_frame_length(header);
  if (!len) co_return std::unexpected(len.error());
  base::Bytes payload(*len);
  if (*len > 0) {
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(payload), token);
    if (ec2) co_return std::unexpected(transport_error(ec2));
  }
  co_return decode_payload(payload);
}

template <class Stream>
boost::asio::awaitable<std::expected<void, PipeError>> write_pipe_message(Stream& stream,
                                                                          const AppMsg& msg) {
  namespace asio = boost::asio;
  auto frame = encode_frame(msg);
  if (!frame) co_return std::unexpected(frame.error());
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(*frame), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(transport_error(ec));
  co_return std::expected<void, PipeError>{};
}

}  // namespace tarnix::ffi
