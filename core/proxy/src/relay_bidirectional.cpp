#include "core/proxy/relay_bidirectional.hpp"

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "base/buffer_pool.hpp"

namespace tarnix::core::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kFirstDataSize = 4096;
constexpr std::chrono::milliseconds kFirstDataWait{500};

enum class FirstData { Sent, ClientEnded };

// The first client bytes, or the bare protocol header after 500 ms of
// silence. The buffer lives in this frame and is gone before copying starts.
asio::awaitable<base::IoResult<FirstData>> send_first_data(base::ByteStream& client,
                                                           base::ByteStream& outbound,
                                                           base::Clock& clock) {
  std::array<std::uint8_t, kFirstDataSize> storage;
  const base::MutableByteSpan buf(storage);
  // Data that is there already needs no timer.
  std::expected<base::IoResult<std::size_t>, base::TimedOut> read =
      std::unexpected(base::TimedOut{});
  if (client.read_ready()) {
    read = co_await client.read_some(buf);
  } else {
    const base::Clock::duration wait = kFirstDataWait;
    // with_timeout starts the read first and lets a read that completed in
    // the timer's instant win, so ready data is never traded for the empty
    // write.
    read = co_await base::with_timeout(clock, wait, client.read_some(buf));
  }
  if (!read) {
    const base::ByteSpan nothing;
    auto header = co_await outbound.write_some(nothing);
    if (!header) co_return std::unexpected(std::move(header.error()));
    co_return FirstData::Sent;
  }
  if (!*read) co_return std::unexpected(std::move(read->error()));
  if (**read == 0) co_return FirstData::ClientEnded;
  base::ByteSpan pending = buf.first(**read);
  while (!pending.empty()) {
    auto put = co_await outbound.write_some(pending);
    if (!put) co_return std::unexpected(std::move(put.error()));
    if (*put == 0) co_return std::unexpected(base::IoError(base::IoKind::WriteZero));
    pending = pending.subspan(*put);
  }
  co_return FirstData::Sent;
}

// One direction. It reads only into an empty buffer and writes the whole of
// it before reading again: the sockets and layers below already read ahead,
// and keeping read and write of one direction in one coroutine costs no
// wake-up between the two per chunk.
//
// The buffer is borrowed from the pool only once the source has bytes, and
// given back after a read that did not fill it (the source is likely drained
// then), so a quiet connection holds none; a busy one keeps it from read to
// read.
//
// The destination is flushed after each batch, just before the next read,
// which is the one place where the copy may start to wait: a coroutine cannot
// tell beforehand whether a read will complete at once, and flushing the
// layers here (which forward to a socket whose flush does nothing) costs far
// less than holding bytes back while the source is idle.
// One read into `buf` and all of it written on and flushed: the bytes moved,
// 0 at the end of the source.
asio::awaitable<base::IoResult<std::size_t>> forward_once(base::ByteStream& from,
                                                          base::ByteStream& to,
                                                          base::MutableByteSpan buf) {
  auto got = co_await from.read_some(buf);
  if (!got || *got == 0) co_return got;
  base::ByteSpan pending = buf.first(*got);
  while (!pending.empty()) {
    auto put = co_await to.write_some(pending);
    if (!put) co_return std::unexpected(std::move(put.error()));
    if (*put == 0) co_return std::unexpected(write_zero_byte());
    pending = pending.subspan(*put);
  }
  auto flushed = co_await to.flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return got;
}

// The end of the source: what the destination holds goes out, then its
// sending side is shut down.
asio::awaitable<base::IoResult<void>> finish_one_way(base::ByteStream& to) {
  auto flushed = co_await to.flush();
  if (!flushed) co_return flushed;
  co_return co_await to.shutdown();
}

// A coroutine frame keeps every local and every awaited result for the
// copy's whole life, and a copy may wait for hours: the loop awaits only
// readability and one step, whose own frame is gone while the copy waits.
asio::awaitable<base::IoResult<void>> copy_one_way(base::ByteStream& from, base::ByteStream& to,
                                                   std::size_t size) {
  base::PooledBuffer buf;
  for (;;) {
    if (buf.empty()) {
      auto readable = co_await from.wait_readable();
      if (!readable) co_return readable;
      buf = base::PooledBuffer(size);
    }
    auto moved = co_await forward_once(from, to, buf.span());
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    if (*moved == 0) break;
    if (*moved < size) buf.reset();
  }
  buf.reset();
  co_return co_await finish_one_way(to);
}

