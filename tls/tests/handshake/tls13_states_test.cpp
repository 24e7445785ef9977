/*
 * Drives the client side of a TLS 1.3 handshake one message at a time, from EncryptedExtensions
 * through the server's Finished to application traffic, and checks the next state, the error and
 * the bytes sent. A test builds a state by hand on RFC 8448 keys, passes it with a server message
 * to run, and gets back either the successor state or an error. Records the client queues collect
 * in the shared connection state, where draining them and opening them with the matching client
 * secret plays the server's part. A state is consumed by run, so whatever a test needs from it has
 * to be read beforehand.
 */
#include "tls/handshake/tls13_states.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rfc8448_tls13.hpp"
#include "tls/client/session_cache.hpp"
#include "tls/client/time_provider.hpp"
#include "tls/keys/record_protection.hpp"
#include "tls/provider/client_cert_resolver.hpp"
#include "tls/provider/handshake_signatures.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;

// RFC 8448 section 3: the client handshake traffic secret.
constexpr char kClientHandshake[] =
    "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21";

// Accepts or refuses as told and remembers what it was asked to check.
class ScriptedVerifier final : public ServerCertVerifier {
 public:
  std::string debug() const override { return "ScriptedVerifier"; }
  std::expected<void, TlsError> verify_server_cert(base::ByteSpan end_entity,
                                                   std::span<const OpaqueBytes>, const ServerName&,
                                                   base::ByteSpan ocsp,
                                                   std::uint64_t) const override {
    // Both inputs are recorded before the scripted answer is given, so they can be inspected even
    // when the chain is refused. Intermediates, server name and time are ignored.
    checked_end_entity = testing::to_vec(end_entity);
    checked_ocsp = testing::to_vec(ocsp);
    if (chain_error) return std::unexpected(*chain_error);
    return {};
  }
  std::expected<void, TlsError> verify_tls12_signature(base::ByteSpan, base::ByteSpan,
                                                       const DigitallySigned&) const override {
    return {};
  }
  std::expected<void, TlsError> verify_tls13_signature(base::ByteSpan message, base::ByteSpan,
                                                       const DigitallySigned&) const override {
    // Keeps the exact bytes the client says were signed, so a test can compare them with a message
    // built from its own transcript.
    signed_message = testing::to_vec(message);
    if (signature_error) return std::unexpected(*signature_error);
    return {};
  }
  std::vector<SignatureScheme> supported_verify_schemes() const override { return {}; }

  // An empty value means accept, a filled one is returned as the refusal. The two are separate so
  // that a chain can pass while the signature over the transcript fails.
  std::optional<TlsError> chain_error;
  std::optional<TlsError> signature_error;
  // Mutable because the verifier interface is const while the calls still have to leave a trace. A
  // later call overwrites what an earlier one recorded.
  mutable Bytes checked_end_entity;
  mutable Bytes checked_ocsp;
  mutable Bytes signed_message;
};

// Opens the client's records with a key of our choosing, as the server would.
class ServerView {
 public:
  explicit ServerView(const SecretBlock& client_secret) {
    auto pair = derive_traffic_key_iv(kAes128Sha256, client_secret);
    decrypter_ = kTls13Aes128Gcm.make_decrypter(std::move(pair.key), pair.iv);
  }
  // Content type and plaintext of the next record.
  std::pair<ContentType, Bytes> open(Bytes record) {
    // The first 5 bytes are the record header: one of type, two of version, two of length. The
    // rest is handed over as a mutable view, and since record is taken by value the caller's bytes
    // stay intact.
    InboundRecord in{ContentType(record[0]), ProtocolVersion::TLSv1_2,
                     MutableByteSpan(record).subspan(5)};
    // The sequence number goes into the AEAD nonce, so records must be opened in the order they
    // were sent, with none left out. The counter advances even when a record fails to open.
    auto plain = decrypter_->decrypt(in, seq_++);
    if (!plain) {
      ADD_FAILURE() << "record does not open: " << plain.error().debug();
      return {};
    }
    // The payload is copied out because record, which it may point into, is destroyed on return.
    return {plain->type, testing::to_vec(plain->payload)};
  }

