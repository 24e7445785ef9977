/*
 * Turns the text of outbound settings into a ResolvedOutbound. parse_outbound_settings reads the
 * text into a spec, hands its stream part to one builder, and checks the optional datagram layer
 * against the built stream. It then assembles the relay view, the stream, the datagram layer and a
 * fingerprint. Builders resolve the relay through build_vless_outbound before adding their own
 * credentials, except on the HTTP/3 path, which works from the TLS leaf directly. The first
 * failure ends the parse and comes back as an OutboundError.
 */
#include "core/outbound/outbound_settings.hpp"

#include <fmt/format.h>

#include "core/outbound/outbound_builders.hpp"
#include "core/outbound/settings_fingerprint.hpp"
#include "core/relay/xhttp/xmux_limits.hpp"

namespace tarnix::core {

using namespace config;

namespace {

// The match is exact: ["h3"] qualifies, while an empty list or ["h3", "h2"] does not and stays on
// the ordinary relay path.
bool alpn_only_h3(const std::vector<std::string>& alpn) {
  return alpn.size() == 1 && alpn[0] == "h3";
}

OutboundError pooled_refusal(std::string_view label) {
  return OutboundError::trans_config(fmt::format(
      "{}: tarmux/xhttp transports are not supported yet (no pooled connection support for this "
      "outbound kind)",
      label));
}

bool is_xhttp(const RelayConfig& r) {
  return std::holds_alternative<XhttpRelay>(r);
}
bool is_tarmux(const RelayConfig& r) {
  return std::holds_alternative<TarmuxRelay>(r);
}

using Built = std::expected<ResolvedStream, OutboundError>;

Built build_shadowsocks(const ShadowsocksStream& ss) {
  if (const auto* relay = std::get_if<RelayConfig>(&ss.relay)) {
    auto resolved = build_vless_outbound(*relay);
    if (!resolved) return std::unexpected(resolved.error());
    // Only xhttp is refused for a plain relay; tarmux passes here, whereas the obfs and shadowtls
    // path below refuses both.
    if (is_xhttp(*resolved)) return std::unexpected(pooled_refusal("shadowsocks"));
    // The server address comes from the leaf of the resolved relay, so it has to be read before
    // that relay is moved into the result.
    auto params = build_shadowsocks_params(leaf_address(relay_leaf_of(*resolved)), ss.method,
                                           ss.password, ss.identity_keys);
    if (!params) return std::unexpected(params.error());
    return resolved::Shadowsocks{std::move(*resolved), std::move(*params)};
  }
  // With a plain relay already handled, whatever is not obfs is taken as shadowtls. std::get
  // throws std::bad_variant_access on a mismatch, so a further transport kind needs its own branch
  // here and below.
  const bool obfs = std::holds_alternative<ObfsTransport>(ss.relay);
  const RelayConfig& inner =
      obfs ? std::get<ObfsTransport>(ss.relay).inner : std::get<ShadowTlsTransport>(ss.relay).inner;
  auto resolved = build_vless_outbound(inner);
  if (!resolved) return std::unexpected(resolved.error());
  if (is_xhttp(*resolved) || is_tarmux(*resolved))
    return std::unexpected(pooled_refusal(obfs ? "shadowsocks+obfs" : "shadowsocks+shadowtls"));
  std::variant<ObfsMembers, ShadowTlsMembers> members;
  if (obfs) {
    const auto& t = std::get<ObfsTransport>(ss.relay);
    members = ObfsMembers{t.host, t.url};
  } else {
    const auto& t = std::get<ShadowTlsTransport>(ss.relay);
    members = ShadowTlsMembers{t.password, t.sni, t.alpn, t.mode};
  }
  // Taken as a separate value first, because the order in which function arguments are initialised
  // is unspecified and the relay is moved from in the same call.
  Address server = leaf_address(relay_leaf_of(*resolved));
  return build_shadowsocks_outbound(std::move(server), ss.method, ss.password, ss.identity_keys,
                                    std::move(*resolved), std::move(members));
}

Built build_anytls(const AnytlsStream& a) {
  auto resolved = build_vless_outbound(a.relay);
  if (!resolved) return std::unexpected(resolved.error());
  if (is_xhttp(*resolved) || is_tarmux(*resolved)) return std::unexpected(pooled_refusal("anytls"));
  return resolved::Anytls{std::move(*resolved), a.password, a.client_agent};
}

Built build_socks5(const Socks5Stream& s) {
  auto resolved = build_vless_outbound(s.relay);
  if (!resolved) return std::unexpected(resolved.error());
  if (is_xhttp(*resolved)) return std::unexpected(pooled_refusal("socks5"));
  return resolved::Socks5{std::move(*resolved), s.auth};
}

// VLESS over XHTTP on HTTP/3: QUIC straight over the tls layer's UDP leaf.
Built build_vless_h3(const VlessStream& v, const XhttpRelay& xhttp, const XhttpTls& tls) {
  // The cheap refusals run in sequence: leaf, then xmux limits, then padding, then the download
  // target. A config with several faults reports only the first of them.
  if (auto ok = check_xhttp_h3_leaf(xhttp.inner); !ok) return std::unexpected(ok.error());
  auto limits = xhttp::resolve_xmux(xhttp.xmux);
  if (!limits) return std::unexpected(limits.error());
  if (auto fits = check_xhttp_padding(xhttp); !fits) return std::unexpected(fits.error());
  // Stays empty when no separate download is configured.
  std::optional<H3DownloadTarget> download;
  if (xhttp.download) {
    auto target = build_h3_download_target(*xhttp.download);
    if (!target) return std::unexpected(target.error());
    download = std::move(*target);
  }
  return resolved::VlessXhttpH3{
      .uuid = v.uuid,
      .xhttp = xhttp,
      .limits = *limits,
      .tls = quic_tls_of(tls),
      .download = std::move(download),
  };
}

Built build_vless(const VlessStream& v) {
  if (const auto* xhttp = std::get_if<XhttpRelay>(&v.relay)) {
    // Tested ahead of the HTTP/3 branch, which returns early, so the refusal covers every inner
    // layer and not just the ones that reach build_vless_outbound.
    if (xhttp->download && xhttp->mode == "stream-one")
      return std::unexpected(OutboundError::trans_config(
          "vless+xhttp: downloadSettings cannot be used with mode \"stream-one\""));
    // The ALPN list picks the path: TLS with ["h3"] goes to build_vless_h3, while TLS with ["h2",
    // "h3"] falls through to the common relay resolution at the end.
    if (const auto* tls = std::get_if<XhttpTls>(&xhttp->inner); tls && alpn_only_h3(tls->alpn))
      return build_vless_h3(v, *xhttp, *tls);
    if (const auto* reality = std::get_if<RealityRecord>(&xhttp->inner);
        reality && alpn_only_h3(reality->alpn))
      return std::unexpected(OutboundError::trans_config(
          "vless+reality+xhttp: alpn [\"h3\"] (HTTP/3/QUIC) is not supported with REALITY -- "
          "QUIC-TLS has no session_id field for REALITY to use"));
  }
  auto resolved = build_vless_outbound(v.relay);
  if (!resolved) return std::unexpected(resolved.error());
  return resolved::Vless{std::move(*resolved), v.uuid};
}

// The relay that code inspecting the outbound sees: for HTTP/3, a tls relay
// over the UDP server's address (or the tarwan leaf).
RelayConfig stream_relay_of(const ResolvedStream& stream) {
  // Handled apart from the visit below because this kind is built from tls and xhttp settings
  // instead of a resolved relay, so a relay has to be put together from its QUIC settings.
  if (const auto* h3 = std::get_if<resolved::VlessXhttpH3>(&stream)) {
    const QuicTls& q = h3->tls;
    TcpLeaf leaf = std::holds_alternative<Address>(q.leaf)
                       ? TcpLeaf(TcpRecord{std::get<Address>(q.leaf)})
                       : TcpLeaf(std::get<TarwanLeaf>(q.leaf));
    return TlsRecord{q.sni, q.alpn, q.use_client_cert, std::move(leaf)};
  }
  return std::visit(
      [](const auto& s) -> RelayConfig {
        // The explicit return type makes both branches yield a RelayConfig by value. A stream kind
        // with no relay member still compiles and gives a default-constructed one.
        if constexpr (requires { s.relay; })
          return s.relay;
        else
          return RelayConfig{};
      },
      stream);
}

// Walks inward through the socks5 and shadowsocks wrappers until it reaches the UDP layer, whose
// mtu is the result. Shadowsocks inside socks5 over UDP with mtu 1400 gives 1400, and an mtu that
// was not set gives nullopt.
std::optional<std::uint16_t> datagram_mtu(const DatagramLayer& layer) {
  const DatagramLayer* at = &layer;
  for (;;) {
    if (const auto* udp = std::get_if<UdpXorAes>(at)) return udp->mtu;
    if (const auto* socks = std::get_if<base::Box<DatagramSocks5>>(at))
      at = &(*socks)->inner;
    else
      at = &(*std::get<base::Box<DatagramShadowsocks>>(*at)).inner;
  }
}

std::expected<void, OutboundError> check_datagram(const DatagramEndpoint& endpoint,
                                                  const ResolvedStream& stream) {
  const auto mtu = datagram_mtu(endpoint.layer);
  // An unset mtu passes every check.
  if (!mtu) return {};
  // Only the lower bound needs a test, since a 16-bit value cannot exceed 65535.
  if (*mtu < 576)
    return std::unexpected(OutboundError::trans_config(
        fmt::format("datagram udp mtu {} is outside 576..=65535", *mtu)));
  // The stricter minimum depends on the resolved relay: an mtu of 1000 passes the general check
  // and is accepted for socks5 over plain TCP, but refused over tls or reality.
  if (const auto* socks = std::get_if<resolved::Socks5>(&stream)) {
    const bool quic = std::holds_alternative<TlsRecord>(socks->relay) ||
                      std::holds_alternative<RealityRecord>(socks->relay);
    if (quic && *mtu < 1228)
      return std::unexpected(OutboundError::trans_config(fmt::format(
          "socks5 over tls/reality relays UDP over QUIC: datagram udp mtu {} is outside "
          "1228..=65535",
          *mtu)));
  }
  return {};
}

}  // namespace

std::expected<ResolvedOutbound, OutboundError> parse_outbound_settings(std::string_view text) {
  auto spec = read_outbound_spec(text);
  if (!spec)
    return std::unexpected(OutboundError::spec_parse_error("invalid outbound settings json: " +
                                                           spec.error().display()));

  auto stream = std::visit(
      [](const auto& layer) -> Built {
        using T = std::decay_t<decltype(layer)>;
        // The final else takes any remaining type, so a stream kind added to the spec has to be
        // given a branch of its own before it.
        if constexpr (std::is_same_v<T, ShadowsocksStream>)
          return build_shadowsocks(layer);
        else if constexpr (std::is_same_v<T, AnytlsStream>)
          return build_anytls(layer);
        else if constexpr (std::is_same_v<T, Socks5Stream>)
          return build_socks5(layer);
        else
          return build_vless(layer);
      },
      spec->stream);
  if (!stream) return std::unexpected(stream.error());

  // Has to follow the stream build, because the mtu limit depends on the relay the stream ended up
  // with.
  if (spec->datagram)
    if (auto ok = check_datagram(*spec->datagram, *stream); !ok) return std::unexpected(ok.error());

  // Initialisers run in the order written, so relay is derived from the stream before the next
  // line moves that stream away.
  ResolvedOutbound out{
      .relay = stream_relay_of(*stream),
      .stream = std::move(*stream),
      .datagram = std::move(spec->datagram),
  };
  // Computed from the caller's text, not from the resolved objects.
  out.settings_fingerprint = settings_fingerprint(text);
  return out;
}

// This and the other clones that return their argument rely entirely on the type's copy
// constructor, so a member with shared state would stay shared with the original.
RelayConfig clone_relay_config(const RelayConfig& relay) {
  return relay;
}
// The leaf holds pointers to objects owned elsewhere, and the result holds a copy of the pointee.
// Both pointers are dereferenced unchecked, so they must not be null.
OwnedRelayLeaf clone_relay_leaf(RelayLeaf leaf) {
  if (const auto* tarwan = std::get_if<const TarwanLeaf*>(&leaf)) return **tarwan;
  return *std::get<const Address*>(leaf);
}
XhttpInner clone_xhttp_inner(const XhttpInner& inner) {
  return inner;
}
DatagramLayer clone_nested_config(const DatagramLayer& layer) {
  return layer;
}
ResolvedOutbound clone_resolved_outbound(const ResolvedOutbound& outbound) {
  return outbound;
}

}  // namespace tarnix::core
