// QUIC keys from TLS secrets (RFC 9001 5.1-5.2 and 6, RFC 9369 3.3): the
// initial secrets of a connection id, the key, IV and header key of a traffic
// secret, and the next generation of packet keys.
#include "tls/keys/quic_keys.hpp"

#include <array>
#include <utility>

#include "quic_keys_contexts.hpp"
#include "tls/fault.hpp"
#include "tls/keys/key_schedule.hpp"

namespace tarnix::tls {
namespace {

constexpr std::array<std::uint8_t, 20> kPreRfcSalt{0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                   0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                   0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::array<std::uint8_t, 20> kV1Salt{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                               0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                               0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kV2Salt{0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6,
                                               0xdb, 0x81, 0x93, 0x81, 0xbe, 0x6e, 0x26,
                                               0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// The switch has no default, so a value outside the enumerators falls through to the fault instead
// of picking up some other version's salt.
base::ByteSpan initial_salt(QuicVersion version) {
  switch (version) {
    case QuicVersion::PreRfc:
      return kPreRfcSalt;
    case QuicVersion::V1:
      return kV1Salt;
    case QuicVersion::V2:
      return kV2Salt;
  }
  internal_fault("unknown QUIC version");
}

// A suite may carry no QUIC algorithm, so the pointer is checked here before it becomes a
// reference that later code uses freely.
const QuicKeyAlgorithm& algorithm_of(const Tls13CipherSuite& suite) {
  if (suite.quic == nullptr) internal_fault("a TLS 1.3 suite without QUIC keys used over QUIC");
  return *suite.quic;
}

// Steps 2-4 of a direction's keys: packet key and IV under the version's
// labels.
QuicPacketKey packet_key_from(const PrkExpander& expander, const QuicKeyAlgorithm& algorithm,
                              const QuicLabels& labels) {
  AeadKey key = hkdf_expand_label_aead_key(expander, labels.key, {}, algorithm.aead_key_len());
  Iv iv{};
  if (!hkdf_expand_label(expander, labels.iv, {}, iv))
    internal_fault("HKDF expansion of a QUIC IV refused");
  QuicPacketKey packet = algorithm.packet_key(std::move(key), iv);
  // The packet key holds its own copy of the IV by now, so the local one can be cleared.
  crypto::wipe(iv);
  return packet;
}

}  // namespace

// Only V2 has labels of its own. PreRfc and V1 share a set, so their initial keys differ through
// the salt alone.
QuicLabels quic_labels(QuicVersion version) {
  if (version == QuicVersion::V2) return {"quicv2 key", "quicv2 iv", "quicv2 hp", "quicv2 ku"};
  return {"quic key", "quic iv", "quic hp", "quic ku"};
}

// Takes the key by value and wipes it once the cipher context has been set up from it. The usage
// limits travel with the packet key, so the algorithm object is not needed when packets are
// processed.
QuicPacketKey QuicKeyAlgorithm::packet_key(AeadKey key, const Iv& iv) const {
  if (key.size() != aead_key_len()) internal_fault("QUIC packet key of the wrong length");
  auto aead = std::make_unique<detail::QuicAeadContext>(cipher_, key.view());
  key.wipe();
  return QuicPacketKey(std::move(aead), iv, max_input_len_, confidentiality_limit_,
                       integrity_limit_);
}

// Header keys have the same length as the AEAD key, which is why both functions check against
// aead_key_len.
QuicHeaderKey QuicKeyAlgorithm::header_protection_key(AeadKey key) const {
  if (key.size() != aead_key_len()) internal_fault("QUIC header key of the wrong length");
  auto context = std::make_unique<detail::QuicMaskContext>(cipher_, key.view());
  key.wipe();
  return QuicHeaderKey(std::move(context));
}

// Steps both directions together, each new secret being expanded from the one it replaces. Header
// keys are not part of this: a key update in QUIC changes the packet keys and keeps the header
// keys.
void QuicSecrets::advance() {
  if (suite == nullptr) internal_fault("QUIC secrets without a suite");
  const std::string_view ku = quic_labels(version).ku;
  // Assigning wipes the secret that is replaced.
  client = hkdf_expand_label_block(suite->hkdf->expander_for_okm(client), ku, {});
  server = hkdf_expand_label_block(suite->hkdf->expander_for_okm(server), ku, {});
}

// Takes over the epoch's secrets by move, leaving the caller's object without them. The suite is
// checked first because algorithm_of is given a reference to it.
QuicSecrets quic_secrets_from(QuicEpochSecrets&& epoch, Side side, QuicVersion version) {
  if (epoch.suite == nullptr) internal_fault("QUIC secrets without a suite");
  QuicSecrets secrets{
      .client = std::move(epoch.client),
      .server = std::move(epoch.server),
      .suite = epoch.suite,
      .quic = &algorithm_of(*epoch.suite),
      .side = side,
      .version = version,
  };
  return secrets;
}

// Header key, packet key and IV all come from one expander over the same secret and are told apart
// only by their labels. The secret is read, not advanced.
QuicDirectionKeys quic_keys_from_secret(const Tls13CipherSuite& suite,
                                        const QuicKeyAlgorithm& algorithm,
                                        const SecretBlock& secret, QuicVersion version) {
  const QuicLabels labels = quic_labels(version);
  const PrkExpander expander = suite.hkdf->expander_for_okm(secret);
  QuicHeaderKey header = algorithm.header_protection_key(
      hkdf_expand_label_aead_key(expander, labels.hp, {}, algorithm.aead_key_len()));
  QuicPacketKey packet = packet_key_from(expander, algorithm, labels);
  return {std::move(header), std::move(packet)};
}

QuicLevelKeys quic_initial_keys(QuicVersion version, Side side, base::ByteSpan connection_id,
                                const Tls13CipherSuite& initial_suite) {
  // The salt is fixed per version and the input is the connection id, so both ends compute the
  // same pair of secrets with no handshake behind them. The side has no part in this derivation;
  // it is only recorded for choosing local and remote keys afterwards.
  const PrkExpander initial =
      initial_suite.hkdf->extract_from_secret(initial_salt(version), connection_id);
  QuicSecrets secrets{
      .client = hkdf_expand_label_block(initial, "client in", {}),
      .server = hkdf_expand_label_block(initial, "server in", {}),
      .suite = &initial_suite,
      .quic = &algorithm_of(initial_suite),
      .side = side,
      .version = version,
  };
  // The secrets are wiped when `secrets` goes.
  return quic_level_keys(secrets);
}

QuicLevelKeys quic_level_keys(const QuicSecrets& secrets) {
  if (secrets.suite == nullptr || secrets.quic == nullptr)
    internal_fault("QUIC secrets without a suite");
  // The order matters: local keys come first and remote keys second, as in quic_next_packet_keys.
  return {
      quic_keys_from_secret(*secrets.suite, *secrets.quic, secrets.local(), secrets.version),
      quic_keys_from_secret(*secrets.suite, *secrets.quic, secrets.remote(), secrets.version),
  };
}

// Returns packet keys for the secrets as they stand, then advances them. With secrets at
// generation n, the call yields the keys of generation n and leaves n+1 behind. quic_level_keys
// does not advance, so calling this right after it on the same secrets, without advance() in
// between, repeats the same packet keys.
QuicPacketKeySet quic_next_packet_keys(QuicSecrets& secrets) {
  if (secrets.suite == nullptr || secrets.quic == nullptr)
    internal_fault("QUIC secrets without a suite");
  const QuicLabels labels = quic_labels(secrets.version);
  QuicPacketKeySet keys{
      packet_key_from(secrets.suite->hkdf->expander_for_okm(secrets.local()), *secrets.quic,
                      labels),
      packet_key_from(secrets.suite->hkdf->expander_for_okm(secrets.remote()), *secrets.quic,
                      labels),
  };
  // Has to follow the derivations above, which read the current secrets. Without it the next call
  // would return the same keys again, and packets in a new key phase would not be under new keys.
  secrets.advance();
  return keys;
}

}  // namespace tarnix::tls