 private:
  std::unique_ptr<RecordDecrypter> decrypter_;
  // Starts at 0 because TLS 1.3 restarts the count with each new key. A view therefore has to see
  // the first record sent under its secret, and a key change calls for a new view.
  std::uint64_t seq_ = 0;
};

// Common ground for the tests: one connection whose config offers only the ALPN protocol h2, has a
// fixed clock, scripts the verifier's answers and finds no client certificate. The connection
// objects live as long as the test, so rows of a table share them and must set or drain whatever
// an earlier row left behind.
class Tls13StatesTest : public ::testing::Test {
 protected:
  Tls13StatesTest() {
    config_->alpn_list = {testing::text_bytes("h2")};
    config_->time_provider = std::make_shared<FixedTime>();
    config_->server_cert_verifier = verifier_;
    config_->client_cert_resolver = std::make_shared<FailResolveClientCert>();
    config_->session_store = store_;
  }

  // Builds a fresh context for a state. The transcript starts from an empty buffer rather than
  // real hello messages, so expected hashes must come from this same context and not from the RFC
  // trace. The hash algorithm has to match the suite, here SHA-256 for both.
  Tls13HandshakeContext context() {
    return Tls13HandshakeContext{
        .config = config_,
        .server_name = *ServerName::parse("example.com"),
        .client_random = {},
        .server_random = {},
        .suite = &kAes128Sha256,
        .transcript = transcript_begin_hash(TranscriptBuffer{}, HashAlgorithm::Sha256),
        .key_schedule = rfc8448_handshake_schedule(common_),
    };
  }

  // The sent list is what the server's extensions are judged against, so it decides which answers
  // count as solicited. The nullopt stands in the place of a resumed session, which makes this a
  // full handshake.
  HandshakeState::Box encrypted_extensions_state(std::vector<ExtensionType> sent,
                                                 bool compression = false) {
    OfferedHello hello;
    hello.sent_extensions = std::move(sent);
    hello.offered_cert_compression = compression;
    return std::make_unique<ExpectEncryptedExtensions>(
        ExpectEncryptedExtensionsData{context(), std::nullopt, std::move(hello)});
  }

  HandshakeState::Next run(HandshakeState::Box state, TlsMessage message) {
    // The result holds either the next state or an error. The state passed in is gone in both
    // cases, so a test that goes on must move the new one out of the result.
    return run_state(std::move(state), cx_, std::move(message));
  }

  // The alert the client sent encrypted under its handshake key, if any.
  std::optional<AlertDescription> sent_alert() {
    // A new view counts from record 0, so the drained records must be the first ones sent under
    // the handshake key. Draining also empties the queue, which keeps one row's alert from showing
    // up in the next.
    ServerView server(SecretBlock(hex(kClientHandshake)));
    std::optional<AlertDescription> alert;
    for (auto& record : drain(common_)) {
      auto [type, plain] = server.open(std::move(record));
      // An alert is two bytes, level and then description, so the description is at index 1. If
      // several alerts were sent, the last one is returned.
      if (type == ContentType::Alert && plain.size() == 2) alert = AlertDescription(plain[1]);
    }
    return alert;
  }

  // A state waiting for the server's Finished on a full handshake.
  std::unique_ptr<ExpectFinished> finished_state(ClientAuthPlan plan = {}) {
    auto cx = context();
    // This is an EncryptedExtensions message with no extensions: type 08, length 000002, then an
    // empty list 0000. It gives the transcript some content for the Finished value to cover.
    transcript_hash_add_bytes(cx.transcript, hex("08000002 0000"));
    return std::make_unique<ExpectFinished>(ExpectFinishedData{
        .context = std::move(cx),
        .client_auth = std::move(plan),
        .cert_verified = {},
        .sig_verified = {},
        .ech_retry_configs = std::nullopt,
        .peer_certificates = std::make_shared<const CertificateChain>(
            CertificateChain{OpaqueBytes::owned(hex("3082"))}),
    });
  }

