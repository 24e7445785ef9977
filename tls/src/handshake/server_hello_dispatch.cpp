// The states that wait for the server's first answer: a HelloRetryRequest is
// checked and answered with a second ClientHello; a ServerHello fixes the
// protocol version and the cipher suite, starts the transcript hash and
// hands over to the processing of the chosen version.
#include <algorithm>
#include <array>
#include <utility>

#include "tls/client/config.hpp"
#include "tls/client/connection_data.hpp"
#include "tls/client/provider_lookup.hpp"
#include "tls/handshake/hello_states.hpp"
#include "tls/handshake/server_hello.hpp"
#include "tls/handshake/tls12_states.hpp"
#include "tls/keys/key_schedule.hpp"

namespace tarnix::tls {
namespace {

using E = ExtensionType;

// A ServerHello may acknowledge secure renegotiation although the client
// signalled it with the SCSV rather than the extension.
constexpr std::array<E, 1> kAllowedUnofferedInServerHello = {E::RenegotiationInfo};

// Sends the alert at once but does not stop anything itself: the caller must return the resulting
// error inside std::unexpected for the handshake to end.
TlsError fatal(TlsCommonState& common, AlertDescription alert, PeerMisbehaved reason) {
  return send_fatal_alert(common, alert, TlsError::peer_misbehaved(reason));
}

// The type of the reason selects the overload. A protocol violation becomes a peer_misbehaved
// error, while an answer this client cannot work with becomes peer_incompatible.
TlsError fatal(TlsCommonState& common, AlertDescription alert, PeerIncompatible::Kind reason) {
  return send_fatal_alert(common, alert, TlsError::peer_incompatible(reason));
}

// Null means either that the message is not a handshake message or that its payload is of another
// kind. The pointer leads into the message, so it must not outlive it or be used once the message
// has been moved from.
const ServerHelloPayload* server_hello_of(const TlsMessage& message) {
  const auto* handshake = std::get_if<HandshakeMessage>(&message.body);
  return handshake ? std::get_if<ServerHelloPayload>(&handshake->payload) : nullptr;
}

// Follows the same pattern as server_hello_of, with the same limit on the pointer's lifetime.
const HelloRetryRequest* retry_request_of(const TlsMessage& message) {
  const auto* handshake = std::get_if<HandshakeMessage>(&message.body);
  return handshake ? std::get_if<HelloRetryRequest>(&handshake->payload) : nullptr;
}

// A group counts only if the provider has it for TLS 1.3; one found for TLS 1.2 alone does not.
bool tls13_usable_group(const TlsCryptoProvider& provider, NamedGroup name) {
  return find_kx_group(provider.kx_groups, name, ProtocolVersion::TLSv1_3) != nullptr;
}

// A retry without a cookie must ask for something we did not already send:
// neither the offered share's group nor, when it went out as a share of its
// own, the classical half of a hybrid share.
bool asks_for_offered_group(const HelloRetryRequest& hrr, const ActiveKeyExchange* offered,
                            const TlsCryptoProvider& provider) {
  // A cookie is a change in its own right, so a retry that carries one may name the offered group
  // again. With no requested group or no offered share there is nothing to compare.
  if (hrr.extensions.cookie || !hrr.extensions.key_share || !offered) return false;
  const NamedGroup requested = *hrr.extensions.key_share;
  if (requested == offered->group()) return true;
  const auto component = offered->hybrid_component();
  // After an X25519MLKEM768 share with X25519 as its classical half, a request for either group
  // returns true, while a request for secp256r1 returns false and goes on to the remaining checks.
  return component && component->first == requested &&
         tls13_usable_group(provider, component->first);
}

// Checks a HelloRetryRequest, in the order that decides which error a
// request with several faults gets. Returns the suite it chose.
std::expected<SupportedCipherSuite, TlsError> check_retry_request(const HelloRetryRequest& hrr,
                                                                  const AwaitServerHelloData& wait,
                                                                  HandshakeContext& cx) {
  auto& common = cx.common;
  const auto& provider = *wait.setup.config->crypto_provider;
  // Comes first, so leftover handshake bytes are reported ahead of any fault in the request's
  // contents.
  if (auto aligned = check_handshake_aligned(common); !aligned)
    return std::unexpected(std::move(aligned.error()));

  const auto& ext = hrr.extensions;
  if (asks_for_offered_group(hrr, wait.offered_key_share.get(), provider))
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::IllegalHelloRetryRequestWithOfferedGroup));
  // A request with neither extension slips through the check above, which returns false without a
  // key_share, so it has to be caught here. A second hello would otherwise repeat the first.
  if (!ext.cookie && !ext.key_share)
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::IllegalHelloRetryRequestWithNoChanges));
  // The tests above look only at whether a cookie is present, so one of zero length passes them
  // and is refused here.
  if (ext.cookie && ext.cookie->empty())
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::IllegalHelloRetryRequestWithEmptyCookie));
  // The server has to echo the session id of the first hello byte for byte, even though TLS 1.3
  // does not resume by it.
  if (hrr.session_id != wait.setup.session_id)
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::IllegalHelloRetryRequestWithWrongSessionId));
  // Comparing the optional with a value also refuses a request that lacks supported_versions,
  // because an empty optional equals no version.
  if (ext.supported_versions != ProtocolVersion::TLSv1_3)
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::IllegalHelloRetryRequestWithUnsupportedVersion));
  // Set before the suite is looked up, so it already holds when the errors below are returned. The
  // later ServerHello sets it again from its own choice.
  common.negotiated_version = ProtocolVersion::TLSv1_3;

  const auto suite = find_cipher_suite(provider.cipher_suites, hrr.cipher_suite);
  if (!suite)
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedCipherSuite));
  // The server may answer an ECH extension only if the first hello carried one. Any status other
  // than NotOffered lets the extension through to the code that evaluates it.
  if (cx.data->ech_status == EchStatus::NotOffered && ext.encrypted_client_hello)
    return std::unexpected(fatal(common, AlertDescription::UnsupportedExtension,
                                 PeerMisbehaved::IllegalHelloRetryRequestWithInvalidEch));
  return *suite;
}

