#include "core/relay/tarmux/tarmux_session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/channel.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"
#include "stream_link.hpp"

namespace tarnix::core::tarmux {
namespace detail {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// The write buffer is written out whenever it holds this much.
constexpr std::size_t kWriteBoundary = 8192;
// A ping older than this at a keepalive tick ends the session.
constexpr auto kPingReplyLimit = seconds(30);
// Highest stream id this side may take (ids are odd).
constexpr std::uint32_t kLastStreamId = 4294967293u;
// Replies the reader queued (pongs, refusals) that may wait for the writer
// before the reader stops reading: a peer that floods pings and reads
// nothing cannot grow the write queue without end.
constexpr std::size_t kMaxQueuedReplies = 256;
// The go-away wait needs a period above zero; a setting of 0 waits this long.
constexpr auto kLeastGoAwayWait = seconds(1);

using OpenReply = std::expected<TarmuxStream, TarmuxError>;

std::pair<base::Sender<SessionInput>, base::Receiver<SessionInput>> make_input_channel() {
  // Unbounded: a stream's write never waits for the session; the send
  // windows bound what the streams can queue.
  return base::make_channel<SessionInput>(std::numeric_limits<std::size_t>::max());
}

}  // namespace

struct SessionFacts {
  std::atomic<std::size_t> open_streams{0};
  std::atomic<std::uint64_t> streams_opened{0};
  std::atomic<bool> going_away{false};
};

struct HandleState {
  std::uint64_t number = 0;
  base::Clock::time_point started_at;
  std::shared_ptr<SessionFacts> facts;
  base::Sender<SessionInput> inputs;
  base::Task<void> task;
};

// The session: everything here is used by the session task alone, on its
// strand, by the four loops run_session starts; the loops share it without
// locks and hand work to each other through the queues and the notifiers.
class SessionState {
 public:
  SessionState(std::unique_ptr<base::ByteStream> transport, const TarmuxSessionConfig& config,
               std::shared_ptr<base::Clock> clock);
  ~SessionState();

  base::Sender<SessionInput> input_sender() const { return inputs_.first; }
  std::shared_ptr<SessionFacts> facts() const { return facts_; }
  base::Clock& clock() const { return *clock_; }

  // The loops. The session ends when the first of them returns.
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> timer();
  asio::awaitable<void> inputs();

 private:
  struct Queued {
    Frame frame;
    bool reply = false;
  };

  void check_dead();
  void queue(Frame frame, bool reply = false);
  void send_go_away(GoAwayCode code);
  void handle_frame(Frame frame);
  void route_stream_frame(Frame frame);
  void forget_stream(std::uint32_t id);
  void handle_input(SessionInput input);
  OpenReply open_stream();
  void encode_front();
  asio::awaitable<base::IoResult<void>> write_out();
  asio::awaitable<void> final_drain();
  asio::awaitable<bool> wait_tick(base::Clock::time_point deadline);
  void end(base::IoError error) {
    if (!end_error_) end_error_ = std::move(error);
  }

  std::unique_ptr<base::ByteStream> transport_;
  const TarmuxSessionConfig config_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<SessionFacts> facts_ = std::make_shared<SessionFacts>();

  ReadBuffer read_buffer_{8192};
  std::shared_ptr<BodyRecycler> recycler_;
  FrameDecoder decoder_;
  base::Bytes write_buffer_;
  std::deque<Queued> write_queue_;
  std::size_t queued_replies_ = 0;

  std::unordered_map<std::uint32_t, std::shared_ptr<StreamShared>> streams_;
  std::uint32_t next_stream_id_ = 1;
  std::map<std::uint32_t, base::Clock::time_point> pings_;
  std::uint32_t ping_counter_ = 0;

  // The periodic timer: the keepalive at first, the go-away wait after this
  // side's go-away.
  bool timer_on_ = false;
  base::Clock::duration period_{};
  base::Clock::time_point next_tick_{};

  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  bool end_of_input_ = false;
  bool dead_ = false;
  // A dead session still writes its go-away, until this instant at most.
  base::Clock::time_point drain_deadline_{};
  // Why the session ended; nobody reads it (sessions report nothing), it is
  // kept for a debugger.
  std::optional<base::IoError> end_error_;