  TlsCommonState common_;
  ClientConnectionData conn_;
  // Built from common_ and the address of conn_, so changes a state makes through it are visible
  // to the test in those two members. They are declared first and so outlive it.
  HandshakeContext cx_{common_, &conn_};
  std::shared_ptr<TlsClientConfig> config_ = std::make_shared<TlsClientConfig>();
  std::shared_ptr<ScriptedVerifier> verifier_ = std::make_shared<ScriptedVerifier>();
  std::shared_ptr<TlsSessionCache> store_ = std::make_shared<TlsSessionCache>();
};

TEST_F(Tls13StatesTest, EncryptedExtensionsRefusals) {
  using E = ExtensionType;
  // One refusal case. The fill function edits an otherwise empty extension block, and an empty
  // alert means that the client must fail without sending one.
  struct Row {
    const char* name;
    std::vector<ExtensionType> sent;
    void (*fill)(ServerExtensions&);
    EchStatus ech;
    TlsError error;
    std::optional<AlertDescription> alert;
  };
  const std::vector<Row> rows = {
      {"key_share repeated from the ServerHello",
       {E::KeyShare, E::SupportedVersions},
       [](ServerExtensions& e) {
         // key_share is in the sent list here, so the refusal cannot come from the answer being
         // unsolicited. It comes from the extension having no place in EncryptedExtensions.
         e.key_share = KeyShareItem{NamedGroup::X25519, hex("01")};
       },
       EchStatus::NotOffered,
       TlsError::peer_misbehaved(PeerMisbehaved::DisallowedEncryptedExtension),
       AlertDescription::UnsupportedExtension},
      {"ALPN answer without an ALPN offer",
       {E::KeyShare},
       [](ServerExtensions& e) { e.application_layer_protocol_negotiation = hex("6832"); },
       EchStatus::NotOffered,
       TlsError::peer_misbehaved(PeerMisbehaved::UnsolicitedEncryptedExtension),
       AlertDescription::UnsupportedExtension},
      {"ALPN protocol we did not offer",
       {E::ALProtocolNegotiation},
       [](ServerExtensions& e) {
         // ALPN was sent, so this answer passes the solicited check and fails on its value, as the
         // config lists h2 alone. The row before is the reverse: 6832 spells h2, which is
         // configured, but ALPN is missing from the sent list.
         e.application_layer_protocol_negotiation = testing::text_bytes("spdy/3");
       },
       EchStatus::NotOffered,
       TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedApplicationProtocol),
       AlertDescription::IllegalParameter},
      {"early_data on a full handshake",
       {E::EarlyData},
       [](ServerExtensions& e) { e.early_data = true; },
       EchStatus::NotOffered,
       TlsError::peer_misbehaved(PeerMisbehaved::EarlyDataExtensionWithoutResumption),
       std::nullopt},
      {"ECH retry configurations after an accepted offer",
       {E::EncryptedClientHello},
       [](ServerExtensions& e) { e.encrypted_client_hello = EchConfigList{}; },
       EchStatus::Accepted,
       TlsError::peer_misbehaved(PeerMisbehaved::UnsolicitedEchExtension),
       AlertDescription::UnsupportedExtension},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set for every row, because conn_ is shared and the value from the previous row would
    // otherwise remain.
    conn_.ech_status = row.ech;
    EncryptedExtensionsPayload ee;
    row.fill(ee.extensions);
    auto next = run(encrypted_extensions_state(row.sent), handshake(std::move(ee)));
    // Has to be a fatal check, since reading the error of a successful result is undefined.
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), row.error);
    EXPECT_EQ(sent_alert(), row.alert);
  }
}

