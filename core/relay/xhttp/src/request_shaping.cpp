/*
 * Builds what identifies a request: its URL, its headers and its session id. URLs are put together
 * from the configured host and path, then parsed again to prove that the host ends where the path
 * begins. Headers start from the configured fields, are overlaid by a client profile that the
 * User-Agent selects, and end with the Referer padding and a signature. A separate check computes
 * beforehand whether the longest padding fits into one header field.
 */
#include "core/relay/xhttp/request_shaping.hpp"

#include <fmt/format.h>

#include <array>

#include "base/debug_text.hpp"
#include "core/common/auth_token.hpp"
#include "core/common/url.hpp"
#include "crypto/base64.hpp"
#include "crypto/random.hpp"

namespace tarnix::core::xhttp {
namespace {

// The browser version of the chrome and edge profiles.
constexpr int kBrowserVersion = 128;
constexpr std::string_view kPaddingQuery = "?x_padding=";

std::string chrome_agent() {
  return fmt::format(
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/{}.0.0.0 Safari/537.36",
      kBrowserVersion);
}

std::string brand_list(std::string_view browser) {
  // The version argument is used twice: for "Microsoft Edge" the list ends in "Chromium";v="128",
  // "Microsoft Edge";v="128".
  return fmt::format(R"("Not_A Brand";v="8", "Chromium";v="{0}", "{1}";v="{0}")", kBrowserVersion,
                     browser);
}

enum class Profile { Chrome, Edge, Firefox, Safari, Curl, Golang };

// The profile that a User-Agent keyword selects; none for any other text.
std::optional<Profile> profile_keyword(std::string_view agent) {
  std::string lower(agent);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, Profile>, 6> kKeywords{{
      {"chrome", Profile::Chrome},
      {"edge", Profile::Edge},
      {"firefox", Profile::Firefox},
      {"safari", Profile::Safari},
      {"curl", Profile::Curl},
      {"golang", Profile::Golang},
  }};
  // The whole value has to match: "Chrome" selects a profile, but a full User-Agent that merely
  // contains the word is left as configured.
  for (const auto& [word, profile] : kKeywords)
    if (lower == word) return profile;
  return std::nullopt;
}

bool printable_ascii(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab passes; DEL and bytes from 0x80 up do not.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The profile the first configured User-Agent asks for: chrome when there
// is none (or it is not plain text), none for an empty or unknown value.
std::optional<Profile> chosen_profile(const HeaderMap& headers) {
  const auto agent = headers.first("user-agent");
  if (!agent || !printable_ascii(*agent)) return Profile::Chrome;
  // No profile is applied here, so the empty User-Agent stays in the headers as configured.
  if (agent->empty()) return std::nullopt;
  return profile_keyword(*agent);
}

// Uses set throughout, so these values replace configured fields of the same name.
void apply_chromium(HeaderMap& h, std::string agent, std::string_view brand) {
  h.set("user-agent", std::move(agent));
  h.set("sec-ch-ua", brand_list(brand));
  h.set("sec-ch-ua-mobile", "?0");
  h.set("sec-ch-ua-platform", "\"Windows\"");
  h.set("dnt", "1");
  h.set("accept-language", "en-US,en;q=0.9");
  add_fetch_headers(h);
}

// Every case replaces or removes user-agent, so that the keyword which selected the profile is not
// itself sent.
void apply_profile(HeaderMap& h, Profile profile) {
  switch (profile) {
    case Profile::Chrome:
      apply_chromium(h, chrome_agent(), "Google Chrome");
      return;
    case Profile::Edge:
      apply_chromium(h, fmt::format("{} Edg/{}.0.0.0", chrome_agent(), kBrowserVersion),
                     "Microsoft Edge");
      return;
    case Profile::Firefox:
      h.set("user-agent",
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:130.0) Gecko/20100101 Firefox/130.0");
      h.set("dnt", "1");
      h.set("accept-language", "en-US,en;q=0.5");
      add_fetch_headers(h);
      return;
    case Profile::Safari:
      h.set("user-agent",
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
            "Gecko) Version/17.5 Safari/605.1.15");
      h.set("accept-language", "en-US,en;q=0.9");
      add_fetch_headers(h);
      return;
    case Profile::Curl:
      // Only the User-Agent changes here; the fetch headers belong to the browser profiles.
      h.set("user-agent", "curl/8.7.1");
      return;
    case Profile::Golang:
      h.remove("user-agent");
      return;
  }
}

base::IoError invalid_uri(std::string_view why, const std::string& raw) {
  return base::IoError::other(
      fmt::format("invalid xhttp uri: {} (raw={})", why, base::debug_quote(raw)));
}

// "https://" + host + path, read as a URL whose path must come out as built:
// a host that ends early ("" reads the path's first segment as the host,
// "a/b" carries a path) would send the request somewhere else.
base::IoResult<XhttpUri> parse_xhttp_uri(std::string_view host, std::string path) {
  const std::string raw = fmt::format("https://{}{}", host, path);
  auto url = parse_url(raw);
  if (!url || url->scheme != "https" || !url->host || url->host->empty())
    return std::unexpected(invalid_uri("not an absolute https URL with a host", raw));
  // For host "a/b" and path "/p/" the parsed path is "/b/p/", which differs and is refused. A '?'
  // or '#' in the host or path shows up as a query or fragment.
  if (url->path != path || url->query || url->fragment)
    return std::unexpected(invalid_uri("the host does not end where the path begins", raw));
  XhttpUri uri{.authority = *url->host, .path = std::move(path)};
  // A port written in the host setting is parsed apart from the name, so it has to be put back.
  if (url->port) uri.authority += fmt::format(":{}", *url->port);
  return uri;
}

}  // namespace

// Cuts the query and makes the path begin and end with a slash: "" gives "/", "a?x=1" gives "/a/"
// and "/a/" stays. Callers append a session id directly, relying on the final slash.
std::string normalize_xhttp_path(std::string_view path) {
  std::string out(path.substr(0, path.find('?')));
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  if (out.back() != '/') out.push_back('/');
  return out;
}

base::IoResult<XhttpUri> xhttp_url(const XhttpSettings& settings,
                                   std::optional<std::string_view> suffix) {
  return parse_xhttp_uri(settings.host,
                         normalize_xhttp_path(settings.path) + std::string(suffix.value_or("")));
}

// For path "/p/" the result is "/p/", the session id, a slash and the number in decimal.
base::IoResult<XhttpUri> packet_up_url(const XhttpSettings& settings, std::string_view session_id,
                                       std::uint64_t seq) {
  return parse_xhttp_uri(
      settings.host, fmt::format("{}{}/{}", normalize_xhttp_path(settings.path), session_id, seq));
}

std::string new_session_id() {
  std::array<std::uint8_t, 16> b{};
  crypto::random_fill(b);
  // Byte 6 gets the version 4 in its high half and byte 8 the variant in its top two bits, as a
  // random UUID needs: 0xff becomes 0x4f in the first and 0xbf in the second.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// Draws a new padding length on each call. The host goes in unchecked; build_xhttp_headers tests
// the finished value.
std::string padding_referer(const XhttpSettings& settings) {
  const std::uint32_t n = crypto::random_between(settings.padding_min, settings.padding_max);
  std::string out = fmt::format("https://{}{}{}", settings.host,
                                normalize_xhttp_path(settings.path), kPaddingQuery);
  out.append(n, 'X');
  return out;
}

void add_fetch_headers(HeaderMap& headers) {
  headers.set("sec-fetch-mode", "cors");
  headers.set("sec-fetch-dest", "empty");
  headers.set("sec-fetch-site", "same-origin");
  // From here on a configured value wins, while the three sec-fetch fields above are overwritten.
  headers.set_if_absent("priority", "u=1, i");
  headers.set_if_absent("cache-control", "no-cache");
  headers.set_if_absent("pragma", "no-cache");
  headers.set_if_absent("accept", "*/*");
}

// The salt is fresh on each call, so two signatures under the same key differ. It is placed in
// front of the token it was used for, and both are encoded together.
std::string xhttp_signature(const crypto::SecretBytes& psk) {
  std::array<std::uint8_t, 32> salt{};
  crypto::random_fill(salt);
  const AuthToken token = seal_auth_token(psk.view(), salt, 0);
  base::Bytes signed_salt(salt.begin(), salt.end());
  signed_salt.insert(signed_salt.end(), token.begin(), token.end());
  return crypto::base64_encode(signed_salt);
}

HeaderMap build_xhttp_headers(const XhttpSettings& settings, std::string_view referer,
                              bool streaming_upload) {
  HeaderMap h;
  // A field with an invalid name or value is left out without an error. Append keeps configured
  // fields that repeat a name.
  for (const auto& field : settings.headers)
    if (valid_header_name(field.name) && valid_header_value(field.value))
      h.append(field.name, field.value);
  // Has to follow the loop above, since the choice reads the configured User-Agent and the profile
  // must overwrite configured fields.
  if (auto profile = chosen_profile(h)) apply_profile(h, *profile);
  if (streaming_upload && !settings.no_grpc_header)
    h.set_if_absent("content-type", "application/grpc");
  // The Referer contains the configured host and path, which may hold control characters. In that
  // case the field is dropped, along with one set by the configuration.
  if (valid_header_value(referer))
    h.set("referer", std::string(referer));
  else
    h.remove("referer");
  // Set last, so neither the configuration nor a profile can supply this field.
  h.set("x-tn-sig", xhttp_signature(settings.psk));
  return h;
}

std::expected<void, std::string> check_padding_fits(std::string_view host, std::string_view path,
                                                    std::optional<std::uint32_t> padding_min,
                                                    std::optional<std::uint32_t> padding_max) {
  // Takes the larger of the two bounds, so a minimum above the maximum is covered too. The 64-bit
  // type keeps the sum below from wrapping.
  const std::uint64_t longest =
      std::max(padding_min.value_or(kDefaultPaddingMin), padding_max.value_or(kDefaultPaddingMax));
  // Everything in the field but the padding, name included. A host of 11 bytes with path "/p/"
  // gives 7 + 8 + 11 + 3 + 11 = 40. It must be kept in step with padding_referer.
  const std::size_t fixed = std::string_view("referer").size() +
                            std::string_view("https://").size() + host.size() +
                            normalize_xhttp_path(path).size() + kPaddingQuery.size();
  if (fixed + longest <= kMaxHeaderFieldBytes) return {};
  // The room left is given as 0 when the fixed part alone exceeds the limit, because the unsigned
  // difference would wrap.
  return std::unexpected(fmt::format(
      "xhttp: padding of up to {} bytes does not fit the Referer header (a header field holds at "
      "most {} bytes; at most {} are left for padding here)",
      longest, kMaxHeaderFieldBytes,
      fixed < kMaxHeaderFieldBytes ? kMaxHeaderFieldBytes - fixed : 0));
}

}  // namespace tarnix::core::xhttp
