// The parts of a TLS 1.2 ServerKeyExchange, read once the negotiated key
// exchange is known, and the scheme-plus-signature body it shares with
// CertificateVerify.
#include "tls/codec/server_messages.hpp"

namespace tarnix::tls {

Decoded<ServerEcdhParams> read_server_ecdh_params(WireReader& r) {
  auto curve_type = read_code<ECCurveType>(r);
  if (!curve_type) return fail(curve_type.error());
  // Explicit curve parameters are deprecated (RFC 8422) and never accepted.
  if (*curve_type != ECCurveType::NamedCurve)
    return fail(InvalidMessage::Kind::UnsupportedCurveType);
  auto group = read_named_group(r);
  if (!group) return fail(group.error());
  auto point = read_opaque_u8_nonempty(r);
  if (!point) return fail(point.error());
  return ServerEcdhParams{*curve_type, *group, std::move(*point)};
}

Decoded<ServerDhParams> read_server_dh_params(WireReader& r) {
  ServerDhParams params;
  for (Bytes* field : {&params.p, &params.g, &params.ys}) {
    auto value = read_opaque_u16_nonempty(r);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }
  return params;
}

Decoded<DigitallySigned> read_digitally_signed(WireReader& r) {
  auto scheme = read_signature_scheme(r);
  if (!scheme) return fail(scheme.error());
  auto signature = read_opaque_u16(r);
  if (!signature) return fail(signature.error());
  return DigitallySigned{*scheme, std::move(*signature)};
}

}  // namespace tarnix::tls
