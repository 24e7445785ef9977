/*
 * Opens a session in one of three modes and returns it as one XhttpStream. Stream-one uses a
 * single POST for both directions. Stream-up pairs a download GET with one long POST, and
 * packet-up pairs the GET with the numbered POSTs of the uploader; in both a random session id in
 * the URLs ties the halves together. The GET is sent first, so no upload starts if it cannot be
 * sent. HTTP/2 and HTTP/3 follow the same plan.
 */
#include "core/relay/xhttp/xhttp_open.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/task.hpp"
#include "core/relay/xhttp/request_shaping.hpp"

namespace tarnix::core::xhttp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStreamOneStatus = "xhttp h2 unexpected status: ";
constexpr std::string_view kDownloadStatus = "xhttp h2 download stream unexpected status: ";

// One request of the session, its Referer padding drawn anew.
base::IoResult<H2Stream> send_xhttp_request(const H2RequestHandle& handle, std::string_view method,
                                            const XhttpSettings& settings,
                                            std::optional<std::string_view> suffix,
                                            bool streaming_upload, bool end_stream) {
  auto uri = xhttp_url(settings, suffix);
  if (!uri) return std::unexpected(std::move(uri.error()));
  // The streaming flag decides whether the gRPC content type may be added; end_stream is separate
  // and tells whether a body follows.
  const HeaderMap headers =
      build_xhttp_headers(settings, padding_referer(settings), streaming_upload);
  auto stream = handle.send_request(method, *uri, headers, end_stream);
  if (!stream)
    return std::unexpected(base::IoError::other(
        fmt::format("xhttp h2 send_request failed: {}", stream.error().display())));
  return stream;
}

// The uploader of a packet-up session, its POSTs on `up` with a copy of the
// upload settings.
PacketUpQueue start_packet_up(const asio::any_io_executor& ex,
                              std::variant<H2RequestHandle, H3Sender> up,
                              const XhttpSettings& settings,
                              std::shared_ptr<const std::string> session_id,
                              RequestCounter requests, std::shared_ptr<base::Clock> clock) {
  // Each POST task copies this context, so the settings and session id are shared rather than
  // copied again. They also have to outlive the caller's reference, since the uploader runs on
  // after the session has been opened.
  PacketUpContext context{
      .handle = std::move(up),
      .settings = std::make_shared<const XhttpSettings>(settings),
      .session_id = std::move(session_id),
      .requests = std::move(requests),
      .clock = std::move(clock),
  };
  return spawn_packet_up_uploader(ex, std::move(context), settings.sc_max_each_post_bytes,
                                  settings.sc_min_posts_interval_ms);
}

// A GET has no body, so the stream is ended together with its headers.
base::IoResult<H2Stream> send_download(const H2RequestHandle& down, const XhttpSettings& settings,
                                       std::string_view session_id) {
  return send_xhttp_request(down, "GET", settings, session_id, false, true);
}

}  // namespace

base::IoResult<XhttpStream> open_h2_stream_one(const H2RequestHandle& handle,
                                               const XhttpSettings& settings,
                                               ActiveStreamGuard up_guard) {
  // No suffix: with both directions on one stream there is no second request to match, hence no
  // session id.
  auto stream = send_xhttp_request(handle, "POST", settings, std::nullopt, true, false);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The reader is made from the stream before the next line moves the stream away, so the two
  // lines cannot change places.
  H2DownloadReader reader(*stream, kStreamOneStatus);
  return XhttpStream(std::move(*stream), std::move(reader), std::move(up_guard));
}

