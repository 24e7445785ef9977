/*
 * Decides whether an HTTP/1 connection outlives a message, and rewrites the header fields that
 * concern one connection. Fields of the same name are read in order, and their comma-separated
 * values are split by one shared helper. Stripping removes Connection itself, so the keep-alive
 * decision has to be read from the fields before that, and set_connection_header has to run after
 * it.
 */
#include "core/inbound/http/proxy_headers.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cctype>

#include "base/ascii.hpp"

namespace tarnix::core::inbound::http {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {"Keep-Alive",
                                                       "Transfer-Encoding",
                                                       "TE",
                                                       "Connection",
                                                       "Trailer",
                                                       "Upgrade",
                                                       "Proxy-Authorization",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Connection"};

std::string_view view(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, the only ones a field name holds.
bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// Calls visit with trimmed pieces until it returns false. An empty value still gives one empty
// piece, and "a,,b" gives "a", "" and "b".
template <class Visit>
void for_each_piece(std::string_view value, Visit visit) {
  while (true) {
    const auto comma = value.find(',');
    if (!visit(trim(value.substr(0, comma)))) return;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// A later field overrides an earlier one: "keep-alive" then "close" gives false, the reverse order
// true. "close" counts only as a field's whole value, while "keep-alive" may be one piece of a
// list. With neither present the result is empty and the caller's default stands.
std::optional<bool> keep_alive_from_values(const Fields& fields, std::string_view name) {
  std::optional<bool> decision;
  const auto [first, last] =
      fields.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = first; it != last; ++it) {
    const auto value = view(it->value());
    if (!base::ascii_printable_or_tab(value)) continue;
    if (base::ascii_iequals(value, "close")) {
      decision = false;
      continue;
    }
    for_each_piece(value, [&](std::string_view piece) {
      if (!base::ascii_iequals(piece, "keep-alive")) return true;
      decision = true;
      return false;
    });
  }
  return decision;
}

// Connection is consulted last so that it wins over Proxy-Connection, which wins over the
// version's default. HTTP/1.0 with "Proxy-Connection: keep-alive" is kept if that field is
// consulted, unless Connection says "close".
bool check_keep_alive(unsigned version, const Fields& fields, bool consult_proxy_connection) {
  bool keep = version >= 11;
  if (consult_proxy_connection) {
    if (const auto d = keep_alive_from_values(fields, "Proxy-Connection")) keep = *d;
  }
  if (const auto d = keep_alive_from_values(fields, "Connection")) keep = *d;
  return keep;
}

std::vector<std::string> connection_listed_names(const Fields& fields, std::string_view name) {
  std::vector<std::string> names;
  const auto [first, last] =
      fields.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = first; it != last; ++it) {
    const auto value = view(it->value());
    if (!base::ascii_printable_or_tab(value) || base::ascii_iequals(value, "close")) continue;
    for_each_piece(value, [&](std::string_view piece) {
      names.emplace_back(piece);
      return true;
    });
  }
  return names;
}

void strip_hop_by_hop_headers(Fields& fields) {
  // The names are copied out before anything is erased, since the erasing below also removes the
  // two fields that list them.
  auto names = connection_listed_names(fields, "Connection");
  auto more = connection_listed_names(fields, "Proxy-Connection");
  names.insert(names.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  // The pieces are raw text and may be empty, so those that cannot be field names are passed over.
  for (const auto& name : names)
    if (valid_field_name(name)) fields.erase(boost::beast::string_view(name.data(), name.size()));
  for (const auto name : kHopByHop)
    fields.erase(boost::beast::string_view(name.data(), name.size()));
}

// Writes a field only where the choice differs from the version's default: "close" from 1.1 on,
// "keep-alive" before it. In the other two cases a Connection field already present stays as it
// is.
void set_connection_header(unsigned version, Fields& fields, bool keep_alive) {
  if (version >= 11) {
    if (!keep_alive) fields.set(boost::beast::http::field::connection, "close");
  } else if (keep_alive) {
    fields.set(boost::beast::http::field::connection, "keep-alive");
  }
}

}  // namespace tarnix::core::inbound::http
