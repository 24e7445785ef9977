// The program of bench/tarmux/run and bench/tarwan/run. As a server it serves
// the stream jobs on a plain TCP port and a tarmux port until killed; as a
// client it makes one measurement and prints one line of key=value pairs.
//
//   tarmux_bench server [--address IPV4] [--tcp-port P] [--tarmux-port P] [--padding N]
//                       [--ready-file F]
//   tarmux_bench client --transport tarmux|tarwan|tcp [--host IPV4] --port P --streams N
//                       [--padding N] [--window BYTES]
//                       [--gateway IP:PORT --user U --password P --salt S --cipher none|xor|aes]
//                       (--upload BYTES | --download BYTES | --open SECONDS)
//
// A tarwan client reaches the server's plain port through a tarwan tunnel
// to the gateway.

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "bench_client.hpp"
#include "bench_server.hpp"
#include "core/common/auth_token.hpp"
#include "core/relay/tarmux/chain_header.hpp"

namespace {

using namespace tarnix::bench;

int usage() {
  std::fputs(
      "usage: tarmux_bench server [--address IPV4] [--tcp-port P] [--tarmux-port P]"
      " [--padding N] [--ready-file F]\n"
      "       tarmux_bench client --transport tarmux|tarwan|tcp [--host IPV4] --port P"
      " --streams N\n"
      "                           [--padding N] [--window BYTES]\n"
      "                           [--gateway IP:PORT --user U --password P --salt S"
      " --cipher none|xor|aes]\n"
      "                           (--upload BYTES | --download BYTES | --open SECONDS)\n",
      stderr);
  return 2;
}

template <typename T>
bool parse_number(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  if constexpr (std::is_floating_point_v<T>) {
    char* stop = nullptr;
    out = static_cast<T>(std::strtod(text.c_str(), &stop));
    return stop == end && !text.empty();
  } else {
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
  }
}

// The chain header of a client with no route keys and a fixed padding.
std::size_t header_bytes(std::uint32_t padding) {
  return tarnix::core::tarmux::kChainSaltSize + std::tuple_size_v<tarnix::core::AuthToken> +
         padding;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view role = argv[1];
  std::map<std::string, std::string, std::less<>> args;
  if (argc % 2 != 0) return usage();
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    if (!key.starts_with("--")) return usage();
    args[std::string(key.substr(2))] = argv[i + 1];
  }
  std::uint32_t padding = 64;
  if (args.contains("padding") && !parse_number(args["padding"], padding)) return usage();

  if (role == "server") {
    ServerOptions options;
    if (args.contains("tcp-port") && !parse_number(args["tcp-port"], options.tcp_port))
      return usage();
    if (args.contains("tarmux-port") && !parse_number(args["tarmux-port"], options.tarmux_port))
      return usage();
    options.header_bytes = header_bytes(padding);
    options.ready_file = args["ready-file"];
    if (args.contains("address")) options.address = args["address"];
    return run_server(options);
  }
  if (role != "client") return usage();

  ClientOptions options;
  options.padding = padding;
  if (args.contains("window") && !parse_number(args["window"], options.window)) return usage();
  const std::string transport = args["transport"];
  if (transport == "tarmux") {
    options.transport = Transport::Tarmux;
  } else if (transport == "tarwan") {
    options.transport = Transport::Tarwan;
    if (!args.contains("gateway")) return usage();
    options.gateway = args["gateway"];
    options.user = args["user"];
    options.password = args["password"];
    options.salt = args["salt"];
    if (args.contains("cipher")) options.cipher = args["cipher"];
  } else if (transport == "tcp") {
    options.transport = Transport::Tcp;
  } else {
    return usage();
  }
  if (args.contains("host")) options.host = args["host"];
  if (!parse_number(args["port"], options.port) ||
      !parse_number(args["streams"], options.streams) || options.streams == 0)
    return usage();
  std::string job;
  if (args.contains("upload")) {
    job = "upload";
    options.job = Job::Upload;
    if (!parse_number(args["upload"], options.bytes)) return usage();
  } else if (args.contains("download")) {
    job = "download";
    options.job = Job::Download;
    if (!parse_number(args["download"], options.bytes)) return usage();
  } else if (args.contains("open")) {
    job = "open";
    options.job = Job::Open;
    if (!parse_number(args["open"], options.seconds)) return usage();
  } else {
    return usage();
  }
  auto result = run_client(options);
  if (!result) {
    fmt::print(stderr, "{} {} x{}: {}\n", transport, job, options.streams, result.error());
    return 1;
  }
  fmt::print("transport={} job={} streams={} count={} bytes={} wall={:.6f} cpu={:.6f}\n", transport,
             job, options.streams, result->count, result->bytes, result->wall_seconds,
             result->cpu_seconds);
  return 0;
}
