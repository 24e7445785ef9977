/*
 * Derives the TLS 1.3 secrets, record keys and Finished values. A TlsKeySchedule keeps the
 * expander of its present stage in current_; input_secret and input_empty replace it with the next
 * stage, while the derive functions only read it. Secrets of a stage must therefore be derived
 * before the next input. Every expansion here goes through hkdf_expand_label, which binds the
 * output to its length, a label and a context. Traffic keys start from a finished secret rather
 * than from current_.
 */
#include "tls/keys/key_schedule.hpp"

#include <algorithm>

#include "tls/fault.hpp"
#include "tls/provider/client_cert_resolver.hpp"

namespace tarnix::tls {
namespace {

constexpr std::string_view kLabelPrefix = "tls13 ";
// The prefix and the label share one length byte, so 255 - 6 leaves 249 bytes for the label.
constexpr std::size_t kMaxLabelLen = 255 - kLabelPrefix.size();

// The labels of the kinds as one block, cut by a table of lengths.
constexpr std::string_view kScheduleLabels =
    "res binderc e trafficc hs traffics hs trafficc ap traffics ap trafficexp masterres "
    "masterderived";
// The order must match both the label block and the numeric values of ScheduleSecretKind, which
// index this table; a kind added in one place only would shift the labels after it.
constexpr std::array<std::uint8_t, 9> kScheduleLabelLens{10, 11, 12, 12, 12, 12, 10, 10, 7};

// SHA-256("") and SHA-384("").
constexpr std::array<std::uint8_t, 32> kEmptySha256{
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
constexpr std::array<std::uint8_t, 48> kEmptySha384{
    0x38, 0xb0, 0x60, 0xa7, 0x51, 0xac, 0x96, 0x38, 0x4c, 0xd9, 0x32, 0x7e, 0xb1, 0xb1, 0xe3, 0x6a,
    0x21, 0xfd, 0xb7, 0x11, 0x14, 0xbe, 0x07, 0x43, 0x4c, 0x0c, 0xc7, 0xbf, 0x63, 0xf6, 0xe1, 0xda,
    0x27, 0x4e, 0xde, 0xbf, 0xe7, 0x6f, 0x65, 0xfb, 0xd5, 0x1a, 0xd2, 0xf1, 0x48, 0x98, 0xb9, 0x5b};

}  // namespace

// The start is the sum of the lengths before the kind. Index 2, for instance, starts at 10 + 11 =
// 21 and takes 12 characters, "c hs traffic".
std::string_view schedule_label(ScheduleSecretKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i)
    start += kScheduleLabelLens[i];
  return kScheduleLabels.substr(start, kScheduleLabelLens[index]);
}

// These names are those of the common key log file format, which tools match literally, so they
// must not be reworded.
std::optional<std::string_view> key_log_label(ScheduleSecretKind kind) {
  switch (kind) {
    case ScheduleSecretKind::ClientEarlyTrafficSecret:
      return "CLIENT_EARLY_TRAFFIC_SECRET";
    case ScheduleSecretKind::ClientHandshakeTrafficSecret:
      return "CLIENT_HANDSHAKE_TRAFFIC_SECRET";
    case ScheduleSecretKind::ServerHandshakeTrafficSecret:
      return "SERVER_HANDSHAKE_TRAFFIC_SECRET";
    case ScheduleSecretKind::ClientApplicationTrafficSecret:
      return "CLIENT_TRAFFIC_SECRET_0";
    case ScheduleSecretKind::ServerApplicationTrafficSecret:
      return "SERVER_TRAFFIC_SECRET_0";
    case ScheduleSecretKind::ExporterMasterSecret:
      return "EXPORTER_SECRET";
    // These kinds have no name in that format, and derive_logged_secret never passes them to the
    // log.
    case ScheduleSecretKind::ResumptionPskBinderKey:
    case ScheduleSecretKind::ResumptionMasterSecret:
    case ScheduleSecretKind::DerivedSecret:
      return std::nullopt;
  }
  return std::nullopt;
}

std::expected<void, HkdfOutputLengthError> hkdf_expand_label(const PrkExpander& expander,
                                                             std::string_view label,
                                                             base::ByteSpan context,
                                                             base::MutableByteSpan out) {
  // Each length has to fit its single byte below. Labels and contexts come from our own code, so
  // an excess is a programming fault, whereas an output that is too long is returned as an error.
  if (label.size() > kMaxLabelLen || context.size() > 255)
    internal_fault("HKDF label or context too long");
  // Checked before the 16-bit length is written.
  if (out.size() > 255 * expander.hash_len()) return std::unexpected(HkdfOutputLengthError{});
  // The HkdfLabel structure as its six pieces; only the length bytes are
  // built here.
  const std::array<std::uint8_t, 2> output_len{static_cast<std::uint8_t>(out.size() >> 8),
                                               static_cast<std::uint8_t>(out.size())};
  const std::array<std::uint8_t, 1> label_len{
      static_cast<std::uint8_t>(kLabelPrefix.size() + label.size())};
  const std::array<std::uint8_t, 1> context_len{static_cast<std::uint8_t>(context.size())};
  // The pieces must stay in this order, as the peer hashes the same bytes. For a 12-byte "iv" with
  // no context they are 00 0c, 08, "tls13 ", "iv", 00, where 08 counts the prefix and the label
  // together.
  return expander.expand_slice({output_len, label_len, base::as_bytes(kLabelPrefix),
                                base::as_bytes(label), context_len, context},
                               out);
}

SecretBlock hkdf_expand_label_block(const PrkExpander& expander, std::string_view label,
                                    base::ByteSpan context) {
  SecretBlock block = SecretBlock::zeroed(expander.hash_len());
  if (!hkdf_expand_label(expander, label, context, block.bytes_mut()))
    internal_fault("HKDF expansion of one block refused");
  return block;
}

// The length is part of the expanded info, so a key of another length is a different key and not a
// longer or shorter cut of the same one.
AeadKey hkdf_expand_label_aead_key(const PrkExpander& expander, std::string_view label,
                                   base::ByteSpan context, std::size_t key_len) {
  AeadKey key = AeadKey::zeroed(key_len);
  if (!hkdf_expand_label(expander, label, context, key.bytes_mut()))
    internal_fault("HKDF expansion of a record key refused");
  return key;
}

// The two usual hashes are answered from constants; any other algorithm is computed.
HashOutput empty_hash(const HashProvider& hash) {
  switch (hash.algorithm()) {
    case HashAlgorithm::Sha256:
      return HashOutput(kEmptySha256.data(), kEmptySha256.size());
    case HashAlgorithm::Sha384:
      return HashOutput(kEmptySha384.data(), kEmptySha384.size());
  }
  return hash.hash({});
}

// Key and IV come from the same secret and differ by label. The key length is the AEAD's, while
// the IV length is fixed by the type of out.iv.
TrafficKeyIvPair derive_traffic_key_iv(const Tls13CipherSuite& suite, const SecretBlock& secret) {
  const PrkExpander expander = suite.hkdf->expander_for_okm(secret);
  TrafficKeyIvPair out;
  out.key = hkdf_expand_label_aead_key(expander, "key", {}, suite.aead->key_len());
  if (!hkdf_expand_label(expander, "iv", {}, out.iv))
    internal_fault("HKDF expansion of an IV refused");
  return out;
}

// The inner random is the input secret, extracted without a salt, and the transcript hash is the
// context. The size of EchConfirmation sets how many bytes are expanded.
EchConfirmation ech_confirmation(const HkdfProvider& hkdf, base::ByteSpan inner_random,
                                 std::string_view label, base::ByteSpan transcript_hash) {
  const PrkExpander expander = hkdf.extract_from_secret(std::nullopt, inner_random);
  EchConfirmation out{};
  if (!hkdf_expand_label(expander, label, transcript_hash, out))
    internal_fault("HKDF expansion of the ECH confirmation refused");
  return out;
}

// For secrets that depend on no handshake messages: the hash of an empty transcript stands as the
// context.
SecretBlock TlsKeySchedule::expand_schedule_secret(ScheduleSecretKind kind) const {
  return derive_schedule_secret(kind, empty_hash(*suite_->common.hash).view());
}

SecretBlock TlsKeySchedule::derive_schedule_secret(ScheduleSecretKind kind,
                                                   base::ByteSpan hash) const {
  return hkdf_expand_label_block(current_, schedule_label(kind), hash);
}

SecretBlock TlsKeySchedule::derive_logged_secret(ScheduleSecretKind kind, base::ByteSpan hash,
                                                 const KeyLog& key_log,
                                                 base::ByteSpan client_random) const {
  SecretBlock secret = derive_schedule_secret(kind, hash);
  // A kind without a label skips the logger altogether, and the logger can decline a label before
  // it is given the secret. The secret returned is the same either way. The client random lets a
  // reader of the log match the entry to its connection.
  if (auto label = key_log_label(kind); label && key_log.will_log(*label))
    key_log.log(*label, client_random, secret.view());
  return secret;
}

// The MAC key is expanded from base_key and not from current_, so the result depends on which
// side's traffic secret is passed in. The hash must cover the transcript up to, but not including,
// the Finished being made or checked.
HmacTag TlsKeySchedule::finished_verify_data(const SecretBlock& base_key,
                                             base::ByteSpan hash) const {
  const SecretBlock finished_key =
      hkdf_expand_label_block(suite_->hkdf->expander_for_okm(base_key), "finished", {});
  return suite_->hkdf->hmac_sign(finished_key, hash);
}

std::unique_ptr<RecordDecrypter> TlsKeySchedule::derive_decrypter(const SecretBlock& secret) const {
  TrafficKeyIvPair keys = derive_traffic_key_iv(*suite_, secret);
  return suite_->aead->make_decrypter(std::move(keys.key), keys.iv);
}

void TlsKeySchedule::set_traffic_encrypter(const SecretBlock& secret,
                                           TlsRecordLayer& record_layer) const {
  TrafficKeyIvPair keys = derive_traffic_key_iv(*suite_, secret);
  // The suite's confidentiality limit goes in with each new encrypter, since it bounds the use of
  // one key; the decrypter below takes no such limit.
  record_layer.install_encrypter(suite_->aead->make_encrypter(std::move(keys.key), keys.iv),
                                 suite_->common.confidentiality_limit);
}

void TlsKeySchedule::set_traffic_decrypter(const SecretBlock& secret,
                                           TlsRecordLayer& record_layer) const {
  record_layer.install_decrypter(derive_decrypter(secret));
}

void TlsKeySchedule::input_secret(base::ByteSpan ikm) {
  // The salt ties the new stage to the one before it, so it must be taken before current_ is
  // overwritten.
  const SecretBlock salt = derived_salt();
  current_ = suite_->hkdf->extract_from_secret(salt.view(), ikm);
}

// Moves on a stage when there is no secret to mix in: hash-length zeros take its place, and the
// salt still carries the earlier stages forward.
void TlsKeySchedule::input_empty() {
  const SecretBlock salt = derived_salt();
  current_ = suite_->hkdf->extract_from_zero_ikm(salt.view());
}

}  // namespace tarnix::tls
