// The traffic states after a TLS 1.3 handshake as seen from outside the
// record layer: the QUIC traffic state and what the handshake hands to the
// QUIC transport, and the key hand-over of the TCP traffic state (secret
// extraction and the offload view).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rfc8448_tls13.hpp"
#include "tls/client/session_cache.hpp"
#include "tls/client/time_provider.hpp"
#include "tls/handshake/server_hello.hpp"
#include "tls/handshake/tls13_states.hpp"
#include "tls/keys/record_protection.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;

// RFC 8448 section 3.
constexpr char kServerFinishedHash[] =
    "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";
// The application keys and IVs that the same handshake leads to. The client's pair is what our
// side sends with, the server's pair what it receives with. As AES-128-GCM values they are 16 and
// 12 bytes, written as 32 and 24 hex digits.
constexpr char kClientApplicationKey[] = "17422dda596ed5d9acd890e3c63f5051";
constexpr char kClientApplicationIv[] = "5b78923dee08579033e523d9";
constexpr char kServerApplicationKey[] = "9f02283b6c9c07efc26bb9f2ac92e356";
constexpr char kServerApplicationIv[] = "cf782b88dd83549aadf1e984";

// Our key share, agreeing on RFC 8448's shared secret with any server share.
class FixedKeyExchange final : public ActiveKeyExchange {
 public:
  // The peer's share is ignored, so the ServerHello in the tests may carry arbitrary bytes.
  // Callable on an rvalue only, as a key exchange is used up by completing it.
  std::expected<SharedSecret, TlsError> complete(base::ByteSpan) && override {
    return SharedSecret(hex(kSharedSecret));
  }
  base::ByteSpan pub_key() const override { return public_key_; }
  NamedGroup group() const override { return NamedGroup::X25519; }

 private:
  // 32 bytes, the length of an X25519 public key. The value plays no part in the secret, because
  // complete returns a fixed one.
  Bytes public_key_ = Bytes(32, 0x11);
};

TlsMessage application_data(Bytes bytes) {
  // TLSv1_2 is the version number that TLS 1.3 records carry on the wire.
  return TlsMessage{ProtocolVersion::TLSv1_2, ApplicationDataPayload{OpaqueBytes::owned(bytes)}};
}

// The application schedule of RFC 8448's handshake, resumption secret
// included.
KeyScheduleTraffic rfc8448_traffic_schedule() {
  // Takes whatever the handshake schedule does to a connection, so that building the expected keys
  // does not touch the common_ under test.
  TlsCommonState scratch;
  auto traffic = rfc8448_handshake_schedule(scratch).into_traffic(hex(kServerFinishedHash),
                                                                  NoKeyLog(), Bytes(32, 0));
  // Needed for the tests that feed in tickets, since a ticket's PSK is derived from the resumption
  // secret. The same hash is used again; no test here compares the resulting value.
  traffic.derive_resumption_master_secret(hex(kServerFinishedHash));
  return traffic;
}

// Fixed values except for the early data limit. Passing nullopt leaves that extension out, which
// is a different case from sending a limit of zero.
Tls13NewSessionTicketPayload ticket_with(std::optional<std::uint32_t> max_early_data_size) {
  Tls13NewSessionTicketPayload ticket;
  ticket.lifetime = 3600;
  ticket.age_add = 7;
  ticket.nonce = hex("0000");
  ticket.ticket = std::make_shared<const Bytes>(hex("aabbcc"));
  ticket.extensions.max_early_data_size = max_early_data_size;
  return ticket;
}

// The key and IV bytes of extracted AES-128-GCM keys.
std::pair<Bytes, Bytes> aes128_key_iv(const ExtractedTrafficKeys& keys) {
  const auto* aes = std::get_if<Aes128GcmKeyIv>(&keys);
  if (!aes) {
    ADD_FAILURE() << "not AES-128-GCM keys";
    // Returns empty pairs after recording the failure, so that the caller's comparison fails as
    // well and no null pointer is followed.
    return {};
  }
  return {Bytes(aes->key.begin(), aes->key.end()), Bytes(aes->iv.begin(), aes->iv.end())};
}

