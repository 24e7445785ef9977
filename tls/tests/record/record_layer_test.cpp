// Sequence numbers and their limits, and the send path of the common state:
// fragmentation, protection, alerts, the closing rules and buffered plaintext.

#include "tls/record/record_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fake_ciphers.hpp"
#include "tls/record/common_state.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using testing::drain;
using testing::TaggingDecrypter;
using testing::TaggingEncrypter;

// Leaves out the 5-byte record header.
std::size_t payload_len(const Bytes& record) {
  return record.size() - 5;
}

// Without a decrypter a record passes through unchanged, takes no receive number and does not
// count as opened. The allowance for unprotected TLS 1.3 alerts relies on that last point.
TEST(RecordLayer, FreshLayerPassesRecordsThroughAndDoesNotSeal) {
  TlsRecordLayer layer;
  EXPECT_FALSE(layer.is_sealing());
  Bytes payload = {1, 2, 3};
  auto opened = layer.open_incoming({ContentType::Handshake, ProtocolVersion::TLSv1_2, payload});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->message.type, ContentType::Handshake);
  EXPECT_EQ(opened->message.payload.size(), 3u);
  EXPECT_EQ(layer.recv_seq(), 0u);
  EXPECT_FALSE(layer.has_opened());
}

TEST(RecordLayer, OpeningNumbersRecordsAndKeepsTheNumberOnFailure) {
  TlsRecordLayer layer;
  layer.install_decrypter(std::make_unique<TaggingDecrypter>());
  // The test decrypter expects the content, then one byte of the record number, then the real
  // content type. This record claims number 5 where 0 is due.
  Bytes bad = {9, 5, 23};
  EXPECT_EQ(layer.open_incoming({ContentType::ApplicationData, ProtocolVersion::TLSv1_2, bad}),
            std::unexpected(TlsError::decrypt_error()));
  // A failed record leaves the number as it was, so the next good record, tagged 0, still opens.
  // Trial decryption depends on this when it skips records.
  EXPECT_EQ(layer.recv_seq(), 0u);
  Bytes good = {9, 0, 23};
  auto opened = layer.open_incoming({ContentType::ApplicationData, ProtocolVersion::TLSv1_2, good});
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->close_before_open);
  EXPECT_EQ(layer.recv_seq(), 1u);
  EXPECT_TRUE(layer.has_opened());

  // At the soft limit the record is still delivered, but close_notify goes first.
  layer.set_recv_seq_for_test(kSequenceSoftLimit);
  Bytes last = {9, 0x00, 23};
  auto at_limit =
      layer.open_incoming({ContentType::ApplicationData, ProtocolVersion::TLSv1_2, last});
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(at_limit->close_before_open);
}

// Three stages: below the limit records are sealed, from the limit on the key must be renewed or
// the connection closed, and at the hard limit sealing is refused outright.
TEST(RecordLayer, PreEncryptActionFollowsTheLimits) {
  TlsRecordLayer layer;
  layer.install_encrypter(std::make_unique<TaggingEncrypter>(), 1000);
  EXPECT_EQ(layer.next_pre_encrypt_action(), PreEncryptAction::Proceed);
  // The numbers 0 to 999 are the thousand records this key may seal, so 1000 is the first to ask
  // for renewal.
  layer.set_send_seq_for_test(1000);
  EXPECT_EQ(layer.next_pre_encrypt_action(), PreEncryptAction::RenewOrClose);
  layer.set_send_seq_for_test(kSequenceHardLimit);
  EXPECT_EQ(layer.next_pre_encrypt_action(), PreEncryptAction::Refuse);
  // A new key restarts the numbering.
  layer.install_encrypter(std::make_unique<TaggingEncrypter>(), ~std::uint64_t{0});
  EXPECT_EQ(layer.send_seq(), 0u);
  // The key's own limit is now the largest 64-bit value, so it is the general soft limit that asks
  // for renewal here.
  layer.set_send_seq_for_test(kSequenceSoftLimit);
  EXPECT_EQ(layer.next_pre_encrypt_action(), PreEncryptAction::RenewOrClose);
}

// 40000 bytes are cut into 16384 + 16384 + 7232. The records carry the handshake type 22 and
// version bytes 3, 3.
TEST(SendPath, FlightsAreCutIntoRecordsOfTheFragmentLength) {
  TlsCommonState common;
  TlsMessage flight{ProtocolVersion::TLSv1_2, HandshakeBytes{OpaqueBytes::owned(Bytes(40000, 7))}};
  tls_send_message(common, flight, false);
  auto records = drain(common);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(payload_len(records[0]), 16384u);
  EXPECT_EQ(payload_len(records[1]), 16384u);
  EXPECT_EQ(payload_len(records[2]), 7232u);
  EXPECT_EQ(Bytes(records[0].begin(), records[0].begin() + 3), (Bytes{22, 3, 3}));

  // An empty application data message produces no record at all, not one with an empty payload.
  TlsMessage empty{ProtocolVersion::TLSv1_2, ApplicationDataPayload{}};
  tls_send_message(common, empty, false);
  EXPECT_TRUE(common.tls_out.empty());
}

