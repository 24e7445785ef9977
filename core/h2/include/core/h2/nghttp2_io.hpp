// The byte side of an HTTP/2 client session on libnghttp2: the loops that
// feed a byte stream's bytes into the session and write out what it has to
// send, and the request body buffer that the session's data provider reads.
// The session is used under the caller's mutex, never held across a wait;
// the loops alone touch the byte stream.
#pragma once

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "base/notify.hpp"

namespace tarnix::core::h2 {

// Request body bytes the session has not taken yet. Guarded by the session's
// mutex; `space` is notified whenever the session took bytes.
struct BodyUpload {
  base::Bytes bytes;
  std::size_t at = 0;
  bool eof = false;       // no more bytes after these
  bool deferred = false;  // the session waits for bytes: resume it
  base::Notify space;

  std::size_t pending() const { return bytes.size() - at; }
};

// The data provider's read callback over a BodyUpload (source->ptr): hands
// out what is pending, the end once `eof` is set and all was taken, and
// defers the stream while there is nothing.
ssize_t read_body_upload(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                         std::size_t length, std::uint32_t* data_flags, nghttp2_data_source* source,
                         void* user);

struct SessionIo {
  base::ByteStream& stream;
  nghttp2_session* session;
  std::mutex& mutex;
  // Notified when the session may have something to send.
  base::Notify& want_write;
  // The error of a library code, and of the stream's end.
  std::function<base::IoError(int)> library_error;
  std::function<base::IoError()> closed_error;
};

// Feeds the stream's bytes into the session until the stream ends (the
// closed error) or fails.
boost::asio::awaitable<base::IoResult<void>> read_into_session(const SessionIo& io);

// Writes what the session has to send, 64 KiB at a time with a flush after
// each; `before_send` runs under the mutex first (to end a session that is no
// longer needed). Ends cleanly once the session wants neither to read nor to
// write.
boost::asio::awaitable<base::IoResult<void>> write_from_session(const SessionIo& io,
                                                                std::function<void()> before_send);

}  // namespace tarnix::core::h2
