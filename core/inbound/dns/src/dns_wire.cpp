/*
 * Encodes DNS answers within a size limit. One that is too long is replaced by its header and
 * first question with TC set, which tells a UDP client to ask again over TCP; the TCP form puts a
 * two-byte length in front.
 */
#include "core/inbound/dns/dns_wire.hpp"

namespace tarnix::core::inbound::dns {

using core::dns::Message;

Message truncated_answer(const Message& response) {
  Message out = Message::response_to(response);
  out.set_qr(response.qr());
  out.set_aa(response.aa());
  out.set_rd(response.rd());
  out.set_ra(response.ra());
  out.set_ad(response.ad());
  out.set_cd(response.cd());
  out.set_rcode(response.rcode());
  out.set_tc(true);
  if (auto question = response.first_question()) out.add_question(*question);
  return out;
}

std::expected<base::Bytes, std::string> encode_answer(const Message& response, std::size_t limit) {
  auto wire = response.encode();
  // An encoding error also leaves here, as truncation is only for size.
  if (!wire || wire->size() <= limit) return wire;
  return truncated_answer(response).encode();
}

std::expected<base::Bytes, std::string> tcp_answer_frame(const Message& response) {
  auto wire = encode_answer(response, kMaxTcpMessage);
  if (!wire) return wire;
  // A question alone always fits: a name has at most 255 bytes.
  base::Bytes frame;
  frame.reserve(wire->size() + 2);
  // High byte first, in network order: 300 bytes give 0x01 0x2c.
  frame.push_back(static_cast<std::uint8_t>(wire->size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(wire->size() & 0xff));
  frame.insert(frame.end(), wire->begin(), wire->end());
  return frame;
}

}  // namespace tarnix::core::inbound::dns