// The connection, configuration and session store are shared within a test, while each call to a
// helper below makes new state data. The default transport is QUIC; the TCP tests derive from this
// class and pass the other one.
class TrafficHandOverTest : public ::testing::Test {
 protected:
  explicit TrafficHandOverTest(TransportProtocol protocol = TransportProtocol::Quic)
      : common_(protocol) {
    config_->time_provider = std::make_shared<FixedTime>();
    // The same store goes into the configuration and into traffic_data, so a ticket that a state
    // saves can be taken out again through store_.
    config_->session_store = store_;
  }

  // Each call derives the traffic schedule anew, so a key step taken in one state does not carry
  // over to the next.
  Tls13TrafficData traffic_data() {
    return Tls13TrafficData{
        .config = config_,
        .session_store = store_,
        .server_name = *ServerName::parse("example.com"),
        .suite = &kAes128Sha256,
        .key_schedule = rfc8448_traffic_schedule(),
        .peer_certificates = std::make_shared<const CertificateChain>(
            CertificateChain{OpaqueBytes::owned(hex("3082"))}),
    };
  }

  Tls13HandshakeContext handshake_context() {
    return Tls13HandshakeContext{
        .config = config_,
        .server_name = *ServerName::parse("example.com"),
        .suite = &kAes128Sha256,
        .transcript = transcript_begin_hash(TranscriptBuffer{}, HashAlgorithm::Sha256),
        .key_schedule = rfc8448_handshake_schedule(common_),
    };
  }

  // The transcript gets an EncryptedExtensions message without extensions. The client
  // authentication fields keep their defaults, so the client's flight is expected to be a Finished
  // alone.
  std::unique_ptr<ExpectFinished> finished_state() {
    auto context = handshake_context();
    transcript_hash_add_bytes(context.transcript, hex("08000002 0000"));
    return std::make_unique<ExpectFinished>(ExpectFinishedData{.context = std::move(context)});
  }

  HandshakeState::Next run(HandshakeState::Box state, TlsMessage message) {
    return run_state(std::move(state), cx_, std::move(message));
  }

  TlsCommonState common_;
  ClientConnectionData conn_;
  HandshakeContext cx_{common_, &conn_};
  std::shared_ptr<TlsClientConfig> config_ = std::make_shared<TlsClientConfig>();
  std::shared_ptr<TlsSessionCache> store_ = std::make_shared<TlsSessionCache>();
};

TEST_F(TrafficHandOverTest, QuicServerFinishedHandsTheApplicationSecretsToTheTransport) {
  auto state = finished_state();
  // The server's side of the same handshake.
  auto server = server_finished_for(state->data.context);

  auto next = run(std::move(state), std::move(server.message));
  ASSERT_TRUE(is_state<Tls13QuicTraffic>(next)) << (next ? "" : next.error().debug());

  // The client Finished goes to the transport as protected handshake bytes;
  // no TLS record is made.
  EXPECT_TRUE(common_.tls_out.empty());
  // One chunk, and the comparison below covers all of it: header 14 00 00 20, meaning type 20 and
  // length 0x20 = 32, followed by the 32 bytes of a SHA-256 verify_data.
  ASSERT_EQ(common_.quic_handshake_queue.size(), 1u);
  EXPECT_TRUE(common_.quic_handshake_queue[0].protected_);
  EXPECT_EQ(common_.quic_handshake_queue[0].bytes,
            testing::cat({hex("14000020"), testing::to_vec(server.client_finished.view())}));

  // An ASSERT, since the lines below look inside the optional.
  ASSERT_TRUE(common_.quic_application_secrets);
  EXPECT_EQ(common_.quic_application_secrets->suite, &kAes128Sha256);
  EXPECT_EQ(common_.quic_application_secrets->client,
            server.traffic.client_application_traffic_secret());
  EXPECT_EQ(common_.quic_application_secrets->server,
            server.traffic.server_application_traffic_secret());
  // The client may send once its own Finished is queued, with no further message from the server.
  EXPECT_TRUE(common_.may_send_application_data);
}