// Sends both requests without waiting for an answer. Success means only that they were accepted
// for sending; a refused status is not seen here.
base::IoResult<XhttpStream> open_h2_stream_up(
    const H2RequestHandle& up, const H2RequestHandle& down, const XhttpSettings& up_settings,
    const XhttpSettings& down_settings, const RequestCounter& requests, ActiveStreamGuard up_guard,
    std::optional<ActiveStreamGuard> down_guard) {
  const std::string session_id = new_session_id();
  auto get = send_download(down, down_settings, session_id);
  if (!get) return std::unexpected(std::move(get.error()));
  auto post = send_xhttp_request(up, "POST", up_settings, session_id, true, false);
  if (!post) return std::unexpected(std::move(post.error()));
  // Only the POST is counted here, not the GET.
  requests->fetch_add(1);
  // Download data comes on the GET, so nothing reads the POST's own answer.
  post->discard_response();
  return XhttpStream(std::move(*post), H2DownloadReader(std::move(*get), kDownloadStatus),
                     std::move(up_guard), std::move(down_guard));
}

base::IoResult<XhttpStream> open_h2_packet_up(
    const asio::any_io_executor& ex, const H2RequestHandle& up, const H2RequestHandle& down,
    const XhttpSettings& up_settings, const XhttpSettings& down_settings, RequestCounter requests,
    std::shared_ptr<base::Clock> clock, ActiveStreamGuard up_guard,
    std::optional<ActiveStreamGuard> down_guard) {
  // Shared, because the detached upload tasks build URLs from it after this function has returned.
  auto session_id = std::make_shared<const std::string>(new_session_id());
  auto get = send_download(down, down_settings, *session_id);
  if (!get) return std::unexpected(std::move(get.error()));
  // Started only after the GET was sent, so the early return above leaves no upload task behind.
  // No POST goes out until the first chunk is written.
  auto queue = start_packet_up(ex, up, up_settings, std::move(session_id), std::move(requests),
                               std::move(clock));
  return XhttpStream(std::move(queue), H2DownloadReader(std::move(*get), kDownloadStatus),
                     std::move(up_guard), std::move(down_guard));
}

// Opens a session on a new connection of its own, over a stream that is already secured. As a
// coroutine it keeps only a reference to settings, which the caller must keep alive until the
// result is there.
asio::awaitable<base::IoResult<XhttpStream>> open_xhttp_h2(
    std::unique_ptr<base::ByteStream> secured, const XhttpSettings& settings,
    XhttpSecurity security, std::shared_ptr<base::Clock> clock, H2Windows windows) {
  const auto ex = co_await asio::this_coro::executor;
  // The configured mode is only an input; the switch below works on the mode that comes out. The
  // false says that the download has no connection of its own.
  const XhttpMode mode = effective_mode(settings.mode, security, false, XhttpTransport::H2Fresh);
  auto handle = connect_xhttp_h2(std::move(secured), ex, windows);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // Nothing else reads this connection's count: it has one session.
  ActiveStreamGuard guard(std::make_shared<std::atomic<std::uint32_t>>(1));
  auto requests = std::make_shared<std::atomic<std::uint32_t>>(0);
  switch (mode) {
    case XhttpMode::StreamOne:
      co_return open_h2_stream_one(*handle, settings, std::move(guard));
    case XhttpMode::StreamUp:
      // One connection serves both directions, so handle and settings are passed twice and there
      // is no download guard.
      co_return open_h2_stream_up(*handle, *handle, settings, settings, requests, std::move(guard),
                                  std::nullopt);
    // Packet-up takes every mode not named above, so each path through the switch returns a
    // result.
    default:
      co_return open_h2_packet_up(ex, *handle, *handle, settings, settings, std::move(requests),
                                  std::move(clock), std::move(guard), std::nullopt);
  }
}

