/*
 * Splits a location such as "/tarnix?type=share&auto=true" into a path and query pairs, and builds
 * one from such parts. Keys and values are percent-encoded on the way out and decoded on the way
 * in, so arbitrary bytes survive the round trip; the path is copied as it stands in both
 * directions.
 */
#include "ui/pages/location.hpp"

#include "crypto/base64.hpp"

namespace tarnix::ui {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the sign. A broken escape such as "%4" or "%zz" is kept as it is,
    // and "+" is not turned into a space, which keeps base64 values whole.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void percentEncodeInto(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // A byte above 0x7F may be negative as char and would then index outside kHex. As unsigned,
    // 0xE9 splits into 14 and 9 and gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

}  // namespace

// The first of several equal keys wins. A key given without "=" yields an empty string, not none.
std::optional<std::string> RouteParams::value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

RouteParams parseLocation(std::string_view location) {
  RouteParams params;
  params.location = std::string(location);
  // The fragment is cut off first, so a "?" behind "#" does not start a query.
  const std::string_view whole = location.substr(0, location.find('#'));
  const auto mark = whole.find('?');
  params.path = std::string(whole.substr(0, mark));
  if (mark == std::string_view::npos) return params;
  std::string_view rest = whole.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // Items are split before they are decoded, so an encoded "&" (%26) stays inside its value.
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (item.empty()) continue;
    // Only the first "=" divides, so "param=YQ==" keeps its padding.
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      params.query.emplace_back(percentDecode(item), std::string{});
    } else {
      params.query.emplace_back(percentDecode(item.substr(0, eq)),
                                percentDecode(item.substr(eq + 1)));
    }
  }
  return params;
}

// The path goes in unencoded, so it must not hold a "?" or "#" of its own.
std::string buildLocation(std::string_view path, const QueryItems& query) {
  std::string out(path);
  char separator = '?';
  for (const auto& [key, value] : query) {
    out.push_back(separator);
    separator = '&';
    percentEncodeInto(out, key);
    out.push_back('=');
    percentEncodeInto(out, value);
  }
  return out;
}

std::expected<std::string, LineParamError> decodeLineParam(std::string_view value) {
  auto bytes = crypto::base64_decode(value);
  if (!bytes) return std::unexpected(LineParamError{"param: " + bytes.error().text()});
  return std::string(base::as_text(*bytes));
}

}  // namespace tarnix::ui
