// Typed reading of JSON records, driven by record descriptions.
//
// A record is described once, as a table of its fields in declaration order:
//
//   const json::Record<Log>& json_record(std::type_identity<Log>) {
//     static constexpr json::Field<Log> fields[] = {
//         json::required<&Log::level>("level"),
//         json::required<&Log::output>("output"),
//     };
//     static constexpr json::Record<Log> record{"struct Log", fields};
//     return record;
//   }
//
// and read with read_document<Log>(text), or from a held Value. The rules are
// those of every record the service reads:
// - object form: keys match exactly; unknown keys are skipped with their
//   values; a known key given twice fails with "duplicate field `k`"; after
//   the object the first absent required field (in declaration order) fails
//   with "missing field `k`"; an absent optional field is empty and an absent
//   defaulted field takes its default;
// - array form: the values in declaration order; when the array ends early,
//   defaulted fields take their defaults and the first other field fails with
//   "invalid length {position}, expected struct X with N elements"; a value
//   after the last field fails with "trailing characters" in a text, and with
//   "invalid length {count}, expected N elements in sequence" in a held value;
// - any other value fails with "invalid type: {found}, expected struct X";
// - optional values read null as empty; a defaulted field takes its default
//   only when absent, so null is a type error for it.
// The first error ends reading and no partly read record is returned.
//
// A value type is read by a codec: a type with
//   static Result<T> read(Reader&);            // from the text
//   static Result<T> from_value(const Value&);  // from a held value
// ValueReader<T> is the codec of strings, booleans, integers, optionals,
// sequences and described records; a field may name its own codec.
#pragma once

#include <fmt/format.h>

#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_value.hpp"

namespace tarnix::base::json {

enum class Presence { required, optional, defaulted };

template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  Result<void> (*read)(Reader&, R&);
  Result<void> (*from_value)(const Value&, R&);
  // Sets the field's value when it is absent (optional and defaulted fields).
  void (*absent)(R&);
};

template <class R>
struct Record {
  // The expectation in error texts: "struct Config", "struct variant
  // RelayConfig::Tls"; the array form adds " with N elements".
  std::string_view name;
  std::span<const Field<R>> fields;
};

// "N elements" / "1 element".
inline std::string count_text(std::size_t n) {
  return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}

template <class T, class = void>
struct ValueReader;

template <class R>
Result<R> read_record(Reader& r, const Record<R>& record);
template <class R>
Result<R> record_from_value(const Value& v, const Record<R>& record);

// Constrained rather than told apart by void_t: clang takes two void_t
// partial specializations of one template for the same one.
template <class T>
requires requires {
  json_record(std::type_identity<T>{});
}
struct ValueReader<T> {
  static Result<T> read(Reader& r) { return read_record(r, json_record(std::type_identity<T>{})); }
  static Result<T> from_value(const Value& v) {
    return record_from_value(v, json_record(std::type_identity<T>{}));
  }
};

template <>
struct ValueReader<std::string> {
  static Result<std::string> read(Reader& r) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(r.invalid_type("a string"));
    r.eat();
    return r.string_body();
  }
  static Result<std::string> from_value(const Value& v) {
    if (v.kind != Value::Kind::string) return std::unexpected(invalid_type(v, "a string"));
    return v.string;
  }
};

template <>
struct ValueReader<bool> {
  static Result<bool> read(Reader& r) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
    if (*c == 't' || *c == 'f') {
      r.eat();
      const bool value = *c == 't';
      if (auto e = r.ident(value ? "rue" : "alse"); !e) return std::unexpected(e.error());
      return value;
    }
    return std::unexpected(r.invalid_type("a boolean"));
  }
  static Result<bool> from_value(const Value& v) {
    if (v.kind != Value::Kind::boolean) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean;
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
}

// A number as an integer of type T, or the message of why it is none.
template <class T>
std::expected<T, std::string> integer_of(const Number& n) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if (auto* u = std::get_if<std::uint64_t>(&n)) {
    if (*u <= static_cast<std::uint64_t>(hi)) return static_cast<T>(*u);
  } else if (auto* i = std::get_if<std::int64_t>(&n)) {
    if (std::is_signed_v<T> && *i >= static_cast<std::int64_t>(lo)) return static_cast<T>(*i);
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", Reader::describe(n), integer_name<T>()));
  }
  return std::unexpected(
      fmt::format("invalid value: {}, expected {}", Reader::describe(n), integer_name<T>()));
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ValueReader<T> {
  static Result<T> read(Reader& r) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
    if (*c != '-' && !(*c >= '0' && *c <= '9'))
      return std::unexpected(r.invalid_type(integer_name<T>()));
    auto n = r.number();
    if (!n) return std::unexpected(n.error());
    auto v = integer_of<T>(*n);
    if (!v) return std::unexpected(r.error_here(std::move(v.error())));
    return *v;
  }
  static Result<T> from_value(const Value& v) {
    std::expected<T, std::string> out;
    switch (v.kind) {
      case Value::Kind::unsigned_int:
        out = integer_of<T>(Number{v.unsigned_int});
        break;
      case Value::Kind::signed_int:
        out = integer_of<T>(Number{v.signed_int});
        break;
      case Value::Kind::floating:
        out = integer_of<T>(Number{v.floating});
        break;
      default:
        return std::unexpected(invalid_type(v, integer_name<T>()));
    }
    if (!out) return std::unexpected(Reader::unplaced(std::move(out.error())));
    return *out;
  }
};

