// Record intake: records cut out of the input buffer however the reads split
// them, handshake messages joined across records, the framing and opening
// failures with their alerts, the empty-record and trial-decryption limits,
// and a failed connection staying failed.

#include <gtest/gtest.h>

#include "intake_fixture.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;
using K = InvalidMessage::Kind;

// Two messages in one record, one message over three records, application
// data and a ChangeCipherSpec (a TLS 1.2 one, for the state).
struct Stream {
  // finished(n) gives a 4-byte message header and n body bytes, so message_a is 14 bytes long and
  // message_c is 44.
  Bytes message_a = finished(10);
  Bytes message_b = hex("0e 00 00 00");
  Bytes message_c = finished(40);
  // message_c is cut at 7 and 27 into pieces of 7, 20 and 17 bytes. The first piece already holds
  // the 4-byte header, so the joiner knows the size while most of the body is still to come.
  Bytes bytes =
      cat({handshake_record(cat({message_a, message_b})), handshake_record(slice(message_c, 0, 7)),
           handshake_record(slice(message_c, 7, 27)),
           handshake_record(slice(message_c, 27, message_c.size())),
           record(ContentType::ApplicationData, text_bytes("hello")),
           record(ContentType::ChangeCipherSpec, {1})});
  // Six records give five entries: the first record yields two messages, and the three records of
  // message_c yield one.
  std::vector<Received> expected = {
      handshake_received(message_a),
      handshake_received(message_b),
      handshake_received(message_c),
      {ContentType::ApplicationData, ProtocolVersion::TLSv1_2, text_bytes("hello")},
      {ContentType::ChangeCipherSpec, ProtocolVersion::TLSv1_2, {1}},
  };
};

// Tries the cut positions from 0 to the full length, both included, so a boundary falls inside
// headers, inside bodies and between records. At the two ends one of the reads brings no bytes,
// and that must not count as an error.
TEST(IntakeSplits, EverySplitOfTheStreamYieldsTheSameMessages) {
  const Stream stream;
  for (std::size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    Script script;
    TlsConnectionCore core;
    script.common = &core.common();
    core.install_state(std::make_unique<ScriptedState>(script));

    // Limits the first read to cut bytes; the second reader starts at that same offset, so
    // together they deliver the stream once.
    ScriptedReader first{stream.bytes, 0, cut};
    ASSERT_TRUE(core.read_tls(first));
    ASSERT_TRUE(core.process_records());
    ScriptedReader rest{stream.bytes, cut};
    ASSERT_TRUE(core.read_tls(rest));
    auto io = core.process_records();
    ASSERT_TRUE(io);

    EXPECT_EQ(script.received, stream.expected);
    // Every returned state was made independent of the buffer.
    EXPECT_EQ(script.owned, 5);
    // Besides the right messages, nothing may be left behind: no unread bytes, no half-joined
    // message and a handshake flag that reads aligned.
    EXPECT_EQ(core.input().used(), 0u);
    EXPECT_FALSE(core.joiner().active());
    EXPECT_TRUE(core.common().handshake_aligned);
    EXPECT_EQ(*io, TlsIoState{});
  }
}

TEST_F(IntakeTest, OneByteAtATimeHandsEachMessageOnWhenItsLastByteArrives) {
  const Stream stream;
  ScriptedReader reader{stream.bytes, 0, 1};
  // One entry is added per read, not per message, so five messages lead to four arrivals.
  std::vector<std::size_t> arrivals;  // reads after which a message came out
  while (reader.at < stream.bytes.size()) {
    // The count is taken before the read so that messages handed on by this one byte can be told
    // from earlier ones.
    const std::size_t before = script.received.size();
    ASSERT_TRUE(core.read_tls(reader));
    ASSERT_TRUE(core.process_records());
    if (script.received.size() != before) arrivals.push_back(reader.at);
    // Mid-message the flag shows the partial message.
    if (reader.at == 70) {
      // At byte 70 the third piece of message_c is under way: its record starts at offset 60, and
      // 27 of the 44 message bytes have been joined from the two records before it.
      EXPECT_FALSE(core.common().handshake_aligned);
    }
  }
  EXPECT_EQ(script.received, stream.expected);
  // The first record's two messages come out together, the split message
  // with its third record.
  const std::size_t first_record = 5 + 14 + 4;
  // Worked out, first_record is 23 and split_end is 23 + 15 + 44 = 82. The application data record
  // adds 5 + 5 bytes and the ChangeCipherSpec 5 + 1, which gives arrivals at 23, 82, 92 and 98.
  const std::size_t split_end = first_record + 3 * 5 + stream.message_c.size();
  EXPECT_EQ(arrivals,
            (std::vector<std::size_t>{first_record, split_end, split_end + 10, split_end + 16}));
}

