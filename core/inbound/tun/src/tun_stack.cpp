#include "core/inbound/tun/tun_stack.hpp"

#include <fmt/format.h>

#include <bit>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/child_tasks.hpp"
#include "core/inbound/tun/ip_packet.hpp"
#include "core/inbound/tun/tun_tcp_translate.hpp"
#include "platform/service_log.hpp"

namespace tarnix::core::inbound::tun {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// What the engine's coroutines share. They all run on the engine's executor.
struct Engine {
  TunDevice device;
  std::unique_ptr<TunUdpAssociations> udp;
  TunDnsConfig dns;
  TunSessionsRef sessions;
  tcp::endpoint listener;
  std::uint64_t unparsed = 0;
};

// Logged at the 1st, 2nd, 4th, 8th ... packet, so a program that keeps
// writing garbage cannot fill the log.
void note_unparsed(Engine& engine, PacketError error) {
  ++engine.unparsed;
  if (!std::has_single_bit(engine.unparsed)) return;
  (void)platform::write_log_line(
      fmt::format("tun: dropped a packet that does not parse: {} ({} so far)",
                  packet_error_text(error), engine.unparsed));
}

// The whole packet, in as many writes as the device takes. An offloaded one
// (a large segment, a partial checksum) goes in one write or not at all.
base::IoResult<void> write_back(TunDevice& device, base::ByteSpan packet,
                                const TunOffload& offload) {
  if (offload != TunOffload{}) {
    auto sent = device.send(packet, offload);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent != packet.size())
      return std::unexpected(base::IoError::custom(base::IoKind::WriteZero, "write zero"));
    return {};
  }
  while (!packet.empty()) {
    auto sent = device.send(packet);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent == 0)
      return std::unexpected(base::IoError::custom(base::IoKind::WriteZero, "write zero"));
    packet = packet.subspan(*sent);
  }
  return {};
}

// How a TCP segment's checksum field is to be rewritten, or nothing when the
// kernel left a partial checksum anywhere but in the TCP header's field (it
// never does for TCP).
std::optional<TcpChecksumForm> tcp_checksum_form(const ParsedPacket& parsed,
                                                 const TunOffload& offload) {
  if (!offload.partial_checksum) return TcpChecksumForm::Whole;
  constexpr std::size_t kTcpChecksumAt = 16;
  if (offload.checksum_start != parsed.transport_offset ||
      offload.checksum_offset != kTcpChecksumAt)
    return std::nullopt;
  return TcpChecksumForm::PseudoHeaderSum;
}

asio::awaitable<base::IoResult<void>> handle_tun_packet(Engine& engine,
                                                        base::MutableByteSpan packet,
                                                        const TunOffload& offload) {
  auto parsed = parse_ip_packet(packet);
  if (!parsed) {
    note_unparsed(engine, parsed.error());
    co_return base::IoResult<void>{};
  }
  if (parsed->tcp()) {
    const auto form = tcp_checksum_form(*parsed, offload);
    if (!form) co_return base::IoResult<void>{};
    const auto verdict =
        co_await translate_tcp_packet(packet, *parsed, *engine.sessions, engine.listener, *form);
    if (verdict == TranslateVerdict::WriteBack)
      co_return write_back(engine.device, packet, offload);
    co_return base::IoResult<void>{};
  }
  if (const UdpHeader* header = parsed->udp()) {
    const udp::endpoint source(ip_address_of(parsed->source_address()), header->source_port);
    const udp::endpoint destination(ip_address_of(parsed->destination_address()),
                                    header->destination_port);
    const base::ByteSpan payload =
        base::ByteSpan(packet).subspan(parsed->payload_offset, parsed->payload_length);
    if (destination == engine.dns.dns_addr)
      co_await handle_tun_dns(source, payload, engine.dns);
    else
      co_await handle_tun_udp(source, destination, payload, *engine.udp);
  }
  // ICMP, fragments and other protocols: nothing answers them.
  co_return base::IoResult<void>{};
}

// Answer packets of the DNS relays or the UDP associations. A packet the
// device refuses is dropped: the client asks again.
asio::awaitable<void> write_replies(std::shared_ptr<Engine> engine,
                                    base::Receiver<base::Bytes> replies) {
  for (;;) {
    auto packet = co_await replies.receive();
    if (!packet) co_return;
    (void)engine->device.send(*packet);
  }
}

// The first tick comes at once; ticks missed while the engine was busy come
// one after another.
asio::awaitable<void> cleanup_ticks(std::shared_ptr<Engine> engine,
                                    std::shared_ptr<base::Clock> clock,
                                    base::Clock::duration period) {
  auto next = clock->now();
  for (;;) {
    co_await clock->sleep_until(next);
    purge_expired_associations(*engine->udp);
    next += period;
  }
}

asio::awaitable<void> keepalives(std::shared_ptr<Engine> engine,
                                 base::Receiver<SocketAddress> reports) {
  for (;;) {
    auto client = co_await reports.receive();
    // Closed: the engine holds a sender itself, so this is only the end.
    if (!client) co_return;
    refresh_association(*engine->udp, udp::endpoint(client->ip, client->port));
  }
}

}  // namespace

asio::awaitable<InboundError> tun_stack_task(TunStack stack) {
  auto engine = std::make_shared<Engine>(Engine{.device = std::move(stack.device),
                                                .udp = std::move(stack.udp),
                                                .dns = std::move(stack.dns),
                                                .sessions = std::move(stack.sessions),
                                                .listener = stack.listener_addr});
  if (engine->device.offloads()) {
    (void)platform::write_log_line(
        "tun: adapter offloads on (TCP segments up to 64 KiB, partial checksums)");
  } else {
    (void)platform::write_log_line(fmt::format(
        "tun: adapter offloads off ({}): one packet per read", engine->device.offloads_refused()));
  }
  base::ChildTasks children(co_await asio::this_coro::executor);
  children.start(write_replies(engine, std::move(engine->dns.reply_rx)));
  children.start(write_replies(engine, std::move(stack.udp_reply_rx)));
  children.start(cleanup_ticks(engine, stack.clock, stack.cleanup_period));
  children.start(keepalives(engine, std::move(stack.keepalive_rx)));

  std::vector<std::uint8_t> buffer(kTunPacketBuffer);
  for (;;) {
    auto received = co_await engine->device.receive_packet(buffer);
    if (!received) co_return InboundError::io(std::move(received.error()));
    auto handled = co_await handle_tun_packet(
        *engine, base::MutableByteSpan(buffer).first(received->length), received->offload);
    if (!handled) co_return InboundError::io(std::move(handled.error()));
  }
}

}  // namespace tarnix::core::inbound::tun