// An optional value: null is empty, anything else is read by Inner.
template <class Inner>
struct OptionalOf {
  using T = std::remove_cvref_t<decltype(*Inner::from_value(std::declval<const Value&>()))>;
  static Result<std::optional<T>> read(Reader& r) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
    if (*c == 'n') {
      r.eat();
      if (auto e = r.ident("ull"); !e) return std::unexpected(e.error());
      return std::optional<T>{};
    }
    auto v = Inner::read(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>{std::move(*v)};
  }
  static Result<std::optional<T>> from_value(const Value& v) {
    if (v.kind == Value::Kind::null) return std::optional<T>{};
    auto inner = Inner::from_value(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>{std::move(*inner)};
  }
};

// An array whose elements are read by Element.
template <class Element>
struct SequenceOf {
  using T = std::remove_cvref_t<decltype(*Element::from_value(std::declval<const Value&>()))>;
  static Result<std::vector<T>> read(Reader& r) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(r.invalid_type("a sequence"));
    std::vector<T> out;
    auto done = r.elements([&]() -> Result<void> {
      auto v = Element::read(r);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
  }
  static Result<std::vector<T>> from_value(const Value& v) {
    if (v.kind != Value::Kind::array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      auto e = Element::from_value(item);
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  }
};

template <class T>
struct ValueReader<std::optional<T>> : OptionalOf<ValueReader<T>> {};
template <class T>
struct ValueReader<std::vector<T>> : SequenceOf<ValueReader<T>> {};

namespace detail {

// The record's rules over a source of entries or elements, shared by the text
// and the held-value readers.
template <class R>
class RecordFill {
 public:
  explicit RecordFill(const Record<R>& record) : record_(record) {}

  // Index of the field named key, or fields.size() for an unknown key.
  std::size_t find(std::string_view key) const {
    std::size_t i = 0;
    while (i < record_.fields.size() && record_.fields[i].key != key)
      ++i;
    return i;
  }
  Result<void> check_new(std::size_t i, std::string_view key) const {
    if (i < record_.fields.size() && seen_[i])
      return std::unexpected(Reader::unplaced(fmt::format("duplicate field `{}`", key)));
    return {};
  }
  void mark(std::size_t i) { seen_[i] = true; }

  // After the last entry of the object form.
  Result<void> finish_object(R& out) const {
    const auto& fields = record_.fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen_[i]) continue;
      if (fields[i].presence == Presence::required)
        return std::unexpected(Reader::unplaced(fmt::format("missing field `{}`", fields[i].key)));
      fields[i].absent(out);
    }
    return {};
  }
  // The array form ended before field i.
  Result<void> missing_element(std::size_t i, R& out) const {
    if (record_.fields[i].presence == Presence::defaulted) {
      record_.fields[i].absent(out);
      return {};
    }
    return std::unexpected(
        Reader::unplaced(fmt::format("invalid length {}, expected {} with {}", i, record_.name,
                                     count_text(record_.fields.size()))));
  }

 private:
  const Record<R>& record_;
  std::bitset<64> seen_;  // records have fewer fields
};

}  // namespace detail

template <class R>
Result<R> read_record(Reader& r, const Record<R>& record) {
  const auto& fields = record.fields;
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
  if (*c != '{' && *c != '[') return std::unexpected(r.invalid_type(record.name));

  R out{};
  detail::RecordFill<R> fill(record);
  auto object_form = [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return fill.finish_object(out);
      const std::size_t i = fill.find(**key);
      if (auto e = fill.check_new(i, **key); !e) return e;
      if (auto e = r.object_colon(); !e) return e;
      auto e = i < fields.size() ? fields[i].read(r, out) : r.skip_value();
      if (!e) return e;
      if (i < fields.size()) fill.mark(i);
    }
  };
  auto array_form = [&]() -> Result<void> {
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = r.has_next_element(first);
      if (!more) return std::unexpected(more.error());
      auto e = *more ? fields[i].read(r, out) : fill.missing_element(i, out);
      if (!e) return e;
    }
    return {};
  };
  auto done = *c == '{' ? r.container(object_form) : r.container(array_form);
  if (!done) return std::unexpected(done.error());
  return out;
}

