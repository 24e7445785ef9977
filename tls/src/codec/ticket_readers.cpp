// NewSessionTicket in both versions. The ticket goes into shared storage: the
// session cache and the message may hold it at once.
#include "tls/codec/server_messages.hpp"

namespace tarnix::tls {
namespace {

Decoded<void> read_ticket_extension(NewSessionTicketExtensions& ext, SeenExtensions& others,
                                    ExtensionType type, WireReader& body) {
  if (type != ExtensionType::EarlyData) return others.note(type);
  return read_extension_field(ext.max_early_data_size, type, body, "NewSessionTicketExtensions",
                              [](WireReader& b) { return b.u32(); });
}

}  // namespace

Decoded<Tls12NewSessionTicketPayload> read_tls12_new_session_ticket(WireReader& r) {
  auto lifetime_hint = r.u32();
  if (!lifetime_hint) return fail(lifetime_hint.error());
  // An empty ticket is how a server says it will not issue one after all.
  auto ticket = read_opaque_u16(r);
  if (!ticket) return fail(ticket.error());
  return Tls12NewSessionTicketPayload{*lifetime_hint,
                                      std::make_shared<const Bytes>(std::move(*ticket))};
}

Decoded<Tls13NewSessionTicketPayload> read_tls13_new_session_ticket(WireReader& r) {
  Tls13NewSessionTicketPayload payload;
  auto lifetime = r.u32();
  if (!lifetime) return fail(lifetime.error());
  payload.lifetime = *lifetime;
  auto age_add = r.u32();
  if (!age_add) return fail(age_add.error());
  payload.age_add = *age_add;
  auto nonce = read_opaque_u8(r);
  if (!nonce) return fail(nonce.error());
  payload.nonce = std::move(*nonce);
  auto ticket = read_opaque_u16_nonempty(r);
  if (!ticket) {
    // The only empty value of this read is the ticket itself.
    if (ticket.error() == InvalidMessage::Kind::IllegalEmptyValue)
      return fail(InvalidMessage::Kind::EmptyTicketValue);
    return fail(ticket.error());
  }
  payload.ticket = std::make_shared<const Bytes>(std::move(*ticket));
  SeenExtensions others;
  auto read = read_extension_block(r, [&](ExtensionType type, WireReader& body) {
    return read_ticket_extension(payload.extensions, others, type, body);
  });
  if (!read) return fail(read.error());
  return payload;
}

}  // namespace tarnix::tls
