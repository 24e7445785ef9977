// Building and sending a ClientHello: the extensions the configuration
// implies, the resumption offer, the session-id hook, the transcript and the
// queueing of the message, and the state that waits for the answer.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "tls/client/cert_compression.hpp"
#include "tls/client/config.hpp"
#include "tls/codec/client_extensions.hpp"
#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/server_name.hpp"
#include "tls/fault.hpp"
#include "tls/handshake/ech.hpp"
#include "tls/handshake/hello_states.hpp"
#include "tls/keys/key_schedule.hpp"

namespace tarnix::tls {
namespace {

// The retry request is the only sign of a second hello. Early data, the record version, the fake
// CCS and the next state all depend on this answer.
bool is_first_hello(const ClientHelloInput& input) {
  return input.retry == nullptr;
}

// The groups offered in supported_groups: each usable with a version that
// the hello offers, in provider order.
std::vector<NamedGroup> offered_groups(const TlsCryptoProvider& provider,
                                       const OfferedVersions& versions) {
  std::vector<NamedGroup> groups;
  // One condition covers both versions, so a group usable with the two of them is still listed
  // once.
  for (const auto* group : provider.kx_groups) {
    if ((versions.tls13 && group->usable_for_version(ProtocolVersion::TLSv1_3)) ||
        (versions.tls12 && group->usable_for_version(ProtocolVersion::TLSv1_2)))
      groups.push_back(group->name());
  }
  return groups;
}

bool provider_has_tls13_group(const TlsCryptoProvider& provider, NamedGroup name) {
  return std::ranges::any_of(provider.kx_groups, [&](const KeyExchangeGroup* group) {
    return group->usable_for_version(ProtocolVersion::TLSv1_3) && group->name() == name;
  });
}

// The key share's own entry, and its classical half as a second entry when a
// first hello (or a retry that names no group) can offer it.
std::vector<KeyShareItem> key_share_entries(const ActiveKeyExchange& key_share,
                                            const TlsCryptoProvider& provider,
                                            const HelloRetryRequest* retry) {
  std::vector<KeyShareItem> entries;
  const auto pub = key_share.pub_key();
  entries.push_back({key_share.group(), base::Bytes(pub.begin(), pub.end())});
  // A retry that names a group wants a share for that group alone, so the extra entry is dropped
  // then.
  const bool may_add = retry == nullptr || !retry->extensions.key_share.has_value();
  // With a hybrid such as X25519MLKEM768 whose component is X25519, the result is the hybrid share
  // followed by the X25519 share. A server that lacks the hybrid can then go on without a retry.
  if (auto component = key_share.hybrid_component();
      may_add && component && provider_has_tls13_group(provider, component->first))
    entries.push_back(
        {component->first, base::Bytes(component->second.begin(), component->second.end())});
  return entries;
}

// Sets what follows from the configuration, the connection's input and a retry. Session ticket,
// pre-shared key, early data and ECH are added later by emit_client_hello and its helpers, because
// they depend on the resumption candidate or on the finished hello.
ClientExtensions build_extensions(const ClientHelloInput& input, const OfferedVersions& versions) {
  const auto& config = *input.setup.config;
  const auto& provider = *config.crypto_provider;
  const auto& verifier = *config.server_cert_verifier;
  ClientExtensions ext;
  ext.supported_groups = offered_groups(provider, versions);
  ext.supported_versions = versions;
  ext.signature_algorithms = verifier.supported_verify_schemes();
  ext.extended_master_secret = true;
  ext.status_request = OcspStatusRequest{};
  if (input.extension_input.alpn)
    ext.application_layer_protocol_negotiation = *input.extension_input.alpn;
  if (const auto& quic = input.extension_input.quic) {
    // The reference selects one of the two fields, so the parameters go out under a single code
    // point.
    auto& field = quic->code_point == QuicTransportParameters::CodePoint::Final
                      ? ext.quic_transport_parameters
                      : ext.quic_transport_parameters_draft;
    field = OpaqueBytes::owned(quic->bytes);
  }
  if (versions.tls13) {
    if (auto hints = verifier.root_hint_subjects()) ext.certificate_authorities = std::move(*hints);
  }
  // Point formats concern elliptic curves only, so a provider with nothing but FFDHE groups sends
  // no such extension.
  if (std::ranges::any_of(provider.kx_groups,
                          [](const KeyExchangeGroup* group) { return !is_ffdhe(group->name()); }))
    ext.ec_point_formats = EcPointFormatsValue{.uncompressed = true};
  // Under ECH the outer hello names the configuration's public name, whatever
  // the SNI setting; the inner hello carries the real one.
  if (const auto& ech = input.setup.ech)
    ext.server_name =
        ServerNameValue{ServerNameValue::Kind::DnsName, sni_host_name(ech->outer_name)};
  else if (config.send_sni && !input.setup.server_name.is_ip_address())
    ext.server_name = ServerNameValue{ServerNameValue::Kind::DnsName,
                                      sni_host_name(input.setup.server_name.dns_name())};
  if (input.key_share) ext.key_share = key_share_entries(*input.key_share, provider, input.retry);
  // TLS 1.3 requires the cookie from a HelloRetryRequest to be returned unchanged in the second
  // hello.
  if (input.retry && input.retry->extensions.cookie) ext.cookie = *input.retry->extensions.cookie;
  if (versions.tls13) {
    // Sent even when no ticket is offered now, since it also tells the server how later tickets
    // may be used. Allowing only psk_dhe_ke keeps a fresh key exchange in each resumption.
    ext.psk_key_exchange_modes = OfferedPskModes{.psk_ke = false, .psk_dhe_ke = true};
    if (config.ticket_request)
      ext.ticket_request = TicketRequestValue{config.ticket_request->new_session_count,
                                              config.ticket_request->resumption_count};
    // With no decompressor the field stays unset instead of holding an empty list;
    // emit_client_hello records its presence as offered_cert_compression.
    if (!config.certificate_decompressors.empty()) {
      auto& algorithms = ext.compress_certificate.emplace();
      for (const auto& decompressor : config.certificate_decompressors)
        algorithms.push_back(decompressor->algorithm());
    }
  }
  if (config.client_cert_resolver->only_raw_public_keys())
    ext.client_certificate_type = std::vector{CertificateType::RawPublicKey};
  if (verifier.requires_raw_public_keys())
    ext.server_certificate_type = std::vector{CertificateType::RawPublicKey};
  return ext;
}

// RFC 8446 section 4.2.11.1: the ticket's age in milliseconds plus age_add.
std::uint32_t obfuscated_ticket_age(const Tls13SessionValue& ticket, std::uint64_t taken_at) {
  // A clock that went backwards gives age 0 instead of a huge unsigned difference. The sum is
  // meant to wrap modulo 2^32: received at 100, taken at 103 and age_add 4294967000 give 3000 +
  // 4294967000, which becomes 2704.
  const std::uint64_t age_secs = taken_at > ticket.received_at ? taken_at - ticket.received_at : 0;
  return static_cast<std::uint32_t>(age_secs * 1000 + ticket.age_add);
}

template <class Session>
bool has_ticket(const Session* session) {
  // A null session, a missing ticket and an empty ticket all count as having none.
  return session && session->ticket && !session->ticket->empty();
}

// Sets session_ticket or pre_shared_key from the resumption candidate.
// Returns whether a TLS 1.3 ticket is offered.
bool add_resumption_offer(ClientHelloInput& input, ClientExtensions& ext,
                          ClientConnectionData& data) {
  const auto& config = *input.setup.config;
  const bool tls12_tickets = supports_version(config, ProtocolVersion::TLSv1_2) &&
                             config.tls12_resumption == Tls12ResumptionMode::ByIdOrTicket;
  const auto& candidate = input.setup.resuming;
  const Tls13SessionValue* ticket13 = candidate ? candidate->tls13() : nullptr;
  const Tls12SessionValue* session12 = candidate ? candidate->tls12() : nullptr;

  if (!has_ticket(ticket13) && !has_ticket(session12)) {
    // With no ticket to present, the extension still tells a TLS 1.2 server that the client can
    // take one.
    if (tls12_tickets) ext.session_ticket = SessionTicketOffer{};
    return false;
  }
  // False means that no TLS 1.3 ticket is offered, and so no binder is needed; a TLS 1.2 ticket
  // may still have been put in the extensions.
  if (session12) {
    if (tls12_tickets)
      ext.session_ticket = SessionTicketOffer{SessionTicketOffer::Kind::Offer, *session12->ticket};
    return false;
  }
  if (!supports_version(config, ProtocolVersion::TLSv1_3)) return false;
  // The hook rewrites the session id after the binder is computed, so a
  // binder would never match the hello that goes out: no ticket then.
  if (input.hook) {
    // Clearing the candidate also keeps it out of the setup that is handed to the next state.
    input.setup.resuming.reset();
    return false;
  }
  if (input.retry_suite) {
    // The server's retry has already fixed the suite, and a ticket is bound to its hash: a SHA-256
    // ticket can't be offered once the retry chose a SHA-384 suite. A retry suite that isn't TLS
    // 1.3 rules the ticket out as well.
    const auto* retry13 = input.retry_suite->tls13();
    if (!retry13 || retry13->common.hash->algorithm() != ticket13->suite->common.hash->algorithm())
      return false;
  }
  data.suite = SupportedCipherSuite(*ticket13->suite);
  // TLS 1.3 forbids early data in a second hello. In the first one, both the ticket and the
  // configuration have to allow it.
  if (is_first_hello(input) && ticket13->max_early_data_size != 0 && config.send_early_data) {
    data.early_data = {EarlyDataPhase::Ready, ticket13->max_early_data_size};
    ext.early_data = true;
  }
  PskOffer psk;
  psk.identities.push_back(
      {*ticket13->ticket, obfuscated_ticket_age(*ticket13, candidate->taken_at)});
  // The zeros hold the binder's place at its final size, 32 bytes for SHA-256. The length fields
  // before it are therefore already right when fill_psk_binder hashes the hello, and stay right
  // once the real value is written.
  psk.binders.push_back(base::Bytes(ticket13->suite->common.hash->output_len(), 0));
  ext.pre_shared_key = std::move(psk);
  return true;
}

// TLS_EMPTY_RENEGOTIATION_INFO_SCSV stands in for renegotiation_info.
std::vector<CipherSuite> offered_suites(const TlsCryptoProvider& provider, bool quic, bool tls12) {
  std::vector<CipherSuite> suites;
  for (const auto& suite : provider.cipher_suites) {
    // QUIC runs only over TLS 1.3, so suites for older versions are left out.
    if (quic && !suite.tls13()) continue;
    suites.push_back(suite.suite());
  }
  if (tls12) suites.push_back(CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV);
  return suites;
}

ClientHelloPayload& hello_of(HandshakeMessagePayload& payload) {
  return std::get<ClientHelloPayload>(payload);
}

// The hook sees the hello exactly as it is sent but with a zero session id,
// and chooses that id.
void run_session_id_hook(const SessionIdHook& hook, HandshakeMessagePayload& payload,
                         const ActiveKeyExchange* key_share, HelloSetup& setup) {
  // The encoding passed to the hook has to be made while the id is zero, and the chosen id written
  // only afterwards.
  hello_of(payload).session_id = SessionId::from(std::array<std::uint8_t, 32>{});
  base::Bytes encoded;
  encode_handshake_message(payload, encoded);
  const auto id = hook.compute_session_id(encoded, key_share);
  hello_of(payload).session_id = SessionId::from(id);
  // Hellos take their session id from the setup, so a second one built from this setup repeats the
  // chosen id.
  setup.session_id = hello_of(payload).session_id;
}

// Seals the inner hello into this (outer) hello when ECH is offered, or adds
// a GREASE extension when the configuration asks for one.
std::expected<void, TlsError> add_ech(ClientHelloInput& input, ClientHelloPayload& hello,
                                      const Tls13SessionValue* offered_ticket,
                                      ClientConnectionData& data) {
  const auto& config = *input.setup.config;
  if (auto& ech = input.setup.ech) {
    // In any other status the hello stays as built. After a rejection, emit_client_hello has
    // already put the earlier extension back into it.
    if (data.ech_status != EchStatus::NotOffered && data.ech_status != EchStatus::Offered)
      return {};
    auto outer = build_ech_outer_hello(*ech, std::move(hello), input.retry, offered_ticket);
    if (!outer) return std::unexpected(std::move(outer.error()));
    // The hello was moved into the call, so it has to be replaced here before anything reads it
    // again.
    hello = std::move(*outer);
    data.ech_status = EchStatus::Offered;
    // Kept so that a second hello can repeat the extension if the offer is rejected by then.
    input.setup.previous_ech_extension = hello.extensions.encrypted_client_hello;
    return {};
  }
  const auto* grease = std::get_if<std::shared_ptr<const EchGreaseSettings>>(&config.ech_setting);
  // GREASE is generated once. On a retry the status is already Grease, and the saved extension is
  // sent again instead of a new random one.
  if (!grease || !*grease || data.ech_status != EchStatus::NotOffered) return {};
  auto value = build_grease_ech_extension(**grease, *config.crypto_provider->secure_random,
                                          input.setup.server_name, hello);
  if (!value) return std::unexpected(std::move(value.error()));
  hello.extensions.encrypted_client_hello = *value;
  data.ech_status = EchStatus::Grease;
  input.setup.previous_ech_extension = std::move(*value);
  return {};
}

}  // namespace

KeyScheduleEarly fill_psk_binder(const Tls13SessionValue& session, base::ByteSpan transcript,
                                 ClientHelloPayload& hello) {
  base::Bytes encoded;
  encode_handshake_message(hello, encoded);
  // A binder covers the hello only up to the binder list, so the list's size is needed: 2 bytes
  // for its length, then 1 length byte and the value for each binder. One 32-byte binder makes 2 +
  // 1 + 32 = 35 bytes.
  std::size_t binders_len = 0;
  if (const auto& psk = hello.extensions.pre_shared_key) {
    binders_len = 2;
    for (const auto& binder : psk->binders)
      binders_len += 1 + binder.size();
  }
  auto hash = session.suite->common.hash->start();
  // The messages before this hello come first, so after a retry the binder covers them too.
  hash.update(transcript);
  // Cutting from the end works only while pre_shared_key is the last extension in the encoding, as
  // TLS 1.3 demands. The length fields in the hashed part still count the binders that were cut
  // off.
  hash.update(base::ByteSpan(encoded).first(encoded.size() - binders_len));
  auto schedule = KeyScheduleEarly::with_psk(*session.suite, session.psk.view());
  const auto binder = schedule.resumption_psk_binder(hash.current().view());
  // Only the first binder is written, which matches the single identity that add_resumption_offer
  // creates.
  if (auto& psk = hello.extensions.pre_shared_key; psk && !psk->binders.empty())
    psk->binders.front().assign(binder.view().begin(), binder.view().end());
  return schedule;
}

// Enabling a version isn't enough: without a cipher suite for it in the provider, the version
// counts as unsupported.
bool supports_version(const TlsClientConfig& config, ProtocolVersion version) {
  return config.enabled_versions.contains(version) &&
         std::ranges::any_of(config.crypto_provider->cipher_suites,
                             [&](const SupportedCipherSuite& s) { return s.version() == version; });
}

// The order of steps matters: ECH may replace the whole hello, the binder must cover the
// extensions that result, and the session-id hook needs the otherwise finished message. Only then
// is the hello recorded and sent, after which the early traffic secret can be derived from the
// transcript.
HandshakeState::Next emit_client_hello(ClientHelloInput input, HandshakeContext& cx) {
  auto& common = cx.common;
  auto& data = *cx.data;
  const auto& config = *input.setup.config;
  const bool first = is_first_hello(input);

  // QUIC and ECH both need TLS 1.3, so either one removes TLS 1.2 from the offer.
  OfferedVersions versions{.tls12 = supports_version(config, ProtocolVersion::TLSv1_2) &&
                                    !common.is_quic() && !input.setup.ech,
                           .tls13 = supports_version(config, ProtocolVersion::TLSv1_3)};
  // Reached, for example, when a configuration with only TLS 1.2 is used for QUIC; the process
  // then aborts.
  if (!versions.tls12 && !versions.tls13) internal_fault("no protocol version can be offered");
  input.setup.offered.offered_tls12 = versions.tls12;

  auto ext = build_extensions(input, versions);
  // After a rejected or GREASE offer the second hello repeats the first one's extension. An offer
  // that still stands is sealed anew by add_ech instead.
  if (input.retry && input.setup.previous_ech_extension &&
      (data.ech_status == EchStatus::Rejected || data.ech_status == EchStatus::Grease))
    ext.encrypted_client_hello = *std::exchange(input.setup.previous_ech_extension, std::nullopt);
  input.setup.offered.offered_cert_compression = ext.compress_certificate.has_value();
  const bool offers_ticket = add_resumption_offer(input, ext, data);
  // The seed comes from the setup and not from a new draw, so a second hello built from the same
  // setup uses the same one.
  ext.shuffle_seed = input.setup.offered.shuffle_seed;

  ClientHelloPayload hello;
  // TLS 1.3 freezes this field at 1.2; the versions really offered are in supported_versions.
  hello.client_version = ProtocolVersion::TLSv1_2;
  hello.random = input.setup.random;
  hello.session_id = input.setup.session_id;
  hello.cipher_suites = offered_suites(*config.crypto_provider, common.is_quic(), versions.tls12);
  hello.compression_methods = {Compression::Null};
  hello.extensions = std::move(ext);

  // Points into input.setup, so it must not be used after the setup is moved into the next state.
  const Tls13SessionValue* offered_ticket = offers_ticket ? input.setup.resuming->tls13() : nullptr;
  if (auto ech = add_ech(input, hello, offered_ticket, data); !ech)
    return std::unexpected(std::move(ech.error()));
  // Collected after add_ech, so that an ECH or GREASE extension is in the list as well.
  input.setup.offered.sent_extensions = collect_present_extensions(hello.extensions);

  HandshakeMessagePayload payload = std::move(hello);
  std::optional<KeyScheduleEarly> early_key_schedule;
  // Under ECH the real binder is the inner hello's; the outer one is random.
  if (offers_ticket && input.setup.ech)
    early_key_schedule = std::exchange(input.setup.ech->early_key_schedule, std::nullopt);
  else if (offers_ticket)
    early_key_schedule = fill_psk_binder(*input.setup.resuming->tls13(), input.transcript.messages,
                                         hello_of(payload));

  // This changes the hello after the point where a binder would be computed, which works only
  // because add_resumption_offer refuses a TLS 1.3 ticket when a hook is set.
  if (auto hook = std::move(input.hook); hook && !common.is_quic())
    run_session_id_hook(*hook, payload, input.key_share.get(), input.setup);

  // The first record carries version 1.0 for the sake of old servers, and a second hello carries
  // 1.2, as TLS 1.3 allows.
  TlsMessage message{first ? ProtocolVersion::TLSv1_0 : ProtocolVersion::TLSv1_2,
                     handshake_message_body(std::move(payload))};
  if (!first) emit_fake_ccs(input.setup.sent_fake_ccs, common);
  // Has to come before the send, which moves the message away, and before the early secret, whose
  // hash includes this hello.
  transcript_buffer_add(input.transcript, message.body);
  tls_send_message(common, std::move(message), false);

  // Needs both an offered TLS 1.3 ticket, which supplies the schedule, and early data enabled for
  // this connection.
  if (early_key_schedule && data.early_data.is_enabled()) {
    emit_fake_ccs(input.setup.sent_fake_ccs, common);
    const auto& suite = *input.setup.resuming->tls13()->suite;
    // Early data belongs to the inner hello when ECH is offered.
    const auto& ech = input.setup.ech;
    // Unlike the binder's hash, this one covers the complete hello with its binders. The ticket's
    // suite supplies the hash, as the server has not chosen one yet.
    auto hash = suite.common.hash->start();
    hash.update(ech ? ech->inner_transcript.messages : input.transcript.messages);
    auto secret = early_key_schedule->client_early_traffic_secret(
        hash.current().view(), *config.key_log, ech ? ech->inner_random : input.setup.random,
        common);
    if (common.is_quic()) common.quic_early_secret = QuicEarlySecret{&suite, std::move(secret)};
    data.early_traffic = true;
  }

  // The setup, transcript and key share are moved out here, so code that reads them from input
  // belongs above this point.
  AwaitServerHelloData next{
      .retry_suite = input.retry_suite,
      .setup = std::move(input.setup),
      .transcript = std::move(input.transcript),
      .early_key_schedule = std::move(early_key_schedule),
      .offered_key_share = std::move(input.key_share),
  };
  // Only a first hello that offers TLS 1.3 can be answered with a retry, and that state also keeps
  // the extension input for building the second hello. In the other cases the plain waiting state
  // is enough.
  if (versions.tls13 && first)
    return std::make_unique<AwaitServerHelloOrRetry>(
        AwaitServerHelloOrRetryData{std::move(next), std::move(input.extension_input)});
  return std::make_unique<AwaitServerHello>(std::move(next));
}

}  // namespace tarnix::tls
