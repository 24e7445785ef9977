// The ShadowTLS client handshake: an ordinary TLS handshake with the cover
// server named by `sni` (its certificate checked against the web-PKI roots
// and the relay roots of the settings), relayed by the ShadowTLS server,
// after which the connection carries our records (shadowtls_stream.hpp).
//
//   version 2   a plain handshake; every byte the server sent during it feeds
//               HMAC-SHA1(password), whose first 8 bytes open our first
//               record. The TLS session is kept: the server may still pass
//               records of it.
//   version 3   the session id proves the password, and the server's
//               application-data records of the handshake come tagged and
//               masked (v3_handshake.hpp). The handshake counts only when a
//               ServerRandom was seen and the last such record was tagged;
//               the TLS session is then dropped.
//
// Failures are I/O errors of kind Other carrying an OutboundError (shown in
// its display form, NotSupportProtocal or ShadowTlsErr around these texts):
//   sni neither a DNS name nor an address   "sni wrong!"
//   version 2 handshake failed              "v2 hand shake failed:{}" with the
//                                           handshake's error text
//   version 3 handshake failed              "hand shake failed"
//   version 3 handshake not vouched for     "V3 strict limit"
// A handshake that has not ended within the caller's limit
// (connect_shadowtls_within) is TimedOut, "shadowtls handshake timeout".
// The relay stream ending during the handshake fails it with "unexpected
// eof" (UnexpectedEof) underneath. The relay stream is closed after any
// failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/config/relay_config.hpp"
#include "core/outbound/shadowtls/shadowtls_stream.hpp"

namespace tarnix::core::shadowtls {

enum class ShadowTlsMode : std::uint8_t { V2, V3 };

// "v2" exactly is version 2; any other text, and none, version 3.
ShadowTlsMode shadowtls_mode(const std::optional<std::string>& mode);

struct ShadowTlsSettings {
  std::string password;  // used as its UTF-8 bytes
  std::string sni;
  std::vector<std::string> alpn;  // empty: no ALPN
  std::optional<std::string> mode;
};

// Runs the cover handshake over `relay` (taken over) and hands back the
// stream of the data phase.
boost::asio::awaitable<base::IoResult<ShadowTlsStream>> connect_shadowtls(
    std::unique_ptr<base::ByteStream> relay, ShadowTlsSettings settings);

inline constexpr std::string_view kHandshakeTimeoutText = "shadowtls handshake timeout";

// connect_shadowtls within `limit` of `clock`: a server that accepts the
// connection and then stays silent would otherwise hold it for good. Past the
// limit the handshake is cancelled (the relay stream closed) and the connect
// fails with TimedOut, "shadowtls handshake timeout".
boost::asio::awaitable<base::IoResult<ShadowTlsStream>> connect_shadowtls_within(
    base::Clock& clock, base::Clock::duration limit, std::unique_ptr<base::ByteStream> relay,
    ShadowTlsSettings settings);

// The inner layer of a tarmux relay over ShadowTLS (relay::ShadowTlsLayer):
// connect_shadowtls over the connected leaf with the relay's sni, password,
// ALPN list and mode. The tarmux start then writes its chain header and runs
// its session through the returned stream, so both leave in ShadowTLS
// records. Failures are connect_shadowtls's.
boost::asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> connect_shadowtls_layer(
    std::unique_ptr<base::ByteStream> leaf, const config::ShadowTlsInner& inner);

}  // namespace tarnix::core::shadowtls
