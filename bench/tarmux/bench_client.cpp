/*
 * Runs one client measurement from start to finish: it opens the shared connection if the
 * transport needs one, starts one coroutine per stream, joins them all and sums what they moved.
 * Opener hides the transport, so the upload, download and open workers see only a ByteStream and
 * follow the same pattern of open, write, shutdown and drain. All coroutines run on the loop that
 * run_client drives and pass errors along as strings. Session and tunnel are set up before the
 * clocks start, so the sample covers only the streams themselves.
 */
#include "bench_client.hpp"

#include <sys/resource.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "core/relay/tarmux_connect.hpp"
#include "core/relay/tarwan_connect.hpp"
#include "core/relay/tarwan_registry.hpp"
#include "core/relay/tcp_stream.hpp"
#include "stream_command.hpp"

namespace tarnix::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::ByteStream;
using base::IoResult;
using Result = std::expected<ClientSample, std::string>;

constexpr std::size_t kIoChunk = 65536;
constexpr std::size_t kEchoMessage = 64;

// Counts the CPU time of the whole process, all threads together, so only the difference of two
// readings means anything for one measurement.
double cpu_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What a worker moved.
struct Moved {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};
using WorkerResult = std::expected<Moved, std::string>;

asio::awaitable<IoResult<std::unique_ptr<ByteStream>>> connect_tcp(const tcp::endpoint& to) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::IoError::other("connect: " + ec.message()));
  // The result of setting the option is left unread: a socket without it still works, just with
  // small writes possibly delayed.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::make_unique<core::relay::TcpStream>(std::move(socket));
}

// The tarwan leaf of the options, to the server through their gateway.
std::expected<core::config::TarwanLeaf, std::string> tarwan_leaf_of(const ClientOptions& options,
                                                                    const tcp::endpoint& server) {
  core::config::TarwanLeaf leaf;
  leaf.addr = core::Address::ip(server.address(), server.port());
  // The last colon separates address and port. Without one, substr takes the whole string and the
  // npos test below rejects it before the port is parsed. A port that is not a number makes stoul
  // throw, which run_client reports as an exception.
  const auto colon = options.gateway.rfind(':');
  boost::system::error_code ec;
  const auto gateway = asio::ip::make_address(options.gateway.substr(0, colon), ec);
  if (colon == std::string::npos || ec) return std::unexpected("bad gateway " + options.gateway);
  leaf.server = core::Address::ip(
      gateway, static_cast<std::uint16_t>(std::stoul(options.gateway.substr(colon + 1))));
  leaf.username = options.user;
  leaf.password = options.password;
  leaf.salt = options.salt;
  if (options.cipher == "none") {
    leaf.encrypt = core::config::TarwanCipherMode::none;
  } else if (options.cipher == "xor") {
    leaf.encrypt = core::config::TarwanCipherMode::xor_;
  } else if (options.cipher == "aes") {
    leaf.encrypt = core::config::TarwanCipherMode::aes;
  } else {
    return std::unexpected("bad cipher " + options.cipher);
  }
  return leaf;
}

// Opens the streams of the measurement: a tarmux stream of the one session,
// a TCP connection through the tarwan tunnel, or a plain TCP connection.
struct Opener {
  Transport transport;
  tcp::endpoint server;
  // Null unless the transport is Tarmux; all workers then open their streams on this one session.
  core::tarmux::TarmuxSessionRef session;
  core::config::TarwanLeaf leaf;
  core::relay::LeafContext context;
  // Held for the whole measurement, so that the tunnel stays open between
  // streams.
  core::relay::TarwanTunnelRef tunnel;

  // Connects anew for Tcp and Tarwan, but only adds a stream to the existing session for Tarmux.
  // The result is always an owned ByteStream, so a worker closes its stream by letting the pointer
  // go out of scope.
  asio::awaitable<IoResult<std::unique_ptr<ByteStream>>> open() const {
    if (transport == Transport::Tcp) co_return co_await connect_tcp(server);
    if (transport == Transport::Tarwan) {
      auto stream = co_await core::relay::connect_tarwan_tcp(leaf, context);
      if (!stream) co_return std::unexpected(std::move(stream.error()));
      co_return std::make_unique<core::relay::TarwanTcpStream>(std::move(*stream));
    }
    auto stream = co_await core::tarmux::open_tarmux_stream(session);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return std::make_unique<core::tarmux::TarmuxStream>(std::move(*stream));
  }
};

