// The TLS 1.3 key schedule (RFC 8446 section 7): the early, handshake and
// master secrets, the traffic secrets and the record keys made from them,
// Finished and binder values, key updates, the exporter and the resumption
// PSK. Everything goes through the suite's HKDF, hash and record cipher.
//
// The schedule moves through three stages, each consuming the one before:
// KeyScheduleEarly (early secret) -> KeyScheduleHandshake (handshake secret)
// -> KeyScheduleTraffic (master secret, application secrets). Every secret
// that is replaced or dropped is overwritten with zeros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/keys/hkdf.hpp"
#include "tls/keys/secrets.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/record/common_state.hpp"

namespace tarnix::tls {

class KeyLog;
class TlsRecordLayer;

// The secrets derived from a stage secret, in this order.
enum class ScheduleSecretKind : std::uint8_t {
  ResumptionPskBinderKey,
  ClientEarlyTrafficSecret,
  ClientHandshakeTrafficSecret,
  ServerHandshakeTrafficSecret,
  ClientApplicationTrafficSecret,
  ServerApplicationTrafficSecret,
  ExporterMasterSecret,
  ResumptionMasterSecret,
  DerivedSecret,
};

// "res binder", "c e traffic", ... (without the "tls13 " prefix).
std::string_view schedule_label(ScheduleSecretKind kind);
// The NSS key-log label of the kind, or nothing for secrets that are never
// logged (binder key, resumption master, derived).
std::optional<std::string_view> key_log_label(ScheduleSecretKind kind);

// HKDF-Expand-Label (RFC 8446 7.1) into the caller's buffer. The label is at
// most 249 bytes and the context at most 255 (a caller's fault otherwise).
// More output than HKDF can give fails.
std::expected<void, HkdfOutputLengthError> hkdf_expand_label(const PrkExpander& expander,
                                                             std::string_view label,
                                                             base::ByteSpan context,
                                                             base::MutableByteSpan out);
// One hash length of output.
SecretBlock hkdf_expand_label_block(const PrkExpander& expander, std::string_view label,
                                    base::ByteSpan context);
// A record key of key_len (at most 32) bytes.
AeadKey hkdf_expand_label_aead_key(const PrkExpander& expander, std::string_view label,
                                   base::ByteSpan context, std::size_t key_len);

// Hash("") of the suite's hash.
HashOutput empty_hash(const HashProvider& hash);

// The record key and IV of a traffic secret.
struct TrafficKeyIvPair {
  AeadKey key;
  Iv iv{};

  TrafficKeyIvPair() = default;
  TrafficKeyIvPair(TrafficKeyIvPair&&) = default;
  TrafficKeyIvPair& operator=(TrafficKeyIvPair&&) = default;
  ~TrafficKeyIvPair() { crypto::wipe(iv); }
};
TrafficKeyIvPair derive_traffic_key_iv(const Tls13CipherSuite& suite, const SecretBlock& secret);

// The ECH acceptance signal: the first 8 bytes of HKDF-Expand-Label(
// HKDF-Extract(no salt, ClientHelloInner random), label, transcript hash, 8).
// The label is "ech accept confirmation" for a ServerHello and "hrr ech accept
// confirmation" for a HelloRetryRequest.
using EchConfirmation = std::array<std::uint8_t, 8>;
EchConfirmation ech_confirmation(const HkdfProvider& hkdf, base::ByteSpan inner_random,
                                 std::string_view label, base::ByteSpan transcript_hash);

// The common core of every stage: the suite and the current stage secret.
class TlsKeySchedule {
 public:
  const Tls13CipherSuite& suite() const { return *suite_; }
  std::size_t hash_len() const { return suite_->hkdf->hash_len(); }