TEST_F(Tls13StatesTest, EncryptedExtensionsChooseTheCertificateState) {
  EncryptedExtensionsPayload ee;
  ee.extensions.application_layer_protocol_negotiation = testing::text_bytes("h2");
  auto next =
      run(encrypted_extensions_state({ExtensionType::ALProtocolNegotiation}), handshake(ee));
  // Compression was not offered, so the next state is the one that does not take a compressed
  // certificate. The second run offers it and must reach the more permissive state.
  EXPECT_TRUE(is_state<ExpectCertificateOrCertRequest>(next));
  EXPECT_EQ(common_.alpn_protocol, testing::text_bytes("h2"));

  // With ECH rejected, retry configurations are legitimate, unlike in the accepted case above.
  // They must travel on in the next state's data instead of raising an error.
  conn_.ech_status = EchStatus::Rejected;
  ee.extensions.encrypted_client_hello = EchConfigList{UnknownEchConfig{}};
  next = run(encrypted_extensions_state(
                 {ExtensionType::ALProtocolNegotiation, ExtensionType::EncryptedClientHello}, true),
             handshake(ee));
  ASSERT_TRUE(is_state<ExpectAnyCertificateOrCertRequest>(next));
  EXPECT_TRUE(
      static_cast<ExpectAnyCertificateOrCertRequest&>(**next).data.ech_retry_configs.has_value());
  // Neither run may queue a record: the client has nothing to say until the server's Finished.
  EXPECT_TRUE(drain(common_).empty());
}

TEST_F(Tls13StatesTest, ResumedEncryptedExtensionsWithoutEarlyDataSwitchToTheHandshakeKey) {
  // Puts the connection in the position of a client that has offered early data and is still
  // writing under the early traffic key.
  conn_.early_traffic = true;
  conn_.early_data.phase = EarlyDataPhase::Ready;
  Tls13SessionValue session;
  session.server_cert_chain =
      std::make_shared<const CertificateChain>(CertificateChain{OpaqueBytes::owned(hex("3082aa"))});
  // Passing a session makes this a resumption, where the server sends no certificate, so the next
  // state is ExpectFinished directly.
  auto state = std::make_unique<ExpectEncryptedExtensions>(
      ExpectEncryptedExtensionsData{context(), std::move(session), OfferedHello{}});
  auto next = run(std::move(state), handshake(EncryptedExtensionsPayload{}));
  ASSERT_TRUE(is_state<ExpectFinished>(next));
  // The reply carries no early_data extension, which means the server refused the early data. The
  // client must record that and leave the early key.
  EXPECT_EQ(conn_.early_data.phase, EarlyDataPhase::Rejected);
  EXPECT_FALSE(conn_.early_traffic);
  // No certificate arrives on resumption, so the peer's chain has to come from the stored session.
  EXPECT_EQ(static_cast<ExpectFinished&>(**next).data.peer_certificates->front(),
            OpaqueBytes::owned(hex("3082aa")));
}

TEST_F(Tls13StatesTest, CertificateRequestChecks) {
  using S = SignatureScheme;
  struct Row {
    const char* name;
    Bytes context;
    std::vector<SignatureScheme> schemes;
    TlsError error;
    AlertDescription alert;
  };
  // Each row breaks one rule only. The first has an empty context but no scheme that TLS 1.3
  // allows for signing a handshake; the second has a usable scheme but a context, which must be
  // empty during the handshake.
  const std::vector<Row> rows = {
      {"only PKCS#1 and SHA-1 schemes",
       {},
       {S::RSA_PKCS1_SHA256, S::ECDSA_SHA1_Legacy},
       TlsError::peer_incompatible(
           PeerIncompatible::Kind::NoCertificateRequestSignatureSchemesInCommon),
       AlertDescription::HandshakeFailure},
      {"a request context",
       hex("01"),
       {S::RSA_PSS_SHA256},
       TlsError::invalid_message(InvalidMessage::Kind::InvalidCertRequest),
       AlertDescription::DecodeError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tls13CertificateRequestPayload request;
    request.context = row.context;
    request.extensions.signature_algorithms = row.schemes;
    auto state = std::make_unique<ExpectCertificateOrCertRequest>(
        Tls13CertFlightData{context(), std::nullopt});
    auto next = run(std::move(state), handshake(std::move(request)));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), row.error);
    EXPECT_EQ(sent_alert(), row.alert);
  }
}