// Reads a record from the entries of a held object (keys and values side by
// side), or from held array elements.
template <class R>
Result<R> record_from_entries(std::span<const std::string> keys, std::span<const Value> items,
                              const Record<R>& record) {
  R out{};
  detail::RecordFill<R> fill(record);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::size_t i = fill.find(keys[k]);
    if (auto e = fill.check_new(i, keys[k]); !e) return std::unexpected(e.error());
    if (i == record.fields.size()) continue;
    if (auto e = record.fields[i].from_value(items[k], out); !e) return std::unexpected(e.error());
    fill.mark(i);
  }
  if (auto e = fill.finish_object(out); !e) return std::unexpected(e.error());
  return out;
}

template <class R>
Result<R> record_from_elements(std::span<const Value> items, const Record<R>& record) {
  R out{};
  detail::RecordFill<R> fill(record);
  const auto& fields = record.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto e = i < items.size() ? fields[i].from_value(items[i], out) : fill.missing_element(i, out);
    if (!e) return std::unexpected(e.error());
  }
  if (items.size() > fields.size())
    return std::unexpected(Reader::unplaced(fmt::format(
        "invalid length {}, expected {} in sequence", items.size(), count_text(fields.size()))));
  return out;
}

template <class R>
Result<R> record_from_value(const Value& v, const Record<R>& record) {
  if (v.kind == Value::Kind::object) return record_from_entries(v.keys, v.items, record);
  if (v.kind == Value::Kind::array) return record_from_elements(v.items, record);
  return std::unexpected(invalid_type(v, record.name));
}

// Reads a whole text as one value of type T: white space around it, nothing
// else after it.
template <class T, class Codec = ValueReader<T>>
Result<T> read_document(std::string_view text) {
  Reader r(text);
  auto value = Codec::read(r);
  if (!value) return value;
  if (auto e = r.end_document(); !e) return std::unexpected(e.error());
  return value;
}

// Field builders. The member pointer is a template argument, so a description
// is a constant table of plain function pointers.
namespace detail {
template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};
template <auto M>
using record_t = typename member_of<decltype(M)>::record;
template <auto M>
using type_t = typename member_of<decltype(M)>::type;

template <auto M, class Codec>
Result<void> read_into(Reader& r, record_t<M>& rec) {
  auto v = Codec::read(r);
  if (!v) return std::unexpected(v.error());
  rec.*M = std::move(*v);
  return {};
}
template <auto M, class Codec>
Result<void> value_into(const Value& value, record_t<M>& rec) {
  auto v = Codec::from_value(value);
  if (!v) return std::unexpected(v.error());
  rec.*M = std::move(*v);
  return {};
}
template <auto M>
void reset(record_t<M>& rec) {
  rec.*M = {};
}
template <auto M, auto Default>
void set_default(record_t<M>& rec) {
  rec.*M = Default();
}
}  // namespace detail

template <auto M, class Codec = ValueReader<detail::type_t<M>>>
constexpr Field<detail::record_t<M>> required(std::string_view key) {
  return {key, Presence::required, &detail::read_into<M, Codec>, &detail::value_into<M, Codec>,
          nullptr};
}

// An optional field: absent or null leaves it empty (the member is a
// std::optional, or a value whose empty state means absent).
template <auto M, class Codec = ValueReader<detail::type_t<M>>>
constexpr Field<detail::record_t<M>> optional(std::string_view key) {
  return {key, Presence::optional, &detail::read_into<M, Codec>, &detail::value_into<M, Codec>,
          &detail::reset<M>};
}

// The default of a defaulted field whose default is its type's empty or zero
// value.
template <class T>
T value_init() {
  return T{};
}

// A field that takes Default() when its key (or its array element) is absent.
template <auto M, auto Default, class Codec = ValueReader<detail::type_t<M>>>
constexpr Field<detail::record_t<M>> defaulted(std::string_view key) {
  return {key, Presence::defaulted, &detail::read_into<M, Codec>, &detail::value_into<M, Codec>,
          &detail::set_default<M, Default>};
}

// An optional field that the array form may leave out too: absent, null or
// missing at the end of an array leaves it empty.
template <auto M, class Codec = ValueReader<detail::type_t<M>>>
constexpr Field<detail::record_t<M>> omittable(std::string_view key) {
  return defaulted<M, &value_init<detail::type_t<M>>, Codec>(key);
}

}  // namespace tarnix::base::json