TEST_F(TrafficHandOverTest, QuicServerHelloHandsTheHandshakeSecretsToTheTransport) {
  config_->key_log = std::make_shared<NoKeyLog>();
  config_->crypto_provider = std::make_shared<TlsCryptoProvider>(default_tls_provider());
  ServerHelloPayload sh;
  sh.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  sh.extensions->supported_versions = ProtocolVersion::TLSv1_3;
  // FixedKeyExchange ignores these bytes, so any 32 will do. The group has to be the one our key
  // share reports.
  sh.extensions->key_share = KeyShareItem{NamedGroup::X25519, Bytes(32, 0x22)};
  auto transcript = transcript_begin_hash(TranscriptBuffer{}, HashAlgorithm::Sha256);
  // Handshake bytes in place of the real hello messages. The handshake secrets depend on their
  // hash alone, so the expected value can be computed from the same hash.
  transcript_hash_add_bytes(transcript, hex("0200000401020304"));
  // Taken now because the transcript is moved into the input below.
  const HashOutput hash = transcript.current_hash();

  HelloSetup setup{.config = config_, .server_name = *ServerName::parse("example.com")};
  auto next = handle_server_hello(
      Tls13ServerHelloInput{
          .server_hello = sh,
          .suite = kAes128Sha256,
          .transcript = std::move(transcript),
          .early_key_schedule = std::nullopt,
          .offered_key_share = std::make_unique<FixedKeyExchange>(),
          .setup = std::move(setup),
      },
      cx_);
  ASSERT_TRUE(is_state<ExpectEncryptedExtensions>(next)) << (next ? "" : next.error().debug());

  // The expected secrets are derived separately, with a scratch state so that this derivation
  // leaves nothing in common_ that the checks could mistake for the handshake's own result.
  TlsCommonState scratch;
  const auto expected =
      KeyScheduleEarly::without_psk(kAes128Sha256)
          .into_handshake(hex(kSharedSecret))
          .derive_handshake_secrets(hash.view(), NoKeyLog(), Bytes(32, 0), scratch, false);
  // Checked before the suite and secrets are read through the optional.
  ASSERT_TRUE(common_.quic_handshake_secrets);
  EXPECT_EQ(common_.quic_handshake_secrets->suite, &kAes128Sha256);
  EXPECT_EQ(common_.quic_handshake_secrets->client, expected.client);
  EXPECT_EQ(common_.quic_handshake_secrets->server, expected.server);
  // Makes the two comparisons above meaningful: with equal secrets, a swap of client and server
  // would go unnoticed.
  EXPECT_NE(expected.client, expected.server);
  // No middlebox ChangeCipherSpec over QUIC.
  EXPECT_TRUE(common_.tls_out.empty());
  EXPECT_TRUE(common_.quic_handshake_queue.empty());
}

TEST_F(TrafficHandOverTest, QuicEncryptedExtensionsKeepTheTransportParameters) {
  struct Row {
    const char* name;
    std::optional<Bytes> final_params;
    std::optional<Bytes> draft_params;
    std::optional<Bytes> kept;
  };
  // The last column doubles as the expected outcome. Without a value the handshake must fail,
  // since QUIC requires the peer's transport parameters; with both code points present, 0104 is
  // kept and 0203 is dropped.
  const std::vector<Row> rows = {
      {"final code point", hex("0104"), std::nullopt, hex("0104")},
      {"draft code point", std::nullopt, hex("0203"), hex("0203")},
      {"both: the final one wins", hex("0104"), hex("0203"), hex("0104")},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // common_ is shared by the rows, so in the "neither" row the parameters of the row before
    // would still be there.
    common_.quic_peer_transport_parameters.reset();
    ServerExtensions ext;
    if (row.final_params) ext.quic_transport_parameters = OpaqueBytes::owned(*row.final_params);
    if (row.draft_params)
      ext.quic_transport_parameters_draft = OpaqueBytes::owned(*row.draft_params);
    OfferedHello hello;
    // Both types are listed as sent, because a server may answer only extensions the client
    // offered. Otherwise the reply could be refused as unsolicited before its parameters are
    // looked at.
    hello.sent_extensions = {ExtensionType::TransportParameters,
                             ExtensionType::TransportParametersDraft};
    auto state = std::make_unique<ExpectEncryptedExtensions>(
        ExpectEncryptedExtensionsData{handshake_context(), std::nullopt, std::move(hello)});
    auto next = run(std::move(state), handshake(EncryptedExtensionsPayload{std::move(ext)}));
    EXPECT_EQ(next.has_value(), row.kept.has_value());
    if (!next) {
      EXPECT_EQ(next.error(),
                TlsError::peer_misbehaved(PeerMisbehaved::MissingQuicTransportParameters));
    }
    // Checked after a failure too: the refused row must leave the optional empty.
    EXPECT_EQ(common_.quic_peer_transport_parameters, row.kept);
  }
}

