// Opening one XHTTP session over HTTP/2. The openers send every request of
// their pattern and start its tasks in one step, without waiting for any
// answer; the first read waits for the download response instead.
//
//   stream-one  POST path (streaming upload), no session id: the request body
//               uploads, the response body downloads
//   stream-up   GET path+id (END_STREAM on its headers) downloads, then POST
//               path+id (streaming upload) uploads; the POST's answer is
//               read and dropped, its status not looked at
//   packet-up   GET path+id downloads; the upload goes as numbered POSTs
//
// Failures (kind Other): the URI's own error; "xhttp h2 send_request failed:
// {}" when the connection takes no request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/relay/xhttp/h2_connection.hpp"
#include "core/relay/xhttp/xhttp_settings.hpp"
#include "core/relay/xhttp/xhttp_stream.hpp"

namespace tarnix::core::xhttp {

base::IoResult<XhttpStream> open_h2_stream_one(const H2RequestHandle& handle,
                                               const XhttpSettings& settings,
                                               ActiveStreamGuard up_guard);

// The download goes on `down` with `down_settings`; without a split off
// download these are the upload's. `requests` counts the POST.
base::IoResult<XhttpStream> open_h2_stream_up(
    const H2RequestHandle& up, const H2RequestHandle& down, const XhttpSettings& up_settings,
    const XhttpSettings& down_settings, const RequestCounter& requests, ActiveStreamGuard up_guard,
    std::optional<ActiveStreamGuard> down_guard);

// `requests` goes to the uploader, which counts every POST.
base::IoResult<XhttpStream> open_h2_packet_up(
    const boost::asio::any_io_executor& ex, const H2RequestHandle& up, const H2RequestHandle& down,
    const XhttpSettings& up_settings, const XhttpSettings& down_settings, RequestCounter requests,
    std::shared_ptr<base::Clock> clock, ActiveStreamGuard up_guard,
    std::optional<ActiveStreamGuard> down_guard);

// One session on a connection of its own over `secured` (which it takes
// over): the pattern of the settings, or for Auto packet-up over TLS and
// stream-one over REALITY; no keep-alive PING. Fails with the handshake's or
// the opener's error; the connection then closes.
boost::asio::awaitable<base::IoResult<XhttpStream>> open_xhttp_h2(
    std::unique_ptr<base::ByteStream> secured, const XhttpSettings& settings,
    XhttpSecurity security, std::shared_ptr<base::Clock> clock, H2Windows windows = {});

// One session over HTTP/3 on the connections it is given (the same one twice
// when the download is not split), which it keeps open for its life. The
// pattern is the upload settings' mode; Auto is packet-up. stream-up counts
// its POST on `requests`; packet-up hands `requests` to its uploader. No
// answer is awaited. Failures (kind Other): the URI's own error; "xhttp h3
// send_request failed: {}".
boost::asio::awaitable<base::IoResult<XhttpStream>> open_xhttp_h3(
    H3Sender up, H3Sender down, const XhttpSettings& up_settings,
    const XhttpSettings& down_settings, RequestCounter requests, std::shared_ptr<base::Clock> clock,
    ActiveStreamGuard up_guard, std::optional<ActiveStreamGuard> down_guard);

}  // namespace tarnix::core::xhttp
