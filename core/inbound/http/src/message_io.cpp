/*
 * Drives Beast's incremental parser by hand over a ByteStream, and writes heads and bodies back
 * out. read_head comes first on a fresh parser, then read_body_some repeatedly with the same
 * parser and the same flat_buffer, because bytes read past the head stay in that buffer and begin
 * the body. Both parse what is buffered before they ask the stream for more. Errors keep Beast's
 * code, so the predicates can tell a malformed message from a failed stream.
 */
#include "message_io.hpp"

#include <fmt/format.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <vector>

namespace tarnix::core::inbound::http {

namespace asio = boost::asio;

base::IoError http_error(const boost::system::error_code& ec) {
  return base::IoError(ec);
}

// bad_target serves only to obtain the parser's error category. partial_message is in that
// category too but means the stream ended inside a message, so it counts as a stream failure.
bool is_parse_error(const base::IoError& error) {
  const std::error_code any_http = boost::system::error_code(bhttp::error::bad_target);
  const std::error_code cut = boost::system::error_code(bhttp::error::partial_message);
  return error.code().category() == any_http.category() && error.code() != cut;
}

bool is_head_too_large(const base::IoError& error) {
  const std::error_code too_large = boost::system::error_code(bhttp::error::header_limit);
  return error.code() == too_large;
}

template <bool isRequest>
asio::awaitable<base::IoResult<bool>> read_head(base::ByteStream& stream,
                                                boost::beast::flat_buffer& buffer,
                                                bhttp::parser<isRequest, bhttp::buffer_body>& p) {
  while (true) {
    if (buffer.size() != 0) {
      boost::system::error_code ec;
      const auto used = p.put(buffer.data(), ec);
      buffer.consume(used);
      if (p.is_header_done()) co_return true;
      // need_more is not a failure: the unfinished bytes stay in the buffer, and the next put()
      // sees them joined with those read below.
      if (ec && ec != bhttp::error::need_more) co_return std::unexpected(http_error(ec));
      if (!ec && used != 0) continue;
    }
    const auto space = buffer.prepare(kReadSize);
    auto n = co_await stream.read_some(
        base::MutableByteSpan(static_cast<std::uint8_t*>(space.data()), space.size()));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      // An end before the first byte is a clean close; after it, even within the start line, the
      // message was cut.
      if (!p.got_some() && buffer.size() == 0) co_return false;
      co_return std::unexpected(http_error(bhttp::error::partial_message));
    }
    buffer.commit(*n);
  }
}

template <bool isRequest>
asio::awaitable<base::IoResult<std::size_t>> read_body_some(
    base::ByteStream& stream, boost::beast::flat_buffer& buffer,
    bhttp::parser<isRequest, bhttp::buffer_body>& p, base::MutableByteSpan buf) {
  // An empty buf also gives 0, so a caller must offer room for at least one byte to take 0 as the
  // end of the body.
  if (p.is_done() || buf.empty()) co_return 0;
  auto& body = p.get().body();
  body.data = buf.data();
  body.size = buf.size();
  // The parser advances body.data and lowers body.size as it writes, so the difference is what it
  // decoded: room for 4096 with 3096 left means 1000 bytes.
  const auto produced = [&] { return buf.size() - body.size; };
  while (true) {
    if (buffer.size() != 0) {
      boost::system::error_code ec;
      const auto used = p.put(buffer.data(), ec);
      buffer.consume(used);
      // need_buffer means buf is full, not that the message is bad; the undecoded rest waits in
      // the buffer for the next call.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) co_return std::unexpected(http_error(ec));
      if (produced() != 0 || p.is_done()) co_return produced();
      // Input such as a chunk's size line was used up without yielding body bytes, so parse on
      // before waiting for the stream.
      if (!ec && used != 0) continue;
    }
    const auto space = buffer.prepare(kReadSize);
    auto n = co_await stream.read_some(
        base::MutableByteSpan(static_cast<std::uint8_t*>(space.data()), space.size()));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      // A body that runs to the end of the stream ends here; any other is cut.
      boost::system::error_code ec;
      p.put_eof(ec);
      if (ec) co_return std::unexpected(http_error(ec));
      co_return produced();
    }
    buffer.commit(*n);
  }
}

template asio::awaitable<base::IoResult<bool>> read_head<true>(base::ByteStream&,
                                                               boost::beast::flat_buffer&,
                                                               RequestParser&);
template asio::awaitable<base::IoResult<bool>> read_head<false>(base::ByteStream&,
                                                                boost::beast::flat_buffer&,
                                                                ResponseParser&);
template asio::awaitable<base::IoResult<std::size_t>> read_body_some<true>(
    base::ByteStream&, boost::beast::flat_buffer&, RequestParser&, base::MutableByteSpan);
template asio::awaitable<base::IoResult<std::size_t>> read_body_some<false>(
    base::ByteStream&, boost::beast::flat_buffer&, ResponseParser&, base::MutableByteSpan);

std::string serialize_head(const bhttp::request_header<>& head) {
  bhttp::fields::writer writer(head, head.version(), head.method());
  return boost::beast::buffers_to_string(writer.get());
}

std::string serialize_head(const bhttp::response_header<>& head) {
  bhttp::fields::writer writer(head, head.version(), head.result_int());
  return boost::beast::buffers_to_string(writer.get());
}

asio::awaitable<base::IoResult<void>> write_body(base::ByteStream& out, BodySource& body,
                                                 bool chunked) {
  std::vector<std::uint8_t> buf(kReadSize);
  std::vector<std::uint8_t> frame;
  while (true) {
    auto n = co_await body.read(base::MutableByteSpan(buf.data(), buf.size()));
    // A failed source returns without the last chunk, so the receiver of a chunked body can tell
    // it was cut.
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    if (!chunked) {
      auto written = co_await base::write_all(out, base::ByteSpan(buf.data(), *n));
      if (!written) co_return written;
      continue;
    }
    // The size is in hex: a full read of 16384 bytes goes out as "4000", CRLF, the data, CRLF,
    // joined in one frame for a single write_all.
    const auto size_line = fmt::format("{:x}\r\n", *n);
    frame.assign(size_line.begin(), size_line.end());
    frame.insert(frame.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    frame.push_back('\r');
    frame.push_back('\n');
    auto written = co_await base::write_all(out, base::ByteSpan(frame.data(), frame.size()));
    if (!written) co_return written;
  }
  if (chunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    auto written = co_await base::write_all(
        out, base::ByteSpan(reinterpret_cast<const std::uint8_t*>(kLastChunk.data()),
                            kLastChunk.size()));
    if (!written) co_return written;
  }
  co_return co_await out.flush();
}

}  // namespace tarnix::core::inbound::http
