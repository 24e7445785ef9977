// Header rules of a forwarding proxy: which side wants the connection kept,
// which fields belong to one hop only, and the connection field that tells
// the next hop what this one decided.
//
// Hop-by-hop fields, removed in both directions: those the "Connection" and
// "Proxy-Connection" values name, then Keep-Alive, Transfer-Encoding, TE,
// Connection, Trailer, Upgrade, Proxy-Authorization, Proxy-Authenticate and
// Proxy-Connection. The body framing is the writer's business afterwards.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::core::inbound::http {

using Fields = boost::beast::http::fields;

// The decision of one field's values, in the order received: a value that
// holds a byte outside printable ASCII and tab is skipped; a value that is
// "close" as a whole (any letter case, no trimming) decides close; otherwise
// its first comma-separated piece equal to "keep-alive" (trimmed, any case)
// decides keep. A later deciding value wins. Nothing when none decides.
std::optional<bool> keep_alive_from_values(const Fields& fields, std::string_view name);

// Whether the sender wants the connection kept: HTTP/1.1 and later keep,
// older versions close; "Proxy-Connection" (when consulted) then
// "Connection" override that, "Connection" having the last word.
bool check_keep_alive(unsigned version, const Fields& fields, bool consult_proxy_connection);

// The field names a connection field lists: every trimmed comma-separated
// piece (empty ones included) of the values that are printable and not
// exactly "close".
std::vector<std::string> connection_listed_names(const Fields& fields, std::string_view name);

void strip_hop_by_hop_headers(Fields& fields);

// HTTP/1.1 and later: "Connection: close" when not kept; HTTP/1.0:
// "Connection: keep-alive" when kept. Otherwise the version's default says
// it and nothing is added. The field is written "Connection".
void set_connection_header(unsigned version, Fields& fields, bool keep_alive);

}  // namespace tarnix::core::inbound::http