// Reads to the end of the stream; the number of bytes read.
asio::awaitable<IoResult<std::uint64_t>> drain(ByteStream& stream, base::Bytes& buffer) {
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return total;
    total += *n;
  }
}

// Sends the sink command and the payload, ends its own side, then reads until the server ends too.
// That last wait keeps the worker running until the server has taken everything in, rather than
// until the last write was merely buffered. With bytes = 65536, left starts at 65537: the first
// write carries the command and 65535 payload bytes, the second the one byte left.
asio::awaitable<WorkerResult> upload(const Opener& opener, std::uint64_t bytes) {
  auto stream = co_await opener.open();
  if (!stream) co_return std::unexpected("open: " + stream.error().display());
  ByteStream& s = **stream;
  base::Bytes block(kIoChunk, 0x5a);
  block[0] = kSink;
  // The command byte goes with the first block.
  std::uint64_t left = bytes + 1;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    auto written = co_await base::write_all(s, base::ByteSpan(block.data(), n));
    if (!written) co_return std::unexpected("write: " + written.error().display());
    // Only the first block carries the command; from here on the block is pure payload.
    block[0] = 0x5a;
    left -= n;
  }
  auto shut = co_await s.shutdown();
  if (!shut) co_return std::unexpected("shutdown: " + shut.error().display());
  auto rest = co_await drain(s, block);
  if (!rest) co_return std::unexpected("read: " + rest.error().display());
  co_return Moved{1, bytes};
}

asio::awaitable<WorkerResult> download(const Opener& opener, std::uint64_t bytes) {
  auto stream = co_await opener.open();
  if (!stream) co_return std::unexpected("open: " + stream.error().display());
  ByteStream& s = **stream;
  // The command is the op byte followed by the length, most significant byte first: for bytes =
  // 258, command[7] is 1, command[8] is 2 and the bytes between are 0.
  std::array<std::uint8_t, kSourceCommandSize> command{kSource};
  for (int i = 0; i < 8; ++i)
    command[8 - i] = static_cast<std::uint8_t>(bytes >> (8 * i));
  auto written = co_await base::write_all(s, command);
  if (!written) co_return std::unexpected("write: " + written.error().display());
  // Nothing more is sent after the command, so this side ends at once. The plain server reads on
  // to the client's end before it finishes its connection.
  auto shut = co_await s.shutdown();
  if (!shut) co_return std::unexpected("shutdown: " + shut.error().display());
  base::Bytes buffer(kIoChunk);
  auto got = co_await drain(s, buffer);
  if (!got) co_return std::unexpected("read: " + got.error().display());
  // drain stops at the stream's end whatever came before it, so a stream cut off early, or one
  // that is too long, shows only in this comparison.
  if (*got != bytes) co_return std::unexpected("short download");
  co_return Moved{1, bytes};
}

// Short streams one after another: open, a 64-byte message, its echo, the
// end both ways.
asio::awaitable<WorkerResult> open_streams(const Opener& opener,
                                           std::chrono::steady_clock::time_point until) {
  // One byte longer than the echo, because the server takes the command byte for itself and sends
  // back only the 64 bytes after it.
  base::Bytes message(kEchoMessage + 1, 0x41);
  message[0] = kEcho;
  base::Bytes echoed(kEchoMessage);
  base::Bytes rest(256);
  Moved moved;
  // The deadline is tested only between streams. A stream begun just before it still runs to its
  // end and is counted, so the wall time can exceed the seconds asked for.
  while (std::chrono::steady_clock::now() < until) {
    auto stream = co_await opener.open();
    if (!stream) co_return std::unexpected("open: " + stream.error().display());
    ByteStream& s = **stream;
    auto written = co_await base::write_all(s, message);
    if (!written) co_return std::unexpected("write: " + written.error().display());
    auto read = co_await base::read_exact(s, echoed);
    if (!read) co_return std::unexpected("echo: " + read.error().display());
    auto shut = co_await s.shutdown();
    if (!shut) co_return std::unexpected("shutdown: " + shut.error().display());
    auto end = co_await drain(s, rest);
    // Even one byte after the echo counts as a failure, as does a read error in place of the end.
    if (!end || *end != 0) co_return std::unexpected("no clean end after the echo");
    ++moved.count;
    moved.bytes += kEchoMessage;
  }
  co_return moved;
}

