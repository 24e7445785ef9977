// Bounded multi-producer, single-consumer channel for coroutines on a
// multi-threaded io_context.
//
//   auto [tx, rx] = make_channel<Packet>(64);
//   co_await tx.send(std::move(packet));           // false once the receiver is gone
//   while (auto p = co_await rx.receive()) ...     // nullopt: closed and drained
//
// Closing: the channel closes for the receiver when the last Sender is
// destroyed; the receiver still drains what is buffered, then sees "closed".
// It closes for the senders when the Receiver is closed or destroyed: pending
// and later sends fail and their values are dropped (destroying the Receiver
// also drops what is buffered).
//
// Selecting over several channels: use async_receive with parallel_group
// (wait_for_one) or try_receive, never `||` on two receive() calls. A value
// handed to a receive whose cancellation races with the hand-over is either
// delivered in that receive's completion or stays in the channel, never lost;
// parallel_group reports every operation's result, so look at all of them:
//
//   auto [order, ea, a, eb, b] = co_await make_parallel_group(
//       rx_a.async_receive(deferred), rx_b.async_receive(deferred))
//       .async_wait(wait_for_one(), use_awaitable);
//   if (!ea) handle(a);
//   if (!eb) handle(b);    // both can have succeeded
//
// The group's per-operation handlers carry no executor, so those completions
// run on Asio's system executor before the group resumes the coroutine; bind
// the coroutine's executor to the token (bind_executor(ex, deferred)) to keep
// them on its strand.
//
// Thread-safe: senders, the receiver and cancellation may act from any thread.
// Waiters are completed by posting to their handler's executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <concepts>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/detail/wait_queue.hpp"

namespace tarnix::base {

// Errors that channel operations complete with, besides operation_aborted.
enum class ChannelErrc {
  closed = 1,  // text "channel closed"
};

}  // namespace tarnix::base

template <>
struct boost::system::is_error_code_enum<tarnix::base::ChannelErrc> : std::true_type {};

namespace tarnix::base {

const boost::system::error_category& channel_category() noexcept;
boost::system::error_code make_error_code(ChannelErrc e) noexcept;

enum class TrySend { ok, full, closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  struct SendNode : WaitNode<SendNode> {
    std::optional<T> value;
    std::unique_ptr<Completion<>> done;
  };
  struct ReceiveNode : WaitNode<ReceiveNode> {
    std::optional<T> value;
    std::unique_ptr<Completion<std::optional<T>>> done;
  };

  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::list<std::shared_ptr<ReceiveNode>> closed;
    {
      std::lock_guard lock(mutex_);
      // A parked receiver implies an empty buffer and no parked sender, so
      // with the last sender gone nothing can reach it any more.
      if (--senders_ == 0) closed = receivers_.take_all();
    }
    for (auto& r : closed)
      r->done->post(ChannelErrc::closed, std::nullopt);
  }

  // Closes the channel for the senders. With drop_buffered the buffered
  // values go too (the receiver is being destroyed); otherwise the receiver
  // may still drain them.
  void close_receiver(bool drop_buffered) {
    std::list<std::shared_ptr<SendNode>> failed;
    std::list<std::shared_ptr<ReceiveNode>> closed;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      failed = senders_waiting_.take_all();
      closed = receivers_.take_all();
      if (drop_buffered) dropped.swap(buffer_);
    }
    for (auto& s : failed) {
      s->value.reset();
      s->done->post(ChannelErrc::closed);
    }
    for (auto& r : closed)
      r->done->post(ChannelErrc::closed, std::nullopt);
  }

  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }

  bool drained_and_closed() const {
    std::lock_guard lock(mutex_);
    return buffer_.empty() && senders_waiting_.empty() && closed_for_receiver();
  }

  std::size_t buffered() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

  TrySend try_send(T& value) {
    std::shared_ptr<ReceiveNode> receiver;
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return TrySend::closed;
      if ((receiver = receivers_.pop_front())) {
        receiver->value.emplace(std::move(value));
      } else if (has_room()) {
        buffer_.push_back(std::move(value));
      } else {
        return TrySend::full;
      }
    }
    if (receiver) receiver->done->post({}, std::move(receiver->value));
    return TrySend::ok;
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    std::shared_ptr<SendNode> sender;
    {
      std::lock_guard lock(mutex_);
      sender = take_locked(out);
    }
    if (sender) sender->done->post({});
    return out;
  }

  template <class Handler>
  void start_send(Handler&& handler, T value) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<SendNode>();
    node->value.emplace(std::move(value));
    node->done = make_completion<>(std::forward<Handler>(handler));

    std::shared_ptr<ReceiveNode> receiver;
    boost::system::error_code result;
    bool parked = false;
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) {
        result = ChannelErrc::closed;
      } else if ((receiver = receivers_.pop_front())) {
        receiver->value = std::move(node->value);
      } else if (has_room()) {
        buffer_.push_back(std::move(*node->value));
      } else {
        senders_waiting_.push_back(node);
        parked = true;
      }
    }
    if (parked) {
      arm_cancellation(slot, this->shared_from_this(), std::move(node));
      return;
    }
    if (receiver) receiver->done->post({}, std::move(receiver->value));
    node->value.reset();
    node->done->post(result);
  }

  template <class Handler, class Invoke>
  void start_receive(Handler&& handler, Invoke invoke) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<ReceiveNode>();
    node->done = make_completion<std::optional<T>>(std::forward<Handler>(handler), invoke);

    std::shared_ptr<SendNode> sender;
    boost::system::error_code result;
    bool parked = false;
    {
      std::lock_guard lock(mutex_);
      sender = take_locked(node->value);
      if (!node->value) {
        if (closed_for_receiver()) {
          result = ChannelErrc::closed;
        } else {
          receivers_.push_back(node);
          parked = true;
        }
      }
    }
    if (parked) {
      arm_cancellation(slot, this->shared_from_this(), std::move(node));
      return;
    }
    if (sender) sender->done->post({});
    node->done->post(result, std::move(node->value));
  }

  void cancel(SendNode& node) {
    {
      std::lock_guard lock(mutex_);
      if (!senders_waiting_.remove(node)) return;
    }
    node.value.reset();
    node.done->post(boost::asio::error::operation_aborted);
  }

  void cancel(ReceiveNode& node) {
    {
      std::lock_guard lock(mutex_);
      if (!receivers_.remove(node)) return;
    }
    node.done->post(boost::asio::error::operation_aborted, std::nullopt);
  }

 private:
  // Parked senders mean the buffer is full, so a new value may not overtake
  // them: senders are served first come, first served.
  bool has_room() const { return buffer_.size() < capacity_ && senders_waiting_.empty(); }

  bool closed_for_receiver() const { return receiver_closed_ || senders_ == 0; }

  // Takes the next value into `out`, refilling the buffer from the first
  // parked sender. Returns that sender so it can be completed after unlock.
  std::shared_ptr<SendNode> take_locked(std::optional<T>& out) {
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      auto sender = senders_waiting_.pop_front();
      if (sender) buffer_.push_back(std::move(*sender->value));
      return sender;
    }
    // Only a channel of capacity 0 has senders parked over an empty buffer.
    auto sender = senders_waiting_.pop_front();
    if (sender) out = std::move(sender->value);
    return sender;
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  WaitQueue<SendNode> senders_waiting_;
  WaitQueue<ReceiveNode> receivers_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
};

}  // namespace detail

