// Typed reading of JSON records, driven by record descriptions.
//
// A record is described once, as a table of its fields in declaration order:
//
//   const json::Record<Log>& json_record(std::type_identity<Log>) {
//     static constexpr json::Field<Log> fields[] = {
//         json::required<&Log::level>("level"),
//         json::required<&Log::output>("output"),
//     };
//     static constexpr json::Record<Log> record{"Log", fields};
//     return record;
//   }
//
// and read with read_document<Log>(text). The rules are those of every record
// the service reads:
// - object form: keys match exactly; unknown keys are skipped with their
//   values; a known key given twice fails with "duplicate field `k`"; after
//   the object the first absent required field (in declaration order) fails
//   with "missing field `k`"; an absent optional field is empty and an absent
//   defaulted field takes its default;
// - array form: the values in declaration order; when the array ends early,
//   defaulted fields take their defaults and the first other field fails with
//   "invalid length {position}, expected struct X with N elements"; a value
//   after the last field fails with "trailing characters";
// - any other value fails with "invalid type: {found}, expected struct X";
// - optional values read null as empty; a defaulted field takes its default
//   only when absent, so null is a type error for it.
// The first error ends reading and no partly read record is returned.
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

namespace tarnix::base::json {

enum class Presence { required, optional, defaulted };

template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  Result<void> (*read)(Reader&, R&);
  // Sets the field's value when it is absent (optional and defaulted fields).
  void (*absent)(R&);
};

template <class R>
struct Record {
  std::string_view name;  // "Config": shown as "struct Config"
  std::span<const Field<R>> fields;
};

// Value readers. ValueReader<T>::read reads one value of type T at the
// reader's position; records are found through json_record(type_identity<T>).
template <class T, class = void>
struct ValueReader;

template <class R>
Result<R> read_record(Reader& r, const Record<R>& record);

template <class T>
struct ValueReader<T, std::void_t<decltype(json_record(std::type_identity<T>{}))>> {
  static Result<T> read(Reader& r) { return read_record(r, json_record(std::type_identity<T>{})); }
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

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ValueReader<T> {
  static Result<T> read(Reader& r) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
    if (*c != '-' && !(*c >= '0' && *c <= '9'))
      return std::unexpected(r.invalid_type(integer_name<T>()));
    auto n = r.number();
    if (!n) return std::unexpected(n.error());
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    if (auto* u = std::get_if<std::uint64_t>(&*n)) {
      if (*u <= static_cast<std::uint64_t>(hi)) return static_cast<T>(*u);
    } else if (auto* i = std::get_if<std::int64_t>(&*n)) {
      if (std::is_signed_v<T> && *i >= static_cast<std::int64_t>(lo)) return static_cast<T>(*i);
    } else {
      return std::unexpected(r.error_here(
          fmt::format("invalid type: {}, expected {}", Reader::describe(*n), integer_name<T>())));
    }
    return std::unexpected(r.error_here(
        fmt::format("invalid value: {}, expected {}", Reader::describe(*n), integer_name<T>())));
  }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static Result<std::optional<T>> read(Reader& r) {
    return read_optional<T, &ValueReader<T>::read>(r);
  }
};

// Reads an array whose elements are read by Element.
template <class T, Result<T> (*Element)(Reader&)>
Result<std::vector<T>> read_sequence(Reader& r) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
  if (*c != '[') return std::unexpected(r.invalid_type("a sequence"));
  std::vector<T> out;
  auto done = r.container([&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto more = r.has_next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto v = Element(r);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

template <class T>
struct ValueReader<std::vector<T>> {
  static Result<std::vector<T>> read(Reader& r) {
    return read_sequence<T, &ValueReader<T>::read>(r);
  }
};

// Reads an optional value whose present form is read by Inner.
template <class T, Result<T> (*Inner)(Reader&)>
Result<std::optional<T>> read_optional(Reader& r) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
  if (*c == 'n') {
    r.eat();
    if (auto e = r.ident("ull"); !e) return std::unexpected(e.error());
    return std::optional<T>{};
  }
  auto v = Inner(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>{std::move(*v)};
}

template <class R>
Result<R> read_record(Reader& r, const Record<R>& record) {
  const auto& fields = record.fields;
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
  if (*c != '{' && *c != '[')
    return std::unexpected(r.invalid_type(fmt::format("struct {}", record.name)));

  R out{};
  auto object_form = [&]() -> Result<void> {
    bool first = true;
    std::bitset<64> seen;  // records have fewer fields
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != **key)
        ++i;
      if (i < fields.size() && seen[i])
        return std::unexpected(Reader::unplaced(fmt::format("duplicate field `{}`", **key)));
      if (auto e = r.object_colon(); !e) return e;
      auto e = i < fields.size() ? fields[i].read(r, out) : r.skip_value();
      if (!e) return e;
      if (i < fields.size()) seen[i] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (fields[i].presence == Presence::required)
        return std::unexpected(Reader::unplaced(fmt::format("missing field `{}`", fields[i].key)));
      fields[i].absent(out);
    }
    return {};
  };
  auto array_form = [&]() -> Result<void> {
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = r.has_next_element(first);
      if (!more) return std::unexpected(more.error());
      if (*more) {
        if (auto e = fields[i].read(r, out); !e) return e;
      } else if (fields[i].presence == Presence::defaulted) {
        fields[i].absent(out);
      } else {
        return std::unexpected(
            Reader::unplaced(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         i, record.name, fields.size())));
      }
    }
    return {};
  };
  auto done = *c == '{' ? r.container(object_form) : r.container(array_form);
  if (!done) return std::unexpected(done.error());
  return out;
}

// Reads a whole text as one value of type T: white space around it, nothing
// else after it.
template <class T>
Result<T> read_document(std::string_view text) {
  Reader r(text);
  auto value = ValueReader<T>::read(r);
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

template <auto M, auto Read>
Result<void> read_into(Reader& r, record_t<M>& rec) {
  auto v = Read(r);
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

template <auto M, auto Read = &ValueReader<detail::type_t<M>>::read>
constexpr Field<detail::record_t<M>> required(std::string_view key) {
  return {key, Presence::required, &detail::read_into<M, Read>, nullptr};
}

// An optional field: absent or null leaves it empty (the member is a
// std::optional, or a value whose empty state means absent).
template <auto M, auto Read = &ValueReader<detail::type_t<M>>::read>
constexpr Field<detail::record_t<M>> optional(std::string_view key) {
  return {key, Presence::optional, &detail::read_into<M, Read>, &detail::reset<M>};
}

// The default of a defaulted field whose default is its type's empty or zero
// value.
template <class T>
T value_init() {
  return T{};
}

// A field that takes Default() when its key (or its array element) is absent.
template <auto M, auto Default, auto Read = &ValueReader<detail::type_t<M>>::read>
constexpr Field<detail::record_t<M>> defaulted(std::string_view key) {
  return {key, Presence::defaulted, &detail::read_into<M, Read>, &detail::set_default<M, Default>};
}

}  // namespace tarnix::base::json
