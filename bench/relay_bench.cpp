// Throughput of the two-way copy over loopback TCP: an application writes
// 8 MiB per iteration into one socket pair, the copy moves it to a second
// pair, and a reader drains the far end. The raw loop is the floor to compare
// with: Asio's own read_some/write on the sockets (8 KiB, and 16 KiB for the
// sizes of a Shadowsocks AEAD outbound), no stream interface, no flush. All on
// one thread, like one connection's task.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

#include "core/proxy/counted_stream.hpp"
#include "core/proxy/relay_bidirectional.hpp"
#include "core/relay/tcp_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tarnix;

// Each run builds its own event loop and drives it with coroutines on the calling thread. drive
// connects two loopback pairs, hands the inner ends to a detached copier picked by Copier, and
// then awaits pump, which pushes data in at app and collects it at sink. After the timed loop,
// drive shuts down the sending side of both outer sockets so that the copier meets the end of each
// direction, and waits for the far ends to close in turn.
constexpr std::size_t kChunk = 8 << 20;

enum class Copier { Raw, Raw16k, Plain, ProxiedCounted };

// Connecting before accepting works on one thread because the acceptor is already listening: the
// kernel completes the handshake and queues the connection until async_accept takes it. Port 0
// lets the system pick a free port, which local_endpoint then reports.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket near(ex);
  co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket far = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair(std::move(near), std::move(far));
}

asio::awaitable<void> raw_one_way(tcp::socket& from, tcp::socket& to, std::size_t size) {
  std::vector<std::uint8_t> buf(size);
  for (;;) {
    auto [ec, n] =
        co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // End of stream arrives here as an error too. Leaving the loop leads to the shutdown below,
    // which passes the end on to the other side while the opposite direction keeps running.
    if (ec) break;
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::use_awaitable);
  }
  to.shutdown(tcp::socket::shutdown_send);
}

// Takes the sockets by value so that they live in this coroutine's frame. Both directions hold
// references to them, so the frame has to last until wait_for_all reports that the two have ended.
asio::awaitable<void> raw_copy(tcp::socket a, tcp::socket b, std::size_t size) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, raw_one_way(a, b, size), asio::deferred),
      asio::co_spawn(ex, raw_one_way(b, a, size), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

asio::awaitable<void> relay_copy(tcp::socket a, tcp::socket b, Copier copier, base::Clock& clock) {
  core::relay::TcpStream client(std::move(a));
  std::unique_ptr<base::ByteStream> outbound =
      std::make_unique<core::relay::TcpStream>(std::move(b));
  core::proxy::CopyPlan plan = core::proxy::CopyPlan::plain();
  if (copier == Copier::ProxiedCounted) {
    // The counting wrapper takes over the TcpStream that outbound held, so the relay below sees
    // one stream in either case.
    outbound = std::make_unique<core::proxy::CountedStream>(
        std::move(outbound), std::make_shared<core::app::TrafficCounters>());
    plan = core::proxy::CopyPlan::proxied(131072, 114681, clock);
  }
  auto done = co_await core::proxy::relay_bidirectional(client, *outbound, plan);
  benchmark::DoNotOptimize(done);
}

asio::awaitable<void> pump(benchmark::State& state, tcp::socket& app, tcp::socket& sink) {
  const std::vector<std::uint8_t> data(kChunk, 0xA5);
  std::vector<std::uint8_t> got(kChunk);
  for (auto _ : state) {
    // Write and read must run together: awaiting the write alone could stall once the socket
    // buffers on the path are full, as nobody would drain sink. async_read completes only with got
    // full, so an iteration ends when its 8 MiB have crossed the copier.
    co_await asio::experimental::make_parallel_group(
        asio::async_write(app, asio::buffer(data), asio::deferred),
        asio::async_read(sink, asio::buffer(got), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
}

asio::awaitable<void> drive(benchmark::State& state, Copier copier, base::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto [app, copy_in] = co_await tcp_pair();
  auto [copy_out, sink] = co_await tcp_pair();
  if (copier == Copier::Raw || copier == Copier::Raw16k) {
    // 16383 is 0x3FFF, the largest payload of a Shadowsocks AEAD chunk, one byte short of 16 KiB.
    const std::size_t size = copier == Copier::Raw ? 8192 : 16383;
    asio::co_spawn(ex, raw_copy(std::move(copy_in), std::move(copy_out), size), asio::detached);
  } else {
    asio::co_spawn(ex, relay_copy(std::move(copy_in), std::move(copy_out), copier, clock),
                   asio::detached);
  }
  co_await pump(state, app, sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  // Both directions need an end: app's shutdown finishes the forward copy, sink's the backward
  // one.
  app.shutdown(tcp::socket::shutdown_send);
  sink.shutdown(tcp::socket::shutdown_send);
  std::vector<std::uint8_t> rest(64);
  boost::system::error_code ec;
  // No more data is due, so this read waits for the end of stream; redirect_error stores that in
  // ec instead of throwing.
  co_await asio::async_read(sink, asio::buffer(rest),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_await asio::async_read(app, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
}

void copy_throughput(benchmark::State& state, Copier copier) {
  asio::io_context context(1);
  base::SteadyClock clock;
  asio::co_spawn(context, drive(state, copier, clock), asio::detached);
  // Returns once no coroutine has work left, which keeps state and clock alive for as long as the
  // coroutines refer to them.
  context.run();
}

// Wall time is the base for the rate, so time spent waiting on the sockets counts as well as CPU
// time.
BENCHMARK_CAPTURE(copy_throughput, raw_asio_loop, Copier::Raw)->UseRealTime();
BENCHMARK_CAPTURE(copy_throughput, raw_asio_loop_16k, Copier::Raw16k)->UseRealTime();
BENCHMARK_CAPTURE(copy_throughput, relay_plain, Copier::Plain)->UseRealTime();
BENCHMARK_CAPTURE(copy_throughput, relay_proxied_counted, Copier::ProxiedCounted)->UseRealTime();

}  // namespace