// The size covers the whole record, so 512 leaves 507 bytes of payload and 1000 bytes need two
// records, 507 and 493.
TEST(SendPath, MaxFragmentSizeCountsTheHeader) {
  TlsCommonState common;
  ASSERT_TRUE(common.set_max_fragment_size(512));
  EXPECT_EQ(common.max_fragment_len, 507u);
  // 16390 less the 5-byte header is 16385, one byte more than the largest fragment. A refused size
  // leaves the earlier setting in force, as the 507-byte record below shows.
  for (std::size_t refused : {31u, 16390u})
    EXPECT_EQ(common.set_max_fragment_size(refused),
              std::unexpected(TlsError::bad_max_fragment_size()));
  tls_send_message(common,
                   {ProtocolVersion::TLSv1_2, HandshakeBytes{OpaqueBytes::owned(Bytes(1000, 1))}},
                   false);
  auto records = drain(common);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(payload_len(records[0]), 507u);
}

// With 60000 bytes queued against a limit of 65536, a limited send takes 5536 bytes of the 10000
// and reports that count, leaving the rest to the caller. The limit is applied to the plaintext,
// so record headers and tags come on top. An unlimited send ignores it.
TEST(SendPath, LimitedApplicationDataFitsUnderTheQueueLimit) {
  TlsCommonState common;
  common.record_layer.install_encrypter(std::make_unique<TaggingEncrypter>(), 1u << 20);
  common.tls_out.append(Bytes(60000, 0));
  Bytes data(10000, 5);
  EXPECT_EQ(tls_send_application_data(common, PlaintextChunks(data), true), 5536u);
  EXPECT_EQ(tls_send_application_data(common, PlaintextChunks(data), false), 10000u);
}

TEST(SendPath, FatalAlertIsProtectedOnceSealingAndStopsCloseNotify) {
  TlsCommonState plain;
  auto error =
      send_fatal_alert(plain, AlertDescription::HandshakeFailure, TlsError::decrypt_error());
  // The error passed in is handed back, so a caller can send the alert and return the error in one
  // step.
  EXPECT_EQ(error, TlsError::decrypt_error());
  EXPECT_TRUE(plain.final_alert_sent);
  // A fatal alert was the last word on this connection, so close_notify is neither queued nor
  // marked as sent.
  send_close_notify(plain);
  EXPECT_FALSE(plain.close_notify_sent);
  EXPECT_EQ(drain(plain), (std::vector<Bytes>{{21, 3, 3, 0, 2, 2, 40}}));

  TlsCommonState sealed;
  sealed.record_layer.install_encrypter(std::make_unique<TaggingEncrypter>(), 10);
  // The second call must add nothing. The one record holds warning (1), close_notify (0), send
  // number 0 and the real type 21 behind an outer type of 23.
  send_close_notify(sealed);
  send_close_notify(sealed);
  EXPECT_EQ(drain(sealed), (std::vector<Bytes>{{23, 3, 3, 0, 4, 1, 0, 0, 21}}));
}

