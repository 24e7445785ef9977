/*
 * Translates TCP segments in place so that the application's flows reach a local listener and the
 * listener's answers look as if they came from the real destination. A segment is matched to a
 * session by its endpoints, its flags may then count a FIN or end the session, and last its
 * addresses, ports and checksum are rewritten. The match holds a copy of the session, so the
 * rewrite needs no lock and still works once the session has been removed. The same steps exist in
 * a form for callers that already hold the table and in a coroutine that takes the lock itself.
 */
#include "core/inbound/tun/tun_tcp_translate.hpp"

#include <algorithm>

#include "core/inbound/tun/ip_checksum.hpp"

namespace tarnix::core::inbound::tun {

namespace ip = boost::asio::ip;

namespace {

// The session a segment belongs to and which side sent it.
struct Match {
  // Empty when nothing matched, and callers must drop the segment then. It is a copy, so its
  // fin_count is the one from before this segment.
  std::optional<TunSession> session;
  FlowSide side = FlowSide::Application;
  bool live = false;  // the session is in the live map (closing rules apply)
};

// The ACK test keeps out the SYN-ACK of the listener, which answers an existing flow and must not
// allocate a new one.
bool opens_flow(const TcpHeader& tcp) {
  return tcp.has(TcpHeader::kSyn) && !tcp.has(TcpHeader::kAck);
}

// With open set this changes the table and needs exclusive access; otherwise it only reads. The
// order matters: the endpoints are first tried as an application's flow, live and then closed, and
// only then as a reply from the listener.
Match find_session(TunSessionTable& table, const ip::tcp::endpoint& src,
                   const ip::tcp::endpoint& dst, bool open) {
  Match match;
  if (open) {
    match.session = table.allocate(src, dst);
    match.live = match.session.has_value();
    return match;
  }
  if (auto translated = table.live_flow(src, dst)) {
    match.session = table.live(*translated);
    match.live = match.session.has_value();
    return match;
  }
  // A late segment of a closed flow is still translated, but live stays false, so its flags change
  // nothing.
  if (auto closed = table.closed_flow(src, dst)) {
    match.session = closed;
    return match;
  }
  // A reply from the listener is addressed to the translated endpoint, so the destination alone
  // finds the session. The live map is asked first, because lookup would not say whether its
  // result is live or closed.
  match.side = FlowSide::Listener;
  if ((match.session = table.live(dst))) {
    match.live = true;
  } else {
    match.session = table.lookup(dst);
  }
  return match;
}

enum class Closing { None, Remove, CountFin };

// What the segment's flags do to a live translation: an RST ends it, and so
// does the ACK that follows FINs from both sides (the last ACK of an orderly
// close); a FIN is counted once per side.
Closing closing_step(const TcpHeader& tcp, const Match& match) {
  if (!match.live) return Closing::None;
  // Tested before FIN, against the count from before this segment. In an orderly close the first
  // FIN makes the count 1, the FIN of the other side makes it 2, and the ACK after that removes
  // the session; an ACK seen at count 1 does nothing.
  if (tcp.has(TcpHeader::kRst) || (tcp.has(TcpHeader::kAck) && match.session->fin_count == 2))
    return Closing::Remove;
  if (tcp.has(TcpHeader::kFin)) return Closing::CountFin;
  return Closing::None;
}

// Works by translated endpoint and does nothing if that entry is already gone, which can happen
// when the lock was released after the match.
void apply_closing(TunSessionTable& table, Closing step, const Match& match) {
  if (step == Closing::Remove) {
    table.remove(match.session->translated);
  } else if (step == Closing::CountFin) {
    table.count_fin(match.session->translated, match.side);
  }
}

TranslateVerdict rewrite(base::MutableByteSpan packet, const ParsedPacket& parsed,
                         const Match& match, const ip::tcp::endpoint& listener,
                         TcpChecksumForm checksum_form) {
  const TunSession& session = *match.session;
  // From the application, the segment goes from the translated endpoint to the listener. From the
  // listener, it goes from the original destination back to the original source, the only peer the
  // application knows.
  const bool forward = match.side == FlowSide::Application;
  const bool done =
      forward
          ? rewrite_tcp_headers(packet, parsed, session.translated, listener, checksum_form)
          : rewrite_tcp_headers(packet, parsed, session.destination, session.source, checksum_form);
  return done ? TranslateVerdict::WriteBack : TranslateVerdict::Drop;
}

}  // namespace

// Checks everything before the first write, so a false return leaves the packet untouched.
bool rewrite_tcp_headers(base::MutableByteSpan packet, const ParsedPacket& parsed,
                         const ip::tcp::endpoint& new_source,
                         const ip::tcp::endpoint& new_destination, TcpChecksumForm checksum_form) {
  const TcpHeader* tcp = parsed.tcp();
  if (tcp == nullptr) return false;
  const bool v4 = parsed.is_ipv4();
  // An address cannot change family in place, because the IP headers differ in size.
  if (new_source.address().is_v4() != v4 || new_destination.address().is_v4() != v4) return false;
  const std::size_t ip_header_len =
      v4 ? std::get<Ipv4Header>(parsed.ip).header_len() : kIpv6HeaderLen;
  // The offset is compared with the packet length before the subtraction, which is unsigned and
  // would wrap if the offset were larger.
  if (parsed.packet_length > packet.size() || ip_header_len > parsed.transport_offset ||
      parsed.transport_offset > parsed.packet_length ||
      tcp->header_len() > parsed.packet_length - parsed.transport_offset)
    return false;

  // The checksum covers addresses (pseudo-header) and ports as 16-bit words:
  // replacing them is an incremental update, the payload is not read again.
  std::array<std::uint8_t, 36> before{};
  // 36 bytes hold the largest case, two IPv6 addresses and two ports. IPv4 uses 12 with ports and
  // 8 without.
  std::array<std::uint8_t, 36> after{};
  std::size_t used = 0;
  auto put = [&](std::array<std::uint8_t, 36>& out, std::size_t at, base::ByteSpan bytes) {
    std::copy(bytes.begin(), bytes.end(), out.begin() + at);
    return at + bytes.size();
  };
  auto put_port = [&](std::array<std::uint8_t, 36>& out, std::size_t at, std::uint16_t port) {
    out[at] = static_cast<std::uint8_t>(port >> 8);
    out[at + 1] = static_cast<std::uint8_t>(port);
    return at + 2;
  };
  // A partial checksum holds only the pseudo-header sum: the ports are not in
  // it yet.
  const bool with_ports = checksum_form == TcpChecksumForm::Whole;
  used = put(before, 0, parsed.source_address());
  used = put(before, used, parsed.destination_address());
  if (with_ports) {
    used = put_port(before, used, tcp->source_port);
    used = put_port(before, used, tcp->destination_port);
  }

  // Starts from the parsed header, so sequence numbers, flags and window carry over and only ports
  // and checksum change.
  TcpHeader rewritten = *tcp;
  rewritten.source_port = new_source.port();
  rewritten.destination_port = new_destination.port();
  std::size_t at = 0;
  if (v4) {
    Ipv4Header header = std::get<Ipv4Header>(parsed.ip);
    header.source = new_source.address().to_v4().to_bytes();
    header.destination = new_destination.address().to_v4().to_bytes();
    at = put(after, 0, header.source);
    at = put(after, at, header.destination);
    write_ipv4_header(header, packet);
  } else {
    Ipv6Header header = std::get<Ipv6Header>(parsed.ip);
    header.source = new_source.address().to_v6().to_bytes();
    header.destination = new_destination.address().to_v6().to_bytes();
    at = put(after, 0, header.source);
    at = put(after, at, header.destination);
    write_ipv6_header(header, packet);
  }
  // The new bytes must follow the same order and have the same length as the old ones, since used
  // measures both.
  if (with_ports) {
    at = put_port(after, at, rewritten.source_port);
    put_port(after, at, rewritten.destination_port);
  }
  // The partial sum is the complement of what a checksum field would hold.
  const std::uint16_t field =
      with_ports ? tcp->checksum : static_cast<std::uint16_t>(~tcp->checksum);
  const std::uint16_t updated = checksum_replace(field, base::ByteSpan(before).first(used),
                                                 base::ByteSpan(after).first(used));
  // For example, a partial sum of 0x1234 goes in as 0xedcb; if one address word grows by 2, the
  // update gives 0xedc9, and the complement stored is 0x1236.
  rewritten.checksum = with_ports ? updated : static_cast<std::uint16_t>(~updated);
  write_tcp_header(rewritten, packet.subspan(parsed.transport_offset));
  return true;
}

// The caller must have exclusive access to the table for the whole call, since a segment may
// allocate, count a FIN or remove.
TranslateVerdict translate_tcp_packet_locked(base::MutableByteSpan packet,
                                             const ParsedPacket& parsed, TunSessionTable& table,
                                             const ip::tcp::endpoint& listener,
                                             TcpChecksumForm checksum_form) {
  const TcpHeader* tcp = parsed.tcp();
  if (tcp == nullptr) return TranslateVerdict::Drop;
  const ip::tcp::endpoint src(ip_address_of(parsed.source_address()), tcp->source_port);
  const ip::tcp::endpoint dst(ip_address_of(parsed.destination_address()), tcp->destination_port);
  const Match match = find_session(table, src, dst, opens_flow(*tcp));
  if (!match.session) return TranslateVerdict::Drop;
  apply_closing(table, closing_step(*tcp, match), match);
  return rewrite(packet, parsed, match, listener, checksum_form);
}

boost::asio::awaitable<TranslateVerdict> translate_tcp_packet(base::MutableByteSpan packet,
                                                              const ParsedPacket& parsed,
                                                              SharedTunSessions& sessions,
                                                              const ip::tcp::endpoint& listener,
                                                              TcpChecksumForm checksum_form) {
  const TcpHeader* tcp = parsed.tcp();
  if (tcp == nullptr) co_return TranslateVerdict::Drop;
  const ip::tcp::endpoint src(ip_address_of(parsed.source_address()), tcp->source_port);
  const ip::tcp::endpoint dst(ip_address_of(parsed.destination_address()), tcp->destination_port);
  // Every segment takes the lock: a free one is taken at once, without a
  // pass through the executor's queue that a wait costs.
  base::AsyncRwLock& lock = sessions.lock();
  Match match;
  if (opens_flow(*tcp)) {
    auto guard = lock.try_write();
    if (!guard) guard = co_await lock.write();
    match = find_session(sessions.table(), src, dst, true);
  } else {
    // This guard ends with the block. It must be gone before the write lock is requested below, or
    // that request would wait for our own read lock.
    auto guard = lock.try_read();
    if (!guard) guard = co_await lock.read();
    match = find_session(sessions.table(), src, dst, false);
  }
  if (!match.session) co_return TranslateVerdict::Drop;
  // A segment that neither opens a flow nor has a closing step gets by with the read lock, so
  // ordinary data does not need exclusive access.
  if (const Closing step = closing_step(*tcp, match); step != Closing::None) {
    auto guard = lock.try_write();
    if (!guard) guard = co_await lock.write();
    apply_closing(sessions.table(), step, match);
  }
  co_return rewrite(packet, parsed, match, listener, checksum_form);
}

}  // namespace tarnix::core::inbound::tun
