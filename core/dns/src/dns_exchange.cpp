/*
 * Carries one query to one name server and returns the response that matches it. Plain servers are
 * asked over UDP first, then over a new TCP connection if the answer comes back truncated; TLS and
 * HTTPS servers go to their own exchanges. A reply has to pass answers_query, but a mismatch only
 * prolongs the wait on UDP, while on a framed stream it ends the try. The query must carry a
 * question, since replies are compared with its first one.
 */
#include "dns_exchange.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <vector>

#include "base/bytes.hpp"
#include "core/dns/resolver_sockets.hpp"
#include "dns_over_https.hpp"
#include "dns_over_tls.hpp"

namespace tarnix::core::dns::detail {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

// The largest DNS message; over UDP the receive buffer takes any datagram.
constexpr std::size_t kMaxMessage = 65535;

asio::awaitable<std::expected<Message, DnsError>> udp_exchange(const NameServerEntry& server,
                                                               const Message& query,
                                                               base::ByteSpan wire,
                                                               const ExchangeContext& context) {
  // The local wildcard has to be of the server's address family, or the connect below would fail.
  // Port 0 lets the system pick a free port for each query.
  const ip::address any =
      server.ip.is_v4() ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any());
  const ip::udp::endpoint local(any, 0);
  auto socket = co_await resolver_udp_bind(context.socket_options, local);
  if (!socket) co_return std::unexpected(io_error(socket.error()));
  const ip::udp::endpoint peer(server.ip, server.port);
  // Connected: the kernel drops datagrams from any other source.
  if (auto connected = socket->connect(peer); !connected)
    co_return std::unexpected(io_error(connected.error()));
  if (auto sent = co_await socket->send(wire); !sent)
    co_return std::unexpected(io_error(sent.error()));

  const Question question = *query.first_question();
  std::vector<std::uint8_t> buf(kMaxMessage);
  // Only a matching answer or a receive error ends this loop, so a silent server holds it until
  // the caller's time limit stops the try.
  for (;;) {
    auto received = co_await socket->recv(buf);
    if (!received) co_return std::unexpected(io_error(received.error()));
    auto response = Message::decode(base::ByteSpan(buf.data(), *received));
    // Anything but the answer to this query is dropped and the wait goes
    // on: a forged or garbled datagram must not end the try early.
    if (response && answers_query(*response, query.id(), question)) co_return std::move(*response);
  }
}

// RFC 1035 TCP framing: every message preceded by its length, 16 bits big
// endian, on a new connection for each query.
asio::awaitable<std::expected<Message, DnsError>> tcp_exchange(const NameServerEntry& server,
                                                               const Message& query,
                                                               base::ByteSpan wire,
                                                               const ExchangeContext& context) {
  const ip::tcp::endpoint peer(server.ip, server.port);
  // The connect gets the whole timeout again, however much of it the UDP attempt has used; the
  // limit on the try as a whole is the caller's.
  auto stream =
      co_await resolver_tcp_connect(context.socket_options, peer, context.timeout, context.clock);
  if (!stream) co_return std::unexpected(io_error(stream.error()));

  co_return co_await framed_round_trip(*stream, wire, query);
}

}  // namespace

asio::awaitable<std::expected<Message, DnsError>> framed_round_trip(base::ByteStream& stream,
                                                                    base::ByteSpan wire,
                                                                    const Message& query) {
  base::Bytes framed;
  base::ByteWriter writer(framed);
  // The prefix can count at most 65535 bytes, so wire must not be longer. A 300-byte query is
  // preceded by 0x01 0x2C.
  writer.u16_be(static_cast<std::uint16_t>(wire.size()));
  writer.bytes(wire);
  if (auto written = co_await base::write_all(stream, framed); !written)
    co_return std::unexpected(io_error(written.error()));
  // The reply is awaited next, so a query still sitting in a buffering stream would leave both
  // ends waiting.
  if (auto flushed = co_await stream.flush(); !flushed)
    co_return std::unexpected(io_error(flushed.error()));

  std::uint8_t length_bytes[2];
  if (auto read = co_await base::read_exact(stream, length_bytes); !read)
    co_return std::unexpected(io_error(read.error()));
  // Bytes 0x02 0x10 give 512 + 16 = 528. Two bytes also cap the allocation below at 65535.
  const std::size_t length = std::size_t{length_bytes[0]} << 8 | length_bytes[1];
  if (length == 0) co_return std::unexpected(bad_response("empty message"));
  std::vector<std::uint8_t> body(length);
  if (auto read = co_await base::read_exact(stream, body); !read)
    co_return std::unexpected(io_error(read.error()));

  auto response = Message::decode(body);
  if (!response) co_return std::unexpected(bad_response(response.error()));
  const Question question = *query.first_question();
  if (!answers_query(*response, query.id(), question))
    co_return std::unexpected(mismatched_response(question));
  co_return std::move(*response);
}

// The RCODE is not looked at, so a SERVFAIL that repeats the question is an answer too. A reply
// with no question or with several is refused, even when its ID fits. Names compare without regard
// to ASCII case.
bool answers_query(const Message& response, std::uint16_t id, const Question& question) {
  if (!response.qr() || response.id() != id || response.opcode() != kOpcodeQuery) return false;
  auto asked = response.first_question();
  return asked && response.question_count() == 1 && *asked == question;
}

// Server and query are taken by value so that the coroutine owns them across its suspensions;
// context is a reference and must outlive the exchange.
asio::awaitable<std::expected<Message, DnsError>> exchange(NameServerEntry server, Message query,
                                                           const ExchangeContext& context) {
  if (server.transport == DnsTransport::Tls)
    co_return co_await tls_exchange(server, query, context);
  if (server.transport == DnsTransport::Https)
    co_return co_await https_exchange(server, query, context);
  auto wire = query.encode();
  if (!wire) co_return std::unexpected(unencodable(wire.error()));
  auto response = co_await udp_exchange(server, query, *wire, context);
  // Only the TC flag leads to TCP: a UDP failure is returned as it is. Once TCP is tried the
  // truncated answer is dropped, so a TCP failure becomes the result. The same wire bytes, ID
  // included, are sent again.
  if (!response || !response->tc()) co_return response;
  co_return co_await tcp_exchange(server, query, *wire, context);
}

}  // namespace tarnix::core::dns::detail