namespace {

constexpr std::string_view kH3StreamOneStatus = "xhttp h3 unexpected status: ";
constexpr std::string_view kH3DownloadStatus = "xhttp h3 download stream unexpected status: ";

// Unlike the HTTP/2 helper it has no end_stream argument: streaming_upload decides both the gRPC
// content type and whether the body stays open. A request with false is complete after its
// headers.
asio::awaitable<base::IoResult<H3Request>> send_h3_xhttp_request(
    const H3Sender& sender, std::string_view method, const XhttpSettings& settings,
    std::optional<std::string_view> suffix, bool streaming_upload, std::string_view status_prefix) {
  auto uri = xhttp_url(settings, suffix);
  if (!uri) co_return std::unexpected(std::move(uri.error()));
  const HeaderMap headers =
      build_xhttp_headers(settings, padding_referer(settings), streaming_upload);
  co_return co_await sender.send_request(method, *uri, headers, streaming_upload, status_prefix);
}

// Reads the stream-up POST's answer and drops it; a refused status or an
// error only ends the task.
asio::awaitable<void> h3_response_drain(H3DownloadReader response) {
  auto status = co_await response.response_status();
  if (!status || *status < 200 || *status > 299) co_return;
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) co_return;
  }
}

}  // namespace

// The settings are held by reference across suspensions and must stay alive until the call
// completes. The mode comes from up_settings; down_settings shape only the GET.
asio::awaitable<base::IoResult<XhttpStream>> open_xhttp_h3(
    H3Sender up, H3Sender down, const XhttpSettings& up_settings,
    const XhttpSettings& down_settings, RequestCounter requests, std::shared_ptr<base::Clock> clock,
    ActiveStreamGuard up_guard, std::optional<ActiveStreamGuard> down_guard) {
  // The presence of a download guard is what tells effective_mode that the download runs on a
  // connection of its own.
  const XhttpMode mode = effective_mode(up_settings.mode, XhttpSecurity::Tls,
                                        down_guard.has_value(), XhttpTransport::H3);
  // Copies of both senders are handed to the returned stream in every mode, next to the guards.
  std::vector<H3Sender> connections{up, down};
  if (mode == XhttpMode::StreamOne) {
    // As on HTTP/2, this single request carries no session id and is not added to the request
    // count.
    auto post = co_await send_h3_xhttp_request(up, "POST", up_settings, std::nullopt, true,
                                               kH3StreamOneStatus);
    if (!post) co_return std::unexpected(std::move(post.error()));
    co_return XhttpStream(std::move(post->send), std::move(post->receive), std::move(up_guard),
                          std::move(down_guard), std::move(connections));
  }
  auto session_id = std::make_shared<const std::string>(new_session_id());
  // The GET ends with its headers: the server sees a complete request.
  auto get = co_await send_h3_xhttp_request(down, "GET", down_settings, *session_id, false,
                                            kH3DownloadStatus);
  if (!get) co_return std::unexpected(std::move(get.error()));
  if (mode == XhttpMode::StreamUp) {
    // Uses the same session id as the GET but the upload settings, so host, path and headers may
    // differ between the two.
    auto post = co_await send_h3_xhttp_request(up, "POST", up_settings, *session_id, true, {});
    if (!post) co_return std::unexpected(std::move(post.error()));
    requests->fetch_add(1);
    // The POST's answer is read and dropped by a task of its own.
    const auto ex = co_await asio::this_coro::executor;
    // The receiving half goes to the task while the sending half goes to the returned stream, so
    // each has one owner.
    base::spawn(ex, [drain = std::move(post->receive)]() mutable {
      return h3_response_drain(std::move(drain));
    }).detach();
    co_return XhttpStream(std::move(post->send), std::move(get->receive), std::move(up_guard),
                          std::move(down_guard), std::move(connections));
  }
  const auto ex = co_await asio::this_coro::executor;
  // The last use of session_id, which may therefore be moved; the GET above has already been sent
  // with it.
  auto queue = start_packet_up(ex, up, up_settings, std::move(session_id), std::move(requests),
                               std::move(clock));
  co_return XhttpStream(std::move(queue), std::move(get->receive), std::move(up_guard),
                        std::move(down_guard), std::move(connections));
}

}  // namespace tarnix::core::xhttp
