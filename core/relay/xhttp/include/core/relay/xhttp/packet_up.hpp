// The upload of a packet-up session: writes go into a bounded queue of
// chunks; an uploader task gathers them into batches (at most
// sc_max_each_post_bytes, POST starts at least sc_min_posts_interval_ms apart)
// and sends each as a numbered POST. At most 16 POSTs are outstanding,
// counted from the oldest that has not succeeded; they may complete in any
// order. The first failed POST leaves its text for the next write.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/byte_stream.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "core/relay/xhttp/h2_connection.hpp"
#include "core/relay/xhttp/h3_connection.hpp"
#include "core/relay/xhttp/xhttp_settings.hpp"

namespace tarnix::core::xhttp {

inline constexpr std::size_t kPacketUpQueueSlots = 16;
inline constexpr std::uint64_t kPacketUpWindow = 16;

// Requests made on a connection, shared with its pool entry.
using RequestCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

// A text that is set once; the first failure wins.
class PacketUpFailure {
 public:
  bool set(std::string text);
  std::optional<std::string> get() const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mutex_;
  std::string text_;
};

struct PacketUpContext {
  // The connection the POSTs go on.
  std::variant<H2RequestHandle, H3Sender> handle;
  std::shared_ptr<const XhttpSettings> settings;
  std::shared_ptr<const std::string> session_id;
  RequestCounter requests;
  std::shared_ptr<base::Clock> clock;
};

class PacketUpQueue {
 public:
  PacketUpQueue(base::Sender<base::Bytes> sender, std::shared_ptr<PacketUpFailure> failure,
                std::size_t max_chunk);

  // Takes up to max_chunk bytes into one chunk, waiting while 16 are queued.
  // Fails (kind Other) with the recorded failure, or "xhttp packet-up
  // uploader stopped" once the queue is closed without one. An empty write
  // is answered 0 in every state.
  boost::asio::awaitable<base::IoResult<std::size_t>> write(base::ByteSpan data);
  // Closes the queue: what it holds is still posted, then the uploader ends.
  void shutdown() { sender_.reset(); }

 private:
  std::optional<base::Sender<base::Bytes>> sender_;
  std::shared_ptr<PacketUpFailure> failure_;
  std::size_t max_chunk_;
};

// Starts the uploader task on `ex` and returns the queue that feeds it.
PacketUpQueue spawn_packet_up_uploader(const boost::asio::any_io_executor& ex,
                                       PacketUpContext context,
                                       std::uint32_t sc_max_each_post_bytes,
                                       std::uint32_t sc_min_posts_interval_ms);

// "404 Not Found": the code and its standard reason phrase, or
// "<unknown status code>" for a code without one.
std::string status_text(unsigned status);

}  // namespace tarnix::core::xhttp
