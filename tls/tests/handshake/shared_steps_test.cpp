// The steps many handshake states share: the middlebox ChangeCipherSpec, the
// unexpected-message errors, and the checks of the server's answers.

#include <gtest/gtest.h>

#include "tls/handshake/handshake_state.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using testing::all_out;

// Each test calls the shared step functions directly on a bare TlsCommonState, with no running
// connection, and compares the value returned and the bytes left to send. all_out gives those
// bytes, so a refused answer over TCP shows up twice, as an error and as an alert record. QUIC
// carries TLS without TLS records, so for it the tests expect no output bytes and look at fields
// of the state instead.
TEST(SharedSteps, FakeChangeCipherSpecGoesOutOnceAndNeverOverQuic) {
  TlsCommonState tcp;
  bool sent = false;
  emit_fake_ccs(sent, tcp);
  emit_fake_ccs(sent, tcp);
  // A record is a type, two version bytes, a two-byte length and the body. Here 20 is
  // ChangeCipherSpec and the body is the single byte 1. The second call adds nothing, because the
  // flag passed to both remembers the first.
  EXPECT_EQ(all_out(tcp), (Bytes{20, 3, 3, 0, 1, 1}));

  TlsCommonState quic(TransportProtocol::Quic);
  bool quic_sent = false;
  emit_fake_ccs(quic_sent, quic);
  EXPECT_FALSE(quic_sent);
  EXPECT_TRUE(quic.quic_handshake_queue.empty());
}

TEST(SharedSteps, UnexpectedMessagesNameWhatCameAndWhatWasExpected) {
  auto finished = handshake_message_body(FinishedPayload{OpaqueBytes::owned({1})});
  auto error = inappropriate_handshake_message(
      finished, {ContentType::Handshake},
      {HandshakeType::Certificate, HandshakeType::CertificateRequest});
  EXPECT_EQ(error.display(),
            "received unexpected handshake message: got Finished when expecting Certificate or "
            "CertificateRequest");

  auto hrr = handshake_message_body(HelloRetryRequest{});
  EXPECT_EQ(
      inappropriate_handshake_message(hrr, {}, {HandshakeType::ServerHello}).display(),
      "received unexpected handshake message: got HelloRetryRequest when expecting ServerHello");

  MessageBody ccs = ChangeCipherSpecPayload{};
  EXPECT_EQ(
      inappropriate_handshake_message(ccs, {ContentType::Handshake}, {HandshakeType::Finished}),
      TlsError::inappropriate_message({ContentType::Handshake}, ContentType::ChangeCipherSpec));
  // Joined handshake bytes hold no decoded message, yet they must still be reported as Handshake
  // content.
  MessageBody joined = HandshakeBytes{OpaqueBytes::owned({1, 0, 0, 0})};
  EXPECT_EQ(
      inappropriate_message(joined, {ContentType::ApplicationData}),
      TlsError::inappropriate_message({ContentType::ApplicationData}, ContentType::Handshake));
}

TEST(SharedSteps, HalfReceivedHandshakeMessageBeforeAKeyChange) {
  TlsCommonState common;
  EXPECT_TRUE(check_handshake_aligned(common));
  // A false flag stands for a handshake message of which a part is still waiting. Changing keys at
  // that point would split the message between two key epochs.
  common.handshake_aligned = false;
  EXPECT_EQ(
      check_handshake_aligned(common),
      std::unexpected(TlsError::peer_misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment)));
  // The alert body 2, 10 means fatal, unexpected_message.
  EXPECT_EQ(all_out(common), (Bytes{21, 3, 3, 0, 2, 2, 10}));
}

TEST(SharedSteps, AlpnSelection) {
  const std::vector<Bytes> offered = {{'h', '2'}, {'h', 't', 't', 'p', '/', '1', '.', '1'}};
  struct Case {
    std::string_view name;
    TransportProtocol protocol;
    std::vector<Bytes> offered;
    std::optional<Bytes> selected;
    std::expected<void, TlsError> expected;
    Bytes alert;
  };
  const std::vector<Case> cases = {
      {"offered protocol", TransportProtocol::Tcp, offered, Bytes{'h', '2'}, {}, {}},
      {"unoffered protocol",
       TransportProtocol::Tcp,
       offered,
       Bytes{'h', '3'},
       std::unexpected(
           TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedApplicationProtocol)),
       {21, 3, 3, 0, 2, 2, 47}},
      {"none selected over TCP", TransportProtocol::Tcp, offered, std::nullopt, {}, {}},
      {"none selected over QUIC",
       TransportProtocol::Quic,
       offered,
       std::nullopt,
       std::unexpected(TlsError::no_application_protocol()),
       {}},
      {"nothing offered over QUIC", TransportProtocol::Quic, {}, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsCommonState common(c.protocol);
    EXPECT_EQ(check_alpn_selection(common, c.offered, c.selected, true), c.expected);
    // The selection is recorded even when it is refused, as the h3 row shows.
    EXPECT_EQ(common.alpn_protocol, c.selected);
    EXPECT_EQ(all_out(common), c.alert);
    // Over QUIC the alert is left in quic_alert instead of being written as a record, so the
    // failing row expects no bytes.
    if (c.protocol == TransportProtocol::Quic && !c.expected) {
      EXPECT_EQ(common.quic_alert, AlertDescription::NoApplicationProtocol);
    }
  }
}

TEST(SharedSteps, ServerCertificateType) {
  TlsCommonState common;
  EXPECT_EQ(check_server_certificate_type(common, false, std::nullopt), std::nullopt);
  EXPECT_EQ(check_server_certificate_type(common, true, CertificateType::RawPublicKey),
            CertificateType::RawPublicKey);
  EXPECT_EQ(check_server_certificate_type(common, true, CertificateType::X509),
            std::unexpected(TlsError::peer_incompatible(
                PeerIncompatible::Kind::IncorrectCertificateTypeExtension)));
  // The three calls share one state, so finding a single alert (2, 40: fatal, handshake_failure)
  // also shows that the two accepted answers sent none.
  EXPECT_EQ(all_out(common), (Bytes{21, 3, 3, 0, 2, 2, 40}));
}

}  // namespace
}  // namespace tarnix::tls
