/*
 * Moves bytes between an nghttp2 session and its stream: one loop feeds received bytes in, the
 * other drains the session's output, and a data-source callback supplies body bytes. Both loops
 * hold io.mutex for their session calls and release it before awaiting the stream. The reader
 * signals want_write because received frames can leave the session with replies to send.
 */
#include "core/h2/nghttp2_io.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarnix::core::h2 {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSessionReadSize = 64 * 1024;
constexpr std::size_t kSessionWriteBatch = 64 * 1024;

}  // namespace

ssize_t read_body_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                         std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto& upload = *static_cast<BodyUpload*>(source->ptr);
  const auto pending = upload.pending();
  if (pending == 0) {
    if (upload.eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // nghttp2 now stops asking for this stream's data until nghttp2_session_resume_data is called;
    // the flag records that state.
    upload.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const auto n = std::min(length, pending);
  std::memcpy(buf, upload.bytes.data() + upload.at, n);
  upload.at += n;
  // Reset only once drained: 40,000 bytes taken 16,384 at a time go as 16,384, 16,384 and 7,232,
  // and the last piece clears the buffer.
  if (upload.at == upload.bytes.size()) {
    upload.bytes.clear();
    upload.at = 0;
    if (upload.eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  upload.space.notify_one();
  return static_cast<ssize_t>(n);
}

asio::awaitable<base::IoResult<void>> read_into_session(const SessionIo& io) {
  std::vector<std::uint8_t> buf(kSessionReadSize);
  while (true) {
    auto n = co_await io.stream.read_some(base::MutableByteSpan(buf.data(), buf.size()));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(io.closed_error());
    {
      std::lock_guard lock(io.mutex);
      const auto used = nghttp2_session_mem_recv(io.session, buf.data(), *n);
      if (used < 0) co_return std::unexpected(io.library_error(static_cast<int>(used)));
    }
    io.want_write.notify_one();
  }
}

asio::awaitable<base::IoResult<void>> write_from_session(const SessionIo& io,
                                                         std::function<void()> before_send) {
  base::Bytes out;
  while (true) {
    bool finished = false;
    out.clear();
    {
      std::lock_guard lock(io.mutex);
      before_send();
      // Checked before each chunk, so a batch can pass the limit: at 65,000 bytes one more chunk
      // is still taken.
      while (out.size() < kSessionWriteBatch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(io.session, &data);
        if (n < 0) co_return std::unexpected(io.library_error(static_cast<int>(n)));
        if (n == 0) break;
        // Copied because nghttp2's pointer is valid only until the next mem_send call.
        out.insert(out.end(), data, data + n);
      }
      finished = out.empty() && !nghttp2_session_want_read(io.session) &&
                 !nghttp2_session_want_write(io.session);
    }
    if (!out.empty()) {
      auto written = co_await base::write_all(io.stream, base::ByteSpan(out.data(), out.size()));
      if (written) written = co_await io.stream.flush();
      if (!written) co_return written;
      // No wait here, since a full batch may have left output behind; only an empty pass ends the
      // loop or waits.
      continue;
    }
    if (finished) co_return base::IoResult<void>{};
    co_await io.want_write.notified();
  }
}

}  // namespace tarnix::core::h2
