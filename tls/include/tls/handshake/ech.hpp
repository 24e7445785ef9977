// Encrypted Client Hello on the client: the real (inner) ClientHello travels
// HPKE-sealed inside the encrypted_client_hello extension of an outer hello
// that shows only the configuration's public name. This holds the per-
// connection ECH state and its steps: building and padding the inner hello,
// sealing it into the outer one, the GREASE extension that imitates an
// offer, the acceptance check on the ServerHello and the inner transcript
// after a HelloRetryRequest.
//
// HPKE itself is reached only through an HpkeProvider that the configuration's
// ECH setting carries (tls/provider/hpke_provider.hpp has one over our crypto
// library).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "tls/client/session_value.hpp"
#include "tls/codec/client_hello.hpp"
#include "tls/codec/ech_config.hpp"
#include "tls/codec/message.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/codec/transcript.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/provider/secure_random.hpp"
#include "tls/provider/server_cert_verifier.hpp"

namespace tarnix::tls {

// The sender side of one HPKE base-mode context: successive seals use
// successive sequence numbers.
class HpkeSealingContext {
 public:
  virtual ~HpkeSealingContext() = default;
  // The ciphertext with the AEAD tag appended.
  virtual std::expected<Bytes, TlsError> seal(ByteSpan aad, ByteSpan plaintext) = 0;
};

struct HpkeSuiteIds {
  HpkeKem kem{};
  HpkeSymmetricCipherSuite symmetric{};
};

struct HpkeSealer {
  Bytes enc;
  std::unique_ptr<HpkeSealingContext> context;
};

// One HPKE suite; shared by every connection of a configuration.
class HpkeProvider {
 public:
  virtual ~HpkeProvider() = default;
  // SetupBaseS(recipient public key, info): the encapsulated key and the
  // sender's context.
  virtual std::expected<HpkeSealer, TlsError> start_sealer(ByteSpan info,
                                                           ByteSpan public_key) const = 0;
  virtual HpkeSuiteIds suite_ids() const = 0;
};

// Offer ECH with this configuration. The entry must be a V18 one and the
// provider's AEAD must have a tag (not export-only); ech_offer_config_usable
// says whether both hold.
struct EchOfferConfig {
  EchConfigEntry entry;
  std::shared_ptr<const HpkeProvider> provider;
};

// Send a GREASE encrypted_client_hello; placeholder_key is any public key of
// the provider's KEM, used only for an encapsulated key of a realistic size.
struct EchGreaseSettings {
  std::shared_ptr<const HpkeProvider> provider;
  Bytes placeholder_key;
};

// Whether a configuration may carry the offer: a V18 entry and an AEAD with
// a tag.
bool ech_offer_config_usable(const EchOfferConfig& config);

// One connection's ECH offer; it moves with the handshake until the
// ServerHello has been checked.
struct EchClientState {
  // The inner hellos (and after a retry, message_hash and the
  // HelloRetryRequest) as they would be in the inner transcript.
  TranscriptBuffer inner_transcript;
  Bytes enc;
  // The extension types of the last inner hello, in record order.
  std::vector<ExtensionType> sent_extensions;
  std::string outer_name;
  HpkeSymmetricCipherSuite cipher_suite{};
  ServerName inner_name;
  const SecureRandom* random = nullptr;
  std::unique_ptr<HpkeSealingContext> sealer;
  // The inner hello's, once one offered a PSK.
  std::optional<KeyScheduleEarly> early_key_schedule;
  Random inner_random{};
  bool send_sni = true;
  std::uint8_t config_id = 0;
  std::uint8_t maximum_name_length = 0;
};

// A confirmed acceptance: the inner transcript (without the ServerHello),
// the random and extension list of the inner hello.
struct EchAcceptance {
  TranscriptHash transcript;
  Random inner_random{};
  std::vector<ExtensionType> sent_extensions;
};

std::expected<EchClientState, TlsError> ech_state_new(const EchOfferConfig& config,
                                                      ServerName inner_name, bool client_auth,
                                                      const SecureRandom& random, bool send_sni);

// The inner hello made from the outer template, in its compressed and padded
// encoding; the full inner hello is added to the inner transcript. With a
// resumption offer its binder is computed over the inner transcript and the
// early key schedule kept in the state.
Bytes encode_inner_hello(EchClientState& state, const ClientHelloPayload& outer,
                         const Tls13SessionValue* resuming);

// The outer hello carrying the sealed inner one. After a HelloRetryRequest
// the enc field is empty and the same HPKE context seals again. An offered
// PSK is disguised with random bytes of the same sizes.
std::expected<ClientHelloPayload, TlsError> build_ech_outer_hello(
    EchClientState& state, ClientHelloPayload outer, const HelloRetryRequest* retry,
    const Tls13SessionValue* resuming);

// An encrypted_client_hello value that looks like an offer of the
// provider's suite but seals nothing.
std::expected<EchHelloExtension, TlsError> build_grease_ech_extension(
    const EchGreaseSettings& settings, const SecureRandom& random, const ServerName& server_name,
    const ClientHelloPayload& outer);

// The ServerHello's acceptance signal (its random's last 8 bytes) checked
// over the inner transcript; server_hello is the encoded handshake message.
// The state is used up either way.
std::optional<EchAcceptance> confirm_ech_acceptance(EchClientState state,
                                                    const Tls13CipherSuite& suite,
                                                    ByteSpan server_hello);

// After a HelloRetryRequest: the inner transcript becomes message_hash of
// itself followed by the HelloRetryRequest.
void ech_retry_inner_transcript(EchClientState& state, HashAlgorithm hash,
                                const MessageBody& retry_message);

}  // namespace tarnix::tls