  // Expand-Label(stage secret, label of kind, Hash(""), hash length).
  SecretBlock expand_schedule_secret(ScheduleSecretKind kind) const;
  // Expand-Label(stage secret, label of kind, transcript hash, hash length).
  SecretBlock derive_schedule_secret(ScheduleSecretKind kind, base::ByteSpan hash) const;
  // As derive_schedule_secret, and handed to the key log when it wants the
  // kind's label.
  SecretBlock derive_logged_secret(ScheduleSecretKind kind, base::ByteSpan hash,
                                   const KeyLog& key_log, base::ByteSpan client_random) const;
  // HMAC(Expand-Label(base key, "finished", "", hash length), hash).
  HmacTag finished_verify_data(const SecretBlock& base_key, base::ByteSpan hash) const;

  std::unique_ptr<RecordDecrypter> derive_decrypter(const SecretBlock& secret) const;
  // Installs the encrypter of the secret: numbered from 0, limited by the
  // suite's confidentiality limit, active at once.
  void set_traffic_encrypter(const SecretBlock& secret, TlsRecordLayer& record_layer) const;
  // Installs the decrypter of the secret: numbered from 0, active at once.
  void set_traffic_decrypter(const SecretBlock& secret, TlsRecordLayer& record_layer) const;

 protected:
  TlsKeySchedule(const Tls13CipherSuite& suite, PrkExpander current)
      : suite_(&suite), current_(std::move(current)) {}
  // HKDF-Extract(Derive-Secret(current, "derived", ""), ikm) becomes the new
  // stage secret.
  void input_secret(base::ByteSpan ikm);
  void input_empty();
  void input_expander(PrkExpander next) { current_ = std::move(next); }
  SecretBlock derived_salt() const {
    return expand_schedule_secret(ScheduleSecretKind::DerivedSecret);
  }

  const Tls13CipherSuite* suite_;
  PrkExpander current_;
};

class KeyScheduleHandshake;

// The two handshake traffic secrets, for the QUIC transport's keys.
struct HandshakeTrafficSecrets {
  SecretBlock client;
  SecretBlock server;
};

// The early secret: from a zero input without a PSK, from the PSK when
// resuming.
class KeyScheduleEarly : public TlsKeySchedule {
 public:
  static KeyScheduleEarly without_psk(const Tls13CipherSuite& suite);
  static KeyScheduleEarly with_psk(const Tls13CipherSuite& suite, base::ByteSpan psk);

  // The binder of a resumption PSK over the hash of the ClientHello cut
  // before its binders.
  HmacTag resumption_psk_binder(base::ByteSpan truncated_hello_hash) const;
  // The client early traffic secret over the ClientHello's hash: logged, and
  // its encrypter installed. The secret is returned for the QUIC transport.
  SecretBlock client_early_traffic_secret(base::ByteSpan hello_hash, const KeyLog& key_log,
                                          base::ByteSpan client_random,
                                          TlsCommonState& common) const;

  // The handshake secret from the (EC)DHE shared secret.
  KeyScheduleHandshake into_handshake(base::ByteSpan shared_secret) &&;
  // The same, completing the key exchange with the server's share; the shared
  // secret is wiped at once. A key-exchange error is returned as it came.
  std::expected<KeyScheduleHandshake, TlsError> into_handshake(
      std::unique_ptr<ActiveKeyExchange> exchange, base::ByteSpan peer_pub_key) &&;

 private:
  using TlsKeySchedule::TlsKeySchedule;
};

class KeyScheduleTraffic;

// The handshake secret and, once derived, both handshake traffic secrets.
class KeyScheduleHandshake : public TlsKeySchedule {
 public:
  // Derives, logs and installs the handshake traffic secrets over the
  // transcript hash through ServerHello: the server's decrypter always, the
  // client's encrypter unless early data is in use (then the early-traffic
  // encrypter stays until set_handshake_encrypter). Returns copies of both
  // secrets for the QUIC transport.
  HandshakeTrafficSecrets derive_handshake_secrets(base::ByteSpan hash, const KeyLog& key_log,
                                                   base::ByteSpan client_random,
                                                   TlsCommonState& common, bool early_data_in_use);
  // The client handshake encrypter, after early data was refused or ended.
  void set_handshake_encrypter(TlsCommonState& common) const;