// Turns the first hello's state into the input for the second. The request is checked before
// anything is moved out of the state, then the inner and outer transcripts are rolled up, early
// data is given up, a key share is settled, and emit_client_hello supplies the next state.
HandshakeState::Next handle_retry_request(AwaitServerHelloOrRetryData state, HandshakeContext& cx,
                                          const TlsMessage& message, const HelloRetryRequest& hrr) {
  auto& common = cx.common;
  auto& data = *cx.data;
  auto& wait = state.next;

  auto suite = check_retry_request(hrr, wait, cx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  data.suite = *suite;

  if (auto& ech = wait.setup.ech) {
    // The acceptance signal is defined for TLS 1.3 suites only, and an ECH
    // offer offers nothing else.
    const auto* suite13 = suite->tls13();
    if (!suite13)
      return std::unexpected(
          fatal(common, AlertDescription::IllegalParameter,
                PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedCipherSuite));
    // The signal is looked for only while the offer is still open. An error ends the handshake,
    // but a plain "not accepted" merely marks the offer as rejected, and the second hello still
    // goes out.
    if (data.ech_status == EchStatus::Offered) {
      // Must run before the inner transcript is rolled up below, as the confirmation is computed
      // from the transcript as it stood before this retry was added.
      auto accepted = confirm_retry_ech_acceptance(common, ech->inner_transcript, hrr, *suite13,
                                                   ech->inner_random);
      if (!accepted) return std::unexpected(std::move(accepted.error()));
      if (!*accepted) data.ech_status = EchStatus::Rejected;
    }
    // Done for a rejected offer too, so the inner transcript goes through the same steps as the
    // outer one: hash, roll up, add the retry.
    ech_retry_inner_transcript(*ech, suite13->common.hash->algorithm(), message.body);
  }

  // RFC 8446 4.4.1: the first hello is replaced by a message_hash of it.
  auto running =
      transcript_begin_hash(std::move(wait.transcript), suite->common().hash->algorithm());
  // With a SHA-256 suite the first hello shrinks to 36 bytes, a 4-byte handshake header and a
  // 32-byte hash. The retry follows it and the second hello comes next. The result is a buffer
  // again rather than a running hash.
  TranscriptBuffer transcript = transcript_rollup_for_retry(std::move(running));
  transcript_buffer_add(transcript, message.body);

  // A retry rules out early data for this connection. The phase changes before emit_client_hello
  // runs, so the second hello is built with that already known.
  if (data.early_data.is_enabled()) data.early_data.phase = EarlyDataPhase::Rejected;

  // The offered share is reused unless the server asks for another group;
  // a replaced one lives until the second hello is out.
  std::unique_ptr<ActiveKeyExchange> key_share = std::move(wait.offered_key_share);
  std::unique_ptr<ActiveKeyExchange> replaced;
  // A cookie-only retry skips this block and keeps the share, as does a request for the share's
  // own group. If X25519 was offered and secp256r1 is requested, or if no share was offered at
  // all, a new exchange is started.
  if (const auto requested = hrr.extensions.key_share;
      requested && !(key_share && key_share->group() == *requested)) {
    // The group is looked up among the provider's TLS 1.3 groups, so a request for one the client
    // cannot run is answered with an alert instead of a second hello.
    const auto* group = find_kx_group(wait.setup.config->crypto_provider->kx_groups, *requested,
                                      ProtocolVersion::TLSv1_3);
    if (!group)
      return std::unexpected(
          fatal(common, AlertDescription::IllegalParameter,
                PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedNamedGroup));
    data.kx_group_started = group->name();
    // A failure here is local, for instance in generating the key, so the error is returned
    // without an alert to the server.
    auto started = group->start();
    if (!started) return std::unexpected(std::move(started.error()));
    replaced = std::exchange(key_share, std::move(*started));
  }

  // The retry is passed as a pointer into the caller's message, which therefore has to stay alive
  // and unmoved during this call.
  return emit_client_hello(
      ClientHelloInput{
          .transcript = std::move(transcript),
          .retry = &hrr,
          .key_share = std::move(key_share),
          .extension_input = std::move(state.extension_input),
          .retry_suite = *suite,
          .setup = std::move(wait.setup),
          .hook = nullptr,
      },
      cx);
}

// The version the server chose: legacy_version, unless a TLS 1.2
// legacy_version carries supported_versions.
ProtocolVersion server_version(const ServerHelloPayload& hello) {
  // TLS 1.2 in legacy_version with TLS 1.3 in supported_versions gives TLS 1.3. With TLS 1.1 in
  // legacy_version the extension is ignored and TLS 1.1 is returned, which choose_version then
  // refuses.
  if (hello.legacy_version == ProtocolVersion::TLSv1_2 && hello.extensions->supported_versions)
    return *hello.extensions->supported_versions;
  return hello.legacy_version;
}

// Yields TLS 1.3 or TLS 1.2 or else an error. It does not record the version; process_server_hello
// does that once further checks have passed.
std::expected<ProtocolVersion, TlsError> choose_version(const ServerHelloPayload& hello,
                                                        const HelloSetup& setup,
                                                        HandshakeContext& cx) {
  const TlsClientConfig& config = *setup.config;
  auto& common = cx.common;
  const ProtocolVersion version = server_version(hello);
  if (version == ProtocolVersion::TLSv1_3) {
    if (!supports_version(config, ProtocolVersion::TLSv1_3))
      return std::unexpected(fatal(common, AlertDescription::ProtocolVersion,
                                   PeerIncompatible::Kind::ServerTlsVersionIsDisabledByOurConfig));
    return version;
  }
  if (version == ProtocolVersion::TLSv1_2) {
    // Not offered although enabled (over QUIC, or beside an ECH offer, whose
    // protection a TLS 1.2 answer would silently drop) is refused alike.
    if (!supports_version(config, ProtocolVersion::TLSv1_2) || !setup.offered.offered_tls12)
      return std::unexpected(fatal(common, AlertDescription::ProtocolVersion,
                                   PeerIncompatible::Kind::ServerTlsVersionIsDisabledByOurConfig));
    // Early data is protected with TLS 1.3 keys, so a server that settles on TLS 1.2 cannot have
    // used what was sent, and the handshake cannot go on.
    if (cx.data->early_data.is_enabled() && cx.data->early_traffic)
      return std::unexpected(
          TlsError::peer_misbehaved(PeerMisbehaved::OfferedEarlyDataWithOldProtocolVersion));
    // Reached when supported_versions itself names TLS 1.2. That extension may select only TLS 1.3
    // or later, and a TLS 1.2 server has to leave it out.
    if (hello.extensions->supported_versions)
      return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                   PeerMisbehaved::SelectedTls12UsingTls13VersionExtension));
    return version;
  }
  return std::unexpected(fatal(common, AlertDescription::ProtocolVersion,
                               PeerIncompatible::Kind::ServerDoesNotSupportTls12Or13));
}

