/*
 * Packs the login, close and echo requests of a tarwan session into bytes and turns received
 * datagrams back into typed messages. Messages start with an 8-byte header of type, mode and
 * session; control messages add a 16-byte digest of that header and then a body.
 * parse_control_message picks the message by its first byte, checks size and digest where the type
 * calls for it, and hands the body to the attribute walk or a fixed-field read. The builders use
 * the same header and digest functions. Payload and fragment spans point into the datagram, which
 * must outlive them.
 */
#include "core/relay/tarwan/control_message.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/md5.hpp"
#include "crypto/secret.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::core::tarwan {
namespace {

// Attribute numbers. The MTU and the method are both sent in a login request and read from an
// OPENACK; 16 is looked for in reject bodies.
constexpr std::uint8_t kAttrUsername = 1;
constexpr std::uint8_t kAttrPassword = 2;
constexpr std::uint8_t kAttrMtu = 3;
constexpr std::uint8_t kAttrTunnelIp = 4;
constexpr std::uint8_t kAttrAddresses = 5;
constexpr std::uint8_t kAttrPeerIp = 6;
constexpr std::uint8_t kAttrMethod = 8;
constexpr std::uint8_t kAttrRejectText = 16;
// An attribute's length byte counts the type and length bytes too, so a value has room for 255 - 2
// = 253 bytes.
constexpr std::size_t kMaxUsername = 253;

// The value is a view into the walked list, without the two leading bytes.
struct Attribute {
  std::uint8_t type = 0;
  base::ByteSpan value;
};

// Walks an attribute list: an item shorter than its own two bytes, or longer
// than what remains, ends the walk without error.
template <class Visit>
bool walk_attributes(base::ByteSpan list, Visit&& visit) {
  // False means that visit stopped the walk. Attributes visited before a malformed item keep their
  // effect: for 04 06 0a 00 00 02 06, visit sees type 4 with four bytes, then the lone 06 ends the
  // loop.
  base::ByteReader r(list);
  while (r.remaining() >= 2) {
    const std::uint8_t type = *r.u8();
    const std::uint8_t length = *r.u8();
    // With a length of 0 or 1 the unsigned length - 2u would wrap round to a huge count.
    if (length < 2) break;
    auto value = r.bytes(length - 2u);
    if (!value) break;
    if (!visit(Attribute{type, *value})) return false;
  }
  return true;
}

// Needs at least kHeaderSize bytes.
SessionIds session_of(base::ByteSpan datagram) {
  SessionIds s;
  std::copy_n(datagram.begin() + 2, 2, s.tag.begin());
  std::copy_n(datagram.begin() + 4, 4, s.id.begin());
  return s;
}

// Reads up to kControlHeaderSize, so the size must be checked first. CRYPTO_memcmp takes a time
// that does not depend on where the bytes differ.
bool digest_matches(base::ByteSpan datagram) {
  const Digest expected = message_digest(datagram.first(kHeaderSize));
  return CRYPTO_memcmp(expected.data(), datagram.data() + kHeaderSize, kDigestSize) == 0;
}

// A length other than 4 gives an empty optional, which in the OPENACK walk clears an address set
// earlier.
std::optional<IPv4Bytes> ipv4_of(base::ByteSpan value) {
  if (value.size() != 4) return std::nullopt;
  IPv4Bytes ip;
  std::copy(value.begin(), value.end(), ip.begin());
  return ip;
}

// The value must not exceed 253 bytes: 254 + 2 = 256 would be cut to a length byte of 0.
void append_attribute(base::ByteWriter& w, std::uint8_t type, base::ByteSpan value) {
  w.u8(type);
  w.u8(static_cast<std::uint8_t>(value.size() + 2));
  w.bytes(value);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Control characters (C0 other than tab, DEL, C1) become U+FFFD.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since with a signed char the bytes of multi-byte characters would be negative and
    // count as below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += kReplacement;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += kReplacement;  // U+0080..U+009F
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

Header message_header(MessageType type, TarwanCipherMode mode, const SessionIds& session) {
  Header h{};
  h[0] = static_cast<std::uint8_t>(type);
  h[1] = static_cast<std::uint8_t>(mode);
  std::copy(session.tag.begin(), session.tag.end(), h.begin() + 2);
  std::copy(session.id.begin(), session.id.end(), h.begin() + 4);
  return h;
}

// Depends on the eight header bytes and the build constant, so a change of type, mode or session
// needs a new digest and a change of body does not.
Digest message_digest(base::ByteSpan header) {
  return crypto::md5({header.first(kHeaderSize), build::kTarwanDigestConstant});
}

std::string_view parse_error_text(ParseError error) {
  switch (error) {
    case ParseError::Truncated:
      return "truncated message";
    case ParseError::BadDigest:
      return "bad digest";
    case ParseError::EchoBody:
      return "invalid field: echo body";
    case ParseError::FragmentLength:
      return "invalid field: fragment length";
    case ParseError::OpenAckDataMethod:
      return "invalid field: OPENACK data method";
  }
  return "invalid message";
}

// Takes the first attribute 16, or else the whole body if it is nonempty and made up of printable
// ASCII and NULs. Otherwise the result is empty.
std::string reject_text(base::ByteSpan body) {
  std::optional<base::ByteSpan> value;
  walk_attributes(body, [&](const Attribute& a) {
    if (a.type != kAttrRejectText) return true;
    value = a.value;
    return false;
  });
  if (!value) {
    const bool bare = !body.empty() && std::all_of(body.begin(), body.end(), [](std::uint8_t b) {
      return b == 0 || (b >= 0x20 && b <= 0x7E);
    });
    if (!bare) return {};
    value = body;
  }
  std::string text = base::utf8_lossy(*value);
  // NULs go first, so that white space in front of them is trimmed too. Controls are replaced
  // last, so that a trailing newline is trimmed and does not become U+FFFD.
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  return without_controls(base::trim_white_space(text));
}

// Later attributes override earlier ones. An MTU or method of the wrong length is skipped, while a
// tunnel or peer address of the wrong length clears its field. A method above 2 fails the whole
// message.
std::expected<OpenAck, ParseError> parse_openack_attributes(const SessionIds& session,
                                                            base::ByteSpan attributes) {
  OpenAck ack;
  ack.session = session;
  bool bad_method = false;
  walk_attributes(attributes, [&](const Attribute& a) {
    base::ByteReader v(a.value);
    switch (a.type) {
      case kAttrMtu:
        if (a.value.size() == 2) ack.mtu = *v.u16_be();
        break;
      case kAttrTunnelIp:
        ack.tunnel_ip = ipv4_of(a.value);
        break;
      case kAttrPeerIp:
        ack.peer_ip = ipv4_of(a.value);
        break;
      case kAttrAddresses:
        ack.addresses.clear();
        // Takes whole groups of four: six bytes give one address, and the last two are dropped.
        while (auto ip = v.bytes(4))
          ack.addresses.push_back(*ipv4_of(*ip));
        break;
      case kAttrMethod:
        if (a.value.size() != 1) break;
        if (a.value[0] > 2) {
          bad_method = true;
          return false;
        }
        ack.method = static_cast<TarwanCipherMode>(a.value[0]);
        break;
      default:
        break;
    }
    return true;
  });
  if (bad_method) return std::unexpected(ParseError::OpenAckDataMethod);
  return ack;
}

std::expected<ControlMessage, ParseError> parse_control_message(base::ByteSpan d) {
  if (d.size() < kHeaderSize) return std::unexpected(ParseError::Truncated);
  const std::uint8_t type = d[0];
  const auto checked = [&]() -> std::expected<void, ParseError> {
    if (d.size() < kControlHeaderSize) return std::unexpected(ParseError::Truncated);
    if (!digest_matches(d)) return std::unexpected(ParseError::BadDigest);
    return {};
  };
  switch (static_cast<MessageType>(type)) {
    case MessageType::Reject:
      if (auto ok = checked(); !ok) return std::unexpected(ok.error());
      return Reject{reject_text(d.subspan(kControlHeaderSize))};
    case MessageType::OpenAck: {
      if (auto ok = checked(); !ok) return std::unexpected(ok.error());
      auto ack = parse_openack_attributes(session_of(d), d.subspan(kControlHeaderSize));
      if (!ack) return std::unexpected(ack.error());
      return std::move(*ack);
    }
    case MessageType::EchoReply: {
      if (auto ok = checked(); !ok) return std::unexpected(ok.error());
      base::ByteReader r(d.subspan(kControlHeaderSize));
      auto stamp = r.u64_le();
      if (!stamp) return std::unexpected(ParseError::EchoBody);
      return EchoReply{*stamp, session_of(d)};
    }
    case MessageType::Close:
      // A close of exactly 8 bytes is accepted without a digest; with another length it must pass
      // the full check.
      if (d.size() == kHeaderSize) return Close{session_of(d)};
      if (auto ok = checked(); !ok) return std::unexpected(ok.error());
      return Close{session_of(d)};
    case MessageType::Data:
    case MessageType::GatewayData:
      return DataMessage{d.subspan(kHeaderSize), false, session_of(d)};
    case MessageType::CipheredData:
    case MessageType::GatewayCipheredData:
      return DataMessage{d.subspan(kHeaderSize), true, session_of(d)};
    case MessageType::Fragment: {
      base::ByteReader r(d.subspan(kHeaderSize));
      auto id = r.u32_be();
      auto word = r.u32_le();
      if (!id || !word) return std::unexpected(ParseError::Truncated);
      // Bits 15 to 25 hold the length, at most 2047, and bit 0 marks the second half: 0x00018001
      // means 3 bytes, second half. The word is little-endian, the id before it big-endian.
      const std::size_t length = (*word >> 15) & 0x7FF;
      auto bytes = r.bytes(length);
      if (length == 0 || !bytes) return std::unexpected(ParseError::FragmentLength);
      return FragmentMessage{*id, (*word & 1) != 0, *bytes, session_of(d)};
    }
    default:
      return UnknownMessage{type};
  }
}

// The password travels as one AES block under the MD5 of constant, username and salt. The key
// takes the whole username even where the attribute carries a shortened one.
base::Bytes build_login_request(std::string_view username, std::string_view password,
                                std::string_view salt, std::uint16_t mtu, TarwanCipherMode mode) {
  const auto user = base::as_bytes(username);
  const auto name = user.first(std::min(user.size(), kMaxUsername));

  crypto::Md5Digest key = crypto::md5({build::kTarwanDigestConstant, user, base::as_bytes(salt)});
  std::array<std::uint8_t, crypto::kAesBlockSize> block{};
  // A short password is padded by the block's zeros; bytes past the sixteenth are dropped.
  std::copy_n(password.begin(), std::min(password.size(), block.size()), block.begin());
  auto cipher = crypto::AesBlockCipher::create(key);
  cipher->encrypt(block, block);
  crypto::wipe(key);

  const Header header = message_header(MessageType::LoginRequest, mode, SessionIds{});
  const Digest digest = message_digest(header);
  base::ByteWriter w;
  // 24 for header and digest, 4 for the MTU, 2 plus the name, 18 for the password and 3 for the
  // method: 51 plus the name.
  w.reserve(kControlHeaderSize + 4 + 2 + name.size() + 18 + 3);
  w.bytes(header);
  w.bytes(digest);
  // The MTU goes out high byte first: 1400 is 0x0578, sent as 05 78.
  const std::array<std::uint8_t, 2> mtu_be = {static_cast<std::uint8_t>(mtu >> 8),
                                              static_cast<std::uint8_t>(mtu)};
  append_attribute(w, kAttrMtu, mtu_be);
  append_attribute(w, kAttrUsername, name);
  append_attribute(w, kAttrPassword, block);
  const std::uint8_t m = static_cast<std::uint8_t>(mode);
  append_attribute(w, kAttrMethod, {&m, 1});
  crypto::wipe(block);
  return w.take();
}

base::Bytes build_close_message(TarwanCipherMode mode, const SessionIds& session) {
  const Header header = message_header(MessageType::Close, mode, session);
  base::ByteWriter w;
  w.reserve(kControlHeaderSize);
  w.bytes(header);
  w.bytes(message_digest(header));
  return w.take();
}

// The digest covers the header alone, so the figures can follow it. They are little-endian, as is
// the timestamp that parse_control_message reads from a reply.
base::Bytes build_echo_request(TarwanCipherMode mode, const SessionIds& session,
                               std::uint64_t timestamp, const EchoFigures& figures) {
  const Header header = message_header(MessageType::EchoRequest, mode, session);
  base::ByteWriter w;
  w.reserve(kControlHeaderSize + 20);
  w.bytes(header);
  w.bytes(message_digest(header));
  w.u64_le(timestamp);
  w.u32_le(figures.last);
  w.u32_le(figures.min);
  w.u32_le(figures.max);
  return w.take();
}

}  // namespace tarnix::core::tarwan