TEST_F(Tls13StatesTest, CertificateRequestWithoutClientCertificatePlansAnEmptyOne) {
  Tls13CertificateRequestPayload request;
  request.extensions.signature_algorithms = {SignatureScheme::RSA_PSS_SHA256,
                                             SignatureScheme::ECDSA_NISTP256_SHA256};
  auto next = run(std::make_unique<ExpectAnyCertificateOrCertRequest>(
                      Tls13CertFlightData{context(), std::nullopt}),
                  handshake(request));
  ASSERT_TRUE(is_state<ExpectAnyCertificate>(next));
  // The resolver finds nothing, yet the plan must not be blank: a TLS 1.3 server that asked for a
  // certificate has to get a Certificate message, even an empty one.
  EXPECT_TRUE(std::holds_alternative<ClientAuthPlan::EmptyCertificate>(
      static_cast<ExpectAnyCertificate&>(**next).client_auth.value));
}

TEST_F(Tls13StatesTest, CompressedCertificateWithoutDecompressorIsRefused) {
  CompressedCertificateBody body{CertificateCompressionAlgorithm::Zlib, 100,
                                 OpaqueBytes::owned(hex("789c"))};
  // This state is the one reached when compression was offered, so the message type is acceptable.
  // The failure is about the algorithm, as the config was given no decompressor.
  auto next = run(std::make_unique<ExpectAnyCertificateOrCertRequest>(
                      Tls13CertFlightData{context(), std::nullopt}),
                  handshake(body));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(),
            TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedCertCompression));
  EXPECT_EQ(sent_alert(), AlertDescription::BadCertificate);

  // Where compression was not offered the message is simply unexpected.
  next = run(std::make_unique<ExpectCertificateOrCertRequest>(
                 Tls13CertFlightData{context(), std::nullopt}),
             handshake(body));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), TlsError::Kind::InappropriateHandshakeMessage);
}

TEST_F(Tls13StatesTest, ServerCertificateAndCertificateVerify) {
  Tls13CertificatePayload certificate;
  // The first entry is the server's own certificate with a stapled OCSP response, the second an
  // intermediate without one. The verifier must therefore see 3082aa and 0102.
  certificate.entries = {{OpaqueBytes::owned(hex("3082aa")),
                          CertificateStatusPayload{OpaqueBytes::owned(hex("0102"))}},
                         {OpaqueBytes::owned(hex("3082bb")), std::nullopt}};
  const CertificateVerifyPayload verify{
      DigitallySigned{SignatureScheme::ECDSA_NISTP256_SHA256, hex("3045")}};

  struct Row {
    const char* name;
    bool empty_chain;
    std::optional<TlsError> chain_error;
    std::optional<TlsError> signature_error;
    std::optional<TlsError> error;
    std::optional<AlertDescription> alert;
  };
  const std::vector<Row> rows = {
      {"good", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty chain", true, std::nullopt, std::nullopt, TlsError::no_certificates_presented(),
       std::nullopt},
      {"expired certificate", false,
       TlsError::invalid_certificate(PeerCertificateError::Kind::Expired), std::nullopt,
       TlsError::invalid_certificate(PeerCertificateError::Kind::Expired),
       AlertDescription::CertificateExpired},
      {"bad signature", false, std::nullopt,
       TlsError::invalid_certificate(PeerCertificateError::Kind::BadSignature),
       TlsError::invalid_certificate(PeerCertificateError::Kind::BadSignature),
       AlertDescription::DecryptError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    verifier_->chain_error = row.chain_error;
    verifier_->signature_error = row.signature_error;
    auto flight = Tls13CertFlightData{context(), std::nullopt};
    // Copied before flight is moved away, so the test can keep its own transcript in step with the
    // client's.
    TranscriptHash expected_transcript = flight.context.transcript;
    auto message = handshake(row.empty_chain ? Tls13CertificatePayload{} : certificate);
    // The body must be hashed before the message is moved into run.
    transcript_hash_add(expected_transcript, message.body);

    auto next = run(std::make_unique<ExpectCertificateOrCertRequest>(std::move(flight)),
                    std::move(message));
    // Holds for the failing rows too: the chain, even an empty one, is not judged when it arrives
    // but together with the CertificateVerify.
    ASSERT_TRUE(is_state<ExpectCertificateVerify>(next));
    next = run(std::move(*next), handshake(verify));
    // Checked ahead of the branch so that the good row also proves that no alert went out.
    EXPECT_EQ(sent_alert(), row.alert);
    if (row.error) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), *row.error);
      continue;
    }
    ASSERT_TRUE(is_state<ExpectFinished>(next));
    EXPECT_EQ(verifier_->checked_end_entity, hex("3082aa"));
    EXPECT_EQ(verifier_->checked_ocsp, hex("0102"));
    // The signature covers the transcript up to and including Certificate, so the hash is taken
    // here, before CertificateVerify is added below.
    const auto content = tls13_certificate_verify_message(kServerCertificateVerifyContext,
                                                          expected_transcript.current_hash());
    EXPECT_EQ(verifier_->signed_message, testing::to_vec(content.view()));
    const auto& finished = static_cast<ExpectFinished&>(**next).data;
    ASSERT_EQ(finished.peer_certificates->size(), 2u);
    EXPECT_EQ((*finished.peer_certificates)[1], OpaqueBytes::owned(hex("3082bb")));
    // The CertificateVerify is in the transcript now.
    transcript_hash_add(expected_transcript, handshake(verify).body);
    EXPECT_EQ(finished.context.transcript.current_hash(), expected_transcript.current_hash());
  }
}

