// The ECH offer: the client's ECH state, the inner ClientHello in its
// compressed and padded encoding, the outer hello that carries it sealed,
// and the GREASE extension that imitates an offer.
#include "tls/handshake/ech.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "crypto/secret.hpp"
#include "tls/codec/client_extensions.hpp"
#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/server_name.hpp"
#include "tls/fault.hpp"
#include "tls/handshake/hello_states.hpp"

namespace tarnix::tls {
namespace {

using E = ExtensionType;

// The inner hello names the server once padded to this many bytes when the
// configuration gives no maximum_name_length.
constexpr std::size_t kDefaultNameLength = 255;
// An inner hello without a name is padded as if it had one of the maximum
// length: the server_name extension's own bytes are 9.
constexpr std::size_t kServerNameOverhead = 9;
constexpr std::size_t kPaddingBlock = 32;
// Every AEAD that ECH can use has a 16-byte tag.
constexpr std::size_t kEchGreaseTagLength = 16;

const EchConfigContents* v18_contents(const EchConfigEntry& entry) {
  return std::get_if<EchConfigContents>(&entry);
}

// Extensions the inner hello shares with the outer one: sent once, in the
// outer hello, and named in ech_outer_extensions.
bool compressible(ExtensionType type) {
  switch (type) {
    case E::StatusRequest:
    case E::EllipticCurves:
    case E::SignatureAlgorithms:
    case E::ALProtocolNegotiation:
    case E::SupportedVersions:
    case E::Cookie:
    case E::PSKKeyExchangeModes:
    case E::SignatureAlgorithmsCert:
    case E::KeyShare:
      return true;
    default:
      return false;
  }
}

// Extensions that only a TLS 1.2 server uses, or that the inner hello gets
// otherwise.
bool left_out_of_inner(ExtensionType type) {
  switch (type) {
    case E::ECPointFormats:
    case E::ExtendedMasterSecret:
    case E::SessionTicket:
    case E::ServerName:
    case E::EncryptedClientHello:
    case E::EncryptedClientHelloOuterExtensions:
      return true;
    default:
      return false;
  }
}

void pad_inner(Bytes& encoded, const ClientHelloPayload& inner, std::uint8_t maximum_name_length) {
  const std::size_t limit = maximum_name_length == 0 ? kDefaultNameLength : maximum_name_length;
  const auto& name = inner.extensions.server_name;
  std::size_t padding = limit + kServerNameOverhead;
  if (name && name->kind == ServerNameValue::Kind::DnsName)
    padding = limit > name->dns_name.size() ? limit - name->dns_name.size() : 0;
  encoded.resize(encoded.size() + padding, 0);
  encoded.resize(encoded.size() + (kPaddingBlock - encoded.size() % kPaddingBlock) % kPaddingBlock,
                 0);
}

// Random identities, ages and binders of the sizes of the real ones: the
// outer hello must not show the ticket that the inner hello offers.
std::expected<void, TlsError> disguise_psk(PskOffer& psk, const SecureRandom& random) {
  for (auto& identity : psk.identities) {
    if (!random.fill(identity.identity))
      return std::unexpected(TlsError::failed_to_get_random_bytes());
    std::array<std::uint8_t, 4> age{};
    if (!random.fill(age)) return std::unexpected(TlsError::failed_to_get_random_bytes());
    identity.obfuscated_ticket_age = static_cast<std::uint32_t>(age[0]) << 24 |
                                     static_cast<std::uint32_t>(age[1]) << 16 |
                                     static_cast<std::uint32_t>(age[2]) << 8 | age[3];
  }
  auto binders = random_byte_vectors(psk.binders, random);
  if (!binders) return std::unexpected(binders.error());
  psk.binders = std::move(*binders);
  return {};
}

}  // namespace

bool ech_offer_config_usable(const EchOfferConfig& config) {
  return v18_contents(config.entry) != nullptr && config.provider != nullptr &&
         hpke_aead_tag_length(config.provider->suite_ids().symmetric.aead_id).has_value();
}

std::expected<EchClientState, TlsError> ech_state_new(const EchOfferConfig& config,
                                                      ServerName inner_name, bool client_auth,
                                                      const SecureRandom& random, bool send_sni) {
  const EchConfigContents* contents = v18_contents(config.entry);
  if (!contents)
    internal_fault("internal error: entered unreachable code: ECH config version mismatch");

  Bytes info{'t', 'l', 's', ' ', 'e', 'c', 'h', 0x00};
  encode_ech_config_entry(config.entry, info);
  auto sealer = config.provider->start_sealer(info, contents->key_config.public_key);
  if (!sealer) return std::unexpected(std::move(sealer.error()));

  EchClientState state{
      .inner_transcript = TranscriptBuffer{{}, client_auth},
      .enc = std::move(sealer->enc),
      .sent_extensions = {},
      .outer_name = contents->public_name,
      .cipher_suite = config.provider->suite_ids().symmetric,
      .inner_name = std::move(inner_name),
      .random = &random,
      .sealer = std::move(sealer->context),
      .early_key_schedule = std::nullopt,
      .inner_random = {},
      .send_sni = send_sni,
      .config_id = contents->key_config.config_id,
      .maximum_name_length = contents->maximum_name_length,
  };
  if (auto filled = fill_random(random, state.inner_random); !filled)
    return std::unexpected(filled.error());
  return state;
}

Bytes encode_inner_hello(EchClientState& state, const ClientHelloPayload& outer,
                         const Tls13SessionValue* resuming) {
  ClientHelloPayload inner;
  inner.client_version = outer.client_version;
  inner.random = state.inner_random;
  inner.session_id = outer.session_id;
  inner.compression_methods = outer.compression_methods;
  std::ranges::copy_if(
      outer.cipher_suites, std::back_inserter(inner.cipher_suites),
      [](CipherSuite suite) { return suite != CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV; });
  inner.extensions.shuffle_seed = outer.extensions.shuffle_seed;
  inner.extensions.encrypted_client_hello = EchInnerMarker{};
  if (state.send_sni && !state.inner_name.is_ip_address())
    inner.extensions.server_name =
        ServerNameValue{ServerNameValue::Kind::DnsName, sni_host_name(state.inner_name.dns_name())};

  // Walked in the outer hello's order, so that the compressed extensions
  // keep that order in ech_outer_extensions.
  std::vector<ExtensionType> compressed;
  for (ExtensionType type : client_extension_order(outer.extensions)) {
    if (left_out_of_inner(type)) continue;
    copy_extension_from(inner.extensions, outer.extensions, type);
    if (compressible(type)) compressed.push_back(type);
  }
  inner.extensions.fixed_tail = compressed;
  state.sent_extensions = collect_present_extensions(inner.extensions);

  if (resuming && inner.extensions.pre_shared_key)
    state.early_key_schedule = fill_psk_binder(*resuming, state.inner_transcript.messages, inner);

  Bytes encoded;
  encode_client_hello(inner, encoded, EncodingMode::compressed_inner(compressed));
  pad_inner(encoded, inner, state.maximum_name_length);

  Bytes full;
  encode_handshake_message(inner, full);
  transcript_buffer_add_bytes(state.inner_transcript, full);
  return encoded;
}

std::expected<ClientHelloPayload, TlsError> build_ech_outer_hello(
    EchClientState& state, ClientHelloPayload outer, const HelloRetryRequest* retry,
    const Tls13SessionValue* resuming) {
  Bytes encoded = encode_inner_hello(state, outer, resuming);
  const auto tag = hpke_aead_tag_length(state.cipher_suite.aead_id);
  if (!tag) internal_fault("ECH offered with an AEAD that has no tag");

  if (auto& psk = outer.extensions.pre_shared_key) {
    if (auto disguised = disguise_psk(*psk, *state.random); !disguised)
      return std::unexpected(disguised.error());
  }
  const std::size_t payload_len = encoded.size() + *tag;
  outer.extensions.encrypted_client_hello = EchOuterPayload{
      .cipher_suite = state.cipher_suite,
      .config_id = state.config_id,
      .enc = retry ? Bytes{} : state.enc,
      .payload = Bytes(payload_len, 0),
  };
  // The associated data is the outer body with the payload still zero.
  Bytes aad;
  encode_client_hello(outer, aad);
  auto sealed = state.sealer->seal(aad, encoded);
  crypto::wipe(encoded);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (sealed->size() != payload_len)
    return std::unexpected(
        TlsError::general("HPKE sealed the inner hello to an unexpected length"));
  std::get<EchOuterPayload>(*outer.extensions.encrypted_client_hello).payload = std::move(*sealed);
  return outer;
}

std::expected<EchHelloExtension, TlsError> build_grease_ech_extension(
    const EchGreaseSettings& settings, const SecureRandom& random, const ServerName& server_name,
    const ClientHelloPayload& outer) {
  std::array<std::uint8_t, 1> config_id{};
  if (auto filled = fill_random(random, config_id); !filled) return std::unexpected(filled.error());
  const HpkeSuiteIds ids = settings.provider->suite_ids();
  const EchOfferConfig throw_away{
      .entry =
          EchConfigContents{
              .key_config =
                  HpkeKeyConfig{
                      .config_id = config_id[0],
                      .kem_id = HpkeKem::DHKEM_P256_HKDF_SHA256,
                      .public_key = settings.placeholder_key,
                      .symmetric_cipher_suites = {ids.symmetric},
                  },
              .maximum_name_length = 0,
              .public_name = "filler",
              .extensions = {},
          },
      .provider = settings.provider,
  };
  auto state = ech_state_new(throw_away, server_name, false, random, false);
  if (!state) return std::unexpected(std::move(state.error()));
  // Only the length of the inner hello is wanted.
  const std::size_t inner_len = encode_inner_hello(*state, outer, nullptr).size();
  Bytes payload(inner_len + kEchGreaseTagLength);
  if (auto filled = fill_random(random, payload); !filled) return std::unexpected(filled.error());
  return EchOuterPayload{
      .cipher_suite = ids.symmetric,
      .config_id = config_id[0],
      .enc = std::move(state->enc),
      .payload = std::move(payload),
  };
}

}  // namespace tarnix::tls
