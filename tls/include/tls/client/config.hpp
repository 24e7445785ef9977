// How every client connection made from one configuration behaves: its
// provider, versions, ALPN names, verifier, client certificate, resumption
// store and switches. Built once through the builder (config_builder.hpp),
// adjusted by its owner, then shared read-only by its connections; the
// shared objects it holds are immutable or lock inside themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "tls/client/session_cache.hpp"
#include "tls/client/time_provider.hpp"
#include "tls/codec/codes.hpp"
#include "tls/provider/client_cert_resolver.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/provider/server_cert_verifier.hpp"

namespace tarnix::tls {

// Certificate compression (RFC 8879) and Encrypted Client Hello have their
// own headers; a configuration only holds them.
class CertificateCompressor;
class CertificateDecompressor;
class CertCompressionCache;
struct EchOfferConfig;
struct EchGreaseSettings;

// Offer ECH, send GREASE in its place, or neither (every configuration the
// service builds).
using EchSetting = std::variant<std::monostate, std::shared_ptr<const EchOfferConfig>,
                                std::shared_ptr<const EchGreaseSettings>>;

enum class Tls12ResumptionMode : std::uint8_t { Off = 0, ByIdOnly = 1, ByIdOrTicket = 2 };

struct EnabledVersions {
  bool tls12 = true;
  bool tls13 = true;

  bool contains(ProtocolVersion version) const {
    return (version == ProtocolVersion::TLSv1_2 && tls12) ||
           (version == ProtocolVersion::TLSv1_3 && tls13);
  }
  friend bool operator==(const EnabledVersions&, const EnabledVersions&) = default;
};

// The two counts of RFC 9149's ticket_request extension.
struct TicketRequest {
  std::uint8_t new_session_count = 0;
  std::uint8_t resumption_count = 0;
  friend bool operator==(const TicketRequest&, const TicketRequest&) = default;
};

struct TlsClientConfig {
  // The largest record written, counting its 5-byte header; nothing means
  // 16384 plaintext bytes per record.
  std::optional<std::size_t> max_fragment_size;
  // Offered in this order; empty sends no ALPN extension.
  std::vector<base::Bytes> alpn_list;
  std::vector<std::shared_ptr<const CertificateDecompressor>> certificate_decompressors;
  std::vector<std::shared_ptr<const CertificateCompressor>> certificate_compressors;
  EchSetting ech_setting;
  std::shared_ptr<ResumptionStore> session_store;
  Tls12ResumptionMode tls12_resumption = Tls12ResumptionMode::ByIdOrTicket;
  std::shared_ptr<const ClientCertResolver> client_cert_resolver;
  std::shared_ptr<const KeyLog> key_log;
  std::shared_ptr<const TimeProvider> time_provider;
  std::shared_ptr<const TlsCryptoProvider> crypto_provider;
  std::shared_ptr<const ServerCertVerifier> server_cert_verifier;
  // Compressed forms of the client certificate; null sends it compressed
  // afresh each time.
  std::shared_ptr<CertCompressionCache> compression_cache;
  EnabledVersions enabled_versions;
  // A protocol the server selects must be one of alpn_list.
  bool verify_selected_alpn = true;
  // server_name is sent for DNS names.
  bool send_sni = true;
  bool allow_secret_extraction = false;
  bool send_early_data = false;
  // A TLS 1.2 server must negotiate the extended master secret (RFC 7627).
  bool require_extended_master_secret = false;
  // Sent as ticket_request when TLS 1.3 is offered.
  std::optional<TicketRequest> ticket_request;
};

}  // namespace tarnix::tls