TEST_F(Tls13StatesTest, BadServerFinishedIsADecryptError) {
  for (bool short_by_one : {false, true}) {
    SCOPED_TRACE(short_by_one ? "one byte short" : "one byte wrong");
    auto state = finished_state();
    // Starts from the correct value for this very state, so the single change made below is the
    // sole reason for refusal. It must be computed before the state is moved.
    auto verify = state->data.context.key_schedule.server_finished_verify_data(
        state->data.context.transcript.current_hash().view());
    Bytes wrong = testing::to_vec(verify.view());
    // The short case leaves 31 of 32 correct bytes, which catches a comparison that stops at the
    // shorter length. The other flips one bit in the eighth byte.
    if (short_by_one)
      wrong.pop_back();
    else
      wrong[7] ^= 1;
    auto next = run(std::move(state), handshake(FinishedPayload{OpaqueBytes::owned(wrong)}));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), TlsError::decrypt_error());
    EXPECT_EQ(sent_alert(), AlertDescription::DecryptError);
    // A failed Finished must not open the connection for sending.
    EXPECT_FALSE(common_.may_send_application_data);
  }
}

// Runs a good server Finished; checks the client's flight and returns the
// traffic state with the secrets the server side would derive.
struct FinishedOutcome {
  // Stays null if the server's Finished was refused.
  HandshakeState::Box traffic;
  std::vector<std::pair<ContentType, Bytes>> client_flight;
  SecretBlock client_application_secret;
  // The client Finished the server expects when no certificate was asked for.
  Bytes client_finished;
};

class Tls13FinishedTest : public Tls13StatesTest {
 protected:
  FinishedOutcome finish(ClientAuthPlan plan = {}) {
    auto state = finished_state(std::move(plan));
    // Works out the server's side from the same context: its Finished message, the traffic secrets
    // and the client Finished it will expect. This must precede run, which consumes the state.
    auto peer = server_finished_for(state->data.context);

    auto next = run(std::move(state), std::move(peer.message));
    // Fatal assertions need a function returning void, so this one only records the failure and
    // the check below returns early.
    EXPECT_TRUE(is_state<Tls13Traffic>(next));
    FinishedOutcome out;
    if (!next) return out;
    out.traffic = std::move(*next);
    // The client's last flight still goes out under the handshake key, though the application keys
    // are already derived. One view opens all its records, so the sequence number runs on from one
    // to the next.
    ServerView server(SecretBlock(hex(kClientHandshake)));
    for (auto& record : drain(common_))
      out.client_flight.push_back(server.open(std::move(record)));
    out.client_application_secret = peer.traffic.client_application_traffic_secret();
    out.client_finished = testing::to_vec(peer.client_finished.view());
    return out;
  }
};

