/*
 * Sends DNS questions to one upstream server over an outbound datagram path and returns the
 * matching answers. The path is opened through the opener on first need and kept for later
 * questions, even when one of them fails. A mutex held for the whole exchange lets one question at
 * a time use the path, so two receivers cannot take each other's answers.
 */
#include "core/dns/dns_upstream_exchange.hpp"

#include <string>
#include <utility>

#include "base/bytes.hpp"

namespace tarnix::core::dns {

namespace asio = boost::asio;

// An awaitable starts only when awaited, so outbound and context must stay alive until this one
// has finished.
asio::awaitable<base::IoResult<DnsUpstreamPath>> open_dns_upstream_path(
    const std::optional<ResolvedOutbound>& outbound, const relay::LeafContext& context,
    std::shared_ptr<const void> counters_owner, DatagramCounters counters) {
  if (!outbound) co_return std::unexpected(base::IoError::other(std::string(kNoFocusOutboundText)));
  auto opened = co_await open_outbound_datagram(*outbound, context);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return DnsUpstreamPath{std::optional<OutboundDatagram>(std::move(*opened)),
                            std::move(counters_owner), counters};
}

DnsUpstreamExchange::DnsUpstreamExchange(asio::ip::udp::endpoint upstream, Opener open,
                                         std::shared_ptr<base::Clock> clock)
    : upstream_(std::move(upstream)), open_(std::move(open)), clock_(std::move(clock)) {}

asio::awaitable<std::expected<Message, DnsError>> DnsUpstreamExchange::exchange(Message request) {
  const std::uint16_t original_id = request.id();
  auto guard = co_await mutex_.lock();
  if (!path_) {
    auto opened = co_await open_();
    if (!opened) co_return std::unexpected(io_error(opened.error()));
    // Only a successful opening is stored; after a failure the next exchange calls the opener
    // again.
    path_.emplace(std::move(*opened));
  }
  // Taken after the lock and any opening, so neither uses up the time for sending and receiving.
  const auto deadline = clock_->now() + kUpstreamExchangeDeadline;
  auto op = ask(*path_, std::move(request));
  auto asked = co_await base::with_deadline(*clock_, deadline, std::move(op));
  if (!asked) co_return std::unexpected(timeout());
  if (!*asked) co_return std::unexpected(std::move(asked->error()));
  Message response = std::move(**asked);
  // The wire carried a random ID; the caller gets its own back.
  response.set_id(original_id);
  co_return response;
}

asio::awaitable<std::expected<Message, DnsError>> DnsUpstreamExchange::ask(DnsUpstreamPath& path,
                                                                           Message request) {
  const std::uint16_t id = random_query_id();
  request.set_id(id);
  auto wire = request.encode();
  if (!wire) co_return std::unexpected(unencodable(wire.error()));
  const Address target = Address::ip(upstream_.address(), upstream_.port());
  const base::ByteSpan payload(*wire);
  auto sent = co_await send_outbound_datagram(*path.datagram, path.counters, target, payload);
  if (!sent) co_return std::unexpected(io_error(sent.error()));

  base::Bytes buf(kUpstreamReceiveBuffer, 0);
  for (;;) {
    auto got = co_await recv_outbound_datagram(path.datagram, path.counters, buf);
    if (!got) co_return std::unexpected(io_error(got.error()));
    if (got->source != target) continue;
    auto message = Message::decode(base::ByteSpan(buf.data(), got->len));
    // Unlike a stray source or ID, undecodable data from the upstream ends the exchange.
    if (!message) co_return std::unexpected(bad_response(message.error()));
    // An answer to another ID is a late answer to an earlier question.
    if (message->id() != id) continue;
    co_return std::move(*message);
  }
}

}  // namespace tarnix::core::dns
