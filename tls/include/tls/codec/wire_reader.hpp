// The decoding side of the TLS message codec: a bounds-checked cursor over one
// received message, the byte strings and lists of the presentation language,
// and the reading of extension blocks. Every failure is an InvalidMessage; a
// length read from the wire only ever bounds a sub-reader over bytes that are
// there, so nothing is allocated from an unchecked count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/codec/invalid_message.hpp"

namespace tarnix::tls {

using base::Bytes;
using base::ByteSpan;

template <class T>
using Decoded = std::expected<T, InvalidMessage>;

inline std::unexpected<InvalidMessage> fail(InvalidMessage error) {
  return std::unexpected(error);
}

class WireReader {
 public:
  WireReader() = default;
  explicit WireReader(ByteSpan bytes) : bytes_(bytes) {}

  // The next n bytes, or nothing (and no advance) when fewer remain.
  std::optional<ByteSpan> take(std::size_t n) {
    if (left() < n) return std::nullopt;
    auto out = bytes_.subspan(cursor_, n);
    cursor_ += n;
    return out;
  }
  ByteSpan rest() {
    auto out = bytes_.subspan(cursor_);
    cursor_ = bytes_.size();
    return out;
  }
  std::size_t left() const { return bytes_.size() - cursor_; }
  bool any_left() const { return left() != 0; }
  std::size_t cursor() const { return cursor_; }

  // A reader over exactly the next n bytes; MessageTooShort when fewer remain.
  Decoded<WireReader> sub(std::size_t n) {
    auto body = take(n);
    if (!body) return fail(InvalidMessage::Kind::MessageTooShort);
    return WireReader(*body);
  }
  // TrailingData(what) when any byte is left.
  Decoded<void> expect_empty(std::string_view what) const {
    if (any_left()) return fail(InvalidMessage::trailing_data(what));
    return {};
  }

  // Big-endian integers; MissingData("u8"), ("u16"), ("u24"), ("u32"), or the
  // given text, when too few bytes are left.
  Decoded<std::uint8_t> u8(std::string_view what = "u8") { return uint<std::uint8_t>(1, what); }
  Decoded<std::uint16_t> u16(std::string_view what = "u16") { return uint<std::uint16_t>(2, what); }
  Decoded<std::uint32_t> u24(std::string_view what = "u24") { return uint<std::uint32_t>(3, what); }
  Decoded<std::uint32_t> u32(std::string_view what = "u32") { return uint<std::uint32_t>(4, what); }

 private:
  template <class T>
  Decoded<T> uint(std::size_t width, std::string_view what) {
    auto b = take(width);
    if (!b) return fail(InvalidMessage::missing_data(what));
    T v = 0;
    for (auto byte : *b)
      v = static_cast<T>((v << 8) | byte);
    return v;
  }

  ByteSpan bytes_{};
  std::size_t cursor_ = 0;
};

// A byte string that may still refer to the received bytes (a view) or own a
// copy. Values that must outlive the received record are turned into the owned
// form first; copying a value keeps a view a view and copies owned bytes.
class OpaqueBytes {
 public:
  OpaqueBytes() = default;
  static OpaqueBytes borrowed(ByteSpan bytes) { return OpaqueBytes(bytes); }
  static OpaqueBytes owned(Bytes bytes) { return OpaqueBytes(std::move(bytes)); }

  ByteSpan view() const {
    if (auto* b = std::get_if<Bytes>(&v_)) return *b;
    return std::get<ByteSpan>(v_);
  }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool is_borrowed() const { return std::holds_alternative<ByteSpan>(v_); }
  // The same bytes, owned (a view is copied; owned bytes are taken over).
  OpaqueBytes into_owned() && {
    if (auto* s = std::get_if<ByteSpan>(&v_)) return owned(Bytes(s->begin(), s->end()));
    return std::move(*this);
  }

