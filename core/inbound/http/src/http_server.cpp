/*
 * Runs client connections: the accept loop spawns one task per socket, and that task repeats
 * reading a head, running the service and writing the answer until something ends it. The read
 * buffer outlives each request and carries leftover bytes into the next one or into a tunnel,
 * while parser, body source and answer are made anew each round. Another round follows only if the
 * client can tell where the response body ends and the request body was read to its end.
 */
#include "core/inbound/http/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

#include "base/io_threads.hpp"
#include "base/task.hpp"
#include "connect_tunnel.hpp"
#include "core/inbound/http/proxy_headers.hpp"
#include "core/relay/leaf_socket.hpp"
#include "http_proxy_service.hpp"
#include "message_io.hpp"

namespace tarnix::core::inbound::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::unexpected<InboundError> failed(base::IoError error) {
  return std::unexpected(InboundError::http_err(std::move(error)));
}

// `text` is held by reference across suspensions; callers await the call in the same expression,
// so even a temporary string lasts until the write is over.
asio::awaitable<base::IoResult<void>> write_text(base::ByteStream& out, const std::string& text) {
  auto written = co_await base::write_all(out, base::as_bytes(text));
  if (!written) co_return written;
  co_return co_await out.flush();
}

// The parser's own answer to a request head it could not read.
asio::awaitable<void> answer_malformed(base::ByteStream& client, const base::IoError& error) {
  bhttp::response_header<> head;
  head.version(11);
  head.result(is_head_too_large(error) ? bhttp::status::request_header_fields_too_large
                                       : bhttp::status::bad_request);
  head.set(bhttp::field::content_length, "0");
  head.set(bhttp::field::connection, "close");
  const auto text = serialize_head(head);
  co_await write_text(client, text);
}

}  // namespace