TEST_F(TrafficHandOverTest, QuicTicketsAreStoredUnlessTheyPromiseLimitedEarlyData) {
  // The parameters the server sent earlier in the handshake. A stored ticket must carry them
  // along, which is checked at the end of each accepted row.
  common_.quic_peer_transport_parameters = hex("0104");
  struct Row {
    const char* name;
    std::optional<std::uint32_t> max_early_data_size;
    bool stored;
  };
  // In QUIC the transport's own flow control limits early data, so the TLS field can only say yes
  // with 0xffffffff. A byte count such as 16384 is refused, while zero or a missing extension
  // means a ticket without early data.
  const std::vector<Row> rows = {
      {"no early data extension", std::nullopt, true},
      {"zero", 0, true},
      {"all ones", 0xffffffff, true},
      {"a byte limit", 16384, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HandshakeState::Box state = std::make_unique<Tls13QuicTraffic>(traffic_data());
    auto next = run(std::move(state), handshake(ticket_with(row.max_early_data_size)));
    // Done in each row, the refused one included. The store is shared, so a ticket that an earlier
    // row left behind would be found in the last row and fail its EXPECT_FALSE.
    auto stored = store_->take_tls13_ticket(*ServerName::parse("example.com"));
    if (!row.stored) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), TlsError::peer_misbehaved(PeerMisbehaved::InvalidMaxEarlyDataSize));
      EXPECT_FALSE(stored);
      continue;
    }
    ASSERT_TRUE(is_state<Tls13QuicTraffic>(next)) << next.error().debug();
    // The count is one in each row, as each row starts from new traffic data.
    EXPECT_EQ(static_cast<Tls13QuicTraffic&>(**next).data.tls13_tickets_received, 1u);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored->ticket, hex("aabbcc"));
    // A missing extension is stored as zero, so the first two rows end with the same value.
    EXPECT_EQ(stored->max_early_data_size, row.max_early_data_size.value_or(0));
    EXPECT_EQ(stored->quic_params, hex("0104"));
  }
}

TEST_F(TrafficHandOverTest, QuicTrafficRefusesEverythingButTickets) {
  struct Row {
    const char* name;
    TlsMessage message;
    TlsError error;
  };
  std::vector<Row> rows;
  // QUIC changes its keys by its own means in the packet header, so a TLS KeyUpdate is an error
  // here, even one that asks for an answer. The expected error names NewSessionTicket as the one
  // handshake type allowed.
  rows.push_back({"KeyUpdate", handshake(KeyUpdatePayload{KeyUpdateRequest::UpdateRequested}),
                  TlsError::inappropriate_handshake_message({HandshakeType::NewSessionTicket},
                                                            HandshakeType::KeyUpdate)});
  rows.push_back({"CertificateRequest", handshake(Tls13CertificateRequestPayload{}),
                  TlsError::inappropriate_handshake_message({HandshakeType::NewSessionTicket},
                                                            HandshakeType::CertificateRequest)});
  rows.push_back(
      {"application data", application_data(hex("6869")),
       TlsError::inappropriate_message({ContentType::Handshake}, ContentType::ApplicationData)});
  // Not const, because each message is moved out of its row.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto next = run(std::make_unique<Tls13QuicTraffic>(traffic_data()), std::move(row.message));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), row.error);
    // A refused message must leave no trace: no data for the application and no reply, such as an
    // answering KeyUpdate, in the outgoing records.
    EXPECT_TRUE(common_.plaintext_in.empty());
    EXPECT_TRUE(common_.tls_out.empty());
  }
}

