// What the connection core does with each message it cuts out: alerts and
// the peer's closure, middlebox ChangeCipherSpec, renegotiation requests,
// undecodable messages, the state's answers; the QUIC entry; and the helpers
// the asynchronous adapter drives it with.

#include <gtest/gtest.h>

#include "intake_fixture.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;
using A = AlertDescription;

// Takes the level as a raw byte, 1 for warning and 2 for fatal, as it stands on the wire.
Bytes alert_payload(std::uint8_t level, A description) {
  return {level, to_code(description)};
}

// Calls `handle_alert` directly on a bare common state, so the result, the queued alerts and the
// closure flag are checked without records or a handshake state.
TEST(HandleAlert, FollowsTheLevelAndVersionRules) {
  struct Case {
    const char* name;
    std::optional<ProtocolVersion> version;
    // Separates a finished handshake from a running one: with it set, close_notify is a normal
    // closure; without it, TLS 1.3 treats the same alert as an error and TLS 1.2 lets it pass
    // without closing.
    bool app_data_receivable;
    // Received in order; all but the last must pass.
    std::vector<AlertMessagePayload> alerts;
    std::optional<TlsError> error;  // of the last
    std::vector<Bytes> sent;
    bool closed = false;
  };
  const auto warning = [](A d) { return AlertMessagePayload{AlertLevel::Warning, d}; };
  const auto fatal_alert = [](A d) { return AlertMessagePayload{AlertLevel::Fatal, d}; };
  const auto tls12 = ProtocolVersion::TLSv1_2;
  const auto tls13 = ProtocolVersion::TLSv1_3;
  // Four and five stand on either side of the limit: the fourth tolerated warning still passes and
  // the fifth fails. TLS 1.3 tolerates only user_canceled among these, so its lists use that
  // alert.
  const std::vector<AlertMessagePayload> four_12(4, warning(A::UnrecognisedName));
  const std::vector<AlertMessagePayload> five_12(5, warning(A::UnrecognisedName));
  const std::vector<AlertMessagePayload> four_13(4, warning(A::UserCanceled));
  const std::vector<AlertMessagePayload> five_13(5, warning(A::UserCanceled));
  // The first case shows the order of the checks. Its close_notify would count as a clean closure
  // at this point, but the unknown level 3 is rejected first, with illegal_parameter. Reaching the
  // warning limit or receiving a fatal alert queues no alert in reply.
  const Case cases[] = {
      {"unknown level",
       tls13,
       true,
       {{static_cast<AlertLevel>(3), A::CloseNotify}},
       TlsError::alert_received(A::CloseNotify),
       {fatal(A::IllegalParameter)}},
      {"close_notify after the handshake", tls13, true, {warning(A::CloseNotify)}, {}, {}, true},
      {"fatal close_notify after the handshake",
       tls12,
       true,
       {fatal_alert(A::CloseNotify)},
       {},
       {},
       true},
      {"close_notify during a TLS 1.3 handshake",
       tls13,
       false,
       {warning(A::CloseNotify)},
       TlsError::alert_received(A::CloseNotify),
       {fatal(A::DecodeError)}},
      {"close_notify during a TLS 1.2 handshake", tls12, false, {warning(A::CloseNotify)}, {}, {}},
      {"fatal alert",
       tls13,
       false,
       {fatal_alert(A::HandshakeFailure)},
       TlsError::alert_received(A::HandshakeFailure),
       {}},
      {"four TLS 1.2 warnings", tls12, true, four_12, {}, {}},
      {"fifth TLS 1.2 warning",
       tls12,
       true,
       five_12,
       misbehaved(PeerMisbehaved::TooManyWarningAlertsReceived),
       {}},
      {"four user_canceled under TLS 1.3", tls13, false, four_13, {}, {}},
      {"fifth user_canceled under TLS 1.3",
       tls13,
       false,
       five_13,
       misbehaved(PeerMisbehaved::TooManyWarningAlertsReceived),
       {}},
      {"other TLS 1.3 warning",
       tls13,
       true,
       {warning(A::UnrecognisedName)},
       TlsError::alert_received(A::UnrecognisedName),
       {fatal(A::DecodeError)}},
      {"warning before the version is known",
       std::nullopt,
       false,
       {warning(A::UnrecognisedName)},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per case starts the warning count at zero, so the cases do not influence one
    // another.
    TlsCommonState common;
    common.negotiated_version = c.version;
    common.app_data_receivable = c.app_data_receivable;
    // Plays the alerts that must pass, for example the first four of five. The last one is judged
    // on its own below, so a case needs at least one alert.
    for (std::size_t i = 0; i + 1 < c.alerts.size(); ++i)
      ASSERT_TRUE(handle_alert(common, c.alerts[i]));
    const auto last = handle_alert(common, c.alerts.back());
    if (c.error) {
      EXPECT_EQ(last, std::unexpected(*c.error));
    } else {
      EXPECT_TRUE(last);
    }
    // The queue is drained only after the last alert, so a reply wrongly queued for an earlier,
    // tolerated alert would show up here too.
    EXPECT_EQ(drain(common), c.sent);
    EXPECT_EQ(common.close_notify_received, c.closed);
  }
}

TEST_F(IntakeTest, FatalAlertEndsTheConnectionAndStaysItsError) {
  negotiate_tls12();
  const auto failed = feed(record(ContentType::Alert, alert_payload(2, A::BadCertificate)));
  EXPECT_EQ(failed, std::unexpected(TlsError::alert_received(A::BadCertificate)));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(core.input().used(), 0u);
  // The core keeps the first error and returns it again. The valid application data record sent
  // here never reaches the state.
  EXPECT_EQ(feed(record(ContentType::ApplicationData, {1})), failed);
  EXPECT_TRUE(script.received.empty());
}

TEST_F(IntakeTest, BytesAfterCloseNotifyAreDropped) {
  negotiate_tls13();
  core.common().app_data_receivable = true;
  // Records, then bytes that are no record at all.
  auto io = feed(cat({record(ContentType::ApplicationData, {1}),
                      record(ContentType::Alert, alert_payload(1, A::CloseNotify)),
                      record(ContentType::ApplicationData, {2}), hex("ff ff ff")}));
  ASSERT_TRUE(io);
  EXPECT_TRUE(io->peer_closed);
  // Only the record before close_notify was delivered. The ff bytes would fail the content type
  // check if they were parsed, so the success above shows that nothing behind the closure is
  // looked at.
  EXPECT_EQ(script.received.size(), 1u);
  EXPECT_EQ(core.input().used(), 0u);
  EXPECT_FALSE(core.wants_read());

  // Nothing more is read from the transport.
  const Bytes more = record(ContentType::ApplicationData, {3});
  ScriptedReader reader{more};
  // Reports 0, just like end of input, without calling the reader.
  EXPECT_EQ(core.read_tls(reader), 0u);
  EXPECT_EQ(reader.calls, 0u);
}

// Under TLS 1.3, until application data is receivable, the core swallows up to two
// ChangeCipherSpec records itself. Otherwise the state gets them, and no limit applies to the
// three sent under TLS 1.2.
TEST_F(IntakeTest, MiddleboxChangeCipherSpec) {
  const Bytes ccs = record(ContentType::ChangeCipherSpec, {1});
  struct Case {
    const char* name;
    bool tls13;
    bool app_data_receivable;
    std::vector<Bytes> records;
    std::optional<TlsError> error;
    std::vector<Bytes> sent;
    // How many messages reached the scripted state. Dropped records do not count.
    std::size_t received;
  };
  // One error serves both failures; only the alert tells them apart. A wrong payload is answered
  // with unexpected_message, while a third well-formed record fails silently.
  const auto illegal = misbehaved(PeerMisbehaved::IllegalMiddleboxChangeCipherSpec);
  const Case cases[] = {
      {"two are dropped", true, false, {ccs, ccs}, {}, {}, 0},
      {"the third fails without alert", true, false, {ccs, ccs, ccs}, illegal, {}, 0},
      {"a bad payload",
       true,
       false,
       {record(ContentType::ChangeCipherSpec, {2})},
       illegal,
       {fatal(A::UnexpectedMessage)},
       0},
      {"a long payload",
       true,
       false,
       {record(ContentType::ChangeCipherSpec, {1, 1})},
       illegal,
       {fatal(A::UnexpectedMessage)},
       0},
      {"after the handshake the state judges it", true, true, {ccs}, {}, {}, 1},
      {"TLS 1.2 hands it to the state", false, false, {ccs, ccs, ccs}, {}, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These locals hide the fixture's members of the same names. Both the count of dropped records
    // and a stored error live in the core, so each case needs its own. The script is declared
    // first because the core's state holds a reference to it.
    Script script;
    TlsConnectionCore core;
    // Must be set before processing: the state compares the context it is handed with this
    // pointer.
    script.common = &core.common();
    core.install_state(std::make_unique<ScriptedState>(script));
    core.common().negotiated_version =
        c.tls13 ? ProtocolVersion::TLSv1_3 : ProtocolVersion::TLSv1_2;
    core.common().app_data_receivable = c.app_data_receivable;
    // All records are buffered first, so a single processing call has to work through them in
    // order.
    for (const Bytes& r : c.records)
      core.input().append(r);
    auto processed = core.process_records();
    if (c.error) {
      EXPECT_EQ(processed, std::unexpected(*c.error));
    } else {
      EXPECT_TRUE(processed);
    }
    EXPECT_EQ(drain(core.common()), c.sent);
    EXPECT_EQ(script.received.size(), c.received);
  }
}

TEST_F(IntakeTest, UndecodableMessagesGetTheAlertOfTheirReason) {
  using K = InvalidMessage::Kind;
  // A ServerHello with this random is decoded as a HelloRetryRequest, which is what makes its
  // unknown extension an error of the retry kind.
  const Bytes hrr_random = hex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
  struct Case {
    const char* name;
    Bytes record;
    InvalidMessage error;
    A alert;
  };
  // The lengths are consistent, so decoding fails for the named reason only. In the duplicate case
  // the body is 10 bytes: a 2-byte list length of 8, then two empty extensions of type 0 at 4
  // bytes each. The retry body is 2 + 32 + 10 = 44 = 0x2c bytes.
  const Case cases[] = {
      {"ServerHelloDone with a body", handshake_record(hex("0e 00 00 01 00")),
       InvalidMessage::trailing_data("ServerHelloDone"), A::DecodeError},
      {"HelloRetryRequest type", handshake_record(hex("06 00 00 00")),
       InvalidMessage::unexpected_message("HelloRetryRequest"), A::DecodeError},
      {"duplicate extension", handshake_record(hex("08 00 00 0a 00 08 00 00 00 00 00 00 00 00")),
       InvalidMessage::duplicate_extension(ExtensionType::ServerName), A::IllegalParameter},
      {"unknown retry extension",
       handshake_record(
           cat({hex("02 00 00 2c 03 03"), hrr_random, hex("00 13 01 00 00 04 12 34 00 00")})),
       K::UnknownHelloRetryRequestExtension, A::UnsupportedExtension},
      {"alert with a third byte", record(ContentType::Alert, hex("01 00 00")),
       InvalidMessage::trailing_data("AlertMessagePayload"), A::DecodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    TlsConnectionCore core;
    script.common = &core.common();
    core.install_state(std::make_unique<ScriptedState>(script));
    core.input().append(c.record);
    EXPECT_EQ(core.process_records(), std::unexpected(TlsError::invalid_message(c.error)));
    // Exactly one fatal alert is queued, and the state never sees the message.
    EXPECT_EQ(drain(core.common()), (std::vector<Bytes>{fatal(c.alert)}));
    EXPECT_TRUE(script.received.empty());
  }
}

// Here the message decodes, but the state rejects it. The core derives the alert from the kind of
// error returned and adds none for other errors.
TEST_F(IntakeTest, InappropriateMessagesAreAnsweredWithUnexpectedMessage) {
  struct Case {
    const char* name;
    TlsError error;
    std::vector<Bytes> sent;
  };
  const Case cases[] = {
      {"inappropriate message",
       TlsError::inappropriate_message({ContentType::Handshake}, ContentType::ApplicationData),
       {fatal(A::UnexpectedMessage)}},
      {"inappropriate handshake message",
       TlsError::inappropriate_handshake_message({HandshakeType::ServerHello},
                                                 HandshakeType::Finished),
       {fatal(A::UnexpectedMessage)}},
      // The state sent whatever alert it wanted itself.
      {"other error", misbehaved(PeerMisbehaved::BadCertChainExtensions), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    TlsConnectionCore core;
    script.common = &core.common();
    core.install_state(std::make_unique<ScriptedState>(script));
    // The state gives this error once and then clears it, so it would accept a second message.
    // That only one is recorded below shows the core stopped after the failure.
    script.fail_next = c.error;
    core.input().append(cat({handshake_record(finished(4)), handshake_record(finished(5))}));
    EXPECT_EQ(core.process_records(), std::unexpected(c.error));
    EXPECT_EQ(drain(core.common()), c.sent);
    EXPECT_EQ(script.received.size(), 1u);
    // A failing state is not asked to turn itself into an owned one.
    EXPECT_EQ(script.owned, 0);
    // The failing message's record is gone; the next one stays unread.
    EXPECT_EQ(to_vec(core.input().filled()), handshake_record(finished(5)));
  }
}

TEST_F(IntakeTest, RenegotiationRequestIsRefusedOnceThenFails) {
  negotiate_tls12();
  core.common().app_data_receivable = true;
  const Bytes hello_request = handshake_record(hex("00 00 00 00"));
  ASSERT_TRUE(feed(hello_request));
  // Reading the sent records also empties the queue, so the later check sees only what the second
  // request caused.
  EXPECT_EQ(sent(), (std::vector<Bytes>{alert_record(AlertLevel::Warning, A::NoRenegotiation)}));
  // The refusal is a warning, so the connection stays usable. Only the second request ends it, and
  // without a further alert.
  EXPECT_FALSE(core.common().final_alert_sent);
  EXPECT_TRUE(script.received.empty());
  EXPECT_EQ(feed(hello_request),
            std::unexpected(misbehaved(PeerMisbehaved::TooManyRenegotiationRequests)));
  EXPECT_TRUE(sent().empty());
}

TEST_F(IntakeTest, HelloRequestGoesToTheStateUnderTls13OrDuringTheHandshake) {
  negotiate_tls12();
  ASSERT_TRUE(feed(handshake_record(hex("00 00 00 00"))));
  negotiate_tls13();
  core.common().app_data_receivable = true;
  ASSERT_TRUE(feed(handshake_record(hex("00 00 00 00"))));
  EXPECT_EQ(script.received.size(), 2u);
  EXPECT_TRUE(sent().empty());
}

class QuicIntakeTest : public IntakeTest {
 protected:
  QuicIntakeTest() : IntakeTest(TransportProtocol::Quic) {}
};

// The first message is 4 + 30 = 34 bytes and arrives in three pieces. The last piece also carries
// the whole second message, so one call must deliver both.
TEST_F(QuicIntakeTest, JoinsHandshakeBytesWithoutRecords) {
  const Bytes first = finished(30);
  const Bytes second = finished(3);
  // Two bytes end inside the 4-byte message header, so not even the length is known yet.
  ASSERT_TRUE(core.quic_read_handshake(slice(first, 0, 2)));
  EXPECT_FALSE(core.common().handshake_aligned);
  // Completes the header but only 16 of the 30 body bytes, so the message still has to wait.
  ASSERT_TRUE(core.quic_read_handshake(slice(first, 2, 20)));
  EXPECT_TRUE(script.received.empty());
  ASSERT_TRUE(core.quic_read_handshake(cat({slice(first, 20, first.size()), second})));
  // The messages are marked TLS 1.3 although this test never sets a negotiated version.
  EXPECT_EQ(script.received, (std::vector{handshake_received(first, ProtocolVersion::TLSv1_3),
                                          handshake_received(second, ProtocolVersion::TLSv1_3)}));
  EXPECT_TRUE(core.common().handshake_aligned);
  EXPECT_EQ(core.input().used(), 0u);
}

TEST_F(QuicIntakeTest, OversizedMessageFailsTheCallButNotTheConnection) {
  // The header declares 0x010000 = 65536 body bytes and is refused on its own, before any body
  // arrives. The error is returned but not stored, and no alert is left for QUIC.
  EXPECT_EQ(core.quic_read_handshake(hex("14 01 00 00")),
            std::unexpected(invalid(InvalidMessage::Kind::HandshakePayloadTooLarge)));
  EXPECT_EQ(core.error(), nullptr);
  EXPECT_EQ(core.common().quic_alert, std::nullopt);
}

TEST_F(QuicIntakeTest, StateErrorsFailTheConnectionAndReportTheirAlertToQuic) {
  script.fail_next = TlsError::inappropriate_handshake_message({HandshakeType::ServerHello},
                                                               HandshakeType::Finished);
  const auto failed = core.quic_read_handshake(finished(1));
  ASSERT_FALSE(failed);
  // Over QUIC the alert is left in this field for the transport to pick up instead of being queued
  // as a record.
  EXPECT_EQ(core.common().quic_alert, A::UnexpectedMessage);
  EXPECT_TRUE(core.common().tls_out.empty());
  // The scripted error was used up by the first call, so this one comes from the core's stored
  // error.
  EXPECT_EQ(core.quic_read_handshake(finished(1)), failed);
}

TEST_F(IntakeTest, WritingPlaintextRenewsKeysOnlyWhenSomethingWasOffered) {
  ChunkQueue pending(16384);
  core.common().key_renewal_requested = true;
  // With no buffers offered, the renewal request stays pending for a later write.
  EXPECT_EQ(core.write_plaintext({}, pending), 0u);
  EXPECT_EQ(script.key_updates, 0);
  EXPECT_TRUE(core.common().key_renewal_requested);

  // Before the handshake allows sending, plaintext waits in `pending`.
  const Bytes a = text_bytes("abc");
  const Bytes b = text_bytes("defg");
  const ByteSpan buffers[] = {a, b};
  EXPECT_EQ(core.write_plaintext(buffers, pending), 7u);
  EXPECT_EQ(pending.queued_len(), 7u);
  // The first write that offers bytes asks the state for a key update and clears the request, even
  // though the bytes themselves only go to `pending`.
  EXPECT_EQ(script.key_updates, 1);
  EXPECT_FALSE(core.common().key_renewal_requested);

  core.common().may_send_application_data = true;
  core.common().record_layer.install_encrypter(std::make_unique<TaggingEncrypter>(), 1000);
  const ByteSpan one[] = {a};
  EXPECT_EQ(core.write_plaintext(one, pending), 3u);
  // Only "abc" goes out, with sequence number 0 as the first protected record. The seven bytes put
  // in `pending` earlier are not sent by this call.
  EXPECT_EQ(sent(), (std::vector<Bytes>{tagged_record(ContentType::ApplicationData, a, 0)}));
  EXPECT_EQ(script.key_updates, 1);
}

TEST_F(IntakeTest, AdapterHelpersMoveBytesInBothDirections) {
  // Received plaintext comes out across chunks.
  core.common().plaintext_in.append(text_bytes("hello "));
  core.common().plaintext_in.append(text_bytes("world"));
  // Unread plaintext holds back further reading until the application has taken it.
  EXPECT_FALSE(core.wants_read());
  Bytes out(8);
  // Fills the output from both chunks, 6 bytes of the first and 2 of the second. The next call
  // returns the 3 left over, and an empty queue gives 0.
  EXPECT_EQ(core.read_plaintext(out), 8u);
  EXPECT_EQ(out, text_bytes("hello wo"));
  EXPECT_EQ(core.read_plaintext(out), 3u);
  EXPECT_EQ(core.read_plaintext(out), 0u);
  EXPECT_TRUE(core.wants_read());

  // Queued records are written; during the handshake nothing is read before
  // they are.
  tls_send_message(core.common(), TlsMessage{ProtocolVersion::TLSv1_2, ChangeCipherSpecPayload{}},
                   false);
  EXPECT_TRUE(core.wants_write());
  EXPECT_FALSE(core.wants_read());
  Bytes written;
  auto writer =
      [&](std::span<const ByteSpan> slices) -> std::expected<std::size_t, std::error_code> {
    for (ByteSpan s : slices)
      written.insert(written.end(), s.begin(), s.end());
    // Returns the running total, which equals the bytes taken by this call because `written`
    // starts empty and the writer is used for one write.
    return written.size();
  };
  // The 5-byte record header plus the single payload byte of ChangeCipherSpec.
  EXPECT_EQ(core.write_tls(writer), 6u);
  EXPECT_EQ(written, record(ContentType::ChangeCipherSpec, {1}));
  EXPECT_FALSE(core.wants_write());
  EXPECT_TRUE(core.wants_read());

  // Too much unread plaintext stops reading.
  core.common().plaintext_in.append(Bytes(16385, 0));
  const Bytes nothing;
  ScriptedReader reader{nothing};
  auto refused = core.read_tls(reader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TlsReadError::Kind::PlaintextBufferFull);
  EXPECT_EQ(refused.error().text(), "received plaintext buffer full");
  // The refusal comes before the reader is called, so no transport bytes are taken and lost.
  EXPECT_EQ(reader.calls, 0u);
}

}  // namespace
}  // namespace tarnix::tls
