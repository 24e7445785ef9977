// Internally tagged records: one object holds the tag under "type" (anywhere
// among its keys) beside the keys of the chosen variant; the array form has
// the tag first and the variant's fields after it.
//
// The variant is only known once the tag was read, so the other entries are
// held as Values and the variant is read from them. From a text the tag must
// be a string; from a held value a non-negative integer may stand for the
// variant's position.
#pragma once

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_record.hpp"
#include "base/json_value.hpp"

namespace tarnix::base::json {

template <class E>
struct Variant {
  std::string_view tag;
  Result<E> (*from_entries)(std::span<const std::string> keys, std::span<const Value> items);
  Result<E> (*from_elements)(std::span<const Value> items);
};

template <class E>
struct TaggedEnum {
  std::string_view name;  // "RelayConfig"
  std::span<const Variant<E>> variants;
};

namespace detail {

template <class E, class Alt, class R, const Record<R>& Rec>
Result<E> variant_from_entries(std::span<const std::string> keys, std::span<const Value> items) {
  auto r = record_from_entries(keys, items, Rec);
  if (!r) return std::unexpected(r.error());
  return E(std::in_place_type<Alt>, Alt(std::move(*r)));
}
template <class E, class Alt, class R, const Record<R>& Rec>
Result<E> variant_from_elements(std::span<const Value> items) {
  auto r = record_from_elements(items, Rec);
  if (!r) return std::unexpected(r.error());
  return E(std::in_place_type<Alt>, Alt(std::move(*r)));
}

std::string unknown_variant(std::string_view tag, std::span<const std::string_view> tags);

template <class E>
std::string unknown_variant(std::string_view tag, const TaggedEnum<E>& en) {
  std::vector<std::string_view> tags;
  for (const auto& v : en.variants)
    tags.push_back(v.tag);
  return unknown_variant(tag, tags);
}

template <class E>
const Variant<E>* find_tag(const TaggedEnum<E>& en, std::string_view tag) {
  for (const auto& v : en.variants)
    if (v.tag == tag) return &v;
  return nullptr;
}

// The tag as text in the input.
template <class E>
Result<const Variant<E>*> read_tag(Reader& r, const TaggedEnum<E>& en) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
  if (*c != '"') return std::unexpected(r.invalid_type("variant identifier"));
  r.eat();
  auto tag = r.string_body();
  if (!tag) return std::unexpected(tag.error());
  if (auto* v = find_tag(en, *tag)) return v;
  return std::unexpected(r.error_here(unknown_variant(*tag, en)));
}

// The tag as a held value: its text, or its position.
template <class E>
Result<const Variant<E>*> tag_from_value(const Value& tag, const TaggedEnum<E>& en) {
  if (tag.kind == Value::Kind::string) {
    if (auto* v = find_tag(en, tag.string)) return v;
    return std::unexpected(Reader::unplaced(unknown_variant(tag.string, en)));
  }
  if (tag.kind == Value::Kind::unsigned_int) {
    if (tag.unsigned_int < en.variants.size()) return &en.variants[tag.unsigned_int];
    return std::unexpected(Reader::unplaced(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                    tag.unsigned_int, en.variants.size())));
  }
  return std::unexpected(invalid_type(tag, "variant identifier"));
}

inline JsonError missing_tag() {
  return Reader::unplaced("missing field `type`");
}
inline JsonError duplicate_tag() {
  return Reader::unplaced("duplicate field `type`");
}

}  // namespace detail

// A variant of E whose fields are the record Rec, held in E as Alt (R itself,
// or a Box of it).
template <class E, class Alt, class R, const Record<R>& Rec>
constexpr Variant<E> variant(std::string_view tag) {
  return {tag, &detail::variant_from_entries<E, Alt, R, Rec>,
          &detail::variant_from_elements<E, Alt, R, Rec>};
}

// Reads the variant from the entries of an object other than the tag's.
template <class E>
Result<E> tagged_from_entries(std::span<const std::string> keys, std::span<const Value> items,
                              const TaggedEnum<E>& en) {
  const Variant<E>* chosen = nullptr;
  std::vector<std::string> rest_keys;
  std::vector<Value> rest_items;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != "type") {
      rest_keys.push_back(keys[i]);
      rest_items.push_back(items[i]);
      continue;
    }
    if (chosen) return std::unexpected(detail::duplicate_tag());
    auto tag = detail::tag_from_value(items[i], en);
    if (!tag) return std::unexpected(tag.error());
    chosen = *tag;
  }
  if (!chosen) return std::unexpected(detail::missing_tag());
  return chosen->from_entries(rest_keys, rest_items);
}

template <class E>
Result<E> tagged_from_value(const Value& v, const TaggedEnum<E>& en) {
  if (v.kind == Value::Kind::object) return tagged_from_entries(v.keys, v.items, en);
  if (v.kind == Value::Kind::array) {
    if (v.items.empty()) return std::unexpected(detail::missing_tag());
    auto tag = detail::tag_from_value(v.items.front(), en);
    if (!tag) return std::unexpected(tag.error());
    return (*tag)->from_elements(std::span(v.items).subspan(1));
  }
  return std::unexpected(invalid_type(v, fmt::format("internally tagged enum {}", en.name)));
}

template <class E>
Result<E> read_tagged(Reader& r, const TaggedEnum<E>& en) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
  if (*c != '{' && *c != '[')
    return std::unexpected(r.invalid_type(fmt::format("internally tagged enum {}", en.name)));
  const Variant<E>* chosen = nullptr;
  Value rest = *c == '{' ? Value::object() : Value::array();
  auto object_form = [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == "type" && chosen) return std::unexpected(detail::duplicate_tag());
      if (auto e = r.object_colon(); !e) return e;
      if (**key == "type") {
        auto tag = detail::read_tag(r, en);
        if (!tag) return std::unexpected(tag.error());
        chosen = *tag;
        continue;
      }
      auto item = read_value(r);
      if (!item) return std::unexpected(item.error());
      rest.keys.push_back(std::move(**key));
      rest.items.push_back(std::move(*item));
    }
    if (!chosen) return std::unexpected(detail::missing_tag());
    return {};
  };
  auto array_form = [&]() -> Result<void> {
    bool first = true;
    auto more = r.has_next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(detail::missing_tag());
    auto tag = detail::read_tag(r, en);
    if (!tag) return std::unexpected(tag.error());
    chosen = *tag;
    for (;;) {
      more = r.has_next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto item = read_value(r);
      if (!item) return std::unexpected(item.error());
      rest.items.push_back(std::move(*item));
    }
  };
  auto done = *c == '{' ? r.container(object_form) : r.container(array_form);
  if (!done) return std::unexpected(done.error());
  if (*c == '{') return chosen->from_entries(rest.keys, rest.items);
  return chosen->from_elements(rest.items);
}

// The codec of an internally tagged enum described by json_tagged(type_identity<E>).
template <class E>
requires requires {
  json_tagged(std::type_identity<E>{});
}
struct ValueReader<E> {
  static Result<E> read(Reader& r) { return read_tagged(r, json_tagged(std::type_identity<E>{})); }
  static Result<E> from_value(const Value& v) {
    return tagged_from_value(v, json_tagged(std::type_identity<E>{}));
  }
};

}  // namespace tarnix::base::json
