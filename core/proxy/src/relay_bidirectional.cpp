#include "core/proxy/relay_bidirectional.hpp"

#include <array>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

#include "base/buffer_pool.hpp"

namespace tarnix::core::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kFirstDataSize = 4096;
constexpr std::chrono::milliseconds kFirstDataWait{500};

enum class FirstData { Sent, ClientEnded };

// The first client bytes, or the bare protocol header after 500 ms of
// silence. The buffer lives in this frame and is gone before copying starts.
asio::awaitable<IoResult<FirstData>> send_first_data(ByteStream& client, ByteStream& outbound,
                                                     base::Clock& clock) {
  std::array<std::uint8_t, kFirstDataSize> storage;
  const base::MutableByteSpan buf(storage);
  // Data that is there already needs no timer.
  std::expected<IoResult<std::size_t>, base::TimedOut> read = std::unexpected(base::TimedOut{});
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
    if (*put == 0) co_return std::unexpected(IoError(IoKind::WriteZero));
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
asio::awaitable<IoResult<std::size_t>> forward_once(ByteStream& from, ByteStream& to,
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
asio::awaitable<IoResult<void>> finish_one_way(ByteStream& to) {
  auto flushed = co_await to.flush();
  if (!flushed) co_return flushed;
  co_return co_await to.shutdown();
}

// A coroutine frame keeps every local and every awaited result for the
// copy's whole life, and a copy may wait for hours: the loop awaits only
// readability and one step, whose own frame is gone while the copy waits.
asio::awaitable<IoResult<void>> copy_one_way(ByteStream& from, ByteStream& to, std::size_t size) {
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

// Cancels the other direction as soon as one fails.
struct OnFirstFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                       const IoResult<void>& result) const {
    return thrown || !result ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

asio::awaitable<IoResult<void>> copy_both_ways(ByteStream& client, ByteStream& outbound,
                                               std::size_t to_client_size,
                                               std::size_t to_outbound_size) {
  // Both directions run on this task's executor (its loop or strand), so they
  // never run at the same time and share nothing but the streams.
  auto ex = co_await asio::this_coro::executor;
  auto [order, down_thrown, down, up_thrown, up] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, copy_one_way(outbound, client, to_client_size), asio::deferred),
          asio::co_spawn(ex, copy_one_way(client, outbound, to_outbound_size), asio::deferred))
          .async_wait(OnFirstFailure{}, asio::use_awaitable);

  // The first failure in completion order decides; the direction it
  // cancelled ends with operation_aborted, which is not looked at.
  for (const std::size_t index : order) {
    const std::exception_ptr& thrown = index == 0 ? down_thrown : up_thrown;
    IoResult<void>& result = index == 0 ? down : up;
    if (thrown) std::rethrow_exception(thrown);
    if (!result) co_return std::unexpected(std::move(result.error()));
  }
  co_return IoResult<void>{};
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

IoError write_zero_byte() {
  return IoError::custom(IoKind::WriteZero, "write zero byte into writer");
}

asio::awaitable<IoResult<void>> relay_bidirectional(ByteStream& client, ByteStream& outbound,
                                                    CopyPlan plan) {
  if (plan.mode == CopyPlan::Mode::Proxied) {
    auto first = co_await send_first_data(client, outbound, *plan.clock);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (*first == FirstData::ClientEnded) co_return IoResult<void>{};
  }
  co_return co_await copy_both_ways(client, outbound, plan.to_client_size, plan.to_outbound_size);
}

}  // namespace tarnix::core::proxy
