// HTTP/1 messages over a ByteStream: Beast's parser and field writer do the
// protocol, these coroutines only move bytes between them and the stream.
//
// Bodies stream through a small buffer: the parser decodes the incoming
// framing (length, chunked, until the end of the stream), and the writer
// frames the outgoing body itself, so a message can leave with a framing
// other than the one it arrived with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <string>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"

namespace tarnix::core::inbound::http {

namespace bhttp = boost::beast::http;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// Largest message head either side may send (start line and fields).
inline constexpr std::uint32_t kHeadLimit = 64 * 1024;
// Bytes asked of a stream per read.
inline constexpr std::size_t kReadSize = 16 * 1024;

// The error of a Beast operation as an I/O error that keeps the library's
// code (and so its text).
base::IoError http_error(const boost::system::error_code& ec);
// An error of the HTTP parser (malformed or oversized message), as opposed
// to one of the stream.
bool is_parse_error(const base::IoError& error);
bool is_head_too_large(const base::IoError& error);

// A body being read: bytes until 0 (the end of the body).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<base::IoResult<std::size_t>> read(base::MutableByteSpan buf) = 0;
};

// Feeds the parser until it has the whole head. False when the stream ended
// cleanly before the first byte of a message.
template <bool isRequest>
boost::asio::awaitable<base::IoResult<bool>> read_head(
    base::ByteStream& stream, boost::beast::flat_buffer& buffer,
    bhttp::parser<isRequest, bhttp::buffer_body>& p);

// Up to buf.size() bytes of the decoded body; 0 once the body is complete.
template <bool isRequest>
boost::asio::awaitable<base::IoResult<std::size_t>> read_body_some(
    base::ByteStream& stream, boost::beast::flat_buffer& buffer,
    bhttp::parser<isRequest, bhttp::buffer_body>& p, base::MutableByteSpan buf);

// The body of the message `p` is reading from `stream`.
template <bool isRequest>
class ParsedBody final : public BodySource {
 public:
  ParsedBody(base::ByteStream& stream, boost::beast::flat_buffer& buffer,
             bhttp::parser<isRequest, bhttp::buffer_body>& p)
      : stream_(stream), buffer_(buffer), parser_(p) {}
  boost::asio::awaitable<base::IoResult<std::size_t>> read(base::MutableByteSpan buf) override {
    return read_body_some(stream_, buffer_, parser_, buf);
  }

 private:
  base::ByteStream& stream_;
  boost::beast::flat_buffer& buffer_;
  bhttp::parser<isRequest, bhttp::buffer_body>& parser_;
};

// The start line and fields as they go on the wire, names in the case they
// were stored with.
std::string serialize_head(const bhttp::request_header<>& head);
std::string serialize_head(const bhttp::response_header<>& head);

// Copies `body` to `out` until it ends: raw, or as chunks ending with the
// last chunk. Flushes at the end.
boost::asio::awaitable<base::IoResult<void>> write_body(base::ByteStream& out, BodySource& body,
                                                        bool chunked);

}  // namespace tarnix::core::inbound::http