TEST_F(TrafficHandOverTest, QuicTrafficOtherOperations) {
  HandshakeState::Box state = std::make_unique<Tls13QuicTraffic>(traffic_data());
  // Extraction is switched on first, so the refusal below is due to the QUIC state and not to the
  // setting.
  config_->allow_secret_extraction = true;
  EXPECT_EQ(state->take_traffic_secrets(common_).error(), TlsError::handshake_not_complete());
  EXPECT_EQ(state->request_key_update(common_).error(), TlsError::handshake_not_complete());
  Bytes exported(32);
  EXPECT_TRUE(state->export_keying_material(exported, testing::text_bytes("label"), std::nullopt));

  // The call below moves the box that owns the object it is called on, so the plain pointer is
  // fetched beforehand. The object then lives on in the returned offload state or is gone; raw
  // must not be used again.
  auto* raw = state.get();
  auto offload = raw->into_offload_state(std::move(state));
  ASSERT_TRUE(offload);
  for (auto direction : {TrafficDirection::Transmit, TrafficDirection::Receive})
    EXPECT_EQ((*offload)->update_secrets(direction).error(),
              TlsError::general("KeyUpdate is not supported for QUIC connections"));

  // Tickets still reach the store through the offload view.
  common_.quic_peer_transport_parameters = hex("0104");
  // A limit of zero is accepted here and a limit of one is refused further down, so the offload
  // view applies the same rule to tickets as the state's own message handling.
  ASSERT_TRUE((*offload)->handle_new_session_ticket(cx_, ticket_with(0)));
  auto stored = store_->take_tls13_ticket(*ServerName::parse("example.com"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->quic_params, hex("0104"));
  EXPECT_EQ((*offload)->handle_new_session_ticket(cx_, ticket_with(1)).error(),
            TlsError::peer_misbehaved(PeerMisbehaved::InvalidMaxEarlyDataSize));
}

class TcpTrafficHandOverTest : public TrafficHandOverTest {
 protected:
  // Same fixture with the other transport. Here the traffic keys belong to the record layer, so
  // key extraction and key updates are possible.
  TcpTrafficHandOverTest() : TrafficHandOverTest(TransportProtocol::Tcp) {}
};

TEST_F(TcpTrafficHandOverTest, ExtractionGivesTheApplicationKeysWithSequenceNumbers) {
  HandshakeState::Box state = std::make_unique<Tls13Traffic>(traffic_data());
  // Two different numbers, so that mixing up the sending and the receiving side would show.
  common_.record_layer.set_send_seq_for_test(5);
  common_.record_layer.set_recv_seq_for_test(9);

  // Extraction is refused until the configuration allows it. The state shares config_, so the
  // switch below takes effect on the same state, and the refused attempt must not have changed the
  // sequence numbers.
  EXPECT_EQ(state->take_traffic_secrets(common_).error(),
            TlsError::general("secret extraction is not enabled"));

  config_->allow_secret_extraction = true;
  auto secrets = state->take_traffic_secrets(common_);
  ASSERT_TRUE(secrets) << secrets.error().debug();
  // We are the client, so tx has the client's keys and rx the server's. The sequence numbers come
  // along because whoever continues the connection must go on from there: a record number is part
  // of the nonce and must not repeat under one key.
  EXPECT_EQ(secrets->tx.sequence, 5u);
  EXPECT_EQ(aes128_key_iv(secrets->tx.keys),
            std::pair(hex(kClientApplicationKey), hex(kClientApplicationIv)));
  EXPECT_EQ(secrets->rx.sequence, 9u);
  EXPECT_EQ(aes128_key_iv(secrets->rx.keys),
            std::pair(hex(kServerApplicationKey), hex(kServerApplicationIv)));
}

TEST_F(TcpTrafficHandOverTest, OffloadViewRollsEachDirectionOnItsOwn) {
  // Walks a new schedule forward and keeps the last secret. With updates = 2 the loop overwrites
  // the first result with the second, and key and IV are derived from that one. At least one
  // update is needed, or the secret stays at its initial value.
  auto expected_after_update = [](Side side, int updates) {
    auto schedule = rfc8448_traffic_schedule();
    SecretBlock secret;
    for (int i = 0; i < updates; ++i)
      secret = schedule.next_traffic_secret(side);
    const auto pair = derive_traffic_key_iv(kAes128Sha256, secret);
    return std::pair(testing::to_vec(pair.key.view()), Bytes(pair.iv.begin(), pair.iv.end()));
  };

  HandshakeState::Box state = std::make_unique<Tls13Traffic>(traffic_data());
  // Fetched before the box is moved into the call, as that call takes over the object it runs on.
  auto* raw = state.get();
  auto offload = raw->into_offload_state(std::move(state));
  ASSERT_TRUE(offload);

  // Receiving uses the server's secret, so the result is compared with Side::Server. Each call
  // moves this direction on by one generation, and the second call must continue from the first.
  auto rx1 = (*offload)->update_secrets(TrafficDirection::Receive);
  ASSERT_TRUE(rx1);
  EXPECT_EQ(aes128_key_iv(*rx1), expected_after_update(Side::Server, 1));
  // Makes sure that the first update already leaves the original key behind.
  EXPECT_NE(aes128_key_iv(*rx1).first, hex(kServerApplicationKey));
  auto rx2 = (*offload)->update_secrets(TrafficDirection::Receive);
  ASSERT_TRUE(rx2);
  EXPECT_EQ(aes128_key_iv(*rx2), expected_after_update(Side::Server, 2));
  // The sending side took one step only, from its own secret.
  auto tx1 = (*offload)->update_secrets(TrafficDirection::Transmit);
  ASSERT_TRUE(tx1);
  EXPECT_EQ(aes128_key_iv(*tx1), expected_after_update(Side::Client, 1));

  // The same ticket is refused over QUIC. Over TCP a byte limit is the normal form of the early
  // data permission, so it is accepted and stored unchanged.
  ASSERT_TRUE((*offload)->handle_new_session_ticket(cx_, ticket_with(16384)));
  auto stored = store_->take_tls13_ticket(*ServerName::parse("example.com"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->max_early_data_size, 16384u);
  // There are no transport parameters on a TCP connection, so the stored ticket must not have any.
  EXPECT_FALSE(stored->quic_params);
}

TEST_F(TcpTrafficHandOverTest, EarlierStatesHaveNothingToHandOver) {
  // Enabled so that the expected error can come only from the unfinished handshake.
  config_->allow_secret_extraction = true;
  std::vector<std::pair<const char*, HandshakeState::Box>> states;
  states.emplace_back("EncryptedExtensions",
                      std::make_unique<ExpectEncryptedExtensions>(ExpectEncryptedExtensionsData{
                          handshake_context(), std::nullopt, OfferedHello{}}));
  states.emplace_back("Finished", finished_state());
  // The first call leaves the state usable; the second takes it over even though it fails, so it
  // has to come last for each state.
  for (auto& [name, state] : states) {
    SCOPED_TRACE(name);
    EXPECT_EQ(state->take_traffic_secrets(common_).error(), TlsError::handshake_not_complete());
    auto* raw = state.get();
    auto offload = raw->into_offload_state(std::move(state));
    ASSERT_FALSE(offload);
    EXPECT_EQ(offload.error(), TlsError::handshake_not_complete());
  }
}

}  // namespace
}  // namespace tarnix::tls
