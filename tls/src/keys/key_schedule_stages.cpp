// The three stages of the TLS 1.3 key schedule, as the client handshake
// drives them.
#include <utility>

#include "tls/fault.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/provider/client_cert_resolver.hpp"

namespace tarnix::tls {

using Kind = ScheduleSecretKind;

// With no PSK the extract step still runs, on zero input, so the later stages chain from an early
// secret in both cases.
KeyScheduleEarly KeyScheduleEarly::without_psk(const Tls13CipherSuite& suite) {
  return KeyScheduleEarly(suite, suite.hkdf->extract_from_zero_ikm(std::nullopt));
}

KeyScheduleEarly KeyScheduleEarly::with_psk(const Tls13CipherSuite& suite, base::ByteSpan psk) {
  return KeyScheduleEarly(suite, suite.hkdf->extract_from_secret(std::nullopt, psk));
}

// The transcript hash enters only the final MAC; the binder key is expanded without it. The hash
// must stop short of the binders list, since a binder cannot cover itself.
HmacTag KeyScheduleEarly::resumption_psk_binder(base::ByteSpan truncated_hello_hash) const {
  const SecretBlock binder_key = expand_schedule_secret(Kind::ResumptionPskBinderKey);
  return finished_verify_data(binder_key, truncated_hello_hash);
}

// Has a side effect beyond the derivation: the secret is installed as the record layer's encrypter
// at once, so records sent afterwards go out under the early data key.
SecretBlock KeyScheduleEarly::client_early_traffic_secret(base::ByteSpan hello_hash,
                                                          const KeyLog& key_log,
                                                          base::ByteSpan client_random,
                                                          TlsCommonState& common) const {
  SecretBlock secret =
      derive_logged_secret(Kind::ClientEarlyTrafficSecret, hello_hash, key_log, client_random);
  set_traffic_encrypter(secret, common.record_layer);
  return secret;
}

// For a shared secret that is already computed. The running secret moves into the next stage,
// which mixes the input in itself, so this object is spent afterwards.
KeyScheduleHandshake KeyScheduleEarly::into_handshake(base::ByteSpan shared_secret) && {
  KeyScheduleHandshake next(*suite_, std::move(current_));
  next.input_secret(shared_secret);
  return next;
}

std::expected<KeyScheduleHandshake, TlsError> KeyScheduleEarly::into_handshake(
    std::unique_ptr<ActiveKeyExchange> exchange, base::ByteSpan peer_pub_key) && {
  // The salt comes from the running secret, so it has to be taken before that secret is moved into
  // the next stage below.
  const SecretBlock salt = derived_salt();
  auto extracted =
      suite_->hkdf->extract_from_kx_shared_secret(salt.view(), std::move(exchange), peer_pub_key);
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  // Reached only once the key exchange has succeeded. On failure the running secret has not been
  // moved, but the exchange object has been handed over and cannot be used for a second try.
  KeyScheduleHandshake next(*suite_, std::move(current_));
  next.input_expander(std::move(*extracted));
  return next;
}

HandshakeTrafficSecrets KeyScheduleHandshake::derive_handshake_secrets(base::ByteSpan hash,
                                                                       const KeyLog& key_log,
                                                                       base::ByteSpan client_random,
                                                                       TlsCommonState& common,
                                                                       bool early_data_in_use) {
  client_handshake_secret_ =
      derive_logged_secret(Kind::ClientHandshakeTrafficSecret, hash, key_log, client_random);
  server_handshake_secret_ =
      derive_logged_secret(Kind::ServerHandshakeTrafficSecret, hash, key_log, client_random);
  set_traffic_decrypter(server_handshake_secret_, common.record_layer);
  // While early data is in use the encrypter is left alone, because the client is still writing
  // under its early data key. The caller then switches later through set_handshake_encrypter.
  // Reading moves to the server's handshake secret in either case.
  if (!early_data_in_use) set_traffic_encrypter(client_handshake_secret_, common.record_layer);
  return {client_handshake_secret_, server_handshake_secret_};
}

void KeyScheduleHandshake::set_handshake_encrypter(TlsCommonState& common) const {
  set_traffic_encrypter(client_handshake_secret_, common.record_layer);
}

HmacTag KeyScheduleHandshake::server_finished_verify_data(base::ByteSpan hash) const {
  return finished_verify_data(server_handshake_secret_, hash);
}

// Like the server's counterpart, this needs the handshake secret, so it must be called before
// into_traffic wipes it.
HmacTag KeyScheduleHandshake::client_finished_verify_data(base::ByteSpan hash) const {
  return finished_verify_data(client_handshake_secret_, hash);
}

KeyScheduleTraffic KeyScheduleHandshake::into_traffic(base::ByteSpan hash, const KeyLog& key_log,
                                                      base::ByteSpan client_random) && {
  KeyScheduleTraffic next(*suite_, std::move(current_));
  // Advances the schedule with an empty input, as no new key material exists at this stage. The
  // three secrets below must be derived after it, or they would come from the handshake stage's
  // secret. They all use the same transcript hash.
  next.input_empty();
  next.client_secret_ =
      next.derive_logged_secret(Kind::ClientApplicationTrafficSecret, hash, key_log, client_random);
  next.server_secret_ =
      next.derive_logged_secret(Kind::ServerApplicationTrafficSecret, hash, key_log, client_random);
  next.exporter_secret_ =
      next.derive_logged_secret(Kind::ExporterMasterSecret, hash, key_log, client_random);
  // The handshake traffic secrets are not needed past this stage.
  client_handshake_secret_.wipe();
  server_handshake_secret_.wipe();
  return next;
}

// Each side reads with the other's secret: a client decrypts with the server's and a server with
// the client's. The encrypter below makes the opposite choice.
void KeyScheduleTraffic::set_application_decrypter(TlsCommonState& common) const {
  set_traffic_decrypter(common.side == Side::Client ? server_secret_ : client_secret_,
                        common.record_layer);
}

void KeyScheduleTraffic::set_application_encrypter(TlsCommonState& common) const {
  set_traffic_encrypter(common.side == Side::Client ? client_secret_ : server_secret_,
                        common.record_layer);
}

// Separate from into_traffic because TLS 1.3 takes this secret over a longer transcript, one that
// includes the client's Finished. It must run before resumption_psk, which faults on an empty
// secret.
void KeyScheduleTraffic::derive_resumption_master_secret(base::ByteSpan hash) {
  resumption_secret_ = derive_schedule_secret(Kind::ResumptionMasterSecret, hash);
}

SecretBlock KeyScheduleTraffic::resumption_psk(base::ByteSpan ticket_nonce) const {
  if (resumption_secret_.empty()) internal_fault("ticket PSK before the resumption secret");
  // The nonce is the context of the expansion, so tickets with different nonces from one
  // connection get different PSKs.
  return hkdf_expand_label_block(suite_->hkdf->expander_for_okm(resumption_secret_), "resumption",
                                 ticket_nonce);
}

// Steps one direction forward by a generation and cannot be undone, as the new secret is computed
// from the old and replaces it. The record layer is not touched here, so the caller must install
// the result or the two fall out of step.
SecretBlock KeyScheduleTraffic::next_traffic_secret(Side side) {
  SecretBlock& current = secret_of(side);
  // Assignment overwrites the old secret in place.
  current = hkdf_expand_label_block(suite_->hkdf->expander_for_okm(current), "traffic upd", {});
  return current;
}

void KeyScheduleTraffic::update_decrypter(TlsCommonState& common) {
  const SecretBlock secret = next_traffic_secret(peer_of(common));
  set_traffic_decrypter(secret, common.record_layer);
}

void KeyScheduleTraffic::update_encrypter(TlsCommonState& common) {
  const SecretBlock secret = next_traffic_secret(common.side);
  set_traffic_encrypter(secret, common.record_layer);
}

std::expected<void, TlsError> KeyScheduleTraffic::export_keying_material(
    base::MutableByteSpan out, base::ByteSpan label, std::optional<base::ByteSpan> context) const {
  const HashProvider& hash = *suite_->common.hash;
  // The first of two expansions binds the output to the label, and the second binds it to the
  // context. An absent context uses the empty hash, which in TLS 1.3 gives the same output as a
  // zero-length context.
  const SecretBlock secret =
      hkdf_expand_label_block(suite_->hkdf->expander_for_okm(exporter_secret_),
                              base::as_text(label), empty_hash(hash).view());
  const HashOutput context_hash = context ? hash.hash(*context) : empty_hash(hash);
  // HKDF yields at most 255 digests, so with SHA-256 a request for more than 8160 bytes is
  // refused.
  if (!hkdf_expand_label(suite_->hkdf->expander_for_okm(secret), "exporter", context_hash.view(),
                         out))
    return std::unexpected(TlsError::general("exporting too much"));
  return {};
}

TrafficKeyIvPair KeyScheduleTraffic::traffic_key_iv(Side side) const {
  return derive_traffic_key_iv(*suite_, side == Side::Client ? client_secret_ : server_secret_);
}

}  // namespace tarnix::tls