// The 9 bytes of the second record are its 5-byte header and 4 payload bytes. Once the first
// record has been handed on, they must be what filled() starts with, so that the next read can
// append to them.
TEST_F(IntakeTest, HalfARecordStaysAtTheFrontOfTheBuffer) {
  const Bytes second = handshake_record(finished(20));
  ASSERT_TRUE(feed(cat({handshake_record(finished(3)), slice(second, 0, 9)})));
  EXPECT_EQ(script.received, (std::vector{handshake_received(finished(3))}));
  EXPECT_EQ(to_vec(core.input().filled()), slice(second, 0, 9));
}

TEST_F(IntakeTest, JoinsALargeCertificateBeyondTheNormalCeiling) {
  // 30000 bytes in two records: the buffer holds more than one record's
  // ceiling while the message is joined.
  const Bytes certificate = finished(29996);
  const Bytes bytes = cat({handshake_record(slice(certificate, 0, 16000)),
                           handshake_record(slice(certificate, 16000, 30000))});
  // With no limit given, the amount taken by a read is bounded by the room the buffer offers, and
  // that is what this test watches.
  ScriptedReader reader{bytes};
  std::size_t largest = 0;
  while (reader.at < bytes.size()) {
    ASSERT_TRUE(core.read_tls(reader));
    // Sampled between reading and processing, because processing the last record releases the
    // joined message and empties the buffer.
    largest = std::max(largest, core.input().used());
    ASSERT_TRUE(core.process_records());
  }
  EXPECT_GT(largest, TlsInputBuffer::kCeiling);
  EXPECT_EQ(script.received, (std::vector{handshake_received(certificate)}));
  EXPECT_EQ(core.input().used(), 0u);
}

// The body of 65530 bytes is below the size at which the joiner refuses a message, so the
// connection runs out of buffer space instead of failing on the announced length.
TEST_F(IntakeTest, RefusesToReadOnceTheJoiningCeilingIsReached) {
  // A message too large to ever fit, fed in records of 16000 bytes.
  const Bytes huge = finished(65530);
  Bytes bytes;
  for (std::size_t at = 0; at < huge.size(); at += 16000)
    bytes = cat({bytes, handshake_record(slice(huge, at, std::min(huge.size(), at + 16000)))});
  ScriptedReader reader{bytes};
  for (;;) {
    auto read = core.read_tls(reader);
    if (!read) {
      EXPECT_EQ(read.error().kind, TlsReadError::Kind::MessageBufferFull);
      EXPECT_EQ(read.error().text(), "message buffer full");
      break;
    }
    // A read of zero bytes would mean the reader ran dry before the buffer refused. Stopping here
    // keeps the loop from spinning forever.
    ASSERT_GT(*read, 0u);
    ASSERT_TRUE(core.process_records());
  }
  // The refusal comes when the buffer is filled exactly to the joining ceiling. The partial
  // message is still in it and nothing has reached the state.
  EXPECT_EQ(core.input().used(), TlsInputBuffer::kJoiningCeiling);
  EXPECT_TRUE(script.received.empty());
}

