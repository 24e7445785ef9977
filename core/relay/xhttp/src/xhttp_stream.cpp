/*
 * Joins an upload and a download of possibly different HTTP versions into one byte stream. Writes
 * go to whichever upload variant is held, reads to whichever download variant. The H2 reader
 * checks the response status before it delivers any body, then keeps one received chunk and hands
 * it out piece by piece. The stream also owns the guards and H3 connections given to it, so they
 * live as long as it does.
 */
#include "core/relay/xhttp/xhttp_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tarnix::core::xhttp {

namespace asio = boost::asio;

asio::awaitable<base::IoResult<std::size_t>> H2DownloadReader::read(base::MutableByteSpan buf) {
  // Returns before the stream is touched, so a 0 for an empty buffer does not mean the body has
  // ended.
  if (buf.empty()) co_return 0;
  if (!streaming_) {
    auto status = co_await stream_.response_status();
    if (!status)
      co_return std::unexpected(base::IoError::other(
          fmt::format("xhttp h2 response failed: {}", status.error().display())));
    if (*status < 200 || *status > 299)
      co_return std::unexpected(
          base::IoError::other(fmt::format("{}{}", status_prefix_, status_text(*status))));
    // Set only after a 2xx status; after a failure the next read asks for the status again.
    streaming_ = true;
  }
  // A loop, because an empty chunk would otherwise yield 0 bytes and look like the end of the
  // body. With a 10-byte chunk and a 4-byte buffer, reads return 4, 4 and 2 before the next chunk
  // is fetched.
  while (chunk_at_ == chunk_.size() && !ended_) {
    auto chunk = co_await stream_.next_chunk();
    if (!chunk)
      co_return std::unexpected(
          base::IoError::other(fmt::format("xhttp h2 recv error: {}", chunk.error().display())));
    if (!*chunk) {
      ended_ = true;
      break;
    }
    chunk_ = std::move(**chunk);
    chunk_at_ = 0;
  }
  const std::size_t n = std::min(buf.size(), chunk_.size() - chunk_at_);
  if (n != 0) std::memcpy(buf.data(), chunk_.data() + chunk_at_, n);
  chunk_at_ += n;
  co_return n;
}

XhttpStream::XhttpStream(Upload upload, Download download, ActiveStreamGuard up_guard,
                         std::optional<ActiveStreamGuard> down_guard,
                         std::vector<H3Sender> connections)
    : upload_(std::move(upload)),
      download_(std::move(download)),
      up_guard_(std::move(up_guard)),
      down_guard_(std::move(down_guard)),
      connections_(std::move(connections)) {}

asio::awaitable<base::IoResult<std::size_t>> XhttpStream::read_some(base::MutableByteSpan buf) {
  if (auto* h3 = std::get_if<H3DownloadReader>(&download_)) co_return co_await h3->read(buf);
  co_return co_await std::get<H2DownloadReader>(download_).read(buf);
}

asio::awaitable<base::IoResult<std::size_t>> XhttpStream::write_some(base::ByteSpan data) {
  if (auto* body = std::get_if<H2Stream>(&upload_)) co_return co_await body->write_body(data);
  if (auto* body = std::get_if<H3UploadWriter>(&upload_)) co_return co_await body->write(data);
  // std::get throws if upload_ holds another type, so a new upload kind needs its own branch
  // above, here and in shutdown.
  co_return co_await std::get<PacketUpQueue>(upload_).write(data);
}

asio::awaitable<base::IoResult<void>> XhttpStream::flush() {
  // Success here says nothing about whether written bytes have gone out.
  co_return base::IoResult<void>{};
}

// Ends the upload half only; download_ is left alone and can still be read. Only the H3 writer's
// result reaches the caller.
asio::awaitable<base::IoResult<void>> XhttpStream::shutdown() {
  if (auto* body = std::get_if<H2Stream>(&upload_))
    body->finish_body();
  else if (auto* h3 = std::get_if<H3UploadWriter>(&upload_))
    co_return h3->shutdown();
  else
    std::get<PacketUpQueue>(upload_).shutdown();
  co_return base::IoResult<void>{};
}

base::IoResult<boost::asio::ip::tcp::endpoint> XhttpStream::local_address() const {
  return std::unexpected(base::IoError::custom(base::IoKind::Unsupported,
                                               "no local_addr for a pooled xhttp connection"));
}

}  // namespace tarnix::core::xhttp
