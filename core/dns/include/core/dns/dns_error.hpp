// Failures of a DNS lookup: a kind callers branch on and a text for people.
// The texts are made here and nowhere else.
//
//   NoRecordsFound  "no records found for www.example.com. IN A": the name
//                   exists but has no records of the asked type (NODATA)
//   NoSuchName      the same text: the name does not exist (NXDOMAIN)
//   Proto           a response that breaks the protocol or answers with an
//                   error code: "bad response: <decoder's reason>",
//                   "server 1.2.3.4:53 answered SERVFAIL for <query>",
//                   "cannot encode message: <encoder's reason>", ...
//   Io              the socket's or the TLS client's error text, or a secure
//                   server that cannot be asked ("dns over tls server
//                   1.2.3.4:853 has no tls server name")
//   Timeout         "request timed out"
//   NoConnections   "no connections available": the resolver has no server
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "core/dns/message.hpp"
#include "core/dns/name_server.hpp"

namespace tarnix::core::dns {

enum class DnsErrorKind { NoRecordsFound, NoSuchName, Proto, Io, Timeout, NoConnections };

struct DnsError {
  DnsErrorKind kind;
  std::string text;

  friend bool operator==(const DnsError&, const DnsError&) = default;
};

std::string_view dns_error_kind_name(DnsErrorKind kind);

// Whether a caller that separates protocol failures from transport ones
// counts the error as a protocol one: a decoding or answer failure, a name
// without records of the asked type, and a name that does not exist.
bool is_protocol_error(DnsErrorKind kind);

DnsError no_records_found(const Question& question);
DnsError no_such_name(const Question& question);
DnsError invalid_name(std::string_view name);
DnsError bad_response(std::string_view reason);
DnsError unencodable(std::string_view reason);
DnsError mismatched_response(const Question& question);
DnsError error_rcode(const NameServerEntry& server, std::uint8_t rcode, const Question& question);
// An I/O error of a socket; one of kind TimedOut becomes a Timeout.
DnsError io_error(const base::IoError& error);
DnsError timeout();
DnsError no_connections();
// A Tls or Https server that has no TLS server name to check.
DnsError missing_tls_name(const NameServerEntry& server);
// A Tls or Https server whose TLS server name is no DNS name or IP address.
DnsError invalid_tls_name(const NameServerEntry& server);
// A Tls or Https server that cannot be asked because the TLS client
// configuration could not be built (`reason` says why).
DnsError tls_setup_failed(const NameServerEntry& server, std::string_view reason);
// An Https server that answered with an HTTP status other than 200.
DnsError http_status(const NameServerEntry& server, unsigned status);
// An Https exchange that broke at the HTTP/2 level (`what` says how).
DnsError http_failure(const NameServerEntry& server, std::string_view what);

}  // namespace tarnix::core::dns
