// Copies, comparisons and ownership conversions of the server message records.
#include "tls/codec/server_messages.hpp"

namespace tarnix::tls {
namespace {

// A moved-from payload has no extension record; it reads as an empty one.
const ServerExtensions& extensions_of(const ServerHelloPayload& hello) {
  // The shared empty record is static so that a reference to it can be returned and stays valid
  // after the call.
  static const ServerExtensions kNone;
  return hello.extensions ? *hello.extensions : kNone;
}

// Ticket storage is compared by content; no storage reads as an empty ticket.
bool same_ticket(const SharedTicket& a, const SharedTicket& b) {
  static const Bytes kEmpty;
  const Bytes& x = a ? *a : kEmpty;
  const Bytes& y = b ? *b : kEmpty;
  return x == y;
}

Tls13CertificateEntry entry_into_owned(Tls13CertificateEntry entry) {
  // The entry is a by-value parameter, so its parts can be moved out and replaced in place. The
  // certificate and the OCSP response are both converted, as either may be a view into a buffer
  // the entry has to outlive.
  entry.cert = opaque_into_owned(std::move(entry.cert));
  if (entry.status_request)
    entry.status_request->ocsp_response =
        opaque_into_owned(std::move(entry.status_request->ocsp_response));
  return entry;
}

}  // namespace

// The extension record is held by unique_ptr, so it has to be copied by hand. A new record is
// allocated even when the source was moved from, and the copy still compares equal to it.
ServerHelloPayload::ServerHelloPayload(const ServerHelloPayload& other)
    : legacy_version(other.legacy_version),
      random(other.random),
      session_id(other.session_id),
      cipher_suite(other.cipher_suite),
      compression_method(other.compression_method),
      extensions(std::make_unique<ServerExtensions>(extensions_of(other))) {}

ServerHelloPayload& ServerHelloPayload::operator=(const ServerHelloPayload& other) {
  // The copy is finished in a temporary before anything here changes, so a failed allocation
  // leaves this object as it was. The line relies on a move assignment existing; without one it
  // would call itself.
  if (this != &other) *this = ServerHelloPayload(other);
  return *this;
}

bool operator==(const ServerHelloPayload& a, const ServerHelloPayload& b) {
  return a.legacy_version == b.legacy_version && a.random == b.random &&
         a.session_id == b.session_id && a.cipher_suite == b.cipher_suite &&
         a.compression_method == b.compression_method && extensions_of(a) == extensions_of(b);
}

bool operator==(const Tls12NewSessionTicketPayload& a, const Tls12NewSessionTicketPayload& b) {
  return a.lifetime_hint == b.lifetime_hint && same_ticket(a.ticket, b.ticket);
}

bool operator==(const Tls13NewSessionTicketPayload& a, const Tls13NewSessionTicketPayload& b) {
  return a.lifetime == b.lifetime && a.age_add == b.age_add && a.nonce == b.nonce &&
         same_ticket(a.ticket, b.ticket) && a.extensions == b.extensions;
}

OpaqueBytes read_remaining_payload(WireReader& r) {
  // The bytes are copied, so the result does not depend on the reader's input staying alive.
  auto rest = r.rest();
  return OpaqueBytes::owned(Bytes(rest.begin(), rest.end()));
}

HelloRetryRequest hello_retry_request_into_owned(HelloRetryRequest hrr) {
  // The value is moved out of the optional and assigned back, so the field stays set; an unset one
  // is left alone.
  if (hrr.extensions.encrypted_client_hello)
    hrr.extensions.encrypted_client_hello =
        opaque_into_owned(std::move(*hrr.extensions.encrypted_client_hello));
  return hrr;
}

Tls13CertificatePayload tls13_certificate_payload_from_chain(const CertificateChain& chain) {
  // Entries keep the order of the chain and start without an OCSP status.
  Tls13CertificatePayload payload;
  payload.entries.reserve(chain.size());
  // Copying keeps a view a view and copies owned bytes.
  for (const auto& cert : chain)
    payload.entries.push_back(Tls13CertificateEntry{cert, std::nullopt});
  return payload;
}

CertificateChain certificate_chain_into_owned(CertificateChain chain) {
  // Each element is replaced in place, so the order and number of certificates stay the same.
  for (auto& cert : chain)
    cert = opaque_into_owned(std::move(cert));
  return chain;
}

Tls13CertificatePayload tls13_certificate_payload_into_owned(Tls13CertificatePayload payload) {
  for (auto& entry : payload.entries)
    entry = entry_into_owned(std::move(entry));
  return payload;
}

}  // namespace tarnix::tls
