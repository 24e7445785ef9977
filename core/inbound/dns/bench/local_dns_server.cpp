// The local DNS server as a program of its own, for bench/local_dns: serves
// on --listen with --strategy, its direct resolver (and the context's bare
// one) at --direct, rules from <--root>/acl/default.conf, on the runtime's
// shape (one io_context, four threads), until SIGINT or SIGTERM.
//
//   local_dns_bench_server --root DIR --listen 127.0.0.1:PORT
//                          --strategy direct|fake_dns|... --direct 127.0.0.1:PORT
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/app/app_context.hpp"
#include "core/inbound/dns/dns_server.hpp"

namespace asio = boost::asio;
namespace dns = tarnix::core::inbound::dns;
namespace config = tarnix::core::config;

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2)
    args[argv[i]] = argv[i + 1];
  for (const char* key : {"--root", "--listen", "--strategy", "--direct"}) {
    if (!args.contains(key)) {
      fmt::print(stderr, "missing {}\n", key);
      return 2;
    }
  }

  config::Config cfg;
  cfg.acl = config::acl_default();
  // Only loopback servers: the secure one is never asked.
  cfg.dns.platform = {.secure = "dot://127.0.0.1:9#bench.test", .bare = args["--direct"]};
  cfg.dns.local_dns = {
      .strategy = args["--strategy"], .direct_dns = args["--direct"], .proxy_dns = "127.0.0.1:9"};
  auto app = tarnix::core::app::build_app_context({}, args["--root"], cfg);
  if (!app) {
    fmt::print(stderr, "{}\n", app.error());
    return 1;
  }
  auto context = dns::build_dns_server_context(cfg.dns.local_dns, *app);
  auto listen = dns::parse_listen_address(args["--listen"]);
  if (!context || !listen) {
    fmt::print(stderr, "{}\n", !context ? context.error() : listen.error());
    return 1;
  }

  asio::io_context io(4);
  tarnix::base::Task<void> server;
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sockets = co_await dns::bind_dns_server_sockets(*listen);
        if (!sockets) {
          fmt::print(stderr, "{}\n", sockets.error());
          status = 1;
          io.stop();
          co_return;
        }
        auto started = dns::start_dns_server(io.get_executor(), std::move(*sockets), *context);
        server = std::move(*started);
        fmt::print("ready {}\n", args["--listen"]);
        std::fflush(stdout);
      },
      asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  std::vector<std::thread> workers;
  for (int i = 1; i < 4; ++i)
    workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers)
    worker.join();
  return status;
}
