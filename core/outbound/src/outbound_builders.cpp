/*
 * Checks outbound settings and turns them into the forms the connect code uses, opening no
 * connection. VLESS relays are checked and returned unchanged, Shadowsocks text keys are parsed
 * into shared parameters, and XHTTP download settings for HTTP/3 become a target with limits and
 * QUIC TLS settings. The HTTP/2 and HTTP/3 checks are kept apart because they want opposite
 * things: the first refuses a UDP leaf, the second refuses a TCP one. The first failed check
 * decides the error returned.
 */
#include "core/outbound/outbound_builders.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "core/relay/xhttp/request_shaping.hpp"
#include "core/relay/xhttp/xmux_limits.hpp"

namespace tarnix::core {

using namespace config;

namespace {

constexpr std::string_view kUdpLeafOnlyUnderH3 =
    "xhttp: a `udp` leaf is only valid under tls with alpn [\"h3\"]; use `tcp` for h2";
constexpr std::string_view kRealityDownloadH3 =
    "vless+xhttp downloadSettings: alpn [\"h3\"] is not supported with REALITY -- QUIC-TLS has no "
    "session_id field for REALITY to use";

// The list must hold h3 and nothing else; h3 together with h2 gives false.
bool only_h3(const std::vector<std::string>& alpn) {
  return alpn.size() == 1 && alpn[0] == "h3";
}

// REALITY gives false, as only the TLS form is looked into.
bool tls_over_udp(const XhttpInner& inner) {
  const auto* tls = std::get_if<XhttpTls>(&inner);
  return tls && std::holds_alternative<UdpRecord>(tls->inner);
}

// Empty both for a leaf that is not UDP and for a UDP leaf with no mtu set.
std::optional<std::uint16_t> udp_mtu_of(const XhttpLeaf& leaf) {
  if (const auto* udp = std::get_if<UdpRecord>(&leaf)) return udp->mtu;
  return std::nullopt;
}

}  // namespace

// Checks the upload side first, then the download side if there is one. The download has its own
// host and padding range but shares the path of the upload, so a longer path counts against both.
std::expected<void, OutboundError> check_xhttp_padding(const XhttpRelay& relay) {
  auto fits =
      xhttp::check_padding_fits(relay.host, relay.path, relay.padding_min, relay.padding_max);
  if (fits && relay.download)
    fits = xhttp::check_padding_fits(relay.download->host, relay.path, relay.download->padding_min,
                                     relay.download->padding_max);
  if (!fits) return std::unexpected(OutboundError::trans_config(std::move(fits.error())));
  return {};
}

// Handles the HTTP/2 upload. A relay other than XHTTP passes through unchecked; for XHTTP the
// upload is checked in full before the download settings are looked at.
std::expected<RelayConfig, OutboundError> build_vless_outbound(RelayConfig relay) {
  auto* xhttp = std::get_if<XhttpRelay>(&relay);
  if (!xhttp) return relay;
  if (tls_over_udp(xhttp->inner))
    return std::unexpected(OutboundError::trans_config(std::string(kUdpLeafOnlyUnderH3)));
  // Only success matters here; the resolved limits are dropped and the settings stay as they were.
  if (auto limits = xhttp::resolve_xmux(xhttp->xmux); !limits)
    return std::unexpected(limits.error());
  if (auto fits = check_xhttp_padding(*xhttp); !fits) return std::unexpected(fits.error());
  if (!xhttp->download) return relay;

  const XhttpDownloadSpec& download = *xhttp->download;
  // The alpn is tested before the leaf, so h3 over UDP is reported as a protocol mismatch with the
  // upload rather than as a wrong leaf.
  if (const auto* tls = std::get_if<XhttpTls>(&download.inner)) {
    if (only_h3(tls->alpn))
      return std::unexpected(OutboundError::trans_config(
          "vless+xhttp downloadSettings: alpn [\"h3\"] cannot pair with an h2 upload (no "
          "cross-protocol up/down split)"));
    if (std::holds_alternative<UdpRecord>(tls->inner))
      return std::unexpected(OutboundError::trans_config(std::string(kUdpLeafOnlyUnderH3)));
  } else if (only_h3(std::get<RealityRecord>(download.inner).alpn)) {
    return std::unexpected(OutboundError::trans_config(std::string(kRealityDownloadH3)));
  }
  // The download has connection limits of its own, so passing the upload check says nothing about
  // them.
  if (auto limits = xhttp::resolve_xmux(download.xmux); !limits)
    return std::unexpected(limits.error());
  return relay;
}

// The method is checked first because the parsing of the keys depends on it.
std::expected<ShadowsocksParams, OutboundError> build_shadowsocks_params(
    Address server, std::string_view method, std::string_view password,
    std::span<const std::string> identity_keys) {
  auto checked = check_shadowsocks_method(method);
  if (!checked) return std::unexpected(checked.error());
  // Identity keys and password are joined into one text and parsed together. The joined text is
  // held as SecretBytes and must outlive the parse, which reads it through a view.
  const crypto::SecretBytes key_text = join_shadowsocks_password(identity_keys, password);
  auto keys = parse_identity_keys(*checked, key_text.text());
  if (!keys) return std::unexpected(keys.error());
  // The identity keys sit behind a shared pointer to const, so copies of the parameters share one
  // list instead of duplicating the secrets.
  return ShadowsocksParams{
      .server = std::move(server),
      .method = *checked,
      .key = std::move(keys->key),
      .identity_keys =
          std::make_shared<const std::vector<crypto::SecretBytes>>(std::move(keys->identity_keys)),
  };
}

// Builds one of two forms, chosen by which member set the transport holds. The parameters come
// first, so a bad method or key fails before anything is moved out of the relay or transport.
std::expected<ResolvedStream, OutboundError> build_shadowsocks_outbound(
    Address server, std::string_view method, std::string_view password,
    std::span<const std::string> identity_keys, RelayConfig relay,
    std::variant<ObfsMembers, ShadowTlsMembers> transport) {
  auto params = build_shadowsocks_params(std::move(server), method, password, identity_keys);
  if (!params) return std::unexpected(params.error());
  if (auto* obfs = std::get_if<ObfsMembers>(&transport))
    return resolved::ShadowsocksObfs{std::move(relay), std::move(obfs->host), std::move(obfs->url),
                                     std::move(*params)};
  auto& stls = std::get<ShadowTlsMembers>(transport);
  return resolved::ShadowsocksShadowTls{std::move(relay),     std::move(stls.password),
                                        std::move(stls.sni),  std::move(stls.alpn),
                                        std::move(stls.mode), std::move(*params)};
}

// Covers the TLS leaf only. REALITY passes here, so a caller that cannot accept it has to refuse
// it separately.
std::expected<void, OutboundError> check_xhttp_h3_leaf(const XhttpInner& inner) {
  const auto* tls = std::get_if<XhttpTls>(&inner);
  if (!tls) return {};
  if (std::holds_alternative<TcpRecord>(tls->inner))
    return std::unexpected(OutboundError::trans_config(
        "vless+xhttp h3: tls.inner must be a `udp` (or `tarwan`) leaf, not `tcp`"));
  // An mtu of 1227 is refused and 1228 passes. The upper bound needs no test because the 16-bit
  // type cannot exceed 65535, and a leaf without an mtu is accepted.
  if (auto mtu = udp_mtu_of(tls->inner); mtu && *mtu <= 1227)
    return std::unexpected(OutboundError::trans_config(
        fmt::format("vless+xhttp h3: udp leaf mtu {} is outside 1228..=65535", *mtu)));
  return {};
}

// Returns an owned value, so the result does not depend on the lifetime of the settings. A tarwan
// leaf is copied whole, since its tunnel needs more than an address; other leaves are reduced to
// their address.
OwnedRelayLeaf convert_outbound_layer(const XhttpLeaf& leaf) {
  if (const auto* tarwan = std::get_if<TarwanLeaf>(&leaf)) return *tarwan;
  return leaf_address(relay_leaf_of(leaf));
}

// The mtu is carried separately because the converted leaf keeps only the address of a UDP record.
QuicTls quic_tls_of(const XhttpTls& tls) {
  return QuicTls{tls.sni, tls.alpn, tls.use_client_cert, convert_outbound_layer(tls.inner),
                 udp_mtu_of(tls.inner)};
}

namespace {

std::string debug_strings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? ", " : "") + base::debug_quote(items[i]);
  return out + "]";
}

