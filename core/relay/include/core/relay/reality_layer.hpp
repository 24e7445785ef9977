// The REALITY layer of a relay chain: a TLS 1.3 handshake whose session id is
// not random but sealed for the server. It carries the client version, the
// time and a short id, under a key that only the holder of the private key
// matching the configured server public key can derive from the ClientHello.
//
// The server proves itself the same way back: it answers an authenticated
// client with a temporary certificate whose Ed25519 public key is "signed"
// with HMAC-SHA512 under that connection's auth key. Any other certificate
// (the real site's, from a server that did not recognise us, or anyone's on
// the path) ends the handshake.
//
// Failures are I/O errors of kind Other carrying an OutboundError:
//   inner stream failed                     its error, unchanged
//   a parameter is wrong                    "parse outbound setting err:{}" (texts below)
//   no TLS 1.3 configuration possible       "not support protocal:reality requires TLS1.3"
//   client identity unusable                "tls inner err:client cert setup failed: {}"
//   sni neither a DNS name nor an address   "not support protocal:invalid SNI"
//   handshake failed                        "tls inner err:Reality TLS handshake failed: {}"
// The inner stream is closed after any failure.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/config/relay_config.hpp"
#include "core/error/outbound_error.hpp"
#include "tls/async/client_stream.hpp"
#include "tls/provider/reality_group.hpp"
#include "tls/provider/server_cert_verifier.hpp"

namespace tarnix::core::relay {

// The decoded settings the session id is sealed from.
struct RealityParams {
  std::array<std::uint8_t, 32> public_key{};  // the server's X25519 public key
  std::array<std::uint8_t, 8> short_id{};     // zero-padded at the end
  std::array<std::uint8_t, 3> client_version{26, 3, 27};

  friend bool operator==(const RealityParams&, const RealityParams&) = default;
};

// `public_key`: URL-safe base64 without padding, or standard base64 with its
// canonical padding; 32 bytes. `short_id`: up to 16 hex digits, an even
// count. `client_version`: "x.y.z" of numbers 0-255; absent is 26.3.27.
// Failures are SpecParseError with texts such as "reality public_key must be
// 32 bytes" and "reality short_id hex: hex string 'abc' has an odd length".
std::expected<RealityParams, OutboundError> parse_reality_params(
    std::string_view public_key, std::string_view short_id,
    const std::optional<std::string>& client_version);

// The key both ends derive from the ClientHello: HKDF-SHA256 over the X25519
// of the hello's key share with the server's public key.
using RealityAuthKey = std::array<std::uint8_t, 32>;

// The session id of one ClientHello, and the auth key it was sealed under
// (none when the id is random: no usable key share, a short hello, or a
// failed seal).
struct RealitySeal {
  std::array<std::uint8_t, 32> session_id{};
  std::optional<RealityAuthKey> auth_key;
};

// `hello` is the encoded ClientHello handshake message with 32 zero bytes as
// its session id; `unix_seconds` the time it is sealed with. Never fails:
// every problem gives a random id.
RealitySeal seal_reality_session_id(const RealityParams& params, base::ByteSpan hello,
                                    const tls::ActiveKeyExchange* key_exchange,
                                    std::uint32_t unix_seconds);

// The session id at the current time (the session-id hook's computation).
std::array<std::uint8_t, 32> reality_session_id(const RealityParams& params, base::ByteSpan hello,
                                                const tls::ActiveKeyExchange* key_exchange);

// Where the hook leaves the auth key for the verifier of the same connection.
class RealityAuthKeySlot {
 public:
  void set(const RealityAuthKey& key);
  std::optional<RealityAuthKey> get() const;
  ~RealityAuthKeySlot();

 private:
  mutable std::mutex mutex_;
  std::optional<RealityAuthKey> key_;
};

// The session-id hook: seals the id from `params` and records the auth key in
// `slot` (nothing is recorded for a random id).
std::unique_ptr<tls::SessionIdHook> make_reality_session_id_hook(
    RealityParams params, std::shared_ptr<RealityAuthKeySlot> slot);

// Accepts only the server that derived this connection's auth key: the end
// entity must hold an Ed25519 key and carry HMAC-SHA512(auth key, that key)
// as its signature. The name, dates and issuer of the temporary certificate
// mean nothing and are not checked. CertificateVerify is then checked with
// that key by the provider's algorithms. One verifier per connection.
class RealityServerVerifier final : public tls::ServerCertVerifier {
 public:
  RealityServerVerifier(std::shared_ptr<const RealityAuthKeySlot> slot,
                        const tls::WebPkiSupportedAlgorithms& algorithms)
      : slot_(std::move(slot)), algorithms_(&algorithms) {}

  std::string debug() const override { return "RealityServerVerifier"; }
  std::expected<void, tls::TlsError> verify_server_cert(
      base::ByteSpan end_entity, std::span<const tls::OpaqueBytes> intermediates,
      const tls::ServerName& server_name, base::ByteSpan ocsp_response,
      std::uint64_t now) const override;
  // REALITY is TLS 1.3 only.
  std::expected<void, tls::TlsError> verify_tls12_signature(
      base::ByteSpan message, base::ByteSpan end_entity,
      const tls::DigitallySigned& signed_content) const override;
  std::expected<void, tls::TlsError> verify_tls13_signature(
      base::ByteSpan message, base::ByteSpan end_entity,
      const tls::DigitallySigned& signed_content) const override;
  // The schemes the client announces, as every REALITY client of this
  // system does.
  std::vector<tls::SignatureScheme> supported_verify_schemes() const override;

 private:
  std::shared_ptr<const RealityAuthKeySlot> slot_;
  const tls::WebPkiSupportedAlgorithms* algorithms_;
};

// The settings of one REALITY layer, copied out of its record.
struct RealityLayerSettings {
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::optional<std::string> client_version;
  std::vector<std::string> alpn;
  bool use_client_cert = false;
};

inline RealityLayerSettings reality_layer_settings(const config::RealityRecord& record) {
  return {record.sni,  record.public_key,     record.short_id, record.client_version,
          record.alpn, record.use_client_cert};
}

// Runs the REALITY handshake over `inner` (or returns the inner layer's
// error) and hands back the TLS stream, which owns the inner stream. Nothing
// is sent on the inner stream before the settings, the configuration and the
// server name have passed.
boost::asio::awaitable<base::IoResult<std::unique_ptr<tls::TlsClientStream>>> connect_reality_layer(
    base::IoResult<std::unique_ptr<base::ByteStream>> inner, RealityLayerSettings settings);

}  // namespace tarnix::core::relay