  std::pair<base::Sender<SessionInput>, base::Receiver<SessionInput>> inputs_;

  base::Notify writer_wake_;
  base::Notify writer_progress_;
  base::Notify timer_changed_;
  base::Notify never_;
};

SessionState::SessionState(std::unique_ptr<base::ByteStream> transport,
                           const TarmuxSessionConfig& config, std::shared_ptr<base::Clock> clock)
    : transport_(std::move(transport)),
      config_(config),
      clock_(std::move(clock)),
      recycler_(std::make_shared<BodyRecycler>()),
      decoder_(config.max_stream_window_size, recycler_),
      inputs_(make_input_channel()) {
  write_buffer_.reserve(kWriteBoundary);
  if (config_.keepalive_enabled && config_.keepalive_interval > seconds(0)) {
    timer_on_ = true;
    period_ = config_.keepalive_interval;
    next_tick_ = clock_->now() + period_;
  }
}

// Every stream still in the table sees the end of its input; the event
// receiver goes with the session, so the streams' sends fail from now on,
// and so do commands still queued (their reply slots are dropped).
SessionState::~SessionState() {
  for (auto& [id, stream] : streams_)
    end_stream_input(*stream);
  facts_->open_streams = 0;
}

void SessionState::check_dead() {
  if (dead_ || !((local_go_away_ && remote_go_away_) || end_of_input_)) return;
  dead_ = true;
  drain_deadline_ = clock_->now() + std::max<base::Clock::duration>(
                                        config_.connection_write_timeout, kLeastGoAwayWait);
  writer_wake_.notify_one();
  timer_changed_.notify_one();
}

void SessionState::queue(Frame frame, bool reply) {
  write_queue_.push_back(Queued{std::move(frame), reply});
  if (reply) ++queued_replies_;
  writer_wake_.notify_one();
}

// Frames queued before the go-away still go out, in order, ahead of it. One
// go-away per session: a second one would only push the end further away.
void SessionState::send_go_away(GoAwayCode code) {
  if (local_go_away_) return;
  queue(go_away_frame(code));
  local_go_away_ = true;
  facts_->going_away = true;
  timer_on_ = true;
  period_ = std::max<base::Clock::duration>(config_.connection_write_timeout, kLeastGoAwayWait);
  next_tick_ = clock_->now() + period_;
  timer_changed_.notify_one();
  check_dead();
}

void SessionState::forget_stream(std::uint32_t id) {
  streams_.erase(id);
  facts_->open_streams = streams_.size();
}

OpenReply SessionState::open_stream() {
  if (next_stream_id_ > kLastStreamId) return std::unexpected(TarmuxError::StreamsExhausted);
  const std::uint32_t id = next_stream_id_;
  next_stream_id_ += 2;
  if (streams_.contains(id)) return std::unexpected(TarmuxError::DuplicateStream);
  auto shared =
      std::make_shared<StreamShared>(id, StreamState::Init, config_.max_stream_window_size);
  shared->recycler = recycler_;
  streams_.emplace(id, shared);
  facts_->open_streams = streams_.size();
  ++facts_->streams_opened;
  auto end = std::make_unique<StreamEnd>(std::move(shared), inputs_.first);
  // Announces the stream (SYN) with the window above the initial one.
  end->send_first_window_update();
  return TarmuxStream(std::move(end));
}

void SessionState::route_stream_frame(Frame frame) {
  const std::uint32_t id = frame.header.stream_id;
  if (frame.header.flags & kFlagSyn) {
    if (local_go_away_) {
      queue(window_update_frame(id, kFlagRst, 0), true);
      return;
    }
    if (streams_.size() >= config_.max_streams || config_.inbound_backlog == 0) {
      queue(window_update_frame(id, kFlagAck | kFlagRst, 0), true);
      return;
    }
    if (streams_.contains(id)) {
      send_go_away(GoAwayCode::ProtocolError);
      return;
    }
    // This client serves no streams of the peer: the stream is accepted (ACK
    // with the window above the initial one) and released, which resets it.
    queue(window_update_frame(id, kFlagAck, config_.max_stream_window_size - kInitialStreamWindow),
          true);
    queue(window_update_frame(id, kFlagRst, 0), true);
    return;
  }
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;  // never opened, or gone: dropped
  const auto stream = it->second;
  switch (apply_stream_frame(*stream, std::move(frame))) {
    case ApplyOutcome::Applied:
      break;
    case ApplyOutcome::Finished:
      forget_stream(id);
      break;
    case ApplyOutcome::Violation:
      send_go_away(GoAwayCode::ProtocolError);
      break;
  }
}

void SessionState::handle_frame(Frame frame) {
  switch (frame.header.type) {
    case FrameType::Data:
    case FrameType::WindowUpdate:
      route_stream_frame(std::move(frame));
      break;
    case FrameType::Ping:
      if (frame.header.flags & kFlagSyn) {
        queue(ping_frame(kFlagAck, frame.header.length), true);
      } else if (frame.header.flags & kFlagAck) {
        pings_.erase(frame.header.length);
      }
      break;
    case FrameType::GoAway:
      remote_go_away_ = true;
      facts_->going_away = true;
      send_go_away(GoAwayCode::Normal);
      check_dead();
      break;
  }
}

asio::awaitable<void> SessionState::reader() {
  for (;;) {
    if (dead_) {
      // Nothing read now changes anything; the writer finishes the go-away.
      co_await never_.notified();
      continue;
    }
    if (queued_replies_ >= kMaxQueuedReplies) {
      co_await writer_progress_.notified();
      continue;
    }
    auto decoded = decoder_.decode(read_buffer_);
    if (!decoded) {
      end(decoded.error());
      co_return;
    }
    if (*decoded) {
      handle_frame(std::move(**decoded));
      continue;
    }
    auto room = read_buffer_.prepare(decoder_.bytes_needed());
    auto n = co_await transport_->read_some(room);
    if (!n) {
      end_of_input_ = true;
      end(n.error());
      co_return;
    }
    if (*n == 0) {
      end_of_input_ = true;
      if (!read_buffer_.empty()) end(base::IoError::other("bytes remaining on stream"));
      co_return;
    }
    read_buffer_.commit(*n);
  }
}

void SessionState::encode_front() {
  Queued item = std::move(write_queue_.front());
  write_queue_.pop_front();
  if (item.reply && --queued_replies_ == kMaxQueuedReplies - 1) writer_progress_.notify_one();
  encode_frame(item.frame, write_buffer_);
}

asio::awaitable<base::IoResult<void>> SessionState::write_out() {
  std::size_t at = 0;
  while (at < write_buffer_.size()) {
    const base::ByteSpan rest(write_buffer_.data() + at, write_buffer_.size() - at);
    auto n = co_await transport_->write_some(rest);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0)
      co_return std::unexpected(
          base::IoError::custom(base::IoKind::WriteZero, "failed to write frame to transport"));
    at += *n;
  }
  write_buffer_.clear();
  co_return co_await transport_->flush();
}