// Both versions meet a limit of one record. TLS 1.3 can change keys on a live connection and
// therefore goes on sending; TLS 1.2 cannot, so it closes.
TEST(SendPath, SequenceLimitRenewsUnderTls13AndClosesUnderTls12) {
  Bytes data = {1, 2, 3};
  TlsCommonState tls13;
  tls13.negotiated_version = ProtocolVersion::TLSv1_3;
  tls13.record_layer.install_encrypter(std::make_unique<TaggingEncrypter>(), 1);
  tls_send_application_data(tls13, PlaintextChunks(data), false);
  EXPECT_FALSE(tls13.key_renewal_requested);
  tls_send_application_data(tls13, PlaintextChunks(data), false);
  // The second record finds the number at the limit and asks for renewal, but it is still sent,
  // which makes two records.
  EXPECT_TRUE(tls13.key_renewal_requested);
  EXPECT_EQ(drain(tls13).size(), 2u);

  TlsCommonState tls12;
  tls12.negotiated_version = ProtocolVersion::TLSv1_2;
  tls12.record_layer.install_encrypter(std::make_unique<TaggingEncrypter>(), 1);
  EXPECT_EQ(tls_send_application_data(tls12, PlaintextChunks(data), false), 3u);
  // Past the limit nothing is taken (and nothing is claimed as sent).
  EXPECT_EQ(tls_send_application_data(tls12, PlaintextChunks(data), false), 0u);
  // The connection is already closed for sending, so the third attempt adds no further
  // close_notify; the two records below are the data and the one alert.
  EXPECT_EQ(tls_send_application_data(tls12, PlaintextChunks(data), false), 0u);
  auto records = drain(tls12);
  ASSERT_EQ(records.size(), 2u);
  // The second fragment became a close_notify sealed with number 1.
  EXPECT_EQ(records[1], (Bytes{23, 3, 3, 0, 4, 1, 0, 1, 21}));
  EXPECT_TRUE(tls12.close_notify_sent);
  EXPECT_TRUE(tls12.send_sequence_exhausted);

  // A write that crosses the limit counts only the fragments before it.
  TlsCommonState crossing;
  crossing.negotiated_version = ProtocolVersion::TLSv1_2;
  // Five bytes are cut into 2, 2 and 1. Numbers 0 and 1 carry the first 4 bytes, and the third
  // fragment meets the limit of 2 and gives way to close_notify, so 4 is reported.
  crossing.max_fragment_len = 2;
  crossing.record_layer.install_encrypter(std::make_unique<TaggingEncrypter>(), 2);
  Bytes five = {1, 2, 3, 4, 5};
  EXPECT_EQ(tls_send_application_data(crossing, PlaintextChunks(five), false), 4u);
  crossing.may_send_application_data = true;
  ChunkQueue pending{64};
  // Once the sequence is exhausted, plaintext must not be queued either: it could never be sent,
  // yet the caller would believe it had been accepted.
  EXPECT_EQ(buffer_plaintext(crossing, PlaintextChunks(five), pending), 0u);
  EXPECT_TRUE(pending.empty());
}

// QUIC has no TLS record layer, so nothing may reach tls_out. The alert is kept as a single value
// that a later one replaces, and handshake bytes are queued unframed with a flag taken from the
// last argument.
TEST(SendPath, QuicKeepsAlertsAndHandshakeBytesForTheTransport) {
  TlsCommonState quic(TransportProtocol::Quic);
  send_fatal_alert(quic, AlertDescription::HandshakeFailure, TlsError::decrypt_error());
  send_fatal_alert(quic, AlertDescription::DecodeError, TlsError::decrypt_error());
  EXPECT_EQ(quic.quic_alert, AlertDescription::DecodeError);
  tls_send_message(quic, {ProtocolVersion::TLSv1_3, HandshakeBytes{OpaqueBytes::owned({1, 2})}},
                   true);
  ASSERT_EQ(quic.quic_handshake_queue.size(), 1u);
  EXPECT_TRUE(quic.quic_handshake_queue.front().protected_);
  EXPECT_EQ(quic.quic_handshake_queue.front().bytes, (Bytes{1, 2}));
  EXPECT_TRUE(quic.tls_out.empty());
}

// Until application data may be sent, plaintext waits in the pending queue. 10 bytes less 4
// consumed leave 6, so a limit of 16 has room for 10 of the 20 offered, and the next call gets 0.
TEST(BufferPlaintext, QueuesBeforeTheHandshakeWithinTheLimit) {
  TlsCommonState common;
  ChunkQueue pending(16);
  pending.append(Bytes(10, 0));
  pending.consume(4);
  Bytes data(20, 9);
  EXPECT_EQ(buffer_plaintext(common, PlaintextChunks(data), pending), 10u);
  EXPECT_EQ(pending.queued_len(), 16u);
  EXPECT_EQ(buffer_plaintext(common, PlaintextChunks(data), pending), 0u);
  EXPECT_EQ(pending.queued_len(), 16u);

  // A queue without a limit takes the full 70000 bytes, and still nothing goes to the outgoing
  // records.
  ChunkQueue unlimited;
  Bytes big(70000, 1);
  EXPECT_EQ(buffer_plaintext(common, PlaintextChunks(big), unlimited), 70000u);
  EXPECT_TRUE(common.tls_out.empty());
}

TEST(BufferPlaintext, WaitingKeyUpdateGoesFirst) {
  TlsCommonState common;
  common.record_layer.install_encrypter(std::make_unique<TaggingEncrypter>(), 100);
  common.may_send_application_data = true;
  // The waiting update is a finished record and goes out byte for byte, without passing through
  // the encrypter again. It must come before the data, because the peer needs it to switch to the
  // key that the data is sealed with.
  common.waiting_key_update = Bytes{23, 3, 3, 0, 1, 0xee};
  ChunkQueue pending;
  Bytes data = {1};
  EXPECT_EQ(buffer_plaintext(common, PlaintextChunks(data), pending), 1u);
  auto records = drain(common);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (Bytes{23, 3, 3, 0, 1, 0xee}));
  // Cleared once queued, so that a later write does not send it a second time.
  EXPECT_FALSE(common.waiting_key_update);
}

}  // namespace
}  // namespace tarnix::tls