std::string debug_leaf(const XhttpLeaf& leaf) {
  if (const auto* tcp = std::get_if<TcpRecord>(&leaf))
    return fmt::format("Tcp {{ addr: {} }}", tcp->addr.to_string());
  // An mtu of 1400 prints as Some(1400) and an unset one as None, so the two cases stay distinct
  // in the error text.
  if (const auto* udp = std::get_if<UdpRecord>(&leaf))
    return fmt::format("Udp {{ addr: {}, mtu: {} }}", udp->addr.to_string(),
                       udp->mtu ? fmt::format("Some({})", *udp->mtu) : "None");
  const auto& tw = std::get<TarwanLeaf>(leaf);
  return fmt::format("Tarwan {{ addr: {}, server: {}, username: {} }}", tw.addr.to_string(),
                     tw.server.to_string(), base::debug_quote(tw.username));
}

}  // namespace

std::string debug_xhttp_tls(const XhttpTls& tls) {
  return fmt::format("Tls {{ sni: {}, alpn: {}, use_client_cert: {}, inner: {} }}",
                     base::debug_quote(tls.sni), debug_strings(tls.alpn), tls.use_client_cert,
                     debug_leaf(tls.inner));
}

// The counterpart for an HTTP/3 upload, where the download must speak h3 as well. The steps run
// from REALITY to alpn, leaf and limits, and the target is built only when all of them pass.
std::expected<H3DownloadTarget, OutboundError> build_h3_download_target(
    const XhttpDownloadSpec& download) {
  const auto* tls = std::get_if<XhttpTls>(&download.inner);
  if (!tls) return std::unexpected(OutboundError::trans_config(std::string(kRealityDownloadH3)));
  if (!only_h3(tls->alpn))
    return std::unexpected(OutboundError::trans_config(fmt::format(
        "vless+xhttp downloadSettings: an h3 upload's inner must be tls with alpn [\"h3\"] over "
        "udp (no cross-protocol up/down split), got {}",
        debug_xhttp_tls(*tls))));
  // The inner form is known to be TLS by now, so this call does test the leaf type and the mtu.
  if (auto ok = check_xhttp_h3_leaf(download.inner); !ok) return std::unexpected(ok.error());
  auto limits = xhttp::resolve_xmux(download.xmux);
  if (!limits) return std::unexpected(limits.error());
  // Unlike in the HTTP/2 check, the resolved limits are kept and travel with the target.
  return H3DownloadTarget{
      .addr = download.addr,
      .limits = *limits,
      .tls = quic_tls_of(*tls),
  };
}

}  // namespace tarnix::core
