// A handle to a coroutine running on its own strand (or on a loop of an
// IoThreads pool, which is one thread and needs no strand).
//
//   Task<int> t = spawn(executor, compute());
//   t.abort();                               // ends at its next wait
//   std::expected<int, JoinError> r = co_await t.join();
//
// Abort is cancellation: a terminal cancellation signal is emitted on the
// task's strand, the wait the body is suspended in completes with
// operation_aborted, and from then on every co_await of an async operation
// or awaitable throws operation_aborted (Asio's default for coroutines), so
// the body unwinds unless it catches that and returns on its own. A task that
// does not wait never sees the abort.
//
// Dropping a handle that was not detached aborts its task. No exception
// leaves a task: one that escapes the body becomes JoinError "panicked".
//
// With g++ 12, do not build a capturing lambda in the same full-expression as
// a co_await, as in spawn(co_await this_coro::executor, [x] ...): the compiler
// copies the closure bitwise into the coroutine frame and destroys it twice.
// Read the executor into a variable first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/assert.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/detail/wait_queue.hpp"
#include "base/io_threads.hpp"

namespace tarnix::base {

// Why a task produced no result.
class JoinError {
 public:
  enum class Kind { cancelled, panicked };

  static JoinError cancelled() { return JoinError(Kind::cancelled, {}); }
  static JoinError panicked(std::string what) { return JoinError(Kind::panicked, std::move(what)); }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::cancelled; }
  bool is_panicked() const { return kind_ == Kind::panicked; }
  // what() of the exception that escaped the body; empty when cancelled.
  const std::string& what() const { return what_; }
  // "task was cancelled" or "task panicked: <what>".
  std::string text() const;

  friend bool operator==(const JoinError&, const JoinError&) = default;

 private:
  JoinError(Kind kind, std::string what) : kind_(kind), what_(std::move(what)) {}

  Kind kind_;
  std::string what_;
};

namespace detail {

// The part of a task's shared state that does not depend on its result type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  struct JoinNode : WaitNode<JoinNode> {
    std::unique_ptr<Completion<>> done;
  };

  explicit TaskCore(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  virtual ~TaskCore() = default;

  const boost::asio::any_io_executor& strand() const { return strand_; }
  // The slot co_spawn connects the body to. Emitted only on the strand.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  void abort();
  bool finished() const;
  bool abort_requested() const;
  void cancel(JoinNode& node);

  template <class Handler>
  void start_join(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<JoinNode>();
    node->done = make_completion<>(std::forward<Handler>(handler));
    if (park_unless_finished(node)) {
      arm_cancellation(slot, shared_from_this(), std::move(node));
    } else {
      node->done->post({});
    }
  }

 protected:
  // Marks the task finished and wakes its joiners; `lock` holds mutex_ and
  // the caller has stored the result under it.
  void finish(std::unique_lock<std::mutex> lock);

  mutable std::mutex mutex_;
  bool finished_ = false;

 private:
  bool park_unless_finished(const std::shared_ptr<JoinNode>& node);

  const boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;
  bool abort_requested_ = false;
  WaitQueue<JoinNode> joiners_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;

  // The first result wins; later ones (there are none unless storing the
  // first threw) are ignored.
  void complete(std::expected<T, JoinError> result) {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    result_.emplace(std::move(result));
    finish(std::move(lock));
  }

  // Called once the task finished. The result is handed out once.
  std::expected<T, JoinError> take_result() {
    std::lock_guard lock(mutex_);
    BOOST_ASSERT_MSG(result_, "a task's result is taken by one join");
    if (!result_) return std::unexpected(JoinError::cancelled());
    auto out = std::move(*result_);
    result_.reset();
    return out;
  }

 private:
  std::optional<std::expected<T, JoinError>> result_;
};

// Classifies an exception that escaped a task body: operation_aborted after
// an abort is a cancellation, anything else a panic.
JoinError failure_of(std::exception_ptr error, bool abort_requested);

template <class T, class MakeBody>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, MakeBody make_body) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await make_body();
      state->complete({});
    } else {
      state->complete(co_await make_body());
    }
  } catch (...) {
    error = std::current_exception();
  }
  // No co_await from here on: after an abort it would throw.
  if (error) state->complete(std::unexpected(failure_of(error, state->abort_requested())));
}

// co_spawn's completion. run_task catches everything; this only covers an
// exception from storing the result itself.
template <class T>
struct TaskExit {
  std::shared_ptr<TaskState<T>> state;
  void operator()(std::exception_ptr error) {
    if (error) state->complete(std::unexpected(failure_of(error, state->abort_requested())));
  }
};