  // The Finished values over a transcript hash, with the server's and the
  // client's handshake traffic secret.
  HmacTag server_finished_verify_data(base::ByteSpan hash) const;
  HmacTag client_finished_verify_data(base::ByteSpan hash) const;

  // The master secret and the application secrets over the transcript hash
  // through the server's Finished (logged). No key is installed yet.
  KeyScheduleTraffic into_traffic(base::ByteSpan hash, const KeyLog& key_log,
                                  base::ByteSpan client_random) &&;

 private:
  friend class KeyScheduleEarly;
  using TlsKeySchedule::TlsKeySchedule;

  SecretBlock client_handshake_secret_;
  SecretBlock server_handshake_secret_;
};

// The traffic stage: the master secret with the current application traffic
// secrets, the exporter master secret and, once the client's Finished is
// sent, the resumption master secret.
class KeyScheduleTraffic : public TlsKeySchedule {
 public:
  // The server's application decrypter and the client's application
  // encrypter.
  void set_application_decrypter(TlsCommonState& common) const;
  void set_application_encrypter(TlsCommonState& common) const;

  // Over the transcript hash through the client's Finished.
  void derive_resumption_master_secret(base::ByteSpan hash);
  // The PSK of a NewSessionTicket with this nonce (RFC 8446 4.6.1). The
  // resumption master secret must have been derived.
  SecretBlock resumption_psk(base::ByteSpan ticket_nonce) const;

  // Replaces that side's application traffic secret with the next one ("traffic
  // upd"), wiping the old one; returns a copy of the new one.
  SecretBlock next_traffic_secret(Side side);
  // The peer's next secret and a new decrypter from it (the read sequence
  // number restarts at 0).
  void update_decrypter(TlsCommonState& common);
  // Our own next secret and a new encrypter from it (the write sequence
  // number restarts at 0).
  void update_encrypter(TlsCommonState& common);

  // RFC 8446 7.5 into all of out. An absent and an empty context give the
  // same bytes. More than 255 hash lengths fails with "exporting too much".
  std::expected<void, TlsError> export_keying_material(base::MutableByteSpan out,
                                                       base::ByteSpan label,
                                                       std::optional<base::ByteSpan> context) const;

  // The key and IV of the current secret of a side, for secret extraction.
  TrafficKeyIvPair traffic_key_iv(Side side) const;

  const SecretBlock& client_application_traffic_secret() const { return client_secret_; }
  const SecretBlock& server_application_traffic_secret() const { return server_secret_; }
  const SecretBlock& exporter_master_secret() const { return exporter_secret_; }
  const SecretBlock& resumption_master_secret() const { return resumption_secret_; }

 private:
  friend class KeyScheduleHandshake;
  using TlsKeySchedule::TlsKeySchedule;

  SecretBlock& secret_of(Side side) {
    return side == Side::Client ? client_secret_ : server_secret_;
  }
  Side peer_of(const TlsCommonState& common) const {
    return common.side == Side::Client ? Side::Server : Side::Client;
  }

  SecretBlock client_secret_;
  SecretBlock server_secret_;
  SecretBlock exporter_secret_;
  SecretBlock resumption_secret_;
};

// After a HelloRetryRequest (RFC 8446 4.4.1): the transcript so far becomes
// one message_hash message holding its hash, and a new buffer starts with
// that message. Whether raw messages are kept for client authentication
// carries over.
TranscriptBuffer transcript_rollup_for_retry(TranscriptHash running);

// Whether the server accepted ECH in its HelloRetryRequest (ECH draft 18,
// 7.2.1), over the inner ClientHello's transcript buffer. No ECH extension:
// not accepted. An extension payload other than 8 bytes: a fatal decode_error
// alert and IllegalHelloRetryRequestWithInvalidEch.
std::expected<bool, TlsError> confirm_retry_ech_acceptance(TlsCommonState& common,
                                                           const TranscriptBuffer& inner_transcript,
                                                           const HelloRetryRequest& hrr,
                                                           const Tls13CipherSuite& suite,
                                                           base::ByteSpan inner_random);

}  // namespace tarnix::tls