TEST_F(IntakeTest, FramingErrorsSendDecodeError) {
  struct Case {
    const char* name;
    Bytes bytes;
    K kind;
    std::size_t left;  // bytes still in the buffer afterwards
  };
  // Errors are raised as early as the bytes allow: a bad content type needs one byte, and the
  // length 0x4800, which is 18432, is refused from the header with no payload present. In the
  // second case the good record is consumed first, so 3 bytes remain.
  const Case cases[] = {
      {"content type from its first byte", hex("19"), K::InvalidContentType, 1},
      {"content type after a good record", cat({handshake_record(finished(1)), hex("99 03 03")}),
       K::InvalidContentType, 3},
      {"version", hex("16 04 00 00 01 00"), K::UnknownProtocolVersion, 6},
      {"empty handshake record", hex("16 03 03 00 00"), K::InvalidEmptyPayload, 5},
      {"18432 bytes", hex("17 03 03 48 00"), K::MessageTooLarge, 5},
      // Passes the header check, then fails to decode; its record was taken.
      {"heartbeat", record(ContentType::Heartbeat, {1, 2}), K::InvalidContentType, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failure sticks to its connection, so each case needs a fresh core and script.
    Script script;
    TlsConnectionCore core;
    script.common = &core.common();
    core.install_state(std::make_unique<ScriptedState>(script));
    core.input().append(c.bytes);
    EXPECT_EQ(core.process_records(), std::unexpected(invalid(c.kind)));
    EXPECT_EQ(drain(core.common()), (std::vector<Bytes>{fatal(AlertDescription::DecodeError)}));
    EXPECT_TRUE(core.common().final_alert_sent);
    // Only what was taken before the failure left the buffer.
    EXPECT_EQ(core.input().used(), c.left);
  }
}

// The first error ends the connection: later calls repeat it, send no second alert and hand
// nothing to a state, which has been dropped by then.
TEST_F(IntakeTest, AFailedConnectionReturnsItsFirstErrorWithoutReadingFurther) {
  const Bytes bad = hex("16 04 00 00 01 00");
  const auto first = feed(bad);
  ASSERT_EQ(first, std::unexpected(invalid(K::UnknownProtocolVersion)));
  // Empties the outgoing queue of the first alert, so that the check further down sees just what
  // the later calls add.
  sent();
  ASSERT_NE(core.error(), nullptr);
  EXPECT_EQ(core.state(), nullptr);

  const std::size_t left = core.input().used();
  EXPECT_EQ(feed(handshake_record(finished(1))), first);
  EXPECT_EQ(core.process_records(), first);
  EXPECT_TRUE(script.received.empty());
  EXPECT_TRUE(sent().empty());
  // Bytes fed after the failure pile up unread: the new record is 5 header bytes, 4 message header
  // bytes and 1 body byte, 10 in all.
  EXPECT_EQ(core.input().used(), left + 10);
}

// The message header announces 0x011170, or 70000, body bytes, while two are present. The joiner
// refuses on the announced size alone, and unlike the framing errors this one queues no alert.
TEST_F(IntakeTest, OversizedHandshakeMessageFailsWithoutAlert) {
  EXPECT_EQ(feed(handshake_record(hex("14 01 11 70 00 00"))),
            std::unexpected(invalid(K::HandshakePayloadTooLarge)));
  EXPECT_TRUE(sent().empty());
}

TEST_F(IntakeTest, NonHandshakeRecordInsideASplitMessageFails) {
  const Bytes message = finished(40);
  const Bytes interrupters[] = {
      record(ContentType::ChangeCipherSpec, {1}),
      record(ContentType::Alert, {1, 0}),
      record(ContentType::ApplicationData, {7}),
  };
  // The message is interrupted after 6 bytes, its header and 2 bytes of body. No content type is
  // exempt, not even an alert or a ChangeCipherSpec.
  for (const Bytes& interrupter : interrupters) {
    SCOPED_TRACE(interrupter[0]);
    Script script;
    TlsConnectionCore core;
    script.common = &core.common();
    core.install_state(std::make_unique<ScriptedState>(script));
    // The three records are appended together, so a single process_records call joins the first
    // part and then meets the interrupter. The remainder behind it must not complete the message.
    core.input().append(cat({handshake_record(slice(message, 0, 6)), interrupter,
                             handshake_record(slice(message, 6, message.size()))}));
    EXPECT_EQ(core.process_records(),
              std::unexpected(misbehaved(PeerMisbehaved::MessageInterleavedWithHandshakeMessage)));
    EXPECT_TRUE(drain(core.common()).empty());
    EXPECT_TRUE(script.received.empty());
  }
}

TEST_F(IntakeTest, ToleratesThirtyTwoEmptyRecordsInARow) {
  const Bytes empty = record(ContentType::ApplicationData, {});
  const Bytes data = record(ContentType::ApplicationData, {5});
  struct Case {
    const char* name;
    std::vector<int> runs;  // empty records, with one non-empty record between runs
    bool ok;
  };
  // The limit applies to a run, not to a total: 32 + 32 passes with 64 empty records because the
  // data record between them sets the count back to zero. In the last case the second run has to
  // reach 33 by itself to fail.
  const Case cases[] = {
      {"32", {32}, true},
      {"33", {33}, false},
      {"32, reset, 32", {32, 32}, true},
      {"31, reset, 33", {31, 33}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    TlsConnectionCore core;
    script.common = &core.common();
    core.install_state(std::make_unique<ScriptedState>(script));
    Bytes bytes;
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      if (i != 0) bytes = cat({bytes, data});
      for (int n = 0; n < c.runs[i]; ++n)
        bytes = cat({bytes, empty});
    }
    core.input().append(bytes);
    auto processed = core.process_records();
    if (c.ok) {
      EXPECT_TRUE(processed);
    } else {
      EXPECT_EQ(processed, std::unexpected(misbehaved(PeerMisbehaved::TooManyEmptyFragments)));
      EXPECT_TRUE(drain(core.common()).empty());
    }
  }
}

// Here each record arrives in its own call, so the count has to live in the connection. Were it
// kept per process_records call, a peer could send empty records without end.
TEST_F(IntakeTest, EmptyRecordRunCountsAcrossCalls) {
  const Bytes empty = record(ContentType::ApplicationData, {});
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(feed(empty));
  EXPECT_EQ(feed(empty), std::unexpected(misbehaved(PeerMisbehaved::TooManyEmptyFragments)));
}

// The state is told about the failure before the alert is queued, so it sees the outgoing queue as
// it was.
TEST_F(IntakeTest, DecryptFailureNotifiesTheStateThenSendsBadRecordMac) {
  install_tagging_decrypter();
  ASSERT_TRUE(feed(tagged_record(ContentType::ApplicationData, {1, 2}, 0)));
  // Sealed with the wrong number.
  const auto failed = feed(tagged_record(ContentType::ApplicationData, {3}, 5));
  // The first record took number 0, so number 1 is expected and the tag 5 does not match.
  EXPECT_EQ(failed, std::unexpected(TlsError::decrypt_error()));
  EXPECT_EQ(script.decrypt_errors, 1);
  EXPECT_EQ(script.queued_at_decrypt_error, 0u);
  EXPECT_EQ(sent(), (std::vector<Bytes>{fatal(AlertDescription::BadRecordMac)}));

  // This record carries the number that would have been right, yet the stored failure is returned
  // and the state is not notified again.
  EXPECT_EQ(feed(tagged_record(ContentType::ApplicationData, {4}, 1)), failed);
  EXPECT_EQ(script.decrypt_errors, 1);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(script.received.size(), 1u);
}

// Opens nothing: fails every record with the given error.
class FailingDecrypter final : public RecordDecrypter {
 public:
  explicit FailingDecrypter(TlsError error) : error_(std::move(error)) {}
  // Returns a copy of the stored error, so the decrypter can be asked repeatedly and gives the
  // same answer.
  std::expected<InboundPlainMessage, TlsError> decrypt(InboundRecord, std::uint64_t) override {
    return std::unexpected(error_);
  }

 private:
  TlsError error_;
};

TEST_F(IntakeTest, OpeningErrorsMapToTheirAlerts) {
  struct Case {
    const char* name;
    TlsError error;
    std::optional<AlertDescription> alert;
    int decrypt_notices;
  };
  // The state is notified for a decrypt error alone. An oversized plaintext has its own alert, and
  // an error with no matching alert ends the connection silently.
  const Case cases[] = {
      {"decrypt error", TlsError::decrypt_error(), AlertDescription::BadRecordMac, 1},
      {"oversized plaintext", TlsError::peer_sent_oversized_record(),
       AlertDescription::RecordOverflow, 0},
      {"anything else", TlsError::general("cipher broke"), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    TlsConnectionCore core;
    script.common = &core.common();
    core.install_state(std::make_unique<ScriptedState>(script));
    core.common().record_layer.install_decrypter(std::make_unique<FailingDecrypter>(c.error));
    core.input().append(record(ContentType::ApplicationData, {1, 2, 3}));
    // The decrypter's error must come back unchanged, whichever alert was chosen for it.
    EXPECT_EQ(core.process_records(), std::unexpected(c.error));
    EXPECT_EQ(drain(core.common()),
              c.alert ? std::vector<Bytes>{fatal(*c.alert)} : std::vector<Bytes>{});
    EXPECT_EQ(script.decrypt_errors, c.decrypt_notices);
  }
}

// The record tagged 9 fails because number 0 is expected. The alert then leaves as application
// data on the outside: fatal (02), bad_record_mac (14), send number 00 and the real type, alert
// (15).
TEST_F(IntakeTest, AlertsAreSealedOnceOutgoingProtectionIsOn) {
  core.common().record_layer.install_encrypter(std::make_unique<TaggingEncrypter>(), 1000);
  install_tagging_decrypter();
  EXPECT_EQ(feed(tagged_record(ContentType::Handshake, {}, 9)),
            std::unexpected(TlsError::decrypt_error()));
  EXPECT_EQ(sent(), (std::vector<Bytes>{record(ContentType::ApplicationData, hex("02 14 00 15"))}));
}

// A TLS 1.3 peer that fails before it has keys can send its alert only in the clear. The allowance
// needs three things together: TLS 1.3, a 2-byte payload and no record opened so far. The last
// three cases drop one condition each and end in a decrypt error.
TEST_F(IntakeTest, UnprotectedShortAlertIsReadBeforeAnyRecordOpened) {
  struct Case {
    const char* name;
    bool tls13;
    bool opened_one_first;
    Bytes payload;
    TlsError error;
  };
  const Case cases[] = {
      {"2 bytes under TLS 1.3", true, false, hex("02 28"),
       TlsError::alert_received(AlertDescription::HandshakeFailure)},
      {"3 bytes go to decryption", true, false, hex("02 28 00"), TlsError::decrypt_error()},
      {"after a record opened", true, true, hex("02 28"), TlsError::decrypt_error()},
      {"TLS 1.2 has no such allowance", false, false, hex("02 28"), TlsError::decrypt_error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    TlsConnectionCore core;
    script.common = &core.common();
    core.install_state(std::make_unique<ScriptedState>(script));
    core.common().negotiated_version =
        c.tls13 ? ProtocolVersion::TLSv1_3 : ProtocolVersion::TLSv1_2;
    core.common().record_layer.install_decrypter(std::make_unique<TaggingDecrypter>());
    // Opening one protected record shows that the peer has its keys, which ends the allowance for
    // this connection.
    if (c.opened_one_first) {
      core.input().append(tagged_record(ContentType::ApplicationData, {1}, 0));
      ASSERT_TRUE(core.process_records());
    }
    core.input().append(record(ContentType::Alert, c.payload));
    EXPECT_EQ(core.process_records(), std::unexpected(c.error));
  }
}

TEST_F(IntakeTest, PeerReachingTheSoftLimitGetsCloseNotifyBeforeItsRecordIsUsed) {
  install_tagging_decrypter();
  // Jumps straight to the limit. The tag carries one byte of the number, which is 0x00 there.
  core.common().record_layer.set_recv_seq_for_test(kSequenceSoftLimit);
  ASSERT_TRUE(feed(tagged_record(ContentType::ApplicationData, {8}, 0x00)));
  EXPECT_EQ(script.received.size(), 1u);
  // No encrypter is installed, so the close_notify appears as a plain alert record.
  EXPECT_EQ(sent(),
            (std::vector<Bytes>{alert_record(AlertLevel::Warning, AlertDescription::CloseNotify)}));
  EXPECT_TRUE(core.common().close_notify_sent);
  EXPECT_TRUE(core.common().final_alert_sent);
}

// A skipped record does not use up a receive number, which is why the readable record behind it is
// still tagged 0.
TEST_F(IntakeTest, TrialDecryptionSkipsUnreadableRecordsWithinItsBudget) {
  install_tagging_decrypter();
  core.set_trial_decryption_budget(100);
  // Two unreadable records of 50 payload bytes; the second exceeds what is left.
  const Bytes unreadable = record(ContentType::ApplicationData, Bytes(50, 0xEE));
  ASSERT_TRUE(feed(cat({unreadable, tagged_record(ContentType::ApplicationData, {1}, 0)})));
  // The skipped record's 50 payload bytes are charged against the budget of 100; its header is
  // not.
  EXPECT_EQ(core.trial_decryption_budget(), 50u);
  EXPECT_EQ(script.received.size(), 1u);
  EXPECT_EQ(core.input().used(), 0u);
  EXPECT_TRUE(sent().empty());

  // A complete handshake message ends the trial.
  ASSERT_TRUE(feed(tagged_record(ContentType::Handshake, finished(2), 1)));
  // An ended trial has no budget at all, which differs from one that has run down. The same
  // unreadable record is then an ordinary decrypt error.
  EXPECT_EQ(core.trial_decryption_budget(), std::nullopt);
  EXPECT_EQ(feed(unreadable), std::unexpected(TlsError::decrypt_error()));
}

// The 10 unreadable bytes fit easily in the budget of 100. What fails is skipping a record while 5
// bytes of a handshake message wait for the rest.
TEST_F(IntakeTest, TrialDecryptionFailureInsideASplitMessageFails) {
  install_tagging_decrypter();
  core.set_trial_decryption_budget(100);
  const Bytes message = finished(20);
  EXPECT_EQ(feed(cat({tagged_record(ContentType::Handshake, slice(message, 0, 5), 0),
                      record(ContentType::ApplicationData, Bytes(10, 0xEE))})),
            std::unexpected(
                misbehaved(PeerMisbehaved::RejectedEarlyDataInterleavedWithHandshakeMessage)));
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace tarnix::tls