  friend bool operator==(const OpaqueBytes& a, const OpaqueBytes& b) {
    auto x = a.view(), y = b.view();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  explicit OpaqueBytes(ByteSpan bytes) : v_(bytes) {}
  explicit OpaqueBytes(Bytes bytes) : v_(std::move(bytes)) {}

  std::variant<Bytes, ByteSpan> v_;
};

inline OpaqueBytes opaque_into_owned(OpaqueBytes bytes) {
  return std::move(bytes).into_owned();
}

// Byte strings with a u8, u16 or u24 length prefix. The u8 and u16 forms are
// copied when read; the u24 form (certificates, OCSP responses) stays a view.
Decoded<Bytes> read_opaque_u8(WireReader& r);
Decoded<Bytes> read_opaque_u16(WireReader& r);
// A zero length fails with IllegalEmptyValue (before the length check).
Decoded<Bytes> read_opaque_u8_nonempty(WireReader& r);
Decoded<Bytes> read_opaque_u16_nonempty(WireReader& r);
Decoded<OpaqueBytes> read_opaque_u24(WireReader& r);
// All bytes left, as a view.
inline OpaqueBytes read_opaque_rest(WireReader& r) {
  return OpaqueBytes::borrowed(r.rest());
}

// An enumeration of the codec; MissingData with the type's name when too few
// bytes are left. Unknown values are kept.
template <WireCode E>
Decoded<E> read_code(WireReader& r) {
  using U = std::underlying_type_t<E>;
  auto name = type_name(E{});
  if constexpr (sizeof(U) == 1) {
    auto v = r.u8(name);
    if (!v) return fail(v.error());
    return static_cast<E>(*v);
  } else {
    auto v = r.u16(name);
    if (!v) return fail(v.error());
    return static_cast<E>(*v);
  }
}

inline Decoded<std::uint16_t> read_u16_value(WireReader& r) {
  return r.u16();
}
inline Decoded<ProtocolVersion> read_protocol_version(WireReader& r) {
  return read_code<ProtocolVersion>(r);
}
inline Decoded<CipherSuite> read_cipher_suite(WireReader& r) {
  return read_code<CipherSuite>(r);
}
inline Decoded<NamedGroup> read_named_group(WireReader& r) {
  return read_code<NamedGroup>(r);
}
inline Decoded<SignatureScheme> read_signature_scheme(WireReader& r) {
  return read_code<SignatureScheme>(r);
}
inline Decoded<ECPointFormat> read_ec_point_format(WireReader& r) {
  return read_code<ECPointFormat>(r);
}
inline Decoded<PskKeyExchangeMode> read_psk_key_exchange_mode(WireReader& r) {
  return read_code<PskKeyExchangeMode>(r);
}
inline Decoded<CertificateType> read_certificate_type(WireReader& r) {
  return read_code<CertificateType>(r);
}
inline Decoded<EchClientHelloType> read_ech_client_hello_type(WireReader& r) {
  return read_code<EchClientHelloType>(r);
}
inline Decoded<KeyUpdateRequest> read_key_update_request(WireReader& r) {
  return read_code<KeyUpdateRequest>(r);
}
inline ExtensionType extension_type_from_code(std::uint16_t code) {
  return static_cast<ExtensionType>(code);
}

// How a list is delimited: its prefix width and the check made on the count
// (which counts bytes, never elements).
struct ListPrefix {
  enum class Rule : std::uint8_t { NonEmptyU8, AnyU16, NonEmptyU16, BoundedU24 };
  Rule rule;
  // Raised for an empty NonEmpty list or a BoundedU24 count above the bound.
  InvalidMessage error = InvalidMessage::Kind::IllegalEmptyValue;
  std::size_t bound = 0;
};

// The byte count of the list at the reader: MissingData of the prefix width,
// then the rule's own error, then MessageTooShort when fewer bytes are left
// than counted. Advances past the prefix only.
Decoded<std::size_t> read_list_prefix(WireReader& r, const ListPrefix& prefix);

// Reads a list: prefix, then elements from a sub-reader of exactly the counted
// bytes until it is used up; the first element error ends the read.
template <class T, class ReadElement>
Decoded<std::vector<T>> read_list(WireReader& r, const ListPrefix& prefix,
                                  ReadElement&& read_element) {
  auto count = read_list_prefix(r, prefix);
  if (!count) return fail(count.error());
  auto body = r.sub(*count);
  if (!body) return fail(body.error());
  std::vector<T> out;
  while (body->any_left()) {
    Decoded<T> element = read_element(*body);
    if (!element) return fail(element.error());
    out.push_back(std::move(*element));
  }
  return out;
}

// Reads an extension block: the u16 block length, then each extension's type
// and body, handed to on_extension(ExtensionType, WireReader& body) ->
// Decoded<void>, or on_extension(type, body, bool last) when the record needs
// to know whether more extensions follow. The first error ends the read. The
// records decide per type what a body holds, with the helpers below.
template <class OnExtension>
Decoded<void> read_extension_block(WireReader& r, OnExtension&& on_extension) {
  auto length = r.u16();
  if (!length) return fail(length.error());
  auto block = r.sub(*length);
  if (!block) return fail(block.error());
  while (block->any_left()) {
    auto type = block->u16("ExtensionType");
    if (!type) return fail(type.error());
    auto body_length = block->u16();
    if (!body_length) return fail(body_length.error());
    auto body = block->sub(*body_length);
    if (!body) return fail(body.error());
    const auto extension_type = static_cast<ExtensionType>(*type);
    if constexpr (std::is_invocable_v<OnExtension, ExtensionType, WireReader&, bool>) {
      if (auto done = on_extension(extension_type, *body, !block->any_left()); !done) return done;
    } else {
      if (auto done = on_extension(extension_type, *body); !done) return done;
    }
  }
  return {};
}

// The codes of received extensions that a record has no field for; a repeat is
// DuplicateExtension.
class SeenExtensions {
 public:
  Decoded<void> note(ExtensionType type) {
    if (!codes_.insert(to_code(type)).second)
      return fail(InvalidMessage::duplicate_extension(type));
    return {};
  }
  const std::set<std::uint16_t>& codes() const { return codes_; }
  std::set<std::uint16_t> take() { return std::move(codes_); }

 private:
  std::set<std::uint16_t> codes_;
};

// Reads a typed extension into its field: DuplicateExtension when the field is
// already set (before the body is read), then the value, then TrailingData
// (record name) when the body is not used up.
template <class T, class ReadValue>
Decoded<void> read_extension_field(std::optional<T>& field, ExtensionType type, WireReader& body,
                                   std::string_view record_name, ReadValue&& read_value) {
  if (field) return fail(InvalidMessage::duplicate_extension(type));
  Decoded<T> value = read_value(body);
  if (!value) return fail(value.error());
  if (auto end = body.expect_empty(record_name); !end) return end;
  field = std::move(*value);
  return {};
}

// An acknowledgement extension: present with an empty body; any body byte is
// TrailingData("Empty").
inline Decoded<void> read_extension_ack(bool& field, ExtensionType type, WireReader& body) {
  if (field) return fail(InvalidMessage::duplicate_extension(type));
  if (auto end = body.expect_empty("Empty"); !end) return end;
  field = true;
  return {};
}

}  // namespace tarnix::tls
