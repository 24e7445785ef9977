// The ClientHello extension values that are more than a plain list: the
// server-name list, the certificate-status request and the outer ECH payload.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "tls/codec/client_hello.hpp"
#include "tls/codec/lists.hpp"
#include "tls/codec/server_name.hpp"

namespace tarnix::tls {
namespace {

// IPv4 dotted-quad or IPv6 text. inet_pton reads a C string, so a name with
// an embedded NUL must not reach it: "1.2.3.4\0evil" would pass as 1.2.3.4.
bool is_ip_address_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string c_text(text);
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, c_text.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, c_text.c_str(), &v6) == 1;
}

ServerNameValue classify_host_name(ByteSpan name) {
  if (!base::is_valid_utf8(name)) return {};
  auto text = base::as_text(name);
  if (is_valid_dns_name(text)) return {ServerNameValue::Kind::DnsName, std::string(text)};
  if (is_ip_address_text(text)) return {ServerNameValue::Kind::IpAddress, {}};
  return {};
}

}  // namespace

Decoded<ServerNameValue> read_server_name_value(WireReader& body) {
  auto count = read_list_prefix(body, lists::kServerNames);
  if (!count) return fail(count.error());
  auto list = body.sub(*count);
  if (!list) return fail(list.error());

  ServerNameValue value;  // Invalid until a host name is found
  bool seen_host_name = false;
  while (list->any_left()) {
    auto type = read_code<ServerNameType>(*list);
    if (!type) return fail(type.error());
    if (*type != ServerNameType::HostName) {
      // The layout of other name types is unknown, so nothing after one can be
      // read; what came before stands.
      list->rest();
      break;
    }
    auto name = read_opaque_u16_nonempty(*list);
    if (!name) return fail(name.error());
    if (seen_host_name) return fail(InvalidMessage::Kind::InvalidServerName);
    seen_host_name = true;
    value = classify_host_name(*name);
  }
  return value;
}

Decoded<StatusRequestValue> read_status_request_value(WireReader& body) {
  auto type = read_code<CertificateStatusType>(body);
  if (!type) return fail(type.error());
  if (*type != CertificateStatusType::OCSP) {
    auto rest = body.rest();
    return StatusRequestValue(OtherStatusRequest{*type, Bytes(rest.begin(), rest.end())});
  }
  auto responder_ids = read_list<Bytes>(body, lists::kOcspResponderIds, read_opaque_u16);
  if (!responder_ids) return fail(responder_ids.error());
  auto request_extensions = read_opaque_u16(body);
  if (!request_extensions) return fail(request_extensions.error());
  return StatusRequestValue(
      OcspStatusRequest{std::move(*responder_ids), std::move(*request_extensions)});
}

Decoded<EchOuterPayload> read_ech_outer_payload(WireReader& body) {
  auto cipher_suite = read_hpke_symmetric_cipher_suite(body);
  if (!cipher_suite) return fail(cipher_suite.error());
  auto config_id = body.u8();
  if (!config_id) return fail(config_id.error());
  auto enc = read_opaque_u16(body);
  if (!enc) return fail(enc.error());
  auto payload = read_opaque_u16_nonempty(body);
  if (!payload) return fail(payload.error());
  return EchOuterPayload{*cipher_suite, *config_id, std::move(*enc), std::move(*payload)};
}

}  // namespace tarnix::tls
