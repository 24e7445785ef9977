#include "ffi/pipe_codec.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tarnix::ffi {
namespace {

constexpr std::uint8_t kMark16 = 251;
constexpr std::uint8_t kMark32 = 252;
constexpr std::uint8_t kMark64 = 253;
constexpr std::uint8_t kMark128 = 254;

std::size_t varint_size(std::uint64_t v) {
  if (v < kMark16) return 1;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFF) return 5;
  return 9;
}

void put_varint(base::ByteWriter& w, std::uint64_t v) {
  if (v < kMark16) {
    w.u8(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    w.u8(kMark16);
    w.u16_le(static_cast<std::uint16_t>(v));
  } else if (v <= 0xFFFFFFFF) {
    w.u8(kMark32);
    w.u32_le(static_cast<std::uint32_t>(v));
  } else {
    w.u8(kMark64);
    w.u64_le(v);
  }
}

std::uint32_t zigzag(std::int32_t n) {
  return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
std::int32_t unzigzag(std::uint32_t v) {
  return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}

// Field visitors: one pass sizes a message, the other writes it.
struct Sizer {
  std::size_t n = 0;
  void u8(std::uint8_t) { n += 1; }
  void u32(std::uint32_t v) { n += varint_size(v); }
  void i32(std::int32_t v) { n += varint_size(zigzag(v)); }
  void str(const std::string& s) { n += varint_size(s.size()) + s.size(); }
};
struct Writer {
  base::ByteWriter& w;
  void u8(std::uint8_t v) { w.u8(v); }
  void u32(std::uint32_t v) { put_varint(w, v); }
  void i32(std::int32_t v) { put_varint(w, zigzag(v)); }
  void str(const std::string& s) {
    put_varint(w, s.size());
    w.text(s);
  }
};

template <class V>
void fields(V& v, const AppMsg& msg) {
  v.u32(static_cast<std::uint32_t>(msg.index()));
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, StartTun> || std::is_same_v<M, StartSystem>) {
          v.str(m.outbound);
        } else if constexpr (std::is_same_v<M, Ping>) {
          v.str(m.items);
        } else if constexpr (std::is_same_v<M, SetProxyPolicy>) {
          v.u8(m.mode);
        } else if constexpr (std::is_same_v<M, Event>) {
          v.str(m.line);
        } else if constexpr (std::is_same_v<M, Hello> || std::is_same_v<M, HelloReply>) {
          v.u32(m.version);
        } else if constexpr (std::is_same_v<M, Setup>) {
          v.str(m.env);
          v.str(m.config);
        } else if constexpr (std::is_same_v<M, Result>) {
          v.u8(m.kind);
          v.i32(m.code);
        }
      },
      msg);
}

class Decoder {
 public:
  explicit Decoder(base::ByteSpan payload) : r_(payload) {}

  std::expected<AppMsg, std::string> message() {
    auto index = u32();
    if (!index) return std::unexpected(index.error());
    switch (*index) {
      case 0:
        return one<StartTun>([&](auto& m) { return str(m.outbound); });
      case 1:
        return one<StartSystem>([&](auto& m) { return str(m.outbound); });
      case 2:
        return one<Ping>([&](auto& m) { return str(m.items); });
      case 3:
        return one<SetProxyPolicy>([&](auto& m) { return raw_u8(m.mode); });
      case 4:
        return AppMsg{Stop{}};
      case 5:
        return AppMsg{Exit{}};
      case 6:
        return one<Event>([&](auto& m) { return str(m.line); });
      case 7:
        return one<Hello>([&](auto& m) { return u32_into(m.version); });
      case 8:
        return one<HelloReply>([&](auto& m) { return u32_into(m.version); });
      case 9:
        return one<Setup>([&](auto& m) -> std::expected<void, std::string> {
          if (auto r = str(m.env); !r) return r;
          return str(m.config);
        });
      case 10:
        return one<Result>([&](auto& m) -> std::expected<void, std::string> {
          if (auto r = raw_u8(m.kind); !r) return r;
          auto code = u32();
          if (!code) return std::unexpected(code.error());
          m.code = unzigzag(*code);
          return {};
        });
      default:
        return std::unexpected(fmt::format("unknown variant index {} of AppMsg", *index));
    }
  }

