// Where a proxy request goes: the request target read as a URI, and the
// target address taken from its authority or, for an origin-form request,
// from the "Host" field.
//
//   absolute form   "http://host:port/path?q"   scheme, authority, path
//   authority form  "host:port" (CONNECT)       authority only
//   origin form     "/path?q"                   path only
//   asterisk form   "*"                         path only
//
// Host names are taken as written: no case folding, no name conversion.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/address.hpp"

namespace tarnix::core::inbound::http {

struct RequestUri {
  // Lower case; only in the absolute form.
  std::optional<std::string> scheme;
  // Host, optional port and optional user information, as written.
  std::optional<std::string> authority;
  // Path and query; empty for the authority form.
  std::string path_and_query;

  std::string to_string() const;
};

// Reads a request target; nothing for a text that is none of the four forms
// (a scheme without "//", an authority with characters a URI does not allow).
std::optional<RequestUri> parse_request_uri(std::string_view target);

// The target of a scheme (or none) and an authority. The port is the
// authority's own when it reads as a number from 0 to 65535, else 80 for no
// scheme and "http", 443 for "https"; any other scheme without a port gives
// nothing. A bracketed host must be an IPv6 address; a host of at most 15
// characters in dotted-quad form is IPv4; anything else is a domain name.
std::optional<Address> target_from_uri(const std::optional<std::string>& scheme,
                                       std::string_view authority);

// For a request without an authority: the target named by the first "Host"
// field (printable ASCII or tab only, a valid authority), and the request
// target rewritten into absolute form from the URI's scheme ("http" when it
// has none), that authority, and the URI's path and query.
std::optional<Address> rebuild_absolute_uri(boost::beast::http::request_header<>& request,
                                            RequestUri& uri);

struct RequestTarget {
  RequestUri uri;  // absolute, or the authority form
  Address address;
};

// The target of a request: from the URI's authority when it has one, else
// from the "Host" field, in which case the request target is rewritten into
// absolute form. Nothing means the request is answered 400.
std::optional<RequestTarget> request_target(boost::beast::http::request_header<>& request);

}  // namespace tarnix::core::inbound::http
