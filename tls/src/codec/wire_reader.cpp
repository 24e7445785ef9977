/*
 * Reads length-prefixed fields and checks list lengths before their items are read. The opaque
 * readers with one- and two-byte prefixes share one helper and return copies, while the three-byte
 * one returns a view. Errors come back as values, and a length beyond the remaining input is
 * reported as MessageTooShort.
 */
#include "tls/codec/wire_reader.hpp"

namespace tarnix::tls {
namespace {

Decoded<Bytes> read_prefixed(WireReader& r, std::size_t width, bool non_empty) {
  // This starting value is replaced in both branches. A width other than 1 is read as two bytes.
  Decoded<std::size_t> n = fail(InvalidMessage::Kind::MessageTooShort);
  if (width == 1) {
    auto v = r.u8();
    n = v ? Decoded<std::size_t>(*v) : fail(v.error());
  } else {
    auto v = r.u16();
    n = v ? Decoded<std::size_t>(*v) : fail(v.error());
  }
  if (!n) return fail(n.error());
  // Checked before the body is taken, so an empty field gets its own error;
  // read_tls13_new_session_ticket relies on that to report an empty ticket.
  if (non_empty && *n == 0) return fail(InvalidMessage::Kind::IllegalEmptyValue);
  auto body = r.take(*n);
  if (!body) return fail(InvalidMessage::Kind::MessageTooShort);
  return Bytes(body->begin(), body->end());
}

}  // namespace

Decoded<Bytes> read_opaque_u8(WireReader& r) {
  return read_prefixed(r, 1, false);
}
Decoded<Bytes> read_opaque_u16(WireReader& r) {
  return read_prefixed(r, 2, false);
}
Decoded<Bytes> read_opaque_u8_nonempty(WireReader& r) {
  return read_prefixed(r, 1, true);
}
Decoded<Bytes> read_opaque_u16_nonempty(WireReader& r) {
  return read_prefixed(r, 2, true);
}

Decoded<OpaqueBytes> read_opaque_u24(WireReader& r) {
  auto n = r.u24();
  if (!n) return fail(n.error());
  auto body = r.take(*n);
  if (!body) return fail(InvalidMessage::Kind::MessageTooShort);
  // Borrowed: the result points into the reader's input and must be converted to owned if it is to
  // outlive it.
  return OpaqueBytes::borrowed(*body);
}

Decoded<std::size_t> read_list_prefix(WireReader& r, const ListPrefix& prefix) {
  using Rule = ListPrefix::Rule;
  std::size_t count = 0;
  switch (prefix.rule) {
    case Rule::NonEmptyU8: {
      auto n = r.u8();
      if (!n) return fail(n.error());
      if (*n == 0) return fail(prefix.error);
      count = *n;
      break;
    }
    case Rule::AnyU16:
    case Rule::NonEmptyU16: {
      auto n = r.u16();
      if (!n) return fail(n.error());
      if (*n == 0 && prefix.rule == Rule::NonEmptyU16) return fail(prefix.error);
      count = *n;
      break;
    }
    case Rule::BoundedU24: {
      auto n = r.u24();
      if (!n) return fail(n.error());
      // The bound is tested before the remaining input. With a bound of 65536, a claimed length of
      // 70000 gives prefix.error even if only 10 bytes are left.
      if (*n > prefix.bound) return fail(prefix.error);
      count = *n;
      break;
    }
  }
  // The count is in bytes, not items. The bytes are only checked for here and not taken, so the
  // caller still has to read them.
  if (count > r.left()) return fail(InvalidMessage::Kind::MessageTooShort);
  return count;
}

}  // namespace tarnix::tls
