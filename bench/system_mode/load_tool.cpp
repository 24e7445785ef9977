// tarnix_load: the load generator of the system-mode comparison and the
// origin it talks to.
//
//   tarnix_load origin --listen IP:PORT [--threads N]
//   tarnix_load client --target IP:PORT [PATH] --test down|up --bytes N [--streams K]
//   tarnix_load client ... --test rate --clients C --seconds S
//   tarnix_load client ... --test latency --count N
//   tarnix_load client ... --test idle --connections N
//   tarnix_load client ... --test udp --size N --seconds S --window W|--rate PPS
//   tarnix_load client ... --test http --clients C --seconds S [--requests K]
//                          [--close yes|no] [--size N]
//   tarnix_load udp-echo --listen IP:PORT
//
// PATH is nothing (straight to the origin), --socks IP:PORT (a SOCKS5 proxy),
// --http-proxy IP:PORT (an HTTP proxy; the http test only) or
// --shadowsocks IP:PORT --method M --password P (the load speaks
// Shadowsocks to that server itself; M is aes-128-gcm, aes-256-gcm or
// chacha20-ietf-poly1305), which shows what the server lets through without
// any client in front of it. The udp test sends numbered datagrams to a UDP
// echo (udp-echo) on the same three paths: straight, through the SOCKS5
// proxy's UDP relay, or as Shadowsocks UDP to the server (udp_load.hpp).
//
// A client test prints one JSON line on stdout; any failure goes to stderr
// with exit status 1.

#include <fmt/format.h>
#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "client_tests.hpp"
#include "endpoint.hpp"
#include "origin.hpp"
#include "udp_load.hpp"
#include "wire.hpp"

namespace tarnix::bench {
namespace {

constexpr std::string_view kUsage =
    "usage: tarnix_load origin --listen IP:PORT [--threads N]\n"
    "       tarnix_load client --target IP:PORT [PATH] --test down|up --bytes N [--streams K]\n"
    "       tarnix_load client --target IP:PORT [PATH] --test rate --clients C --seconds S\n"
    "       tarnix_load client --target IP:PORT [PATH] --test latency --count N\n"
    "       tarnix_load client --target IP:PORT [PATH] --test idle --connections N\n"
    "       tarnix_load client --target IP:PORT [PATH] --test udp --size N --seconds S\n"
    "                          --window W|--rate PPS\n"
    "       tarnix_load client --target IP:PORT [PATH] --test http --clients C --seconds S\n"
    "                          [--requests K] [--close yes|no] [--size N]\n"
    "       tarnix_load udp-echo --listen IP:PORT\n"
    "PATH: --socks IP:PORT, --http-proxy IP:PORT (http test only), or\n"
    "      --shadowsocks IP:PORT --method M --password P\n"
    "      (M: aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)\n";

using Error = std::string;

// The command line after the mode word, kept as text and converted only when a test asks for a
// value. Each getter names the option in its error, so callers can pass the error up unchanged.
class Options {
 public:
  static std::expected<Options, Error> parse(int argc, char** argv,
                                             const std::set<std::string_view>& known) {
    Options options;
    // Options start at argv[2], after the program name and the mode, and always come in pairs of
    // name and value.
    for (int i = 2; i < argc; i += 2) {
      std::string_view key = argv[i];
      if (!known.contains(key)) return std::unexpected(fmt::format("unknown option {}", key));
      if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", key));
      // An option given twice keeps its last value.
      options.values_[std::string(key)] = argv[i + 1];
    }
    return options;
  }

