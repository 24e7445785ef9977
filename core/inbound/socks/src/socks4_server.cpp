/*
 * Reads one SOCKS4 request, refuses it or connects its target, and hands a connected target to the
 * relay. A read may take in more than the request, so the buffer travels with the parsed request
 * and the surplus is written to the target after the granted reply, before the relay starts. The
 * handshake deadline bounds only the reading; the connect and the replies run outside it. At each
 * stage an empty optional means that the connection is over without an error.
 */
#include "core/inbound/socks/socks4_server.hpp"

#include <optional>

#include "core/inbound/socks/socks4_request.hpp"
#include "core/proxy/auto_proxy.hpp"
#include "core/proxy/relay_bidirectional.hpp"
#include "handshake_deadline.hpp"
#include "relay_connected.hpp"

namespace tarnix::core::inbound::socks {

namespace asio = boost::asio;

namespace {

// The request and the bytes read with it: the buffer that the reads filled,
// of which the first `request.size` bytes are the request.
struct ReadRequest {
  Socks4Request request;
  base::Bytes buffer;
};

// Nothing when the client left before its request was complete.
using RequestResult = std::expected<std::optional<ReadRequest>, InboundError>;

asio::awaitable<RequestResult> read_request(base::ByteStream& stream) {
  // The request has no length field, so it is taken in whatever pieces arrive and parsed again
  // from the start after each. With eight bytes in, a plain CONNECT still lacks the end of its
  // user id and parses to nothing; a ninth byte of 00 completes it with a size of 9.
  base::Bytes buffer(kMaxSocks4Request);
  std::size_t filled = 0;
  for (;;) {
    const base::MutableByteSpan into = base::MutableByteSpan(buffer).subspan(filled);
    auto read = co_await stream.read_some(into);
    if (!read)
      co_return std::unexpected(InboundError(Socks4Error::io_error(std::move(read.error()))));
    // Zero means the end of the stream: `into` is never empty, because a full buffer ends the loop
    // below.
    if (*read == 0) co_return std::nullopt;
    filled += *read;
    auto parsed = parse_socks4_request(base::ByteSpan(buffer).first(filled));
    if (!parsed) co_return std::unexpected(InboundError(std::move(parsed.error())));
    if (*parsed) {
      // Cut to the bytes received, so that what lies past `request.size` is payload and not the
      // buffer's zero fill. With a request of 9 bytes and 20 received, 11 go to the target.
      buffer.resize(filled);
      co_return ReadRequest{std::move(**parsed), std::move(buffer)};
    }
    // Tested after the parse, so a request that ends exactly at the limit is still accepted.
    if (filled == buffer.size())
      co_return std::unexpected(InboundError(Socks4Error::io_error(
          base::IoError::custom(base::IoKind::InvalidData, "socks4 request too long"))));
  }
}

asio::awaitable<SocksResult> reply_and_end(base::ByteStream& stream, Socks4Reply::Kind reply) {
  const auto bytes = socks4_reply(reply);
  const base::ByteSpan view(bytes);
  if (auto written = co_await base::write_all(stream, view); !written)
    co_return std::unexpected(InboundError::io(std::move(written.error())));
  co_return SocksResult{};
}

// Connects the target, tells the client how that went and passes on the
// payload that came with the request.
asio::awaitable<detail::Connected> connect_target(base::ByteStream& stream, const ReadRequest& read,
                                                  const SocksSettings& settings) {
  if (settings.mode == InboundMode::UdpOnly) {
    auto refused = co_await reply_and_end(stream, Socks4Reply::Kind::RequestRejectedOrFailed);
    if (!refused) co_return std::unexpected(std::move(refused.error()));
    co_return std::nullopt;
  }
  std::optional<ResolvedOutbound> outbound;
  if (settings.context.outbound) outbound = settings.context.outbound();
  if (!outbound) co_return std::unexpected(InboundError::no_focus_out_bound());

  auto app = settings.context.app;
  auto connected =
      co_await proxy::auto_proxy_connect(std::move(app), *outbound, read.request.target);
  if (!connected) {
    // The reply is derived before the error is moved out below. If it cannot be written, the write
    // error is returned in place of the connect error.
    const auto bytes = socks4_reply(socks4_connect_failure_reply(connected.error()));
    const base::ByteSpan view(bytes);
    if (auto written = co_await base::write_all(stream, view); !written)
      co_return std::unexpected(InboundError::io(std::move(written.error())));
    co_return std::unexpected(InboundError::io(std::move(connected.error())));
  }
  const auto granted = socks4_reply(Socks4Reply::Kind::RequestGranted);
  const base::ByteSpan granted_view(granted);
  if (auto written = co_await base::write_all(stream, granted_view); !written)
    co_return std::unexpected(InboundError::io(std::move(written.error())));

  // Payload that came with the request goes to the target before anything
  // the relay reads from the client.
  const base::ByteSpan early = base::ByteSpan(read.buffer).subspan(read.request.size);
  if (!early.empty()) {
    auto written = co_await base::write_all(*connected, early);
    // The stream may hold written bytes back, and the client may be waiting for the answer to them
    // before it sends more.
    if (written) written = co_await connected->flush();
    if (!written) co_return std::unexpected(InboundError::io(std::move(written.error())));
  }
  co_return std::move(*connected);
}

}  // namespace

asio::awaitable<detail::Connected> detail::socks4_until_connected(
    base::ByteStream& stream, const SocksSettings& settings,
    base::Clock::time_point handshake_deadline) {
  auto op = read_request(stream);
  auto bounded =
      co_await base::with_deadline(*settings.context.clock, handshake_deadline, std::move(op));
  // The layers are unwrapped from the outside in: the deadline passed, the read failed, the client
  // left early. Each must be ruled out before the next is dereferenced.
  if (!bounded) co_return std::unexpected(detail::handshake_timed_out());
  if (!*bounded) co_return std::unexpected(std::move(bounded->error()));
  if (!**bounded) co_return std::nullopt;
  const ReadRequest read = std::move(***bounded);

  if (read.request.command == kSocks4Bind) {
    auto refused = co_await reply_and_end(stream, Socks4Reply::Kind::RequestRejectedOrFailed);
    if (!refused) co_return std::unexpected(std::move(refused.error()));
    co_return std::nullopt;
  }
  co_return co_await connect_target(stream, read, settings);
}

asio::awaitable<SocksResult> handle_socks4_connection(base::ByteStream& stream,
                                                      const SocksSettings& settings,
                                                      base::Clock::time_point handshake_deadline) {
  auto connected = co_await detail::socks4_until_connected(stream, settings, handshake_deadline);
  co_return co_await detail::relay_if_connected(stream, std::move(connected), settings);
}

}  // namespace tarnix::core::inbound::socks
