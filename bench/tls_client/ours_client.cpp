// Our TLS client in the benchmark: tls_connect and TlsClientStream over a
// TcpStream, every connection on one Asio loop run by this thread.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "bench_client.hpp"
#include "core/relay/tcp_stream.hpp"
#include "tls/async/connector.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/client/time_provider.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/provider/server_cert_verifier.hpp"
#include "tls/provider/signature_verification.hpp"
#include "tls/provider/trust_anchors.hpp"

namespace tarnix::bench {
namespace {

namespace asio = boost::asio;
using tls::TlsClientStream;

// Reads the DER root into a store, builds a verifier on it and puts both into a configuration
// limited to TLS 1.3. Callers do this once, before starting their clock, so its cost is not
// measured; every connection of a run then shares the result.
std::expected<std::shared_ptr<const tls::TlsClientConfig>, std::string> make_config(
    const ServerTarget& target) {
  std::ifstream in(target.root_der, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + target.root_der);
  base::Bytes der(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  auto store = std::make_shared<tls::RootCertStore>();
  if (!tls::root_store_add(*store, std::move(der))) return std::unexpected("bad root certificate");
  auto verifier =
      tls::WebPkiServerVerifier::build(store, tls::default_signature_verification_algorithms());
  if (!verifier) return std::unexpected("cannot build the verifier");
  const tls::ProtocolVersion versions[] = {tls::ProtocolVersion::TLSv1_3};
  auto builder = tls::tls_config_with_versions(
      std::make_shared<const tls::TlsCryptoProvider>(tls::default_tls_provider()),
      std::make_shared<tls::DefaultTimeProvider>(), versions);
  if (!builder) return std::unexpected("cannot configure TLS 1.3");
  return std::make_shared<const tls::TlsClientConfig>(tls::tls_config_without_client_cert(
      tls::tls_config_with_verifier(std::move(*builder), *verifier)));
}

// A new TCP connection and a full handshake over it.
asio::awaitable<std::expected<std::unique_ptr<TlsClientStream>, std::string>> connect(
    const ServerTarget& target, const tls::TlsConnector& connector,
    const tls::ServerName& server_name) {
  // The socket runs on the loop of the awaiting coroutine. The reference parameters must outlive
  // each suspension here; they do because the callers keep them in their own frames and await the
  // result at once.
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  // as_tuple hands the error back as a value, so a refused connection becomes an error result and
  // not an exception.
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), target.port},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected("connect: " + ec.message());
  // Passing `ec` selects the overload that does not throw; a failure to set the option does not
  // stop the connection.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto connected = co_await tls::tls_connect(
      connector, server_name, std::make_unique<core::relay::TcpStream>(std::move(socket)));
  if (!connected) co_return std::unexpected("handshake: " + connected.error().error.display());
  co_return std::move(*connected);
}

// Runs the benchmark's coroutine to its end on a loop of its own.
SampleResult run_on_loop(asio::awaitable<SampleResult> body) {
  // The hint of 1 tells Asio that a single thread runs this loop.
  asio::io_context loop(1);
  std::optional<SampleResult> result;
  std::exception_ptr failure;
  // The handler writes to locals by reference, which holds because loop.run() is called before
  // they leave scope.
  asio::co_spawn(loop, std::move(body), [&](std::exception_ptr e, SampleResult r) {
    failure = e;
    result = std::move(r);
  });
  loop.run();
  // Must come before `result` is used: after an exception the handler still receives a default
  // SampleResult, which would look like a successful run with zero counts.
  if (failure) std::rethrow_exception(failure);
  // Reached when run() returned without the completion handler having been called.
  if (!result) return std::unexpected("the loop ended early");
  return std::move(*result);
}

// Parameters are taken by value because the body starts only when the loop runs it; the copies
// live in the coroutine frame.
asio::awaitable<SampleResult> handshakes(ServerTarget target, double seconds) {
  auto config = make_config(target);
  if (!config) co_return std::unexpected(config.error());
  const tls::TlsConnector connector{*config, false};
  const auto server_name = *tls::ServerName::parse(target.host);
  Sample sample;
  RunClock clock;
  // The time is checked before each handshake, so one that has started is finished and counted
  // even when it passes `seconds`.
  while (clock.wall() < seconds) {
    auto stream = co_await connect(target, connector, server_name);
    if (!stream) co_return std::unexpected(stream.error());
    // A failed shutdown ends the whole run with an error, so `count` covers only connections that
    // were also shut down.
    if (auto shut = co_await (*stream)->shutdown(); !shut)
      co_return std::unexpected("shutdown: " + shut.error().display());
    ++sample.count;
  }
  sample.wall_seconds = clock.wall();
  sample.cpu_seconds = clock.cpu();
  co_return sample;
}

// Fetches the file `count` times, each on a new connection, and reuses one configuration, request
// and buffer. The first failure discards the sample; a `count` of 0 gives an empty one.
asio::awaitable<SampleResult> downloads(ServerTarget target, DownloadTarget download) {
  auto config = make_config(target);
  if (!config) co_return std::unexpected(config.error());
  const tls::TlsConnector connector{*config, false};
  const auto server_name = *tls::ServerName::parse(target.host);
  const std::string request = http_get(download.path);
  base::Bytes buf(kReadBuffer);
  Sample sample;
  RunClock clock;
  for (int i = 0; i < download.count; ++i) {
    auto stream = co_await connect(target, connector, server_name);
    if (!stream) co_return std::unexpected(stream.error());
    TlsClientStream& tls_stream = **stream;
    if (auto sent = co_await base::write_all(tls_stream, base::as_bytes(request)); !sent)
      co_return std::unexpected("request: " + sent.error().display());
    // Counts all plaintext, including any response header before the file, so it can exceed
    // `size`.
    std::uint64_t received = 0;
    for (;;) {
      auto got = co_await tls_stream.read_some(buf);
      if (!got) {
        // The server may close without close_notify once the file is out.
        if (received >= download.size) break;
        co_return std::unexpected("read: " + got.error().display());
      }
      // Zero bytes mean the stream has ended; whether that was too early is decided after the
      // loop.
      if (*got == 0) break;
      received += *got;
    }
    // With a `size` of 1000, a stream ending at 900 bytes fails here, while one of 1040 passes and
    // adds 1040 to the total.
    if (received < download.size) co_return std::unexpected("short download");
    sample.bytes += received;
    ++sample.count;
  }
  sample.wall_seconds = clock.wall();
  sample.cpu_seconds = clock.cpu();
  co_return sample;
}

}  // namespace

// Calling the coroutine only creates it; run_on_loop starts it and blocks this thread until it is
// done.
SampleResult ours_handshakes(const ServerTarget& target, double seconds) {
  return run_on_loop(handshakes(target, seconds));
}

SampleResult ours_downloads(const ServerTarget& target, const DownloadTarget& download) {
  return run_on_loop(downloads(target, download));
}

}  // namespace tarnix::bench