// A dead session writes the frames queued up to its go-away (if that has not
// gone out yet), so the peer learns why the connection ends; later frames are
// dropped. The timer ends the session if this takes too long.
asio::awaitable<void> SessionState::final_drain() {
  auto last = std::find_if(write_queue_.rbegin(), write_queue_.rend(), [](const Queued& q) {
    return q.frame.header.type == FrameType::GoAway;
  });
  const std::size_t count =
      last == write_queue_.rend() ? 0 : write_queue_.size() - (last - write_queue_.rbegin());
  for (std::size_t i = 0; i < count; ++i)
    encode_front();
  write_queue_.clear();
  if (!write_buffer_.empty()) {
    auto written = co_await write_out();
    if (!written) end(written.error());
  }
}

asio::awaitable<void> SessionState::writer() {
  for (;;) {
    if (dead_) {
      co_await final_drain();
      co_return;
    }
    if (write_queue_.empty()) {
      co_await writer_wake_.notified();
      continue;
    }
    while (!write_queue_.empty() && write_buffer_.size() < kWriteBoundary)
      encode_front();
    auto written = co_await write_out();
    if (!written) {
      end(written.error());
      co_return;
    }
  }
}

// True when the deadline came, false when the timer was changed first.
asio::awaitable<bool> SessionState::wait_tick(base::Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::awaitable<bool> wait = clock_->wait_until(deadline);
  auto [order, wait_error, fired, change_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(wait), asio::deferred),
          timer_changed_.async_notified(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!change_error) co_return false;
  if (wait_error) std::rethrow_exception(wait_error);
  co_return fired;
}

