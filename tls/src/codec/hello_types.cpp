/*
 * Reads and writes the small values that hello messages are built from: session id, random and key
 * share. Each reader takes its fields from the caller's cursor in wire order and returns the first
 * error it meets, so a caller must stop there instead of reading on.
 */
#include "tls/codec/hello_types.hpp"

#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {

// SHA-256("HelloRetryRequest"): a ServerHello carrying this random is a
// HelloRetryRequest.
const Random kHelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C,
};

Decoded<SessionId> read_session_id(WireReader& r) {
  auto length = r.u8();
  if (!length) return fail(length.error());
  // Checked before any counted byte is taken: a length of 33 fails here, while 0 and 32 both pass.
  if (*length > 32) return fail(InvalidMessage::trailing_data("SessionID"));
  auto bytes = r.take(*length);
  if (!bytes) return fail(InvalidMessage::missing_data("SessionID"));
  return SessionId::from(*bytes);
}

void encode_session_id(const SessionId& id, Bytes& out) {
  put_vec8(id.view(), out);
}

Decoded<Random> read_random(WireReader& r) {
  auto bytes = r.take(32);
  if (!bytes) return fail(InvalidMessage::missing_data("Random"));
  Random random;
  std::copy(bytes->begin(), bytes->end(), random.begin());
  return random;
}

Decoded<KeyShareItem> read_key_share_item(WireReader& r) {
  auto group = read_named_group(r);
  if (!group) return fail(group.error());
  // A share with a group but an empty key is an error.
  auto key = read_opaque_u16_nonempty(r);
  if (!key) return fail(key.error());
  return KeyShareItem{*group, std::move(*key)};
}

void encode_key_share_item(const KeyShareItem& item, Bytes& out) {
  put_code(item.group, out);
  put_vec16(item.key_exchange, out);
}

}  // namespace tarnix::tls
