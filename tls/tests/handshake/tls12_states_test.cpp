// Our client's TLS 1.2 states driven record by record by a server written on
// libcrypto (tls12_peer.hpp): the ServerHello continuation, the server's
// flight and its refusals, the client's flight and Finished checked by the
// server's own keys, resumption, and the traffic state.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tls/client/provider_lookup.hpp"
#include "tls12_peer.hpp"

namespace tarnix::tls {
namespace {

using testing::cat;
using testing::kCcsRecord;
using testing::plain_alert_record;
using testing::text_bytes;
using testing::Tls12Peer;
using H = HandshakeType;
using Result = std::expected<TlsIoState, TlsError>;

// Every test starts a Tls12Peer, feeds it server messages, some of them altered, and checks the
// client's returned error, its current state object and the records it wrote. Table rows describe
// one change each and get a new peer, so no keys, transcript or output carry over. Configuration
// flags and stored sessions must be in place before the peer is built, because its constructor
// already sends the ClientHello. The session id here equals the one in the peer's ServerHello,
// which is what turns a stored session into a resumed handshake.
const Bytes kSessionId(32, 0x5E);

// The last record sent is a protected alert (2 bytes sealed: 26).
bool sent_protected_alert(TlsCommonState& common) {
  // Draining empties the output, so this can be asked once per alert. The length separates a
  // sealed alert from a plaintext one: 8 bytes of nonce, 2 of alert and 16 of tag, against a bare
  // 2.
  const auto records = testing::drain(common);
  return !records.empty() && records.back()[0] == 0x15 && records.back().size() == 5 + 26;
}

// ---- ServerHello ----

TEST(Tls12ServerHello, ContinuationChecks) {
  struct Row {
    std::string name;
    bool tls13_offered;
    std::function<void(ServerHelloPayload&, const ClientHelloPayload&)> change;
    // None: the full handshake goes on.
    std::optional<TlsError> error;
    std::optional<AlertDescription> alert;
    bool require_ems = false;
  };
  // Writes the downgrade marker of TLS 1.3 over the last eight bytes of the server random. The
  // last byte tells which version the server fell back to: 0x01 for TLS 1.2, 0x00 for anything
  // older.
  const auto downgrade = [](std::uint8_t last) {
    return [last](ServerHelloPayload& sh, const ClientHelloPayload&) {
      const Bytes tail = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, last};
      std::copy(tail.begin(), tail.end(), sh.random.end() - 8);
    };
  };
  // Sends back whatever id the client put in its hello. With TLS 1.3 offered that is a made-up
  // compatibility id, which a TLS 1.2 server has no session for. With TLS 1.2 alone and no stored
  // session it is empty, so equal ids prove nothing.
  const auto echo_id = [](ServerHelloPayload& sh, const ClientHelloPayload& hello) {
    sh.session_id = hello.session_id;
  };
  const Row rows[] = {
      {"DOWNGRD 01 with TLS 1.3 offered", true, downgrade(0x01),
       TlsError::peer_misbehaved(PeerMisbehaved::AttemptedDowngradeToTls12WhenTls13IsSupported),
       AlertDescription::IllegalParameter},
      {"DOWNGRD 01 with TLS 1.2 alone", false, downgrade(0x01), std::nullopt, std::nullopt},
      {"DOWNGRD 00 is not ours to check", true, downgrade(0x00), std::nullopt, std::nullopt},
      {"compatibility session id echoed", true, echo_id,
       TlsError::peer_misbehaved(PeerMisbehaved::ServerEchoedCompatibilitySessionId),
       AlertDescription::IllegalParameter},
      {"empty session id is never an echo", false, echo_id, std::nullopt, std::nullopt},
      {"extended master secret required", false,
       [](ServerHelloPayload& sh, const ClientHelloPayload&) {
         sh.extensions->extended_master_secret = false;
       },
       TlsError::peer_incompatible(PeerIncompatible::Kind::ExtendedMasterSecretExtensionRequired),
       AlertDescription::HandshakeFailure, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = testing::tls12_test_config(row.tls13_offered);
    // Set before the peer is built, so that the client starts with it.
    config->require_extended_master_secret = row.require_ems;
    Tls12Peer peer(config);
    ServerHelloPayload sh = peer.server_hello();
    row.change(sh, peer.hello);
    auto result = peer.feed_handshake(std::move(sh));
    if (!row.error) {
      ASSERT_TRUE(result) << result.error().debug();
      // The type of the state object shows how far the client got: after an accepted ServerHello
      // it waits for the certificate.
      EXPECT_NE(dynamic_cast<Tls12AwaitCertificate*>(peer.state()), nullptr);
      EXPECT_EQ(peer.data().handshake_kind, HandshakeKind::Full);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *row.error) << result.error().debug();
    // No keys exist yet at this point, so the alert goes out in plaintext, and it must be the
    // single record sent.
    EXPECT_EQ(testing::drain(peer.common()), std::vector<Bytes>{plain_alert_record(*row.alert)});
  }
}

// ---- A full handshake ----

TEST(Tls12FullHandshake, FlightAndFinishedMatchAnIndependentServer) {
  struct Row {
    std::string name;
    bool ems;
    bool ticket;
    bool status;
    bool cert_request;
    std::vector<HandshakeType> flight;
  };
  // The flight column lists the client's messages up to its ChangeCipherSpec. Between them the
  // rows cover both ways of deriving the master secret and both states that can follow the
  // client's flight.
  const Row rows[] = {
      {"extended master secret", true, false, false, false, {H::ClientKeyExchange}},
      {"plain master secret, ticket", false, true, false, false, {H::ClientKeyExchange}},
      {"status acknowledged, none sent", true, false, true, false, {H::ClientKeyExchange}},
      // No certificate to offer: an empty Certificate and no CertificateVerify.
      {"certificate requested", true, true, false, true, {H::Certificate, H::ClientKeyExchange}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tls12Peer peer;
    ServerHelloPayload sh = peer.server_hello();
    sh.extensions->extended_master_secret = row.ems;
    sh.extensions->session_ticket = row.ticket;
    sh.extensions->status_request = row.status;
    peer.run_full_flight(std::move(sh), row.cert_request);
    EXPECT_EQ(peer.data().kx_group_started, NamedGroup::X25519);
    // Also derives the peer's keys and checks the client's Finished. The flag must match what the
    // ServerHello said, or the two sides compute different master secrets.
    ASSERT_EQ(peer.take_client_flight(row.ems), row.flight);
    if (row.cert_request) {
      // Type 0x0b, a body length of 3, and in that body a certificate list of length 0.
      EXPECT_EQ(peer.client_messages.front(), (Bytes{0x0b, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
    }

    if (row.ticket) {
      // A ticket promised in the ServerHello comes before the server's ChangeCipherSpec, so the
      // client must wait for it first.
      ASSERT_NE(dynamic_cast<Tls12AwaitNewTicket*>(peer.state()), nullptr);
      auto ticket = std::make_shared<const Bytes>(Bytes{1, 2, 3});
      // Sent in plaintext, but it is a handshake message and enters the transcript that the
      // server's Finished covers.
      ASSERT_TRUE(peer.feed_handshake(Tls12NewSessionTicketPayload{1'000'000, ticket}));
    }
    ASSERT_NE(dynamic_cast<Tls12AwaitChangeCipherSpec*>(peer.state()), nullptr);
    // Switches the client to the server's keys. It goes through feed because ChangeCipherSpec is
    // not part of the transcript.
    ASSERT_TRUE(peer.feed(kCcsRecord));
    // The first record under the server's keys, sequence number 0. The application data below uses
    // 1 and 2.
    auto finished = peer.feed(peer.server_finished());
    ASSERT_TRUE(finished) << finished.error().debug();
    ASSERT_NE(dynamic_cast<Tls12Traffic*>(peer.state()), nullptr);
    // The client's Finished has already gone out, so the server's must not trigger another flight.
    EXPECT_TRUE(testing::drain(peer.common()).empty()) << "nothing more after a full handshake";
    EXPECT_TRUE(peer.common().may_send_application_data);

    auto stored = peer.config().session_store->tls12_session_for(*ServerName::parse("example.com"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->session_id, SessionId::from(kSessionId));
    EXPECT_EQ(stored->extended_master_secret, row.ems);
    // The peer computed this value with libcrypto alone, so equality checks the client's key
    // exchange and derivation as well as what it stored.
    EXPECT_EQ(testing::to_vec(stored->master_secret.view()), peer.master_secret);
    // Ticket lifetimes are kept to a week at most.
    EXPECT_EQ(stored->lifetime, row.ticket ? 604800u : 0u);
    EXPECT_EQ(stored->ticket && !stored->ticket->empty(), row.ticket);

    ASSERT_TRUE(peer.feed(peer.seal(ContentType::ApplicationData, text_bytes("ping"))));
    // An empty application data record is legal. It must be accepted and add nothing, so the
    // readable bytes are still just ping.
    ASSERT_TRUE(peer.feed(peer.seal(ContentType::ApplicationData, {})));
    EXPECT_EQ(testing::to_vec(peer.common().plaintext_in.readable()), text_bytes("ping"));
  }
}

TEST(Tls12FullHandshake, ServerFinishedMustBeTheTwelveRightBytes) {
  // Both records are sealed correctly and open without error. With 11 bytes a right prefix is cut
  // short, with 13 all twelve right bytes are followed by a zero. Comparing just the common part
  // would accept either one.
  for (std::size_t length : {11u, 13u}) {
    SCOPED_TRACE(length);
    Tls12Peer peer;
    peer.run_full_flight(peer.server_hello());
    peer.take_client_flight(true);
    ASSERT_TRUE(peer.feed(kCcsRecord));
    auto finished = peer.feed(peer.server_finished(length));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), TlsError::decrypt_error());
    // The client switched its sending keys before its own Finished, so from then on its alerts are
    // encrypted.
    EXPECT_TRUE(sent_protected_alert(peer.common()));
  }
}

TEST(Tls12FullHandshake, PromisedTicketMissing) {
  Tls12Peer peer;
  ServerHelloPayload sh = peer.server_hello();
  sh.extensions->session_ticket = true;
  peer.run_full_flight(std::move(sh));
  peer.take_client_flight(true);
  // The ServerHello promised a ticket and none was sent, so a ChangeCipherSpec arrives where a
  // handshake message is due. Accepting it would skip the promised message.
  auto result = peer.feed(kCcsRecord);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TlsError::inappropriate_message({ContentType::Handshake},
                                                            ContentType::ChangeCipherSpec));
  EXPECT_TRUE(sent_protected_alert(peer.common()));
}

// ---- The server's flight refused ----

TEST(Tls12ServerFlight, Refusals) {
  // In these rows an empty alert means that the client returns the error without sending anything.
  struct Row {
    std::string name;
    std::function<Result(Tls12Peer&)> run;
    TlsError error;
    std::optional<AlertDescription> alert;
  };
  // ServerHello and Certificate, then `server_kx` and ServerHelloDone.
  const auto flight = [](std::function<Bytes(const Tls12Peer&)> server_kx) {
    return [server_kx](Tls12Peer& peer) -> Result {
      EXPECT_TRUE(peer.feed_handshake(peer.server_hello()));
      EXPECT_TRUE(
          peer.feed_handshake(Tls12CertificateChain{{OpaqueBytes::owned(Bytes(20, 0xCE))}}));
      auto kx = peer.feed_message(peer.server_kx(server_kx(peer)));
      // The client may refuse the key exchange at once or when ServerHelloDone arrives. Returning
      // early here lets a row state its error without caring which of the two it was.
      if (!kx) return kx;
      return peer.feed_handshake(ServerHelloDonePayload{});
    };
  };
  const auto misbehaved = [](PeerMisbehaved why) { return TlsError::peer_misbehaved(why); };
  const TlsError missing_kx = TlsError::invalid_message(InvalidMessage::Kind::MissingKeyExchange);
  const Row rows[] = {
      {"explicit prime curve", flight([](const Tls12Peer& p) {
         Bytes body = p.server_kx_body();
         // The first byte is the curve type; 0x01 announces explicit curve parameters instead of a
         // named group.
         body[0] = 0x01;
         return body;
       }),
       missing_kx, AlertDescription::DecodeError},
      {"one byte too many", flight([](const Tls12Peer& p) {
         // The body is complete without this byte, so the case fails unless the decoder insists on
         // using up all its input.
         return cat({p.server_kx_body(), {0x00}});
       }),
       missing_kx, AlertDescription::DecodeError},
      {"ECDSA suite signed with RSA-PSS", flight([](const Tls12Peer& p) {
         // The scheme has to fit the suite chosen in the ServerHello. An ECDSA suite rules out an
         // RSA signature whether or not the signature itself would verify.
         return p.server_kx_body(NamedGroup::X25519, SignatureScheme::RSA_PSS_SHA256);
       }),
       misbehaved(PeerMisbehaved::SignedKxWithWrongAlgorithm), std::nullopt},
      {"secp521r1",
       flight([](const Tls12Peer& p) { return p.server_kx_body(NamedGroup::secp521r1); }),
       misbehaved(PeerMisbehaved::SelectedUnofferedKxGroup), AlertDescription::IllegalParameter},
      {"X25519MLKEM768 is TLS 1.3 only",
       flight([](const Tls12Peer& p) { return p.server_kx_body(NamedGroup::X25519MLKEM768); }),
       misbehaved(PeerMisbehaved::SelectedUnofferedKxGroup), AlertDescription::IllegalParameter},
      {"CertificateStatus without status_request",
       [](Tls12Peer& peer) -> Result {
         EXPECT_TRUE(peer.feed_handshake(peer.server_hello()));
         EXPECT_TRUE(
             peer.feed_handshake(Tls12CertificateChain{{OpaqueBytes::owned(Bytes(20, 0xCE))}}));
         // The plain ServerHello does not acknowledge status_request, so after the certificate the
         // client accepts nothing but ServerKeyExchange.
         return peer.feed_handshake(CertificateStatusPayload{OpaqueBytes::owned({1, 2})});
       },
       TlsError::inappropriate_handshake_message({H::ServerKeyExchange}, H::CertificateStatus),
       AlertDescription::UnexpectedMessage},
      {"no certificates",
       [](Tls12Peer& peer) -> Result {
         EXPECT_TRUE(peer.feed_handshake(peer.server_hello()));
         // An empty chain passes as a message, and so does the key exchange after it. The refusal
         // comes with ServerHelloDone.
         EXPECT_TRUE(peer.feed_handshake(Tls12CertificateChain{}));
         EXPECT_TRUE(peer.feed_message(peer.server_kx(peer.server_kx_body())));
         return peer.feed_handshake(ServerHelloDonePayload{});
       },
       TlsError::no_certificates_presented(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tls12Peer peer;
    auto result = row.run(peer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error) << result.error().debug();
    // Comparing the whole list also catches an alert that should not have been sent.
    const auto expected =
        row.alert ? std::vector<Bytes>{plain_alert_record(*row.alert)} : std::vector<Bytes>{};
    EXPECT_EQ(testing::drain(peer.common()), expected);
  }
}

TEST(Tls12ServerFlight, StapledStatusIsOptionalOnceAcknowledged) {
  for (bool stapled : {false, true}) {
    SCOPED_TRACE(stapled);
    Tls12Peer peer;
    ServerHelloPayload sh = peer.server_hello();
    // The acknowledgement permits a CertificateStatus but does not promise one, so the client must
    // be ready for either message next.
    sh.extensions->status_request = true;
    ASSERT_TRUE(peer.feed_handshake(std::move(sh)));
    ASSERT_TRUE(peer.feed_handshake(Tls12CertificateChain{{OpaqueBytes::owned(Bytes(20, 0xCE))}}));
    ASSERT_NE(dynamic_cast<Tls12AwaitStatusOrServerKx*>(peer.state()), nullptr);
    if (stapled) {
      ASSERT_TRUE(peer.feed_handshake(CertificateStatusPayload{OpaqueBytes::owned({1, 2, 3})}));
      auto* waiting = dynamic_cast<Tls12AwaitServerKx*>(peer.state());
      ASSERT_NE(waiting, nullptr);
      // The response is kept with the server's certificate details and must arrive there
      // unchanged.
      EXPECT_EQ(waiting->server_cert.ocsp_response, (Bytes{1, 2, 3}));
    }
    ASSERT_TRUE(peer.feed_message(peer.server_kx(peer.server_kx_body())));
    // With or without the status, the handshake meets again in the same state.
    EXPECT_NE(dynamic_cast<Tls12AwaitServerDoneOrCertRequest*>(peer.state()), nullptr);
  }
}

// ---- Resumption ----

// A stored session for example.com under the peer's suite, taken by the next
// connection's hello.
void store_session(TlsClientConfig& config, bool ems, Bytes master) {
  // The suite must be one the provider has, as the entry stores a pointer to its TLS 1.2
  // description.
  const auto suite = find_cipher_suite(config.crypto_provider->cipher_suites, testing::kPeerSuite);
  // There is no ticket, so the session can be resumed by its id alone. It was made 60 seconds
  // before the time FixedClock reports, and a lifetime of 0 does not keep the client from offering
  // it.
  config.session_store->store_tls12_session(
      *ServerName::parse("example.com"),
      Tls12SessionValue{
          .suite = suite->tls12(),
          .session_id = SessionId::from(kSessionId),
          .extended_master_secret = ems,
          .ticket = nullptr,
          .master_secret = crypto::SecretBytes(master),
          .made_at = 1'700'000'000 - 60,
          .lifetime = 0,
          .server_cert_chain = std::make_shared<const CertificateChain>(),
          .server_cert_verifier = config.server_cert_verifier,
          .client_cert_resolver = config.client_cert_resolver,
      });
}

TEST(Tls12Resumption, ServerHelloDecides) {
  struct Row {
    std::string name;
    std::function<void(ServerHelloPayload&)> change;
    bool require_ems;
    std::optional<TlsError> error;
    std::optional<AlertDescription> alert;
    bool expect_full = false;
  };
  // The stored session used the extended master secret and the peer's usual suite, and the
  // ServerHello must agree with both to resume it. In the third row two rules are broken at once,
  // and the expected error fixes which one is reported.
  const Row rows[] = {
      {"varied suite",
       [](auto& sh) { sh.cipher_suite = CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384; },
       false, TlsError::peer_misbehaved(PeerMisbehaved::ResumptionOfferedWithVariedCipherSuite),
       std::nullopt},
      {"varied extended master secret",
       [](auto& sh) { sh.extensions->extended_master_secret = false; }, false,
       TlsError::peer_misbehaved(PeerMisbehaved::ResumptionOfferedWithVariedEms), std::nullopt},
      {"required extended master secret checked first",
       [](auto& sh) { sh.extensions->extended_master_secret = false; }, true,
       TlsError::peer_incompatible(PeerIncompatible::Kind::ExtendedMasterSecretExtensionRequired),
       AlertDescription::HandshakeFailure},
      {"another session id: a full handshake",
       [](auto& sh) { sh.session_id = SessionId::from(Bytes(32, 0x11)); }, false, std::nullopt,
       std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = testing::tls12_test_config();
    config->require_extended_master_secret = row.require_ems;
    // Must come before the peer, whose constructor makes the client look for a session to offer.
    store_session(*config, true, Bytes(48, 0x33));
    Tls12Peer peer(config);
    // Shows that the session was really offered. Without this the rows would be testing an
    // ordinary full handshake.
    ASSERT_EQ(peer.hello.session_id, SessionId::from(kSessionId));
    ServerHelloPayload sh = peer.server_hello();
    row.change(sh);
    auto result = peer.feed_handshake(std::move(sh));
    if (row.expect_full) {
      ASSERT_TRUE(result);
      // A different id means that the server declined to resume, which is allowed: the client
      // drops the offer and waits for a certificate.
      EXPECT_NE(dynamic_cast<Tls12AwaitCertificate*>(peer.state()), nullptr);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *row.error) << result.error().debug();
    const auto expected =
        row.alert ? std::vector<Bytes>{plain_alert_record(*row.alert)} : std::vector<Bytes>{};
    EXPECT_EQ(testing::drain(peer.common()), expected);
  }
}

TEST(Tls12Resumption, ClientFinishedFollowsTheServers) {
  auto config = testing::tls12_test_config();
  store_session(*config, true, Bytes(48, 0x33));
  Tls12Peer peer(config);
  // The unchanged ServerHello carries the id the client offered, and that is how a TLS 1.2 server
  // accepts the resumption.
  ASSERT_TRUE(peer.feed_handshake(peer.server_hello()));
  EXPECT_EQ(peer.data().handshake_kind, HandshakeKind::Resumed);
  ASSERT_NE(dynamic_cast<Tls12AwaitChangeCipherSpec*>(peer.state()), nullptr);
  // In a resumed handshake the server finishes first, so the client must stay silent until it has
  // seen that Finished.
  EXPECT_TRUE(testing::drain(peer.common()).empty());

  // The secret comes from the stored session, but cut_key_block mixes in the randoms of this
  // connection, so the traffic keys are new.
  peer.master_secret = Bytes(48, 0x33);
  peer.cut_key_block();
  ASSERT_TRUE(peer.feed(kCcsRecord));
  // Covers ClientHello and ServerHello only, as there were no other handshake messages.
  auto finished = peer.feed(peer.server_finished());
  ASSERT_TRUE(finished) << finished.error().debug();
  ASSERT_NE(dynamic_cast<Tls12Traffic*>(peer.state()), nullptr);
  const auto records = testing::drain(peer.common());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], kCcsRecord);
  // server_finished has put its own message into the transcript, so this checks that the client's
  // Finished covers the server's as well.
  peer.expect_client_finished(records[1]);
}

TEST(Tls12Resumption, UnreadableRecordForgetsTheSession) {
  auto config = testing::tls12_test_config();
  store_session(*config, true, Bytes(48, 0x33));
  Tls12Peer peer(config);
  ASSERT_TRUE(peer.feed_handshake(peer.server_hello()));
  ASSERT_TRUE(peer.feed(kCcsRecord));
  // The server's keys are not ours: its Finished cannot be opened.
  peer.master_secret = Bytes(48, 0x44);
  // Keys cut from a different secret make the tag check fail in the client, before it gets to look
  // at any verify data.
  peer.cut_key_block();
  auto result = peer.feed(peer.server_finished());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TlsError::decrypt_error());
  // The session must be gone from the store. Otherwise the next connection would offer the same
  // secret and could fail in the same way again.
  EXPECT_FALSE(config->session_store->tls12_session_for(*ServerName::parse("example.com")));
}

// ---- Traffic ----

TEST(Tls12Traffic, ExporterAndHandOver) {
  Tls12Peer peer;
  peer.run_full_flight(peer.server_hello());
  peer.take_client_flight(true);
  ASSERT_TRUE(peer.feed(kCcsRecord));
  ASSERT_TRUE(peer.feed(peer.server_finished()));
  HandshakeState* state = peer.state();
  ASSERT_NE(state, nullptr);

  // The exporter seed takes the client's random first, the order of the master secret and not that
  // of the key block.
  const Bytes randoms =
      cat({testing::to_vec(peer.hello.random), testing::to_vec(peer.server_random)});
  Bytes without(20), empty(20);
  ASSERT_TRUE(state->export_keying_material(without, text_bytes("EXPORTER-test"), std::nullopt));
  // A context that is present but empty is not the same as none. Its two-byte length of zero still
  // goes into the seed, making it 66 bytes instead of 64, so the two outputs differ.
  ASSERT_TRUE(state->export_keying_material(empty, text_bytes("EXPORTER-test"), ByteSpan()));
  EXPECT_EQ(without, testing::tls12_prf(peer.master_secret, "EXPORTER-test", randoms, 20));
  EXPECT_EQ(empty, testing::tls12_prf(peer.master_secret, "EXPORTER-test",
                                      cat({randoms, {0x00, 0x00}}), 20));

  auto* traffic = dynamic_cast<Tls12Traffic*>(state);
  ASSERT_NE(traffic, nullptr);
  // The base state class serves both protocol versions, so TLS 1.3 operations can be called on
  // this state. They must return an error and leave the connection as it is.
  EXPECT_EQ(traffic->update_secrets(TrafficDirection::Transmit).error(),
            TlsError::general("TLS 1.2 connections do not support traffic secret updates"));
  HandshakeContext cx{peer.common(), nullptr};
  EXPECT_EQ(traffic->handle_new_session_ticket(cx, Tls13NewSessionTicketPayload{}).error(),
            TlsError::general("TLS 1.2 session tickets may not be sent once the handshake has "
                              "completed"));
  // Handing out the traffic secrets has to be enabled, and the test configuration does not do
  // that.
  EXPECT_EQ(traffic->take_traffic_secrets(peer.common()).error(),
            TlsError::general("secret extraction is not enabled"));
}

}  // namespace
}  // namespace tarnix::tls