 private:
  template <class M, class F>
  std::expected<AppMsg, std::string> one(F&& read) {
    M m;
    if (auto r = read(m); !r) return std::unexpected(r.error());
    return AppMsg{std::move(m)};
  }

  static std::string eof() { return "unexpected end of input"; }
  static std::string width(std::string_view expected, std::string_view found) {
    return fmt::format("invalid integer width: expected {}, found {}", expected, found);
  }

  // A varint whose widest accepted form is `max_mark`.
  std::expected<std::uint64_t, std::string> varint(std::uint8_t max_mark,
                                                   std::string_view expected) {
    auto b = r_.u8();
    if (!b) return std::unexpected(eof());
    if (*b < kMark16) return *b;
    if (*b > max_mark) {
      std::string_view found = *b == kMark64    ? "u64"
                               : *b == kMark128 ? "u128"
                                                : "an invalid marker";
      return std::unexpected(width(expected, found));
    }
    std::optional<std::uint64_t> v;
    if (*b == kMark16)
      v = r_.u16_le();
    else if (*b == kMark32)
      v = r_.u32_le();
    else
      v = r_.u64_le();
    if (!v) return std::unexpected(eof());
    return *v;
  }
  std::expected<std::uint32_t, std::string> u32() {
    auto v = varint(kMark32, "u32");
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  std::expected<void, std::string> u32_into(std::uint32_t& out) {
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  std::expected<void, std::string> raw_u8(std::uint8_t& out) {
    auto b = r_.u8();
    if (!b) return std::unexpected(eof());
    out = *b;
    return {};
  }
  std::expected<void, std::string> str(std::string& out) {
    auto len = varint(kMark64, "u64");
    if (!len) return std::unexpected(len.error());
    // Checked against what is left before anything is allocated for it.
    if (*len > r_.remaining()) return std::unexpected(eof());
    auto bytes = r_.bytes(static_cast<std::size_t>(*len));
    if (!base::is_valid_utf8(*bytes)) return std::unexpected("invalid utf-8 in string");
    out.assign(base::as_text(*bytes));
    return {};
  }

  base::ByteReader r_;
};

}  // namespace

std::expected<base::Bytes, PipeError> encode_frame(const AppMsg& msg) {
  Sizer sizer;
  fields(sizer, msg);
  if (sizer.n > kFrameLimit)
    return std::unexpected(PipeError{PipeErrorKind::InvalidInput, "frame too large"});
  base::Bytes frame;
  frame.reserve(kFrameHeaderSize + sizer.n);
  base::ByteWriter w(frame);
  w.u32_be(static_cast<std::uint32_t>(sizer.n));
  Writer writer{w};
  fields(writer, msg);
  return frame;
}

std::expected<std::uint32_t, PipeError> decode_frame_length(base::ByteSpan header) {
  base::ByteReader r(header);
  auto n = r.u32_be();
  if (!n) return std::unexpected(early_eof());
  if (*n > kFrameLimit)
    return std::unexpected(
        PipeError{PipeErrorKind::InvalidData, fmt::format("frame len {} exceeds limit", *n)});
  return *n;
}

std::expected<AppMsg, PipeError> decode_payload(base::ByteSpan payload) {
  auto msg = Decoder(payload).message();
  if (!msg)
    return std::unexpected(
        PipeError{PipeErrorKind::InvalidData, "recv msg,decode err:" + msg.error()});
  return std::move(*msg);
}

PipeError early_eof() {
  return {PipeErrorKind::UnexpectedEof, "early eof"};
}

}  // namespace tarnix::ffi