// Takes the state by value and moves its parts on to the handler of the chosen version. The
// version is settled first because the ALPN step and the suite check depend on it.
HandshakeState::Next process_server_hello(AwaitServerHelloData state, HandshakeContext& cx,
                                          TlsMessage message) {
  auto& common = cx.common;
  const ServerHelloPayload* hello = server_hello_of(message);
  if (!hello)
    return std::unexpected(inappropriate_handshake_message(message.body, {ContentType::Handshake},
                                                           {HandshakeType::ServerHello}));
  const auto& config = *state.setup.config;
  // Both hello and ext refer into the message, so the message stays where it is until the
  // version's handler has returned.
  const auto& ext = *hello->extensions;

  auto version = choose_version(*hello, state.setup, cx);
  if (!version) return std::unexpected(std::move(version.error()));
  if (hello->compression_method != Compression::Null)
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::SelectedUnofferedCompression));
  // An extension the client did not send is an error, apart from those in the allowed list.
  if (server_sent_unsolicited_extensions(state.setup.offered.sent_extensions, ext,
                                         kAllowedUnofferedInServerHello))
    return std::unexpected(fatal(common, AlertDescription::UnsupportedExtension,
                                 PeerMisbehaved::UnsolicitedServerHelloExtension));
  common.negotiated_version = *version;

  // Under TLS 1.3 the selection arrives in EncryptedExtensions.
  if (*version == ProtocolVersion::TLSv1_2) {
    if (auto alpn = check_alpn_selection(common, state.setup.offered.alpn_offered,
                                         ext.application_layer_protocol_negotiation,
                                         config.verify_selected_alpn);
        !alpn)
      return std::unexpected(std::move(alpn.error()));
  }
  // Leaving the extension out is fine; only a list that is present and lacks the uncompressed
  // format is refused.
  if (ext.ec_point_formats && !ext.ec_point_formats->uncompressed)
    return std::unexpected(fatal(common, AlertDescription::HandshakeFailure,
                                 PeerMisbehaved::ServerHelloMustOfferUncompressedEcPoints));

  const auto suite = find_cipher_suite(config.crypto_provider->cipher_suites, hello->cipher_suite);
  if (!suite)
    return std::unexpected(fatal(common, AlertDescription::HandshakeFailure,
                                 PeerMisbehaved::SelectedUnofferedCipherSuite));
  // The lookup goes by code alone and can find a suite of the other version, such as
  // TLS_AES_128_GCM_SHA256 in a TLS 1.2 answer.
  if (suite->version() != *version)
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::SelectedUnusableCipherSuiteForVersion));
  // Without an earlier retry retry_suite is empty and the check is skipped. After one the suite
  // must stay the same, because the transcript was already rolled up with that suite's hash.
  if (state.retry_suite && *state.retry_suite != *suite)
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::SelectedDifferentCipherSuiteAfterRetry));
  cx.data->suite = *suite;

  // Until now the messages were only buffered, since the hash function depends on the suite.
  // Hashing starts with the buffered hellos, and the ServerHello has to be added after them.
  auto transcript =
      transcript_begin_hash(std::move(state.transcript), suite->common().hash->algorithm());
  transcript_hash_add(transcript, message.body);

  // Having a TLS 1.3 part decides the path. The handler also gets the ServerHello in its encoded
  // form, as a view into the message.
  if (const auto* tls13 = suite->tls13())
    return handle_server_hello(
        Tls13ServerHelloInput{
            .server_hello = *hello,
            .server_hello_message = std::get<HandshakeMessage>(message.body).encoded.view(),
            .suite = *tls13,
            .transcript = std::move(transcript),
            .early_key_schedule = std::move(state.early_key_schedule),
            .offered_key_share = std::move(state.offered_key_share),
            .setup = std::move(state.setup),
        },
        cx);

  // psk_key_exchange_modes goes out exactly when TLS 1.3 is offered.
  const bool tls13_offered =
      std::ranges::find(state.setup.offered.sent_extensions, ExtensionType::PSKKeyExchangeModes) !=
      state.setup.offered.sent_extensions.end();
  // Only TLS 1.2 gets this far: choose_version admits two versions, the suite matches the chosen
  // one, and TLS 1.3 suites have returned above. That is why tls12() is dereferenced without a
  // test.
  return continue_tls12_handshake(
      Tls12ServerHelloInput{
          .server_hello = *hello,
          .suite = *suite->tls12(),
          .transcript = std::move(transcript),
          .setup = std::move(state.setup),
          .tls13_offered = tls13_offered,
      },
      cx);
}

}  // namespace