asio::awaitable<void> SessionState::timer() {
  for (;;) {
    if (!dead_ && !timer_on_) {
      co_await timer_changed_.notified();
      continue;
    }
    const auto deadline = dead_ ? drain_deadline_ : next_tick_;
    const bool due = co_await wait_tick(deadline);
    if (!due) continue;
    if (dead_) {
      end(base::IoError::custom(base::IoKind::TimedOut, "timed out"));
      co_return;
    }
    const auto now = clock_->now();
    // A late tick does not make up for the ones it missed.
    next_tick_ = deadline + period_;
    if (next_tick_ <= now) next_tick_ = now + period_;
    if (local_go_away_) {
      // The go-away wait is over: the peer's answer counts as received.
      remote_go_away_ = true;
      co_return;
    }
    for (const auto& [value, sent] : pings_) {
      if (now > sent && now - sent > kPingReplyLimit) {
        end(base::IoError::custom(base::IoKind::TimedOut, "timed out"));
        co_return;
      }
    }
    ++ping_counter_;
    queue(ping_frame(kFlagSyn, ping_counter_));
    pings_[ping_counter_] = now;
  }
}

asio::awaitable<void> SessionState::inputs() {
  for (;;) {
    auto input = co_await inputs_.second.receive();
    if (!input) co_return;
    handle_input(std::move(*input));
  }
}

void SessionState::handle_input(SessionInput input) {
  switch (input.kind) {
    case SessionInput::Kind::Frame:
      if (!dead_) queue(std::move(input.frame));
      break;
    case SessionInput::Kind::Closed:
      forget_stream(input.stream_id);
      break;
    case SessionInput::Kind::OpenStream: {
      OpenReply reply = dead_             ? OpenReply(std::unexpected(TarmuxError::SessionShutdown))
                        : remote_go_away_ ? OpenReply(std::unexpected(TarmuxError::RemoteGoAway))
                                          : open_stream();
      // A requester that is gone drops the stream, which resets it.
      input.open_reply->try_send(std::move(reply));
      break;
    }
    case SessionInput::Kind::Shutdown:
      if (!dead_) send_go_away(GoAwayCode::Normal);
      input.shutdown_reply->try_send(true);
      break;
  }
}