asio::awaitable<Result> measure(ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code bad_host;
  const tcp::endpoint server(asio::ip::make_address(options.host, bad_host), options.port);
  if (bad_host) co_return std::unexpected("bad host " + options.host);
  // The workers take this by reference, so it must stay in this coroutine's frame until the last
  // of them is joined.
  Opener opener{options.transport, server, nullptr, {}, {}, nullptr};
  if (options.transport == Transport::Tarwan) {
    auto leaf = tarwan_leaf_of(options, server);
    if (!leaf) co_return std::unexpected(leaf.error());
    opener.leaf = std::move(*leaf);
    // Opened once here and kept in opener.tunnel. Without that reference, the first stream would
    // also pay for the tunnel's setup.
    auto tunnel = co_await core::relay::TarwanRegistry::process()->tunnel_for(
        core::relay::tarwan_tunnel_key(opener.leaf),
        std::make_shared<const core::relay::LeafContext>(opener.context));
    if (!tunnel) co_return std::unexpected("tunnel: " + tunnel.error().display());
    opener.tunnel = std::move(*tunnel);
  }
  if (options.transport == Transport::Tarmux) {
    auto inner = co_await connect_tcp(server);
    if (!inner) co_return std::unexpected(inner.error().display());
    core::tarmux::TarmuxConfig config;
    config.psk = "tarmux bench";
    // An equal minimum and maximum leave no choice of padding length, which lets the server skip
    // the header by a fixed byte count.
    config.padding_min = config.padding_max = options.padding;
    config.max_stream_window_size = options.window;
    auto session = co_await core::relay::start_tarmux_connection(
        std::move(*inner), config, std::make_shared<base::SteadyClock>());
    if (!session) co_return std::unexpected("session: " + session.error().display());
    opener.session = std::move(*session);
  }

  // Both clocks start after the setup above and before the first worker is spawned.
  const double cpu_start = cpu_now();
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(options.seconds));
  std::vector<base::Task<WorkerResult>> workers;
  // With 10 bytes and 3 streams the shares are 4, 3 and 3. Zero streams skip the loop, so the
  // division by the stream count is never reached.
  for (std::size_t i = 0; i < options.streams; ++i) {
    // The bytes split evenly; the first streams take the remainder.
    const std::uint64_t share =
        options.bytes / options.streams + (i < options.bytes % options.streams ? 1 : 0);
    switch (options.job) {
      case Job::Upload:
        workers.push_back(base::spawn(ex, upload(opener, share)));
        break;
      case Job::Download:
        workers.push_back(base::spawn(ex, download(opener, share)));
        break;
      case Job::Open:
        workers.push_back(base::spawn(ex, open_streams(opener, until)));
        break;
    }
  }
  ClientSample sample;
  std::optional<std::string> failure;
  // Joins go on after a failure, since the remaining workers still use opener. If several fail,
  // the last one in stream order is reported.
  for (auto& worker : workers) {
    auto joined = co_await worker.join();
    if (!joined) {
      failure = "worker ended early";
    } else if (!*joined) {
      failure = joined->error();
    } else {
      sample.count += (*joined)->count;
      sample.bytes += (*joined)->bytes;
    }
  }
  sample.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sample.cpu_seconds = cpu_now() - cpu_start;
  if (failure) co_return std::unexpected(*failure);
  co_return sample;
}

}  // namespace

// Blocks the calling thread until the measurement is over. Bad options, failed connections and
// standard exceptions all come back as the error string.
Result run_client(const ClientOptions& options) {
  asio::io_context loop(1);
  std::optional<Result> result;
  std::exception_ptr thrown;
  // Stops at the measurement's end: a tarwan tunnel's task would keep the
  // loop running after it.
  asio::co_spawn(loop, measure(options), [&](std::exception_ptr e, Result r) {
    thrown = e;
    result = std::move(r);
    loop.stop();
  });
  loop.run();
  // Tested before the result: when the coroutine throws, the handler still gets a default Result,
  // which would otherwise pass for a successful sample of zeros.
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("exception: ") + e.what());
    }
  }
  // Reached when the loop runs out of work before the handler was called.
  if (!result) return std::unexpected("the loop ended early");
  return std::move(*result);
}

}  // namespace tarnix::bench
