// The HTTP proxy's request path up to the upstream: request heads read by
// Beast from an in-memory client in read sizes the input picks, then the
// target, keep-alive and hop-by-hop rules of the proxy service, and the
// request body decoded to its end. No outbound is active, so every request
// is answered 400 or 500 and nothing connects. Pipelined requests are served
// in turn as long as the connection would be kept.
//
// The answers the client is sent must not depend on how its bytes arrive:
// each input is also served with the whole input in one read.
//
// Input: a count and that many read-size bytes, then what the client sends.
#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "core/inbound/http/proxy_headers.hpp"
#include "http_proxy_service.hpp"
#include "message_io.hpp"
#include "support/memory_stream.hpp"

using namespace tarnix;
using namespace tarnix::core::inbound::http;
namespace asio = boost::asio;

namespace {

constexpr int kMaxRequests = 16;

asio::awaitable<void> serve(fuzz::MemoryStream& client, const ServiceContext& service) {
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < kMaxRequests; ++i) {
    auto parser = std::make_unique<RequestParser>();
    parser->header_limit(kHeadLimit);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto got = co_await read_head(client, buffer, *parser);
    if (!got) {
      // The server answers a head it could not parse (400, or 431 when too
      // large) and closes; the marker stands for that answer.
      if (is_parse_error(got.error())) {
        const std::string marker = is_head_too_large(got.error()) ? "431" : "400";
        (void)co_await base::write_all(client, base::as_bytes(marker));
      }
      (void)got.error().display();
      co_return;
    }
    if (!*got) co_return;
    auto& request = parser->get();
    if (request.version() != 10 && request.version() != 11) co_return;
    const unsigned version = request.version();
    const bool keep = check_keep_alive(version, request, true);
    (void)connection_listed_names(request, "Connection");

    ParsedBody<true> body_source(client, buffer, *parser);
    RequestBody body;
    if (!parser->is_done()) {
      body.source = &body_source;
      body.length_known = parser->content_length().has_value();
    }
    auto answered = co_await http_proxy_service(service, request, body);
    if (!answered) co_return;
    auto* reply = std::get_if<ProxyAnswer>(&*answered);
    if (!reply || reply->upstream) std::abort();  // nothing can connect here
    (void)serialize_head(request);
    // The answer as the server writes it.
    if (!keep || !parser->is_done()) reply->head.set(bhttp::field::connection, "close");
    reply->head.set(bhttp::field::content_length, "0");
    const std::string text = serialize_head(reply->head);
    if (!co_await base::write_all(client, base::as_bytes(text))) co_return;

    // The body to its end, as forwarding would read it.
    std::array<std::uint8_t, 4096> chunk{};
    while (!parser->is_done()) {
      auto n = co_await body_source.read(chunk);
      if (!n || *n == 0) break;
    }
    if (!keep || !parser->is_done()) co_return;
  }
}

// The bytes the client is sent when it sends `bytes` in `sizes`.
base::Bytes served(std::span<const std::uint8_t> bytes, fuzz::ReadSizes sizes) {
  fuzz::MemoryStream client(bytes, sizes);
  core::proxy::InboundContext context;
  context.outbound = [] { return std::optional<core::ResolvedOutbound>(); };
  context.clock = std::make_shared<base::ManualClock>();
  const ServiceContext service{asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 40000),
                               context, create_ready_connection_cache(context.clock)};
  fuzz::run_to_end([&]() -> asio::awaitable<void> { co_await serve(client, service); });
  base::Bytes written = client.written();
  // Beast checks a head eagerly only in what arrives first and then waits
  // for its end, so when a malformed head is refused (400) and when the
  // client's end comes first (no answer) depends on how the bytes arrived.
  // Either way the connection ends there: that last answer is not compared.
  for (const std::string_view marker : {"400", "431"}) {
    if (written.size() >= 3 && std::equal(marker.begin(), marker.end(), written.end() - 3))
      written.resize(written.size() - 3);
  }
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const fuzz::ReadSizes sizes(in.take(in.u8() % 16));
  const auto bytes = in.rest();
  if (served(bytes, sizes) != served(bytes, fuzz::ReadSizes({}))) std::abort();
  return 0;
}