  // The returned view points into values_, so it must not outlive this object.
  std::optional<std::string_view> get(std::string_view key) const {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  std::expected<std::string_view, Error> required(std::string_view key) const {
    auto value = get(key);
    if (!value) return std::unexpected(fmt::format("{} is required", key));
    return *value;
  }

  // A positive whole number; K, M and G multiply by powers of 1024.
  std::expected<std::uint64_t, Error> count(std::string_view key,
                                            std::optional<std::uint64_t> fallback) const {
    // An absent option gives the fallback, or an error when there is none. A present but malformed
    // one is always an error and never falls back.
    auto value = get(key);
    if (!value) {
      if (fallback) return *fallback;
      return std::unexpected(fmt::format("{} is required", key));
    }
    std::string_view text = *value;
    std::uint64_t scale = 1;
    if (!text.empty()) {
      switch (text.back()) {
        case 'K':
          scale = 1ull << 10;
          break;
        case 'M':
          scale = 1ull << 20;
          break;
        case 'G':
          scale = 1ull << 30;
          break;
      }
      // A lone "K" leaves empty text here, which from_chars then rejects.
      if (scale != 1) text.remove_suffix(1);
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be digits, so "12x" and "-5" fail. The last test keeps n * scale from
    // wrapping: with G the largest accepted n is 2^34 - 1. "64K" gives 64 * 1024 = 65536.
    if (ec != std::errc{} || end != text.data() + text.size() || n == 0 || n > UINT64_MAX / scale) {
      return std::unexpected(
          fmt::format("{} wants a positive whole number, not {:?}", key, *value));
    }
    return n * scale;
  }

  std::expected<double, Error> seconds(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    double s = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), s);
    // Written as !(s > 0) so that NaN, which from_chars can parse and which compares false with
    // everything, is refused along with zero and negatives.
    if (ec != std::errc{} || end != value->data() + value->size() || !(s > 0)) {
      return std::unexpected(fmt::format("{} wants a positive number, not {:?}", key, *value));
    }
    return s;
  }