TEST_F(Tls13FinishedTest, GoodServerFinishedSendsTheClientFinishedAndOpensTraffic) {
  auto out = finish();
  ASSERT_EQ(out.client_flight.size(), 1u);
  EXPECT_EQ(out.client_flight[0].first, ContentType::Handshake);
  const Bytes& flight = out.client_flight[0].second;
  // A 4-byte handshake header and a 32-byte SHA-256 verify value. The header 14000020 is type 20,
  // Finished, with length 0x20, which is 32.
  ASSERT_EQ(flight.size(), 4u + 32u);
  EXPECT_EQ(flight, testing::cat({hex("14000020"), out.client_finished}));
  EXPECT_TRUE(common_.may_send_application_data);
  EXPECT_TRUE(common_.app_data_receivable);

  // Application data now leaves under the client application key.
  const Bytes hello = testing::text_bytes("hello");
  const PlaintextChunks data{hello};
  tls_send_application_data(common_, data, false);
  // A new secret needs a new view, because the record count starts again at 0 with the application
  // key.
  ServerView server(out.client_application_secret);
  auto records = drain(common_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(server.open(records[0]),
            std::pair(ContentType::ApplicationData, testing::text_bytes("hello")));
}

TEST_F(Tls13FinishedTest, RequestedButNoCertificateSendsAnEmptyCertificate) {
  auto out = finish(ClientAuthPlan{ClientAuthPlan::EmptyCertificate{Bytes{}}});
  ASSERT_EQ(out.client_flight.size(), 1u);
  const Bytes& flight = out.client_flight[0].second;
  // Certificate (empty context, empty list), then Finished; no CertificateVerify.
  ASSERT_GE(flight.size(), 8u);
  // Type 0b is Certificate, with length 4: one zero byte for the context length and three for the
  // list length. That makes 8 bytes, so Finished starts at index 8 and the flight is 8 + 4 + 32 =
  // 44 bytes long.
  EXPECT_EQ(Bytes(flight.begin(), flight.begin() + 8), hex("0b000004 00 000000"));
  EXPECT_EQ(flight[8], to_code(HandshakeType::Finished));
  EXPECT_EQ(flight.size(), 8u + 4u + 32u);
}

TEST_F(Tls13FinishedTest, NewSessionTicketGoesToTheSessionCache) {
  auto out = finish();
  Tls13NewSessionTicketPayload ticket;
  ticket.lifetime = 3600;
  ticket.age_add = 7;
  ticket.nonce = hex("0000");
  ticket.ticket = std::make_shared<const Bytes>(hex("aabbcc"));
  auto next = run(std::move(out.traffic), handshake(ticket));
  ASSERT_TRUE(is_state<Tls13Traffic>(next));
  EXPECT_EQ(static_cast<Tls13Traffic&>(**next).data.tls13_tickets_received, 1u);
  // The ticket is filed under the server name from the context, so the lookup has to use the same
  // name.
  auto stored = store_->take_tls13_ticket(*ServerName::parse("example.com"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->ticket, hex("aabbcc"));
  EXPECT_EQ(stored->age_add, 7u);
  ASSERT_TRUE(stored->server_cert_chain);
  // The chain from the full handshake is stored with the ticket, since a later resumption will
  // receive no certificate.
  EXPECT_EQ(stored->server_cert_chain->front(), OpaqueBytes::owned(hex("3082")));
}

TEST_F(Tls13FinishedTest, ApplicationDataReachesPlaintextIn) {
  auto state = std::move(finish().traffic);
  // Empty application data is legal in TLS 1.3. It must leave the plaintext buffer empty and the
  // connection usable, as the second message shows.
  auto next = run(std::move(state), TlsMessage{ProtocolVersion::TLSv1_2,
                                               ApplicationDataPayload{OpaqueBytes::owned({})}});
  ASSERT_TRUE(next);
  EXPECT_TRUE(common_.plaintext_in.empty());
  next = run(std::move(*next), TlsMessage{ProtocolVersion::TLSv1_2,
                                          ApplicationDataPayload{OpaqueBytes::owned(hex("6869"))}});
  ASSERT_TRUE(next);
  EXPECT_EQ(testing::to_vec(common_.plaintext_in.readable()), hex("6869"));
}

TEST_F(Tls13FinishedTest, KeyUpdateRequestedIsAnsweredUnderTheOldKey) {
  auto out = finish();
  auto next =
      run(std::move(out.traffic), handshake(KeyUpdatePayload{KeyUpdateRequest::UpdateRequested}));
  ASSERT_TRUE(next);
  ASSERT_TRUE(common_.waiting_key_update);
  // The waiting answer is already encrypted, and it opens as record 0 under the first application
  // secret, which shows that it was sealed before the write key changed.
  ServerView server(out.client_application_secret);
  // Type 18 is KeyUpdate with length 1. The final 00 asks for no update in return, otherwise the
  // two sides would answer each other forever.
  EXPECT_EQ(server.open(*common_.waiting_key_update),
            std::pair(ContentType::Handshake, hex("18000001 00")));

  // A second request while our answer still waits renews only the read key.
  const Bytes waiting = *common_.waiting_key_update;
  // The waiting record must stay byte for byte the same, so repeated requests cannot pile up
  // answers while nothing is being sent.
  next = run(std::move(*next), handshake(KeyUpdatePayload{KeyUpdateRequest::UpdateRequested}));
  ASSERT_TRUE(next);
  EXPECT_EQ(common_.waiting_key_update, waiting);

  // The values defined for the request are 0 and 1, so 2 is malformed and ends the connection.
  next = run(std::move(*next), handshake(KeyUpdatePayload{KeyUpdateRequest(2)}));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), TlsError::invalid_message(InvalidMessage::Kind::InvalidKeyUpdate));
}