asio::awaitable<std::expected<void, InboundError>> serve_http_connection(
    relay::TcpStream client, tcp::endpoint peer, proxy::InboundContext context,
    std::shared_ptr<ReadyConnectionCache> cache, base::Bytes read_ahead) {
  // An answer leaves as its head and then its body, in writes of their own.
  // With Nagle's algorithm the body would wait for the client's ACK of the
  // head, which a client that waits for the body delays (40 ms on Linux):
  // once per answer on a kept connection, after the first few.
  boost::system::error_code ignored;
  client.socket().set_option(tcp::no_delay(true), ignored);
  const ServiceContext service{peer, context, cache};
  boost::beast::flat_buffer buffer;
  if (!read_ahead.empty()) {
    const auto space = buffer.prepare(read_ahead.size());
    std::memcpy(space.data(), read_ahead.data(), read_ahead.size());
    buffer.commit(read_ahead.size());
  }

  while (true) {
    auto parser = std::make_unique<RequestParser>();
    parser->header_limit(kHeadLimit);
    // Beast limits request bodies to 1 MB by default; lifting the limit lets larger uploads pass
    // through.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto got = co_await read_head(client, buffer, *parser);
    if (!got) {
      // Only a parse error is answered; after a failed read the socket itself is in doubt.
      if (is_parse_error(got.error())) co_await answer_malformed(client, got.error());
      co_return failed(got.error());
    }
    if (!*got) co_return std::expected<void, InboundError>{};

    auto& request = parser->get();
    // HTTP/2 with prior knowledge reads as "PRI * HTTP/2.0": not served.
    if (request.version() != 10 && request.version() != 11)
      co_return failed(
          base::IoError::custom(base::IoKind::InvalidData, "unsupported HTTP version"));
    const unsigned version = request.version();
    // Taken before the service runs, since forwarding strips the connection fields from `request`.
    const bool request_keep = check_keep_alive(version, request, true);

    ParsedBody<true> body_source(client, buffer, *parser);
    RequestBody body;
    // A parser already done after the head means no body follows, and no source is set.
    if (!parser->is_done()) {
      body.source = &body_source;
      body.length_known = parser->content_length().has_value();
    }
    auto answered = co_await http_proxy_service(service, request, body);
    if (!answered) co_return failed(answered.error());

    if (auto* tunnel = std::get_if<TunnelAnswer>(&*answered)) {
      auto sent = co_await write_text(client, "HTTP/1.1 200 OK\r\n\r\n");
      if (!sent) co_return failed(sent.error());
      // Whatever lies behind the CONNECT head in the buffer already belongs to the tunnel; it is
      // copied out because the buffer dies with this coroutine while the tunnel goes on.
      base::Bytes early(static_cast<const std::uint8_t*>(buffer.data().data()),
                        static_cast<const std::uint8_t*>(buffer.data().data()) + buffer.size());
      const auto ex = co_await asio::this_coro::executor;
      start_connect_tunnel(ex, context.connections, std::move(client), std::move(early),
                           std::move(tunnel->stream), std::move(tunnel->outbound), context.clock);
      co_return std::expected<void, InboundError>{};
    }

    auto& reply = std::get<ProxyAnswer>(*answered);
    auto& head = reply.head;
    bool chunked = false;
    if (!reply.upstream) {
      // An answer of our own; a request body left unread ends the connection.
      if (!request_keep || !parser->is_done()) head.set(bhttp::field::connection, "close");
      head.set(bhttp::field::content_length, "0");
    } else if (reply.upstream->has_body() && !reply.upstream->length_known() && version >= 11) {
      // The service removed the origin's own Transfer-Encoding, so the framing is declared again
      // here, and write_body is told to match it.
      head.set(bhttp::field::transfer_encoding, "chunked");
      chunked = true;
    }
    // Evaluated once the head is final, so it sees a close set above. An unread request body also
    // forbids reuse, as the rest would be parsed as the next request head: with 300 of 1000 body
    // bytes unread, those 300 would come first.
    const bool keep = check_keep_alive(head.version(), head, false) && parser->is_done() &&
                      (!reply.upstream || !reply.upstream->has_body() ||
                       reply.upstream->length_known() || chunked);

    const auto text = serialize_head(head);
    auto sent = co_await base::write_all(client, base::as_bytes(text));
    if (sent && reply.upstream && reply.upstream->has_body())
      sent = co_await write_body(client, *reply.upstream, chunked);
    else if (sent)
      sent = co_await client.flush();
    // Part of the answer may already be out, so no error answer can follow and the connection just
    // ends.
    if (!sent) co_return failed(sent.error());
    reply.upstream.reset();

    if (!keep) {
      co_await client.shutdown();
      co_return std::expected<void, InboundError>{};
    }
  }
}

asio::awaitable<void> http_accept_loop(HttpInbound inbound) {
  auto cache = create_ready_connection_cache(inbound.context.clock);
  const auto ex = co_await asio::this_coro::executor;
  while (true) {
    // Each connection runs on the next worker, from its accept on.
    const auto target = base::spread_executor(ex);
    auto [ec, socket] =
        co_await inbound.listener.async_accept(target, asio::as_tuple(asio::use_awaitable));
    tcp::endpoint peer;
    if (!ec && !relay::set_stream_options(socket.native_handle(), inbound.socket_options))
      ec = asio::error::invalid_argument;
    if (!ec) peer = socket.remote_endpoint(ec);
    // Covers a failed accept, refused socket options and a client gone before its address was
    // read. The pause keeps a lasting failure, such as running out of descriptors, from spinning
    // the loop; a socket that was accepted closes as the iteration ends.
    if (ec) {
      co_await inbound.context.clock->sleep_for(kAcceptErrorPause);
      continue;
    }
    inbound.context.connections.spawn(target,
                                      [socket = std::move(socket), peer, context = inbound.context,
                                       cache]() mutable -> asio::awaitable<void> {
                                        relay::TcpStream stream(std::move(socket));
                                        // The result is discarded: an error on one connection ends
                                        // its own task and leaves the accept loop running.
                                        co_await serve_http_connection(std::move(stream), peer,
                                                                       context, cache);
                                      });
  }
}

}  // namespace tarnix::core::inbound::http
