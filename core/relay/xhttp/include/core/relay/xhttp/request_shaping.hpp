// Shaping every request of an XHTTP session: the URI (host, normalised path,
// session id, packet-up sequence number), the session id, the padded Referer,
// and the header set: configured fields, a browser profile chosen by the
// configured User-Agent, the gRPC content type of streaming uploads, and the
// signature that proves knowledge of the pre-shared key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "core/relay/xhttp/header_map.hpp"
#include "core/relay/xhttp/xhttp_settings.hpp"

namespace tarnix::core::xhttp {

// Cut at the first "?", then a leading and a trailing "/" made sure of:
// "" gives "/", "abc" "/abc/", "/abc/?x=1" "/abc/".
std::string normalize_xhttp_path(std::string_view path);

// The parts of a request URI that HTTP/2 and HTTP/3 send as pseudo-headers
// (the scheme is always https).
struct XhttpUri {
  std::string authority;  // host, and the port when one was written
  std::string path;       // path and query
  friend bool operator==(const XhttpUri&, const XhttpUri&) = default;
};

// "https://" + host + normalised path + suffix (nothing between path and
// suffix), read as an absolute URL. A text that is not one fails with kind
// Other, "invalid xhttp uri: {why} (raw={the text, quoted})".
base::IoResult<XhttpUri> xhttp_url(const XhttpSettings& settings,
                                   std::optional<std::string_view> suffix);
// The URI of one packet-up POST: normalised path, session id, "/", seq.
base::IoResult<XhttpUri> packet_up_url(const XhttpSettings& settings, std::string_view session_id,
                                       std::uint64_t seq);

// A random version 4 UUID in its 36-character text form.
std::string new_session_id();

// "https://" + host + normalised path + "?x_padding=" + n letters X, n drawn
// uniformly from padding_min..=padding_max for every call.
std::string padding_referer(const XhttpSettings& settings);

// The fields of one request, in order: the valid configured fields, the
// profile, "content-type: application/grpc" for a streaming upload (unless
// configured or switched off), the Referer, and "x-tn-sig".
HeaderMap build_xhttp_headers(const XhttpSettings& settings, std::string_view referer,
                              bool streaming_upload);

// sec-fetch-mode, -dest and -site set; priority, cache-control, pragma and
// accept added when absent.
void add_fetch_headers(HeaderMap& headers);

// The signature header's value: base64 of 32 random bytes followed by the
// auth token sealed under the key with them as salt (80 characters).
std::string xhttp_signature(const crypto::SecretBytes& psk);

// The largest header field, name and value, that the HTTP/2 and HTTP/3
// libraries on either end decode (nghttp2's and nghttp3's limit).
inline constexpr std::size_t kMaxHeaderFieldBytes = 65536;

// The padded Referer at its longest must fit one header field: a larger
// padding could only make every request fail (and, with no bound at all,
// build a header of gigabytes). The error names the padding and the limit.
std::expected<void, std::string> check_padding_fits(std::string_view host, std::string_view path,
                                                    std::optional<std::uint32_t> padding_min,
                                                    std::optional<std::uint32_t> padding_max);

}  // namespace tarnix::core::xhttp
