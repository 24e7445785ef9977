/*
 * Builds the errors the DNS code returns, each a kind for callers to branch on and a text for
 * people to read. The builders take the server, question or lower-level reason and format it
 * through a few shared helpers, so a server or question looks the same in every text. No state is
 * kept, and nothing here decides on a retry.
 */
#include "core/dns/dns_error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace tarnix::core::dns {

namespace {

// "1.2.3.4:53", "[2001:db8::1]:53".
std::string server_text(const NameServerEntry& server) {
  // Without the brackets the port would read as one more group of the IPv6 address.
  if (server.ip.is_v6()) return fmt::format("[{}]:{}", server.ip.to_string(), server.port);
  return fmt::format("{}:{}", server.ip.to_string(), server.port);
}

std::string_view transport_title(DnsTransport transport) {
  switch (transport) {
    case DnsTransport::Udp:
      return "dns over udp";
    case DnsTransport::Tls:
      return "dns over tls";
    case DnsTransport::Https:
      return "dns over https";
  }
  // Reached only with a value outside the enumerators, since every case returns.
  return "dns";
}

}  // namespace

std::string_view dns_error_kind_name(DnsErrorKind kind) {
  switch (kind) {
    case DnsErrorKind::NoRecordsFound:
      return "NoRecordsFound";
    case DnsErrorKind::NoSuchName:
      return "NoSuchName";
    case DnsErrorKind::Proto:
      return "Proto";
    case DnsErrorKind::Io:
      return "Io";
    case DnsErrorKind::Timeout:
      return "Timeout";
    case DnsErrorKind::NoConnections:
      return "NoConnections";
  }
  return "Unknown";
}

// Negative answers count as protocol errors alongside Proto. Io, Timeout and NoConnections do not.
bool is_protocol_error(DnsErrorKind kind) {
  return kind == DnsErrorKind::Proto || kind == DnsErrorKind::NoRecordsFound ||
         kind == DnsErrorKind::NoSuchName;
}

DnsError no_records_found(const Question& question) {
  return {DnsErrorKind::NoRecordsFound, "no records found for " + question.describe()};
}

DnsError no_such_name(const Question& question) {
  // The same words as a name without records: callers that only show the
  // text need not tell the two apart, those that answer clients use the kind.
  return {DnsErrorKind::NoSuchName, "no records found for " + question.describe()};
}

DnsError invalid_name(std::string_view name) {
  return {DnsErrorKind::Proto, "invalid domain name " + base::debug_quote(name)};
}

DnsError bad_response(std::string_view reason) {
  return {DnsErrorKind::Proto, fmt::format("bad response: {}", reason)};
}

DnsError unencodable(std::string_view reason) {
  return {DnsErrorKind::Proto, fmt::format("cannot encode message: {}", reason)};
}

DnsError mismatched_response(const Question& question) {
  return {DnsErrorKind::Proto, "response does not answer " + question.describe()};
}

DnsError error_rcode(const NameServerEntry& server, std::uint8_t rcode, const Question& question) {
  return {DnsErrorKind::Proto, fmt::format("server {} answered {} for {}", server_text(server),
                                           rcode_name(rcode), question.describe())};
}

DnsError io_error(const base::IoError& error) {
  // A timed-out socket operation gets the same kind as timeout() but keeps its own text, so code
  // must compare kinds, not texts, to recognise a time-out.
  const DnsErrorKind kind =
      error.kind() == base::IoKind::TimedOut ? DnsErrorKind::Timeout : DnsErrorKind::Io;
  return {kind, error.display()};
}

DnsError timeout() {
  return {DnsErrorKind::Timeout, "request timed out"};
}

DnsError no_connections() {
  return {DnsErrorKind::NoConnections, "no connections available"};
}

// Kind Io, like the other TLS setup errors below, so is_protocol_error is false for a
// misconfigured secure server.
DnsError missing_tls_name(const NameServerEntry& server) {
  return {DnsErrorKind::Io, fmt::format("{} server {} has no tls server name",
                                        transport_title(server.transport), server_text(server))};
}

DnsError invalid_tls_name(const NameServerEntry& server) {
  // An entry without a name is quoted as an empty one, so the optional need not be set here.
  return {DnsErrorKind::Io, fmt::format("{} server {} has an invalid tls server name {}",
                                        transport_title(server.transport), server_text(server),
                                        base::debug_quote(server.tls_server_name.value_or("")))};
}

DnsError tls_setup_failed(const NameServerEntry& server, std::string_view reason) {
  return {DnsErrorKind::Io,
          fmt::format("{} server {}: tls client setup failed: {}",
                      transport_title(server.transport), server_text(server), reason)};
}

// An unwelcome status is Proto because the server did reply over HTTP; http_failure, for a request
// that got no response, is Io.
DnsError http_status(const NameServerEntry& server, unsigned status) {
  return {DnsErrorKind::Proto, fmt::format("dns over https server {} answered http status {}",
                                           server_text(server), status)};
}

DnsError http_failure(const NameServerEntry& server, std::string_view what) {
  return {DnsErrorKind::Io, fmt::format("dns over https server {}: {}", server_text(server), what)};
}

}  // namespace tarnix::core::dns
