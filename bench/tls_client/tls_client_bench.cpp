// One measurement of a TLS client against a local `openssl s_server`, for
// bench/tls_client/run: our client or libssl's, full handshakes for a time or
// downloads of a file (s_server -WWW). Prints one line of key=value pairs.
//
//   tls_client_bench --client ours|libssl --port P --root-pem F --root-der F
//                    (--handshakes SECONDS | --download PATH --size BYTES --count N)

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "bench_client.hpp"

namespace {

using namespace tarnix::bench;

int usage() {
  std::fputs(
      "usage: tls_client_bench --client ours|libssl --port P --root-pem F --root-der F\n"
      "         (--handshakes SECONDS | --download PATH --size BYTES --count N)\n",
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

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    if (!key.starts_with("--")) return usage();
    args[std::string(key.substr(2))] = argv[i + 1];
  }
  if (argc % 2 == 0) return usage();
  ServerTarget target;
  if (!parse_number(args["port"], target.port)) return usage();
  target.root_pem = args["root-pem"];
  target.root_der = args["root-der"];
  const std::string client = args["client"];
  if (client != "ours" && client != "libssl") return usage();
  const bool ours = client == "ours";

  SampleResult result;
  std::string test;
  if (args.contains("handshakes")) {
    double seconds = 0;
    if (!parse_number(args["handshakes"], seconds)) return usage();
    test = "handshakes";
    result = ours ? ours_handshakes(target, seconds) : libssl_handshakes(target, seconds);
  } else if (args.contains("download")) {
    DownloadTarget download{args["download"], 0, 1};
    if (!parse_number(args["size"], download.size) || !parse_number(args["count"], download.count))
      return usage();
    test = "download";
    result = ours ? ours_downloads(target, download) : libssl_downloads(target, download);
  } else {
    return usage();
  }
  if (!result) {
    fmt::print(stderr, "{} {}: {}\n", client, test, result.error());
    return 1;
  }
  fmt::print("client={} test={} count={} bytes={} wall={:.6f} cpu={:.6f}\n", client, test,
             result->count, result->bytes, result->wall_seconds, result->cpu_seconds);
  return 0;
}
