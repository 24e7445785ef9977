// The user-space address translation of TCP segments read from the adapter.
//
//   forward  application S -> destination D   becomes   T -> listener L
//   reverse  listener L -> T                   becomes   D -> S
//
// A SYN without ACK creates the translation T (a pool address and port);
// every other segment is matched by its flow (S, D), live or recently closed,
// and else by its destination as a translation address. The segment is
// rewritten in place (addresses, ports, both checksums); its payload is not
// touched.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "core/inbound/tun/ip_packet.hpp"
#include "core/inbound/tun/tun_session_table.hpp"

namespace tarnix::core::inbound::tun {

// What a segment's TCP checksum field holds: the whole checksum (over the
// pseudo-header, the header and the payload), or, when the adapter's checksum
// offload left it partial, only the folded pseudo-header sum, which the kernel
// completes (the ports are then not in it yet).
enum class TcpChecksumForm { Whole, PseudoHeaderSum };

enum class TranslateVerdict {
  WriteBack,  // the packet now holds the rewritten segment: write it to the adapter
  Drop,
};

// Rewrites the TCP segment `packet` (the whole IP packet as parsed into
// `parsed`) towards the inner listener at `listener` or back to the
// application. Takes the table's lock for each table step, never across a
// wait of its own.
boost::asio::awaitable<TranslateVerdict> translate_tcp_packet(
    base::MutableByteSpan packet, const ParsedPacket& parsed, SharedTunSessions& sessions,
    const boost::asio::ip::tcp::endpoint& listener,
    TcpChecksumForm checksum_form = TcpChecksumForm::Whole);

// The table steps of one segment, for a caller that already holds the
// table's write lock (and for tests): the same rules as translate_tcp_packet.
TranslateVerdict translate_tcp_packet_locked(
    base::MutableByteSpan packet, const ParsedPacket& parsed, TunSessionTable& table,
    const boost::asio::ip::tcp::endpoint& listener,
    TcpChecksumForm checksum_form = TcpChecksumForm::Whole);

// Puts new addresses and ports into the IP and TCP headers of `packet` and
// updates the checksums. False (and the packet unchanged) when an address
// family differs from the packet's IP version or the packet is not a parsed
// TCP segment of this buffer.
bool rewrite_tcp_headers(base::MutableByteSpan packet, const ParsedPacket& parsed,
                         const boost::asio::ip::tcp::endpoint& new_source,
                         const boost::asio::ip::tcp::endpoint& new_destination,
                         TcpChecksumForm checksum_form = TcpChecksumForm::Whole);

}  // namespace tarnix::core::inbound::tun
