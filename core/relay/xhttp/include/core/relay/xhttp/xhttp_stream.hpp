// One XHTTP session as a duplex byte stream. Its upload half is the request
// body of a POST (stream-one, stream-up) or the packet-up queue; its download
// half is the response body of the download request (the GET, or the
// stream-one POST itself). Reads never wait for writes and writes never wait
// for reads; flush completes at once; shutdown ends the upload only.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/byte_stream.hpp"
#include "core/relay/xhttp/h2_connection.hpp"
#include "core/relay/xhttp/h3_connection.hpp"
#include "core/relay/xhttp/packet_up.hpp"

namespace tarnix::core::xhttp {

// Counts one session on a connection's active-session counter; the count
// goes back down when the guard goes.
class ActiveStreamGuard {
 public:
  explicit ActiveStreamGuard(std::shared_ptr<std::atomic<std::uint32_t>> active)
      : active_(std::move(active)) {}
  ~ActiveStreamGuard() {
    if (active_) active_->fetch_sub(1);
  }
  ActiveStreamGuard(ActiveStreamGuard&&) noexcept = default;
  ActiveStreamGuard& operator=(ActiveStreamGuard&&) = delete;
  ActiveStreamGuard(const ActiveStreamGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> active_;
};

// The download half: the first read waits for the response head and checks
// its status (200..299); then the body is handed out chunk by chunk.
class H2DownloadReader {
 public:
  // `status_prefix` opens the error text of a refused status.
  H2DownloadReader(H2Stream stream, std::string_view status_prefix)
      : stream_(std::move(stream)), status_prefix_(status_prefix) {}

  boost::asio::awaitable<base::IoResult<std::size_t>> read(base::MutableByteSpan buf);

 private:
  H2Stream stream_;
  std::string_view status_prefix_;
  bool streaming_ = false;
  bool ended_ = false;
  base::Bytes chunk_;
  std::size_t chunk_at_ = 0;
};

class XhttpStream final : public base::ByteStream {
 public:
  using Upload = std::variant<H2Stream, PacketUpQueue, H3UploadWriter>;
  using Download = std::variant<H2DownloadReader, H3DownloadReader>;

  // `connections` keeps HTTP/3 connections open for the session's life, also
  // one that carries none of its requests (the split download of stream-one).
  XhttpStream(Upload upload, Download download, ActiveStreamGuard up_guard,
              std::optional<ActiveStreamGuard> down_guard = std::nullopt,
              std::vector<H3Sender> connections = {});

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  // A session has no socket of its own: kind Unsupported.
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

 private:
  Upload upload_;
  Download download_;
  ActiveStreamGuard up_guard_;
  std::optional<ActiveStreamGuard> down_guard_;
  std::vector<H3Sender> connections_;
};

}  // namespace tarnix::core::xhttp
