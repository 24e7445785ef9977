/*
 * Measures 64-byte echoes in two ways, as new connections per second and as round-trip percentiles
 * on one connection, and also holds many connections open at once. All three tests send an echo
 * header first and check the returned bytes in round_trip. The rate test leaves threads and timing
 * to run_closed_loop, while the idle test starts its own openers and keeps their connections until
 * stdin lets it finish.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client_tests.hpp"
#include "wire.hpp"

namespace tarnix::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kEchoSize = 64;
constexpr int kWarmUpRounds = 100;

// A 64-byte message that differs from cycle to cycle, so a reply that is
// stale or from another connection is caught.
void fill_message(std::span<unsigned char> out, std::uint64_t seq) {
  // The number's eight bytes repeat through the buffer, low byte first, each with its position
  // added. For seq 0x0102, byte 0 is 0x02, byte 1 is 0x01 + 1 = 0x02 and byte 8 is 0x02 + 8 =
  // 0x0a.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>((seq >> (8 * (i % 8))) + i);
  }
}

std::expected<void, std::string> round_trip(Conn& conn, std::span<const unsigned char> message,
                                            std::span<unsigned char> reply) {
  if (auto w = conn.write_all(message); !w) return w;
  if (auto r = conn.read_exact(reply); !r) return r;
  // The reply is compared with the tail of the message, since a message may start with a header
  // that the origin does not echo. The reply must therefore be no longer than the message.
  if (!std::equal(reply.begin(), reply.end(), message.end() - reply.size())) {
    return std::unexpected(std::string("echo came back changed"));
  }
  return {};
}

// One connection of the rate test: connect, header and message in one write,
// the echo back, close.
std::expected<void, std::string> rate_cycle(const Route& route, std::uint64_t seq) {
  auto conn = Conn::open(route, true);
  if (!conn) return std::unexpected(conn.error());
  std::array<unsigned char, kHeaderSize + kEchoSize> message{};
  auto header = encode_header(kOpEcho, 0);
  std::copy(header.begin(), header.end(), message.begin());
  fill_message(std::span(message).subspan(kHeaderSize), seq);
  std::array<unsigned char, kEchoSize> reply{};
  return round_trip(*conn, message, reply);
}

double percentile_us(const std::vector<std::int64_t>& sorted_ns, double p) {
  // Nearest rank: the smallest sample with at least p of all at or below it.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted_ns.size())));
  // With 150 samples and p = 0.99 the rank is ceil(148.5) = 149, so index 148. The clamp needs at
  // least one sample, as its lower bound is 1.
  auto index = std::clamp<std::size_t>(rank, 1, sorted_ns.size()) - 1;
  return static_cast<double>(sorted_ns[index]) / 1000.0;
}

}  // namespace

std::expected<void, std::string> run_rate(const Route& route, unsigned clients, double seconds) {
  auto totals = run_closed_loop(clients, seconds, [&](unsigned client, std::uint64_t round) {
    // The client number sits above bit 40, so clients do not share sequence numbers until one of
    // them passes 2^40 rounds. Client 3 in round 5 sends 3 * 2^40 + 5.
    auto result = rate_cycle(route, (std::uint64_t{client} << 40) + round);
    return result ? CycleResult{1, std::nullopt} : CycleResult{0, result.error()};
  });
  const std::uint64_t n = totals.completed;
  const std::uint64_t f = totals.failed;
  const std::string& first_error = totals.first_error;
  auto json = fmt::format(
      R"({{"test":"rate","clients":{},"seconds":{},"connections":{},"per_second":{:.1f},"failures":{}}})",
      clients, seconds, n, static_cast<double>(n) / seconds, f);
  // Integer form of f / (n + f) > 1%: 10 failures in 1000 pass, 11 do not. If everything failed,
  // this returns first and carries the first error, so the n == 0 check below is left with runs
  // that counted nothing at all.
  if (f * 100 > n + f) {
    return std::unexpected(
        fmt::format("more than 1% of connections failed (first: {}): {}", first_error, json));
  }
  if (n == 0) return std::unexpected(std::string("no connection completed"));
  if (f > 0) fmt::print(stderr, "rate: {} failed connections, first: {}\n", f, first_error);
  print_result(json);
  return {};
}

std::expected<void, std::string> run_latency(const Route& route, std::uint64_t count) {
  auto conn = Conn::open(route, true);
  if (!conn) return std::unexpected(conn.error());
  // The header goes out once; from here on the origin echoes whatever it reads, so each round
  // sends only the message.
  if (auto w = conn->write_all(encode_header(kOpEcho, 0)); !w) return w;

  std::array<unsigned char, kEchoSize> message{};
  std::array<unsigned char, kEchoSize> reply{};
  std::uint64_t seq = 0;
  // These rounds are checked but not timed. The sequence number runs on into the measured rounds,
  // so no message repeats.
  for (int i = 0; i < kWarmUpRounds; ++i) {
    fill_message(message, seq++);
    if (auto r = round_trip(*conn, message, reply); !r) return r;
  }
  std::vector<std::int64_t> samples_ns;
  samples_ns.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    fill_message(message, seq++);
    // The message is filled before the clock starts, so a sample covers the write, the read and
    // the comparison.
    auto begin = Clock::now();
    auto r = round_trip(*conn, message, reply);
    auto end = Clock::now();
    if (!r) return r;
    samples_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count());
  }
  std::sort(samples_ns.begin(), samples_ns.end());
  print_result(fmt::format(R"({{"test":"latency","count":{},"p50_us":{:.2f},"p99_us":{:.2f}}})",
                           count, percentile_us(samples_ns, 0.50),
                           percentile_us(samples_ns, 0.99)));
  return {};
}

std::expected<void, std::string> run_idle(const Route& route, unsigned connections) {
  // Each index is handed out once by next++, so the openers write to separate elements without a
  // lock. The connections stay open until this function returns.
  std::vector<std::optional<Conn>> conns(connections);
  std::atomic<unsigned> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::string first_error;

  // A few openers at once, so thousands of connections through a proxy do
  // not take thousands of sequential round trips.
  unsigned openers = std::min(connections, 16u);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < openers; ++t) {
    threads.emplace_back([&] {
      for (unsigned i = next++; i < connections && !stop; i = next++) {
        auto opened = [&]() -> std::expected<Conn, std::string> {
          auto conn = Conn::open(route, true);
          if (!conn) return conn;
          std::array<unsigned char, kHeaderSize + 1> message{};
          auto header = encode_header(kOpEcho, 0);
          std::copy(header.begin(), header.end(), message.begin());
          message.back() = static_cast<unsigned char>(i);
          std::array<unsigned char, 1> reply{};
          if (auto r = round_trip(*conn, message, reply); !r) return std::unexpected(r.error());
          return conn;
        }();
        if (!opened) {
          // Keeps the other openers from claiming further indexes; a connection already being
          // opened still runs to its end.
          stop = true;
          std::lock_guard lock(mutex);
          if (first_error.empty()) {
            first_error = fmt::format("connection {}: {}", i + 1, opened.error());
          }
          return;
        }
        conns[i] = std::move(*opened);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  if (!first_error.empty()) return std::unexpected(first_error);

  print_result(fmt::format(R"({{"test":"idle","open":{}}})", connections));
  // Holds the connections until a newline or end of input on stdin, so the caller decides how long
  // they stay idle.
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
  return {};
}

}  // namespace tarnix::bench