namespace {

std::atomic<std::uint64_t> g_session_numbers{0};

asio::awaitable<void> run_session(std::unique_ptr<SessionState> state) {
  auto ex = co_await asio::this_coro::executor;
  SessionState& s = *state;
  asio::awaitable<void> reader = s.reader();
  asio::awaitable<void> writer = s.writer();
  asio::awaitable<void> timer = s.timer();
  asio::awaitable<void> inputs = s.inputs();
  // The first loop to return ends the session; the group cancels the others
  // and waits for them. Their exceptions (the cancellations) are dropped.
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(reader), asio::deferred),
      asio::co_spawn(ex, std::move(writer), asio::deferred),
      asio::co_spawn(ex, std::move(timer), asio::deferred),
      asio::co_spawn(ex, std::move(inputs), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace
}  // namespace detail

TarmuxSession::TarmuxSession(std::unique_ptr<detail::SessionState> state)
    : state_(std::move(state)) {}
TarmuxSession::TarmuxSession(TarmuxSession&&) noexcept = default;
TarmuxSession& TarmuxSession::operator=(TarmuxSession&&) noexcept = default;
TarmuxSession::~TarmuxSession() = default;

base::IoResult<TarmuxSession> new_tarmux_session(std::unique_ptr<base::ByteStream> transport,
                                                 const TarmuxSessionConfig& config,
                                                 std::shared_ptr<base::Clock> clock) {
  if (config.max_stream_window_size < kInitialStreamWindow)
    return std::unexpected(
        base::IoError::other("tarmux: max_stream_window_size must be >= 262144 (256 KiB)"));
  return TarmuxSession(
      std::make_unique<detail::SessionState>(std::move(transport), config, std::move(clock)));
}

TarmuxSessionRef spawn_tarmux_session(const boost::asio::any_io_executor& executor,
                                      TarmuxSession session) {
  detail::SessionState& state = *session.state_;
  const std::uint64_t number = ++detail::g_session_numbers;
  const auto started_at = state.clock().now();
  auto facts = state.facts();
  auto inputs = state.input_sender();
  auto task = base::spawn(executor, detail::run_session(std::move(session.state_)));
  auto handle = std::unique_ptr<detail::HandleState>(new detail::HandleState{
      number, started_at, std::move(facts), std::move(inputs), std::move(task)});
  return TarmuxSessionRef(new TarmuxSessionHandle(std::move(handle)));
}

TarmuxSessionHandle::TarmuxSessionHandle(std::unique_ptr<detail::HandleState> state)
    : state_(std::move(state)) {}

// Dropping the task handle cancels the session task.
TarmuxSessionHandle::~TarmuxSessionHandle() = default;

std::uint64_t TarmuxSessionHandle::number() const {
  return state_->number;
}
base::Clock::time_point TarmuxSessionHandle::started_at() const {
  return state_->started_at;
}
bool TarmuxSessionHandle::is_closed() const {
  return state_->task.is_finished();
}
boost::asio::awaitable<void> TarmuxSessionHandle::wait_closed() {
  co_await state_->task.wait_finished();
}
std::size_t TarmuxSessionHandle::open_streams() const {
  return state_->facts->open_streams;
}
bool TarmuxSessionHandle::going_away() const {
  return state_->facts->going_away;
}
std::uint64_t TarmuxSessionHandle::streams_opened() const {
  return state_->facts->streams_opened;
}

boost::asio::awaitable<base::IoResult<void>> TarmuxSessionHandle::shutdown() {
  auto [tx, rx] = base::make_channel<bool>(1);
  detail::SessionInput command{
      detail::SessionInput::Kind::Shutdown, 0, {}, std::nullopt, std::move(tx)};
  if (state_->inputs.try_send(std::move(command)) != base::TrySend::ok)
    co_return std::unexpected(tarmux_error_to_io(TarmuxError::SessionShutdown));
  auto done = co_await rx.receive();
  if (!done) co_return std::unexpected(tarmux_error_to_io(TarmuxError::SessionShutdown));
  co_return base::IoResult<void>{};
}

boost::asio::awaitable<base::IoResult<TarmuxStream>> open_tarmux_stream(
    const TarmuxSessionRef& session) {
  TarmuxSessionRef keep = session;
  auto [tx, rx] = base::make_channel<detail::OpenReply>(1);
  detail::SessionInput command{
      detail::SessionInput::Kind::OpenStream, 0, {}, std::move(tx), std::nullopt};
  if (keep->state_->inputs.try_send(std::move(command)) != base::TrySend::ok)
    co_return std::unexpected(tarmux_error_to_io(TarmuxError::SessionShutdown));
  auto reply = co_await rx.receive();
  if (!reply) co_return std::unexpected(tarmux_error_to_io(TarmuxError::SessionShutdown));
  if (!*reply) co_return std::unexpected(tarmux_error_to_io(reply->error()));
  TarmuxStream stream = std::move(**reply);
  stream.session_ = std::move(keep);
  co_return stream;
}

}  // namespace tarnix::core::tarmux