TEST_F(Tls13FinishedTest, KeyUpdateAllowanceIsRenewedByApplicationData) {
  HandshakeState::Box state = std::move(finish().traffic);
  // Feeds one KeyUpdate and returns the error, or nullopt on success. It asks for no reply, so no
  // answers build up. After an error, state has been moved from and must not be used again.
  auto update = [&] {
    auto next =
        run(std::move(state), handshake(KeyUpdatePayload{KeyUpdateRequest::UpdateNotRequested}));
    if (next) state = std::move(*next);
    return next.has_value() ? std::optional<TlsError>() : std::optional(next.error());
  };
  // The allowance is 32 updates in a row. Application data resets the count, so 32 more pass, 64
  // in total, and the next one is refused as the 33rd since the data. Without the reset the second
  // loop would fail at once.
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(update(), std::nullopt) << i;
  auto app = run(
      std::move(state),
      TlsMessage{ProtocolVersion::TLSv1_2, ApplicationDataPayload{OpaqueBytes::owned(hex("01"))}});
  ASSERT_TRUE(app);
  state = std::move(*app);
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(update(), std::nullopt) << i;
  EXPECT_EQ(update(), TlsError::peer_misbehaved(PeerMisbehaved::TooManyKeyUpdateRequests));
}

TEST_F(Tls13FinishedTest, OwnKeyUpdateRequestAndUnexpectedMessages) {
  auto out = finish();
  ASSERT_TRUE(out.traffic->request_key_update(common_));
  ServerView server(out.client_application_secret);
  auto records = drain(common_);
  ASSERT_EQ(records.size(), 1u);
  // Opens under the original application secret, so the request itself leaves before the new write
  // key takes over. The final 01 asks the server to update its key as well.
  EXPECT_EQ(server.open(records[0]), std::pair(ContentType::Handshake, hex("18000001 01")));

  Bytes exported(32);
  // Exporting has to come before the run below, which consumes the traffic state.
  EXPECT_TRUE(
      out.traffic->export_keying_material(exported, testing::text_bytes("label"), std::nullopt));

  // A CertificateRequest belongs to the handshake; in the traffic state it is refused as an
  // unexpected message.
  auto next = run(std::move(out.traffic), handshake(Tls13CertificateRequestPayload{}));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), TlsError::Kind::InappropriateHandshakeMessage);
}

}  // namespace
}  // namespace tarnix::tls
