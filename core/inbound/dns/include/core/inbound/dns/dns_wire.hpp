// Responses of the local DNS server as bytes for a datagram or for a TCP
// stream (RFC 1035 section 4.2.2: each message after its length as a 16-bit
// big-endian number).
//
// A response too long for its transport is never cut: it is replaced by its
// truncated form (the same header with TC set, the question only), which
// tells the client the answer exists but does not fit.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "base/bytes.hpp"
#include "core/dns/message.hpp"

namespace tarnix::core::inbound::dns {

// The largest message the 2-byte length prefix can announce.
inline constexpr std::size_t kMaxTcpMessage = 65'535;
// The largest payload of one UDP datagram over IPv4.
inline constexpr std::size_t kMaxUdpMessage = 65'507;

// The response's header and first question, TC set, no records.
core::dns::Message truncated_answer(const core::dns::Message& response);

// The encoded response, or its truncated form when it is longer than `limit`.
std::expected<base::Bytes, std::string> encode_answer(const core::dns::Message& response,
                                                      std::size_t limit);

// The length prefix and the message (limit kMaxTcpMessage), in one buffer.
std::expected<base::Bytes, std::string> tcp_answer_frame(const core::dns::Message& response);

}  // namespace tarnix::core::inbound::dns
