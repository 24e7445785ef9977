/*
 * Carries an upload as a series of numbered POSTs. PacketUpQueue::write puts chunks into a
 * channel; one upload task takes them out, joins them into batches, spaces the batches in time and
 * starts a detached task for each POST. The POST tasks report success through a shared window,
 * which limits how far numbers may run ahead, and the first error through a shared
 * PacketUpFailure. That failure stops the upload task and is what later writes return.
 */
#include "core/relay/xhttp/packet_up.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <set>

#include "base/notify.hpp"
#include "base/task.hpp"
#include "core/relay/xhttp/request_shaping.hpp"

namespace tarnix::core::xhttp {

namespace asio = boost::asio;

namespace {

// Which POSTs may go out: numbers below next_unacked + 16. Only the uploader
// waits on it; the notifier's permit keeps a wake-up between its test and its
// wait.
struct PacketUpWindow {
  // Guards next_unacked and acked. It is held for short blocks only and released before a
  // coroutine suspends or a waiter is woken.
  std::mutex mutex;
  // Every number below this one has succeeded.
  std::uint64_t next_unacked = 0;
  std::set<std::uint64_t> acked;  // succeeded while a lower number was out
  base::Notify changed;
};

// Returns either because seq may go out or because a POST has failed, without saying which; the
// caller has to test failure again.
asio::awaitable<void> wait_post_window(PacketUpWindow& window, const PacketUpFailure& failure,
                                       std::uint64_t seq) {
  while (!failure.get()) {
    {
      std::lock_guard lock(window.mutex);
      // With next_unacked at 0 and a window of 16, numbers 0 to 15 pass at once and 16 waits until
      // POST 0 has succeeded.
      if (seq < window.next_unacked + kPacketUpWindow) co_return;
    }
    co_await window.changed.notified();
  }
}

void ack_post(PacketUpWindow& window, std::uint64_t seq) {
  bool moved = false;
  {
    std::lock_guard lock(window.mutex);
    window.acked.insert(seq);
    // Moves over the unbroken run of successes. With next_unacked at 3 and acked holding 4 and 5,
    // the success of 3 erases 3, 4 and 5 and leaves next_unacked at 6. The success of 5 while 3 is
    // still out erases nothing and is only remembered.
    while (window.acked.erase(window.next_unacked) != 0) {
      ++window.next_unacked;
      moved = true;
    }
  }
  // A success out of order opens no new number, so the uploader is left asleep.
  if (moved) window.changed.notify_one();
}

// One batch as one POST on HTTP/2; its response body is read and dropped.
asio::awaitable<base::IoResult<void>> post_batch_h2(const H2RequestHandle& handle,
                                                    const XhttpUri& uri, const HeaderMap& headers,
                                                    const RequestCounter& requests,
                                                    base::Bytes batch) {
  if (auto ready = handle.ready(); !ready)
    co_return std::unexpected(base::IoError::other(
        fmt::format("xhttp h2 connection not ready: {}", ready.error().display())));
  auto stream = handle.send_request("POST", uri, headers, false);
  if (!stream)
    co_return std::unexpected(base::IoError::other(
        fmt::format("xhttp h2 send_request failed: {}", stream.error().display())));
  // Counted once the request has been accepted for sending, so a failed send_request does not add
  // to the count, while a later error or bad status does not take it back.
  requests->fetch_add(1);
  if (auto sent = stream->send_body(std::move(batch)); !sent)
    co_return std::unexpected(
        base::IoError::other(fmt::format("xhttp h2 send_data failed: {}", sent.error().display())));
  auto status = co_await stream->response_status();
  if (!status)
    co_return std::unexpected(base::IoError::other(
        fmt::format("xhttp h2 response failed: {}", status.error().display())));
  if (*status < 200 || *status > 299)
    co_return std::unexpected(
        base::IoError::other(fmt::format("unexpected status {}", status_text(*status))));
  // An error in the body does not fail the POST.
  while (true) {
    // The loop ends on a read error as well as on the empty chunk that marks the end.
    auto chunk = co_await stream->next_chunk();
    if (!chunk || !*chunk) break;
  }
  co_return base::IoResult<void>{};
}

// The same on HTTP/3: the batch as one DATA frame, then the end of the body.
asio::awaitable<base::IoResult<void>> post_batch_h3(const H3Sender& sender, const XhttpUri& uri,
                                                    const HeaderMap& headers,
                                                    const RequestCounter& requests,
                                                    base::Bytes batch) {
  // The batch's length is known: it is announced, so that servers which
  // take a body without one as empty still read it.
  HeaderMap with_length = headers;
  // Set on a copy, because the caller's headers are const; it also replaces a content-length that
  // came from the configured headers.
  with_length.set("content-length", std::to_string(batch.size()));
  // The true leaves the request body open for the write below.
  auto request = co_await sender.send_request("POST", uri, with_length, true, {});
  if (!request) co_return std::unexpected(std::move(request.error()));
  requests->fetch_add(1);
  if (auto sent = co_await request->send.write(batch); !sent)
    co_return std::unexpected(std::move(sent.error()));
  if (auto ended = request->send.shutdown(); !ended)
    co_return std::unexpected(std::move(ended.error()));
  auto status = co_await request->receive.response_status();
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (*status < 200 || *status > 299)
    co_return std::unexpected(
        base::IoError::other(fmt::format("unexpected status {}", status_text(*status))));
  while (true) {
    auto chunk = co_await request->receive.next_chunk();
    if (!chunk || !*chunk) break;
  }
  co_return base::IoResult<void>{};
}

// Holds context by reference across suspensions. This works because packet_up_post owns the
// context in its own frame and awaits this call to its end.
asio::awaitable<base::IoResult<void>> post_batch(const PacketUpContext& context, base::Bytes batch,
                                                 std::uint64_t seq) {
  const XhttpSettings& settings = *context.settings;
  auto uri = packet_up_url(settings, *context.session_id, seq);
  if (!uri) co_return std::unexpected(std::move(uri.error()));
  // Built for each POST, so the Referer padding and the signature are drawn anew. The false marks
  // a body that is not streamed, which leaves out the gRPC content type.
  const HeaderMap headers = build_xhttp_headers(settings, padding_referer(settings), false);
  // The connection handle picks the protocol: an H3Sender goes to HTTP/3, the other alternative to
  // HTTP/2.
  if (const auto* h3 = std::get_if<H3Sender>(&context.handle))
    co_return co_await post_batch_h3(*h3, *uri, headers, context.requests, std::move(batch));
  co_return co_await post_batch_h2(std::get<H2RequestHandle>(context.handle), *uri, headers,
                                   context.requests, std::move(batch));
}

// Runs detached and may outlive the upload task, so it takes the context and batch by value and
// shares ownership of the window and failure. A batch is posted once here, with no second try.
asio::awaitable<void> packet_up_post(PacketUpContext context, base::Bytes batch, std::uint64_t seq,
                                     std::shared_ptr<PacketUpWindow> window,
                                     std::shared_ptr<PacketUpFailure> failure) {
  auto posted = co_await post_batch(context, std::move(batch), seq);
  if (posted) {
    ack_post(*window, seq);
    co_return;
  }
  // A failed number is never acknowledged, so next_unacked cannot pass it. The failure must be set
  // before the wake-up, or the uploader would test it, find nothing and wait again.
  failure->set(
      fmt::format("xhttp packet-up POST seq={} failed: {}", seq, posted.error().display()));
  window->changed.notify_one();
}

// Each round takes a first chunk, waits out the interval, fills the batch, waits for the window
// and starts the POST. It ends when the queue gives no more chunks or a POST has failed; POSTs
// already started go on by themselves.
asio::awaitable<void> packet_up_upload_task(base::Receiver<base::Bytes> queue,
                                            PacketUpContext context, std::size_t max_chunk,
                                            base::Clock::duration interval,
                                            std::shared_ptr<PacketUpFailure> failure) {
  const auto ex = co_await asio::this_coro::executor;
  auto window = std::make_shared<PacketUpWindow>();
  std::uint64_t next_seq = 0;
  // Empty until the first POST, which therefore goes out without a delay.
  std::optional<base::Clock::time_point> last_post_start;
  std::optional<base::Bytes> stash;
  while (true) {
    base::Bytes batch;
    // The set-aside chunk came out of the queue before anything still in it, so it must go first
    // to keep the bytes in order.
    if (stash) {
      batch = std::move(*stash);
      stash.reset();
    } else {
      auto first = co_await queue.receive();
      if (!first) break;
      batch = std::move(*first);
    }
    // The interval runs from the start of one POST to the start of the next, not from its end.
    // Sleeping before the batch is filled lets chunks that arrive meanwhile share the POST.
    if (last_post_start) co_await context.clock->sleep_until(*last_post_start + interval);
    // Whatever queued up meanwhile joins, without waiting; a chunk that does
    // not fit opens the next batch whole.
    while (batch.size() < max_chunk) {
      auto next = queue.try_receive();
      if (!next) break;
      // With max_chunk 10 and 6 bytes in the batch, a chunk of 4 fits and fills it, while a chunk
      // of 5 would make 11 and is set aside.
      if (batch.size() + next->size() > max_chunk) {
        stash = std::move(*next);
        break;
      }
      batch.insert(batch.end(), next->begin(), next->end());
    }
    const std::uint64_t seq = next_seq;
    co_await wait_post_window(*window, *failure, seq);
    // The wait also returns on failure, and this test keeps the batch from going out then.
    if (failure->get()) break;
    // Taken after the window wait, so time spent waiting there is not counted as part of the next
    // interval.
    last_post_start = context.clock->now();
    // The POST is not awaited, which is how several can be under way at once. Its number is
    // captured by value because next_seq moves on.
    base::spawn(ex, [context, batch = std::move(batch), seq, window, failure]() mutable {
      return packet_up_post(std::move(context), std::move(batch), seq, window, failure);
    }).detach();
    next_seq = seq + 1;
  }
}

}  // namespace

bool PacketUpFailure::set(std::string text) {
  std::lock_guard lock(mutex_);
  // The first failure wins and later texts are dropped. A relaxed load is enough, since writers
  // are ordered by the mutex.
  if (set_.load(std::memory_order_relaxed)) return false;
  text_ = std::move(text);
  // Stored after the text, so a reader that sees the flag also finds the text in place.
  set_.store(true, std::memory_order_release);
  return true;
}

std::optional<std::string> PacketUpFailure::get() const {
  // Lets the usual case, no failure yet, pass without taking the mutex.
  if (!set_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return text_;
}

PacketUpQueue::PacketUpQueue(base::Sender<base::Bytes> sender,
                             std::shared_ptr<PacketUpFailure> failure, std::size_t max_chunk)
    : sender_(std::move(sender)), failure_(std::move(failure)), max_chunk_(max_chunk) {}

// Takes at most max_chunk_ bytes and returns how many, so the caller writes the rest itself: 10
// bytes with a limit of 4 need three calls, taking 4, 4 and 2. The count means queued, not
// delivered; a POST that fails afterwards shows up as the error of a later write. Empty data gives
// 0 even after a failure.
asio::awaitable<base::IoResult<std::size_t>> PacketUpQueue::write(base::ByteSpan data) {
  if (data.empty()) co_return 0;
  // Reads the failure when called, so an error set while send was waiting is the one reported.
  auto stopped = [this] {
    return base::IoError::other(failure_->get().value_or("xhttp packet-up uploader stopped"));
  };
  if (failure_->get() || !sender_) co_return std::unexpected(stopped());
  const std::size_t k = std::min(data.size(), max_chunk_);
  // Copied, because data is only a view and the chunk is sent after this call has returned.
  base::Bytes chunk(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k));
  const bool queued = co_await sender_->send(std::move(chunk));
  if (!queued) co_return std::unexpected(stopped());
  co_return k;
}

PacketUpQueue spawn_packet_up_uploader(const asio::any_io_executor& ex, PacketUpContext context,
                                       std::uint32_t sc_max_each_post_bytes,
                                       std::uint32_t sc_min_posts_interval_ms) {
  auto [sender, receiver] = base::make_channel<base::Bytes>(kPacketUpQueueSlots);
  auto failure = std::make_shared<PacketUpFailure>();
  // At least 1: with 0 a write would queue empty chunks and report 0 bytes taken, so the caller
  // would make no progress.
  const std::size_t max_chunk = std::max<std::uint32_t>(sc_max_each_post_bytes, 1);
  const base::Clock::duration interval = std::chrono::milliseconds(sc_min_posts_interval_ms);
  base::spawn(ex, [queue = std::move(receiver), context = std::move(context), max_chunk, interval,
                   failure]() mutable {
    return packet_up_upload_task(std::move(queue), std::move(context), max_chunk, interval,
                                 failure);
  }).detach();
  return PacketUpQueue(std::move(sender), std::move(failure), max_chunk);
}

std::string status_text(unsigned status) {
  namespace bhttp = boost::beast::http;
  // Beast also names three codes of single servers that the status registry
  // does not hold.
  const bool registered = status != 444 && status != 499 && status != 599;
  // 404 gives "404 Not Found", while 499 gives "499 <unknown status code>" although Beast has a
  // name for it.
  if (!registered || bhttp::int_to_status(status) == bhttp::status::unknown)
    return fmt::format("{} <unknown status code>", status);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace tarnix::core::xhttp
