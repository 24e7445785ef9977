/*
 * Turns a stream's partial reads and writes into whole-buffer ones by looping until the span is
 * empty, passing stream errors through.
 */
#include "base/byte_stream.hpp"

namespace tarnix::base {

IoError early_eof() {
  return IoError::custom(IoKind::UnexpectedEof, "early eof");
}
IoError write_zero() {
  return IoError::custom(IoKind::WriteZero, "write zero");
}

boost::asio::awaitable<IoResult<void>> read_exact(ByteStream& stream, base::MutableByteSpan buf) {
  while (!buf.empty()) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A zero-byte read while buf still has room counts as end of stream; bytes read before it stay
    // in buf.
    if (*n == 0) co_return std::unexpected(early_eof());
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<void>> write_all(ByteStream& stream, base::ByteSpan data) {
  while (!data.empty()) {
    auto n = co_await stream.write_some(data);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // No progress is an error, as retrying could loop forever.
    if (*n == 0) co_return std::unexpected(write_zero());
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

}  // namespace tarnix::base
