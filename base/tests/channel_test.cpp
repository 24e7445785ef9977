/*
 * Exercises a bounded channel through its sender and receiver ends: delivery order, closing from
 * either side, release of stored values, and receives that are cancelled while a value arrives.
 * Most tests run as a coroutine under run_async and follow one pattern: spawn a task that has to
 * block, settle its executor so that it is parked, then act from the test body and join the task
 * for its result. That order matters, since acting before the task is parked would test a
 * different path. The cancellation race drives its own io_context instead, and the last test gives
 * up fixed ordering to check totals under load.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"

namespace tarnix::base {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using testing::run_async;
using testing::settle;

TEST(Channel, ParkedSendersFollowTheBufferInArrivalOrder) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(2);
    // Checks within these coroutines are EXPECT_ ones: a failing ASSERT_ leaves through a plain
    // return, which a coroutine may not contain.
    EXPECT_EQ(tx.try_send(1), TrySend::ok);
    EXPECT_EQ(tx.try_send(2), TrySend::ok);
    EXPECT_EQ(tx.try_send(3), TrySend::full);

    // Settling after each spawn parks 10, 11 and 12 in that order. Spawning all three first would
    // leave their arrival order to the scheduler and make the expected sequence below meaningless.
    std::vector<Task<bool>> senders;
    for (int v : {10, 11, 12}) {
      senders.push_back(spawn(ex, [tx = tx, v]() mutable { return tx.send(v); }));
      co_await settle(senders.back().get_executor());
    }
    EXPECT_EQ(rx.try_receive(), 1);
    // 10 moved up into the buffer; a newcomer may not overtake 11 and 12.
    int keep = 99;
    EXPECT_EQ(tx.try_send(std::move(keep)), TrySend::full);
    EXPECT_EQ(keep, 99);  // a failed try_send leaves the value with the caller

    std::vector<int> received;
    // Each receive frees a slot for the next parked sender, so 2 and 10 come out of the buffer
    // while 11 and 12 move up behind them. The result is dereferenced unchecked, which holds
    // because tx is still alive and nothing closes the channel.
    for (int i = 0; i < 4; ++i)
      received.push_back(*co_await rx.receive());
    EXPECT_EQ(received, (std::vector<int>{2, 10, 11, 12}));
    // join() wraps the task's own result in an optional, so comparing with true demands both that
    // the task finished and that its send succeeded.
    for (auto& s : senders)
      EXPECT_EQ(co_await s.join(), true);
  });
}

// Without a buffer, a try_ call succeeds only when the other side is already parked. The first
// half parks a receiver for try_send, the second parks a sender for try_receive.
TEST(Channel, CapacityZeroHandsValuesOverDirectly) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(0);
    EXPECT_EQ(tx.try_send(1), TrySend::full);  // nobody is receiving

    auto receiver = spawn(ex, [&rx]() { return rx.receive(); });
    co_await settle(receiver.get_executor());
    EXPECT_EQ(tx.try_send(5), TrySend::ok);
    auto received = co_await receiver.join();
    // The outer optional says the task completed, the inner one that the receive got a value;
    // comparing the inner one with 5 is false when it is empty.
    EXPECT_TRUE(received && *received == 5);

    auto sender = spawn(ex, [tx = tx]() mutable { return tx.send(6); });
    co_await settle(sender.get_executor());
    // The parked sender still holds 6, and size() does not count such values, so it reads 0
    // although the next try_receive succeeds.
    EXPECT_EQ(rx.size(), 0u);
    EXPECT_EQ(rx.try_receive(), 6);
    EXPECT_EQ(co_await sender.join(), true);
  });
}

// close() fails the senders blocked on a full channel; what was buffered can
// still be drained.
TEST(Channel, CloseWhileFullFailsBlockedSenders) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(tx.try_send(1), TrySend::ok);
    // Two senders block on the one occupied slot so that both ways of reporting closure are seen:
    // send() returns false, while async_send() completes with an error code.
    auto blocked = spawn(ex, [tx = tx]() mutable { return tx.send(2); });
    auto blocked_raw = spawn(ex, [tx = tx]() mutable -> awaitable<error_code> {
      // With use_awaitable alone the error would be thrown; as_tuple turns it into a value that
      // the task can return.
      auto [ec] = co_await tx.async_send(3, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    });
    co_await settle(blocked.get_executor());
    co_await settle(blocked_raw.get_executor());

    rx.close();
    EXPECT_EQ(co_await blocked.join(), false);
    auto ec = co_await blocked_raw.join();
    EXPECT_EQ(ec, error_code(ChannelErrc::closed));
    EXPECT_EQ(ec->message(), "channel closed");
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(4), TrySend::closed);
    EXPECT_EQ(co_await tx.send(5), false);

    // The two ends answer differently after close(): the sender side reports closed immediately,
    // the receiver side only once the buffer has been drained.
    EXPECT_FALSE(rx.is_closed());  // 1 is still buffered
    EXPECT_EQ(co_await rx.receive(), 1);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
  });
}

TEST(Channel, DroppedReceiverReleasesBufferedAndPendingValues) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(2);
    std::vector<std::weak_ptr<int>> values;
    // Hands out the only strong reference and keeps a weak one, so an expired entry in values
    // proves that neither the channel nor a sending task still holds that object.
    auto make = [&values](int v) {
      auto p = std::make_shared<int>(v);
      values.push_back(p);
      return p;
    };
    EXPECT_EQ(tx.try_send(make(1)), TrySend::ok);
    EXPECT_EQ(tx.try_send(make(2)), TrySend::ok);
    auto ex = co_await asio::this_coro::executor;
    auto pending = spawn(ex, [tx = tx, v = make(3)]() mutable { return tx.send(std::move(v)); });
    co_await settle(pending.get_executor());

    { auto gone = std::move(rx); }
    // The join has to precede the expiry checks, because the third value belongs to the blocked
    // send until that send has failed and its task has ended.
    EXPECT_EQ(co_await pending.join(), false);
    for (const auto& v : values)
      EXPECT_TRUE(v.expired());
    EXPECT_TRUE(tx.is_closed());
  });
}

TEST(Channel, LastSenderGoneClosesAfterTheBufferDrains) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(4);
    {
      // Both live senders end up inside this scope: a copy, and the original moved into gone.
      // Leaving the scope drops the last one, and the moved-from tx outside must not count as a
      // sender that keeps the channel open.
      auto copy = tx;
      EXPECT_EQ(copy.try_send(1), TrySend::ok);
      auto gone = std::move(tx);
      EXPECT_EQ(gone.try_send(2), TrySend::ok);
    }
    EXPECT_FALSE(rx.is_closed());
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });
}

// The receiver is parked each time a sender goes: dropping one of two
// senders must not wake it, dropping the last one must.
TEST(Channel, LastSenderGoneWakesAWaitingReceiver) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    // Optionals let the test destroy each sender at a chosen moment with reset() instead of at the
    // end of a scope.
    std::optional<Sender<int>> first(std::move(tx));
    std::optional<Sender<int>> second(*first);
    auto ex = co_await asio::this_coro::executor;
    auto receiver =
        spawn(ex, [rx = std::move(rx)]() mutable -> awaitable<std::vector<std::optional<int>>> {
          std::vector<std::optional<int>> got;
          got.push_back(co_await rx.receive());
          got.push_back(co_await rx.receive());
          co_return got;
        });
    co_await settle(receiver.get_executor());
    // If this reset woke the receiver, its first result would be nullopt and the final comparison
    // with {7, nullopt} would fail.
    first.reset();
    EXPECT_EQ(second->try_send(7), TrySend::ok);
    co_await settle(receiver.get_executor());  // it took 7 and waits again
    second.reset();
    auto got = co_await receiver.join();
    EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));
  });
}

// A value handed to a receive whose cancellation is emitted in the same
// instant is delivered by that receive; a receive cancelled before the value
// came leaves it in the channel. Run on one thread so the order is exact.
TEST(Channel, ValueRacingACancelledReceiveIsNeverLost) {
  for (bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first ? "cancel, then send" : "send, then cancel");
    asio::io_context context;
    auto [tx, rx] = make_channel<int>(1);
    asio::cancellation_signal cancel;
    std::optional<std::pair<error_code, int>> completion;
    // The channel is empty, so the receive parks here with its cancellation slot connected.
    // Binding the handler to context holds the completion back until run() is called below.
    rx.async_receive(asio::bind_cancellation_slot(
        cancel.slot(),
        asio::bind_executor(context, [&](error_code ec, int v) { completion.emplace(ec, v); })));
    if (cancel_first) cancel.emit(asio::cancellation_type::terminal);
    // Succeeds in both orders: the value goes to the waiting receive, or, if that was already
    // cancelled, into the single buffer slot.
    EXPECT_EQ(tx.try_send(5), TrySend::ok);
    if (!cancel_first) cancel.emit(asio::cancellation_type::terminal);
    EXPECT_FALSE(completion);  // completions are posted, never run inline
    context.run();
    ASSERT_TRUE(completion);
    if (cancel_first) {
      EXPECT_EQ(completion->first, asio::error::operation_aborted);
      EXPECT_EQ(rx.try_receive(), 5);
    } else {
      EXPECT_EQ(*completion, std::make_pair(error_code(), 5));
      EXPECT_EQ(rx.try_receive(), std::nullopt);
    }
  }
}

// Producers on several threads feed two small channels while one consumer
// selects over both with parallel_group; when one receive wins the other is
// cancelled, racing with producers handing it a value. Every value must
// arrive exactly once.
TEST(Channel, SelectOverTwoChannelsDeliversEveryValueOnce) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 1500;
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "completions bound to the consumer's strand" : "plain deferred");
    run_async([bound]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto a = make_channel<int>(4);
      auto b = make_channel<int>(4);
      // Each producer owns copies of both senders. The originals are dropped after the spawning
      // loop, so a channel closes once the producers are done; otherwise the consumer would wait
      // forever.
      std::vector<Task<>> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.push_back(spawn(ex, [ta = a.first, tb = b.first, p]() mutable -> awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) {
            // Gives every value its own index into seen, from 0 to 8999. Producer 2 at i = 7 sends
            // 3007, which leaves remainder 1 and goes to tb; overall a gets 3000 values and b gets
            // 6000.
            const int v = p * kPerProducer + i;
            // Uneven split, so one channel closes while the other still runs.
            bool sent = co_await ((v % 3 == 0) ? ta : tb).send(v);
            EXPECT_TRUE(sent);
          }
        }));
      }
      { auto drop_a = std::move(a.first), drop_b = std::move(b.first); }

      // wait_for_one cancels the slower receive but still waits for it to complete, so the result
      // carries an error and a value for both channels.
      auto select = [&](auto token) {
        return asio::experimental::make_parallel_group(a.second.async_receive(token),
                                                       b.second.async_receive(token))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      };
      std::vector<int> seen(kProducers * kPerProducer, 0);
      int both = 0;
      bool a_open = true, b_open = true;
      // Sorts one receive's outcome: a value is counted, closure ends the select loop, and the
      // only other error accepted is the cancellation of the losing receive.
      auto take = [&](error_code ec, int v, bool& open) {
        if (!ec) {
          ++seen.at(v);
        } else if (ec == ChannelErrc::closed) {
          open = false;
        } else {
          EXPECT_EQ(ec, asio::error::operation_aborted);
        }
      };
      while (a_open && b_open) {
        auto selected =
            bound ? select(asio::bind_executor(ex, asio::deferred)) : select(asio::deferred);
        auto result = co_await std::move(selected);
        auto& [order, ea, va, eb, vb] = result;
        // Cancellation can come too late to stop the second receive, so both may succeed in one
        // round. Looking only at the winner in order would lose a value, hence take() runs for
        // each side.
        if (!ea && !eb) ++both;
        take(ea, va, a_open);
        take(eb, vb, b_open);
      }
      // Drains whichever channel is still open. If both closed in the same round this picks b,
      // whose receive returns nullopt at once.
      auto& rest = a_open ? a.second : b.second;
      while (auto v = co_await rest.receive())
        ++seen.at(*v);

      for (auto& p : producers)
        EXPECT_TRUE(co_await p.join());
      // Counts lost values (0) and duplicates (2 or more) alike, giving one check in place of
      // 9000.
      int wrong = 0;
      for (int count : seen)
        wrong += count != 1;
      EXPECT_EQ(wrong, 0);
      ::testing::Test::RecordProperty(bound ? "both_delivered_bound" : "both_delivered_plain",
                                      both);
    });
  }
}

}  // namespace
}  // namespace tarnix::base