// True as soon as one received extension is in neither list. Being in either is enough, so a
// caller with no exceptions can pass an empty allowed list.
bool server_sent_unsolicited_extensions(std::span<const ExtensionType> offered,
                                        const ServerExtensions& received,
                                        std::span<const ExtensionType> allowed) {
  const auto acceptable = [&](ExtensionType type) {
    return std::ranges::find(offered, type) != offered.end() ||
           std::ranges::find(allowed, type) != allowed.end();
  };
  if (std::ranges::any_of(server_extension_types(received),
                          [&](ExtensionType type) { return !acceptable(type); }))
    return true;
  // Codes without a known type are held apart as raw numbers. Casting them lets them be compared
  // with the offered list, so an unknown extension is refused unless its number was sent.
  return std::ranges::any_of(received.unrecognised_codes, [&](std::uint16_t code) {
    return !acceptable(static_cast<ExtensionType>(code));
  });
}

// A HelloRetryRequest arriving in this state is refused, because process_server_hello accepts
// nothing but a ServerHello.
HandshakeState::Next AwaitServerHello::handle_message(Box, HandshakeContext& cx,
                                                      TlsMessage message) {
  return process_server_hello(std::move(data), cx, std::move(message));
}

HandshakeState::Next AwaitServerHelloOrRetry::handle_message(Box, HandshakeContext& cx,
                                                             TlsMessage message) {
  // With a ServerHello the retry will not happen, so only the inner state moves on and the
  // extension input kept for a second hello is dropped.
  if (server_hello_of(message))
    return process_server_hello(std::move(data.next), cx, std::move(message));
  // The request points into the message, so the message is passed by reference here and not moved.
  if (const auto* hrr = retry_request_of(message))
    return handle_retry_request(std::move(data), cx, message, *hrr);
  return std::unexpected(inappropriate_handshake_message(
      message.body, {ContentType::Handshake},
      {HandshakeType::ServerHello, HandshakeType::HelloRetryRequest}));
}

}  // namespace tarnix::tls