// The sending half. Copyable; the channel stays open for the receiver while
// any copy lives.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full. Completes with no error once the value
  // is buffered or handed to the receiver, with ChannelErrc::closed once the
  // receiver is gone (the value is dropped), or with operation_aborted when
  // cancelled while waiting (the value is dropped, nothing was sent).
  // Signature: void(boost::system::error_code).
  template <class Token>
  auto async_send(T value, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Sender sender, T v) {
          sender.state_->start_send(std::move(handler), std::move(v));
        },
        token, *this, std::move(value));
  }

  // True when sent, false when the channel is closed. Cancellation throws
  // operation_aborted, as every cancelled wait in a coroutine does.
  boost::asio::awaitable<bool> send(T value) {
    auto [ec] =
        co_await async_send(std::move(value), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return true;
    if (ec == ChannelErrc::closed) co_return false;
    throw boost::system::system_error(ec);
  }

  // Never waits. The value is moved from only when the result is ok.
  TrySend try_send(T&& value) { return state_->try_send(value); }
  TrySend try_send(const T& value) {
    T copy(value);
    return state_->try_send(copy);
  }

  // True once the receiver is closed or gone: every send fails from then on.
  bool is_closed() const { return state_->receiver_closed(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving half. Move-only; closing or destroying it closes the channel.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Completes with the next value, with ChannelErrc::closed once the channel
  // is closed and drained, or with operation_aborted when cancelled (the
  // value, if any, then stays in the channel). The value is default
  // constructed when there is an error.
  // Signature: void(boost::system::error_code, T).
  template <class Token>
  auto async_receive(Token&& token) {
    static_assert(std::default_initializable<T>,
                  "async_receive needs a default-constructible T; use receive()");
    return boost::asio::async_initiate<Token, void(boost::system::error_code, T)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
          state->start_receive(std::move(handler), AsValue{});
        },
        token, state_);
  }

  // The next value, or nullopt once the channel is closed and drained.
  // Cancellation throws operation_aborted; the value then stays queued.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] =
        co_await async_receive_optional(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec || ec == ChannelErrc::closed) co_return std::move(value);
    throw boost::system::system_error(ec);
  }

  // Never waits: the next value, or nullopt when none is buffered. Tell empty
  // from closed with is_closed().
  std::optional<T> try_receive() { return state_->try_receive(); }

  // True once no value can arrive any more: the channel is closed and
  // drained. After try_receive() gave nullopt this is race-free: false means
  // "empty for now".
  bool is_closed() const { return state_->drained_and_closed(); }

  // Number of values buffered now.
  std::size_t size() const { return state_->buffered(); }

  // Closes the channel for the senders; buffered values may still be drained.
  void close() { state_->close_receiver(false); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  // As async_receive, for any T: void(boost::system::error_code, std::optional<T>).
  template <class Token>
  auto async_receive_optional(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
          state->start_receive(std::move(handler), detail::PassArgs{});
        },
        token, state_);
  }

  struct AsValue {
    template <class Handler>
    void operator()(Handler&& handler, boost::system::error_code ec, std::optional<T> value) const {
      std::forward<Handler>(handler)(ec, value ? std::move(*value) : T{});
    }
  };

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (state_) std::exchange(state_, nullptr)->close_receiver(true);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that buffers up to `capacity` values. With capacity 0 every send
// waits until the receiver takes its value.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarnix::base