template <class F>
using body_result_t = typename std::invoke_result_t<F&>::value_type;

struct TaskFactory;

}  // namespace detail

template <class T = void>
class Task {
 public:
  // An empty handle: no task.
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { abort(); }

  // Requests cancellation at the task's next wait. Thread-safe, idempotent,
  // and a no-op once the task has finished.
  void abort() {
    if (state_) state_->abort();
  }

  // Lets the task run on without a handle.
  void detach() { state_.reset(); }

  // Waits for the task to end: its value, or why there is none. May be
  // awaited from any executor, also after the task finished. The result is
  // handed out once: join a task once. Cancelling the join throws
  // operation_aborted in the joiner and leaves the task running.
  boost::asio::awaitable<std::expected<T, JoinError>> join() {
    // The handle is not touched after the wait: another coroutine may drop
    // it meanwhile (which aborts the task, and this join then reports that).
    auto state = state_;
    co_await wait_finished();
    co_return state->take_result();
  }

  // Waits for the task to end and leaves its result to join(). May be
  // awaited any number of times; cancelling it leaves the task running.
  boost::asio::awaitable<void> wait_finished() {
    auto state = state_;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::TaskState<T>> s) {
          s->start_join(std::move(handler));
        },
        boost::asio::use_awaitable, state);
  }

  // True when the task has ended, or the handle is empty.
  bool is_finished() const { return !state_ || state_->finished(); }
  bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // The task's strand.
  boost::asio::any_io_executor get_executor() const { return state_->strand(); }

 private:
  friend struct detail::TaskFactory;

  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

// The executor a new strand is made on. Spawning from inside a task passes the
// parent's strand; a strand made on top of it would run the child inside the
// parent's strand, never in parallel with it, so the strand is peeled off.
template <class Executor>
boost::asio::any_io_executor strand_base(const Executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    if (auto* s = ex.template target<boost::asio::strand<IoExecutor>>())
      return s->get_inner_executor();
    if (auto* s = ex.template target<boost::asio::strand<boost::asio::any_io_executor>>())
      return s->get_inner_executor();
    return ex;
  } else if constexpr (requires { ex.get_inner_executor(); }) {
    return ex.get_inner_executor();
  } else {
    return ex;
  }
}

// A new strand on `base`, or `base` itself when it runs on one thread only
// (a loop of an IoThreads pool), where a strand would only add a hop.
inline boost::asio::any_io_executor task_executor(boost::asio::any_io_executor base) {
  if (single_threaded(base)) return base;
  return boost::asio::make_strand(std::move(base));
}

struct TaskFactory {
  template <class Executor, class F>
  static auto spawn(const Executor& ex, F make_body) {
    using T = body_result_t<F>;
    auto state = std::make_shared<TaskState<T>>(task_executor(strand_base(ex)));
    // co_spawn would start the body inline when called on a thread of the
    // io_context, inside the caller's step and under whatever it holds; the
    // body starts from the strand's queue instead.
    boost::asio::post(state->strand(), [state, make_body = std::move(make_body)]() mutable {
      boost::asio::co_spawn(state->strand(), run_task<T>(state, std::move(make_body)),
                            boost::asio::bind_cancellation_slot(state->slot(), TaskExit<T>{state}));
    });
    return Task<T>(std::move(state));
  }
};

}  // namespace detail

template <class C>
concept ExecutionContext = std::is_convertible_v<C&, boost::asio::execution_context&>;

// Starts `make_body()` on a new strand of `ex`, or of the executor beneath
// when `ex` is itself a strand. The function object lives as long as the
// body, so a capturing coroutine lambda is safe here.
template <boost::asio::execution::executor Executor, class F>
auto spawn(const Executor& ex, F make_body) -> Task<detail::body_result_t<F>> {
  return detail::TaskFactory::spawn(ex, std::move(make_body));
}

// Starts `body` on a new strand of `ex`.
template <boost::asio::execution::executor Executor, class T>
Task<T> spawn(const Executor& ex, boost::asio::awaitable<T> body) {
  return detail::TaskFactory::spawn(ex,
                                    [body = std::move(body)]() mutable { return std::move(body); });
}

// Same, on an execution context such as an io_context.
template <ExecutionContext Context, class Body>
auto spawn(Context& context, Body&& body) {
  return spawn(context.get_executor(), std::forward<Body>(body));
}

}  // namespace tarnix::base