 private:
  std::map<std::string, std::string> values_;
};

std::expected<void, Error> origin_main(int argc, char** argv) {
  auto options = Options::parse(argc, argv, {"--listen", "--threads"});
  if (!options) return std::unexpected(options.error());
  auto listen_text = options->required("--listen");
  if (!listen_text) return std::unexpected(listen_text.error());
  auto listen = parse_endpoint(*listen_text);
  if (!listen) return std::unexpected(listen.error());
  // hardware_concurrency may return 0 when the count is unknown; max still gives one worker.
  auto threads = options->count("--threads", std::max(1u, std::thread::hardware_concurrency()));
  if (!threads) return std::unexpected(threads.error());
  if (*threads > 1024) return std::unexpected(std::string("--threads: at most 1024"));
  return run_origin(*listen, static_cast<unsigned>(*threads));
}

// Works in three steps: parse the options, build the route from target and proxy, then check the
// options of the chosen test and run it. Nothing connects before the test's own options have been
// checked. An option that is known but belongs to another test is accepted and ignored.
std::expected<void, Error> client_main(int argc, char** argv) {
  auto options = Options::parse(
      argc, argv,
      {"--target", "--socks", "--shadowsocks", "--method", "--password", "--http-proxy", "--test",
       "--bytes", "--streams", "--clients", "--seconds", "--count", "--connections", "--size",
       "--window", "--rate", "--requests", "--close"});
  if (!options) return std::unexpected(options.error());
  auto target_text = options->required("--target");
  if (!target_text) return std::unexpected(target_text.error());
  auto target = parse_endpoint(*target_text);
  if (!target) return std::unexpected(target.error());
  // With all three proxies empty the route leads straight to the target. The checks below let at
  // most one of them be set.
  Route route{*target, std::nullopt, std::nullopt, std::nullopt};
  if (auto socks_text = options->get("--socks")) {
    auto socks = parse_endpoint(*socks_text);
    if (!socks) return std::unexpected(socks.error());
    route.socks = *socks;
  }
  if (auto server_text = options->get("--shadowsocks")) {
    // The SOCKS5 option has been handled already, so looking at the route is enough to find the
    // conflict.
    if (route.socks)
      return std::unexpected(std::string("--socks and --shadowsocks exclude each other"));
    auto server = parse_endpoint(*server_text);
    if (!server) return std::unexpected(server.error());
    auto method = options->required("--method");
    if (!method) return std::unexpected(method.error());
    auto password = options->required("--password");
    if (!password) return std::unexpected(password.error());
    auto shadowsocks = make_shadowsocks_server(*server, *target, *method, *password);
    if (!shadowsocks) return std::unexpected(shadowsocks.error());
    route.shadowsocks = std::move(*shadowsocks);
  } else if (options->get("--method") || options->get("--password")) {
    // Refused rather than ignored, since otherwise a forgotten --shadowsocks would quietly measure
    // the straight path.
    return std::unexpected(std::string("--method and --password go with --shadowsocks"));
  }
  if (auto proxy_text = options->get("--http-proxy")) {
    // This comes last of the three, so it has to look for both other proxies.
    if (route.socks || route.shadowsocks)
      return std::unexpected(std::string("--http-proxy excludes --socks and --shadowsocks"));
    auto proxy = parse_endpoint(*proxy_text);
    if (!proxy) return std::unexpected(proxy.error());
    route.http_proxy = *proxy;
  }
  auto test = options->required("--test");
  if (!test) return std::unexpected(test.error());
  // Checked once here, so the branches of the other tests need not consider an HTTP proxy.
  if (route.http_proxy && *test != "http")
    return std::unexpected(std::string("--http-proxy goes with --test http"));

  // Thread and descriptor counts are bounded so a typo fails here rather than
  // in the middle of a run.
  constexpr std::uint64_t kMaxThreads = 4096;
  if (*test == "down" || *test == "up") {
    auto bytes = options->count("--bytes", std::nullopt);
    if (!bytes) return std::unexpected(bytes.error());
    auto streams = options->count("--streams", 1);
    if (!streams) return std::unexpected(streams.error());
    if (*streams > kMaxThreads) return std::unexpected(std::string("--streams: at most 4096"));
    // Keeps bytes times streams within 64 bits. With 4 streams the limit is 2^62 - 1 bytes. The
    // division is safe from zero because count never returns it.
    if (*bytes > UINT64_MAX / *streams) return std::unexpected(std::string("--bytes: too large"));
    return run_bulk(route, *test == "down" ? kOpDownload : kOpUpload, *bytes,
                    static_cast<unsigned>(*streams));
  }
  if (*test == "rate") {
    auto clients = options->count("--clients", std::nullopt);
    if (!clients) return std::unexpected(clients.error());
    if (*clients > kMaxThreads) return std::unexpected(std::string("--clients: at most 4096"));
    auto seconds = options->seconds("--seconds");
    if (!seconds) return std::unexpected(seconds.error());
    return run_rate(route, static_cast<unsigned>(*clients), *seconds);
  }
  if (*test == "latency") {
    auto count = options->count("--count", std::nullopt);
    if (!count) return std::unexpected(count.error());
    // run_latency reserves 8 bytes per sample up front, so this limit means about 800 MB.
    if (*count > 100'000'000) return std::unexpected(std::string("--count: at most 100000000"));
    return run_latency(route, *count);
  }
  if (*test == "idle") {
    auto connections = options->count("--connections", std::nullopt);
    if (!connections) return std::unexpected(connections.error());
    // The limit also makes the narrowing to unsigned below lossless.
    if (*connections > 1'000'000) {
      return std::unexpected(std::string("--connections: at most 1000000"));
    }
    return run_idle(route, static_cast<unsigned>(*connections));
  }
  if (*test == "udp") {
    UdpLoad load;
    auto size = options->count("--size", 64);
    if (!size) return std::unexpected(size.error());
    // A larger size is lowered to 1 MiB here instead of being refused: "2M" becomes 1048576.
    load.payload = static_cast<std::size_t>(std::min<std::uint64_t>(*size, 1u << 20));
    auto seconds = options->seconds("--seconds");
    if (!seconds) return std::unexpected(seconds.error());
    load.seconds = *seconds;
    // Window and rate are copied only when given; otherwise load keeps the values it was created
    // with.
    if (options->get("--window")) {
      auto window = options->count("--window", std::nullopt);
      if (!window) return std::unexpected(window.error());
      if (*window > 16384) return std::unexpected(std::string("--window: at most 16384"));
      load.window = *window;
    }
    if (options->get("--rate")) {
      auto rate = options->count("--rate", std::nullopt);
      if (!rate) return std::unexpected(rate.error());
      load.rate = *rate;
    }
    return run_udp(route, load);
  }
  if (*test == "http") {
    HttpLoad load;
    // The target exactly as typed. http_cycle puts it in the Host field and, through an HTTP
    // proxy, in the absolute URI as well.
    load.authority = std::string(*target_text);
    auto clients = options->count("--clients", std::nullopt);
    if (!clients) return std::unexpected(clients.error());
    if (*clients > kMaxThreads) return std::unexpected(std::string("--clients: at most 4096"));
    load.clients = static_cast<unsigned>(*clients);
    auto seconds = options->seconds("--seconds");
    if (!seconds) return std::unexpected(seconds.error());
    load.seconds = *seconds;
    // By default each connection carries a single request, so the test then measures connection
    // setup as much as requests.
    auto requests = options->count("--requests", 1);
    if (!requests) return std::unexpected(requests.error());
    load.per_connection = *requests;
    auto size = options->count("--size", 64);
    if (!size) return std::unexpected(size.error());
    // The origin cuts its answer to one bulk chunk, and the client rejects a body of any other
    // length than it asked for, so the size needs a bound.
    if (*size > 65536) return std::unexpected(std::string("--size: at most 65536"));
    load.size = static_cast<std::size_t>(*size);
    // With "yes", only the last request on a connection asks the server to close it.
    const auto close = options->get("--close").value_or("no");
    if (close != "yes" && close != "no")
      return std::unexpected(std::string("--close wants yes or no"));
    load.close = close == "yes";
    return run_http(route, load);
  }
  return std::unexpected(
      fmt::format("unknown test {:?}: want down, up, rate, latency, idle, udp or http", *test));
}

// Takes no option but the listening address; any other name is refused by parse.
std::expected<void, Error> udp_echo_main(int argc, char** argv) {
  auto options = Options::parse(argc, argv, {"--listen"});
  if (!options) return std::unexpected(options.error());
  auto listen_text = options->required("--listen");
  if (!listen_text) return std::unexpected(listen_text.error());
  auto listen = parse_endpoint(*listen_text);
  if (!listen) return std::unexpected(listen.error());
  return run_udp_echo(*listen);
}

// Idle connections and a busy origin need far more descriptors than the
// usual soft limit.
void raise_descriptor_limit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges. Failure is ignored,
  // and the run goes on with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

void print_result(const std::string& json) {
  std::fputs(json.c_str(), stdout);
  std::fputc('\n', stdout);
  // Stdout is usually fully buffered when it is a pipe. run_idle prints its line and then waits on
  // stdin, so without the flush a caller waiting for that line would wait forever.
  std::fflush(stdout);
}

}  // namespace tarnix::bench

int main(int argc, char** argv) {
  using namespace tarnix::bench;
  // Writing to a connection the peer has closed would otherwise kill the whole process. Ignored,
  // the signal turns into an EPIPE error on that one write, in every thread.
  std::signal(SIGPIPE, SIG_IGN);
  // Must run before any mode opens sockets, or they would still meet the lower limit.
  raise_descriptor_limit();
  // Without arguments the mode is empty, matches no branch and ends in the usage text.
  std::string_view mode = argc > 1 ? argv[1] : "";
  std::expected<void, Error> result;
  if (mode == "origin") {
    result = origin_main(argc, argv);
  } else if (mode == "client") {
    result = client_main(argc, argv);
  } else if (mode == "udp-echo") {
    result = udp_echo_main(argc, argv);
  } else {
    // data() is terminated here because kUsage views a whole string literal; a string_view in
    // general gives no such promise.
    std::fputs(kUsage.data(), stderr);
    return 1;
  }
  // Errors travel up as values from each mode, so they are printed in this one place, with the
  // mode in front.
  if (!result) {
    fmt::print(stderr, "tarnix_load {}: {}\n", mode, result.error());
    return 1;
  }
  return 0;
}
