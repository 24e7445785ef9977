/*
 * Parses padding schemes, draws packet sizes from them and holds the one scheme the whole process
 * uses for new connections. Parsing keeps each size list as text, which is read again at every
 * draw. A published scheme is never changed, only replaced as a whole under a lock, so a
 * connection that holds an older one goes on with it undisturbed.
 */
#include "core/outbound/anytls/padding_scheme.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "base/utf8.hpp"
#include "core/outbound/anytls/secure_random.hpp"

namespace tarnix::core::anytls {

// Each numbered line lists sizes for that packet: a range with both ends included, or the check
// mark "c". The parser trims the leading blanks, but the md5 covers them, so even a change of
// spacing changes the fingerprint sent in the settings.
const std::string_view kDefaultPaddingScheme =
    "stop=10\n"
    "    0=22-58\n"
    "    1=180-460\n"
    "    2=480-1050,c,200-580,c,400-880\n"
    "    3=42-130\n"
    "    4=320-1100,c,180-540\n"
    "    5=78-240\n"
    "    6=400-960,c,260-720\n"
    "    7=60-180\n"
    "    8=380-1080\n"
    "    9=70-220";

namespace {

// These are the code points with Unicode's White_Space property, so more than ASCII blanks are
// trimmed from keys and values.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at the front (valid UTF-8); its length in `len`.
char32_t front_code_point(std::string_view s, std::size_t& len) {
  const auto b = static_cast<std::uint8_t>(s[0]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // The lead byte gives its low bits and each further byte six more: E3 80 80 starts with 3 and
  // ends as U+3000. The text must be non-empty and valid UTF-8, as the length is not checked
  // against it.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<std::uint8_t>(s[k]) & 0x3F);
  return c;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = 0;
    if (!is_unicode_space(front_code_point(s, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character, so that it
    // is judged and removed as a whole.
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t len = 0;
    if (!is_unicode_space(front_code_point(s.substr(start), len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// A decimal number with one optional leading sign ('+' always, '-' only when
// allowed), digits only, no overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view s, bool allow_minus) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // from_chars accepts a minus sign itself, so without this check "+-5" would pass.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes the digits with the sign put back for a negative value.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  // The sign is parsed with the digits because the lowest value of a signed type has digits that
  // alone would overflow. For a 32-bit unsigned T, 4294967296 is out of range and gives nothing.
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string md5_hex(base::ByteSpan data) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// One item of a size list: a range's bounds or the check mark.
struct SizeItem {
  bool check = false;
  // Both bounds are included. For a range they are at least 1 with low <= high, which the
  // distribution in packet_sizes requires.
  std::int64_t low = 0, high = 0;
};

std::optional<SizeItem> parse_item(std::string_view item) {
  item = trim(item);
  if (item == "c") return SizeItem{.check = true};
  // Splits at the first dash, so "-5-10" has an empty left side and is refused, as is a lone "100"
  // without a dash. Bounds may come in either order: "580-200" becomes 200 to 580.
  const auto dash = item.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto a = parse_decimal<std::int64_t>(trim(item.substr(0, dash)), true);
  const auto b = parse_decimal<std::int64_t>(trim(item.substr(dash + 1)), true);
  if (!a || !b || *a <= 0 || *b <= 0) return std::nullopt;
  return SizeItem{.low = std::min(*a, *b), .high = std::max(*a, *b)};
}

// Visits the readable items of one packet's list in order. An unreadable item leaves no gap, so
// the next one takes its place, even as the first. A packet without an entry visits nothing.
template <class Visit>
void for_each_item(const AnyTlsPaddingScheme& scheme, std::uint32_t index, Visit visit) {
  const auto entry = scheme.entries.find(std::to_string(index));
  if (entry == scheme.entries.end()) return;
  std::string_view rest = entry->second;
  while (true) {
    const auto comma = rest.find(',');
    if (auto item = parse_item(rest.substr(0, comma))) visit(*item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

struct ProcessScheme {
  std::shared_mutex lock;
  std::shared_ptr<const AnyTlsPaddingScheme> scheme;
};

ProcessScheme& process_scheme() {
  // Built once, on first use, and never freed, so it stays usable while the process is shutting
  // down.
  static ProcessScheme* instance = [] {
    auto* p = new ProcessScheme();
    // The default text always parses.
    p->scheme = std::make_shared<const AnyTlsPaddingScheme>(
        *parse_padding_scheme(base::as_bytes(kDefaultPaddingScheme)));
    return p;
  }();
  return *instance;
}

}  // namespace

std::expected<AnyTlsPaddingScheme, std::string> parse_padding_scheme(base::ByteSpan bytes) {
  const std::string text = base::utf8_lossy(bytes);
  AnyTlsPaddingScheme scheme;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto eq = line.find('=');
    // Lines without '=' are ignored. Of two lines with the same key the later one wins.
    if (eq == std::string_view::npos) continue;
    scheme.entries.insert_or_assign(std::string(trim(line.substr(0, eq))),
                                    std::string(trim(line.substr(eq + 1))));
  }
  const auto stop = scheme.entries.find("stop");
  if (stop == scheme.entries.end()) return std::unexpected("missing 'stop' in padding scheme");
  // A leading '+' is accepted; a minus sign, an empty value or one over 32 bits is refused.
  const auto value = parse_decimal<std::uint32_t>(stop->second, false);
  if (!value) return std::unexpected("invalid 'stop' value");
  scheme.stop = *value;
  // Hashes the bytes as received, not the repaired text, so the md5 matches the scheme as its
  // sender wrote it.
  scheme.md5 = md5_hex(bytes);
  scheme.raw.assign(bytes.begin(), bytes.end());
  return scheme;
}

// Draws afresh on every call, with -1 standing for a check mark. Packet 2 of the default scheme
// gives five entries, for example 700, -1, 300, -1, 500. An empty result means the scheme has no
// readable size for this packet.
std::vector<std::int32_t> packet_sizes(const AnyTlsPaddingScheme& scheme, std::uint32_t index) {
  std::vector<std::int32_t> sizes;
  SecureRandomBits bits;
  for_each_item(scheme, index, [&](const SizeItem& item) {
    if (item.check) {
      sizes.push_back(-1);
      return;
    }
    std::uniform_int_distribution<std::int64_t> draw(item.low, item.high);
    // Keeps the low 32 bits: a draw of 3000000000 becomes -1294967296, which the users of a first
    // size treat as no padding, as they do -1.
    sizes.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(draw(bits))));
  });
  return sizes;
}

std::expected<std::shared_ptr<const AnyTlsPaddingScheme>, std::string> current_padding_scheme() {
  auto& process = process_scheme();
  std::shared_lock guard(process.lock);
  // Copies the pointer under the lock, so the caller's scheme outlives any later replacement.
  return process.scheme;
}

std::expected<void, std::string> replace_padding_scheme(base::ByteSpan text) {
  auto parsed = parse_padding_scheme(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Only the first item of packet 1 sizes the handshake's waste frame.
  bool first = true, too_large = false;
  for_each_item(*parsed, 1, [&](const SizeItem& item) {
    // Judged by the upper bound, as any draw may reach it: "300-70000" is refused. A larger size
    // would make later handshakes fail when their waste frame is encoded. After a leading check
    // mark the other items are not limited.
    too_large = too_large || (first && !item.check && item.high > kMaxHandshakePadding);
    first = false;
  });
  if (too_large) return std::unexpected("padding scheme size for packet 1 over 65535");
  auto fresh = std::make_shared<const AnyTlsPaddingScheme>(std::move(*parsed));
  auto& process = process_scheme();
  // Parsing and allocation are done by now, so readers are kept waiting only for the exchange of
  // the pointer.
  std::unique_lock guard(process.lock);
  process.scheme = std::move(fresh);
  return {};
}

}  // namespace tarnix::core::anytls