// The two directions run as two coroutines of this loop, joined by a small
// record in the copy's frame rather than by a parallel group: an idle or
// half-closed connection waits in these frames for as long as it lives, and
// the group's own state more than doubled what the join holds.
struct Direction {
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr thrown;
  base::IoResult<void> result;
};

struct Directions {
  std::array<Direction, 2> ways;
  // Completion order.
  std::array<std::size_t, 2> order{};
  std::size_t finished = 0;
  asio::any_io_executor executor;
  // The copy waiting for both, and the slot through which it is cancelled.
  std::optional<asio::any_completion_handler<void()>> waiter;
  asio::cancellation_slot waiter_slot;

  void wake_waiter() {
    if (!waiter) return;
    if (waiter_slot.is_connected()) waiter_slot.clear();
    auto handler = std::move(*waiter);
    waiter.reset();
    asio::post(executor, std::move(handler));
  }
};

// The end of one direction: a failure cancels the other at once; the second
// end wakes the copy.
struct DirectionEnded {
  Directions* directions;
  std::size_t index;

  void operator()(std::exception_ptr thrown, base::IoResult<void> result) const {
    Direction& way = directions->ways[index];
    way.done = true;
    way.thrown = std::move(thrown);
    way.result = std::move(result);
    directions->order[directions->finished++] = index;
    Direction& other = directions->ways[1 - index];
    if ((way.thrown || !way.result) && !other.done) other.cancel.emit(asio::cancellation_type::all);
    if (directions->finished == 2) directions->wake_waiter();
  }
};

// Completes once both directions have ended. Cancelling it cancels both, and
// it still completes only after both have ended, so nothing outlives the
// frame that holds `directions`.
auto both_ended(Directions& directions) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&directions](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        directions.waiter.emplace(std::move(handler));
        if (directions.finished == 2) {
          directions.wake_waiter();
          return;
        }
        if (slot.is_connected()) {
          directions.waiter_slot = slot;
          slot.assign([&directions](asio::cancellation_type type) {
            for (Direction& way : directions.ways)
              if (!way.done) way.cancel.emit(type);
          });
        }
      },
      asio::use_awaitable);
}

asio::awaitable<base::IoResult<void>> copy_both_ways(base::ByteStream& client,
                                                     base::ByteStream& outbound,
                                                     std::size_t to_client_size,
                                                     std::size_t to_outbound_size) {
  // Both directions run on this task's executor (its loop or strand), so they
  // never run at the same time and share nothing but the streams.
  Directions directions;
  directions.executor = co_await asio::this_coro::executor;
  asio::co_spawn(directions.executor, copy_one_way(outbound, client, to_client_size),
                 asio::bind_cancellation_slot(directions.ways[0].cancel.slot(),
                                              DirectionEnded{&directions, 0}));
  asio::co_spawn(directions.executor, copy_one_way(client, outbound, to_outbound_size),
                 asio::bind_cancellation_slot(directions.ways[1].cancel.slot(),
                                              DirectionEnded{&directions, 1}));
  co_await both_ended(directions);

  // The first failure in completion order decides; the direction it
  // cancelled ends with operation_aborted, which is not looked at.
  for (const std::size_t index : directions.order) {
    Direction& way = directions.ways[index];
    if (way.thrown) std::rethrow_exception(way.thrown);
    if (!way.result) co_return std::unexpected(std::move(way.result.error()));
  }
  co_return base::IoResult<void>{};
}

}  // namespace

CopyPlan CopyPlan::proxied(std::size_t outbound_read_size, std::size_t outbound_write_size,
                           base::Clock& clock) {
  CopyPlan plan;
  plan.mode = Mode::Proxied;
  plan.to_client_size = outbound_read_size != 0 ? outbound_read_size : kDefaultOutboundCopySize;
  plan.to_outbound_size = outbound_write_size != 0 ? outbound_write_size : kDefaultOutboundCopySize;
  plan.clock = &clock;
  return plan;
}

base::IoError write_zero_byte() {
  return base::IoError::custom(base::IoKind::WriteZero, "write zero byte into writer");
}

asio::awaitable<base::IoResult<void>> relay_bidirectional(base::ByteStream& client,
                                                          base::ByteStream& outbound,
                                                          CopyPlan plan) {
  if (plan.mode == CopyPlan::Mode::Proxied) {
    auto first = co_await send_first_data(client, outbound, *plan.clock);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (*first == FirstData::ClientEnded) co_return base::IoResult<void>{};
  }
  co_return co_await copy_both_ways(client, outbound, plan.to_client_size, plan.to_outbound_size);
}

}  // namespace tarnix::core::proxy
