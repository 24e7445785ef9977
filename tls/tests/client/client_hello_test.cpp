// The first ClientHello of a new connection, as queued: read back with our
// own decoder and checked against the configuration it came from, through the
// session-id hook, the seeded extension order and resumption offers.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accept_all_verifier.hpp"
#include "openssl_server_peer.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/client/connection.hpp"
#include "tls/codec/client_extensions.hpp"
#include "tls/codec/message.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using testing::drain;
using testing::text_bytes;

// Starts client handshakes without a live server and compares the queued bytes with the
// configuration and with the state left waiting. A test edits a TestConfig, passes its frozen copy
// to start, drains the queue, strips the record header and decodes the message. The random source,
// clock and session store sit behind pointers, so scripted bytes, the time and stored tickets also
// reach connections made from an earlier copy. Tickets and TLS 1.2 sessions must be in the store
// before start, because the offer is built there. The last test hands the same kind of hello to a
// real openssl server.
const std::vector<SignatureScheme> kSchemes = {SignatureScheme::ED25519,
                                               SignatureScheme::ECDSA_NISTP256_SHA256,
                                               SignatureScheme::RSA_PSS_SHA256};

// Hands out scripted bytes first, then a counter; fails when told to.
class ScriptedRandom final : public SecureRandom {
 public:
  // Bytes come from the script until it runs dry and then from a counter that runs on across calls
  // and wraps at 256, so successive reads differ yet are repeatable. A failing source returns
  // before it touches the buffer or uses up the script.
  bool fill(MutableByteSpan buffer) const override {
    if (fail) return false;
    for (auto& b : buffer) {
      if (!script.empty()) {
        b = script.front();
        script.pop_front();
      } else {
        b = counter++;
      }
    }
    return true;
  }
  bool fips() const override { return false; }

  // Mutable because fill is const in the interface, yet each byte handed out must be used up.
  mutable std::deque<std::uint8_t> script;
  mutable std::uint8_t counter = 0x40;
  bool fail = false;
};

class FixedClock final : public TimeProvider {
 public:
  std::string debug() const override { return "FixedClock"; }
  std::optional<std::uint64_t> current_time() const override { return now; }
  // An empty value makes the clock report failure, which is a different case from a time of zero.
  std::optional<std::uint64_t> now = 1'700'000'000;
};

struct ProviderSpec {
  // Order matters: the first group is the one the first hello sends a key share for, while the
  // whole list goes into supported_groups.
  std::vector<const KeyExchangeGroup*> groups = {&x25519_group(), &secp256r1_group(),
                                                 &secp384r1_group()};
  // The provider's suite list does not change with this field, so a hello limited to TLS 1.3 over
  // TCP still lists the TLS 1.2 suites.
  std::vector<ProtocolVersion> versions = {ProtocolVersion::TLSv1_3, ProtocolVersion::TLSv1_2};
};

// A configuration over the default suites with a random source and clock the
// test controls.
struct TestConfig {
  // Default member initialisers run before this body, so random and clock already exist when the
  // provider and builder take them. The spec replaces the groups and versions, and everything else
  // stays as the default provider has it.
  explicit TestConfig(ProviderSpec spec = {}) {
    auto provider = default_tls_provider();
    provider.kx_groups = spec.groups;
    // The provider gets a bare pointer, so this TestConfig must outlive each configuration and
    // connection made from it.
    provider.secure_random = random.get();
    auto builder = tls_config_with_versions(
        std::make_shared<const TlsCryptoProvider>(std::move(provider)), clock, spec.versions);
    EXPECT_TRUE(builder.has_value());
    config = tls_config_without_client_cert(tls_config_with_verifier(
        std::move(*builder), std::make_shared<testing::AcceptAllVerifier>(kSchemes)));
  }

  // Copies the configuration as it stands now. Edit config before calling this, since later
  // changes to its plain fields do not reach a copy already handed out.
  std::shared_ptr<const TlsClientConfig> shared() const {
    return std::make_shared<const TlsClientConfig>(config);
  }

  std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  TlsClientConfig config;
};

// The name must parse, because the result is dereferenced without a check.
ServerName dns(std::string_view name) {
  return *ServerName::parse(name);
}

// One started connection: its common state, connection data and first state.
struct Started {
  explicit Started(TransportProtocol protocol = TransportProtocol::Tcp) : common(protocol) {}
  TlsCommonState common;
  ClientConnectionData data;
  // An expected has to hold something from the start, so this error fills the slot until start
  // stores the real outcome.
  std::expected<HandshakeState::Box, TlsError> state = std::unexpected(TlsError::general(""));

  // The data every first state carries.
  AwaitServerHelloData& await() {
    // When TLS 1.3 is offered the state also keeps what a retry needs, and the common data sits
    // one level down in next. A TLS 1.2 only hello waits in AwaitServerHello, which holds that
    // data directly. The state must hold a value here, and any other state type makes the
    // reference cast throw std::bad_cast.
    if (auto* retry = dynamic_cast<AwaitServerHelloOrRetry*>(state->get())) return retry->data.next;
    return dynamic_cast<AwaitServerHello&>(**state).data;
  }
};

// The context refers to the common state and data inside the returned object, so whatever the
// handshake queues or records can be read there afterwards. A failure is kept in state and not
// reported here, which lets tests examine the error.
std::unique_ptr<Started> start(std::shared_ptr<const TlsClientConfig> config,
                               ServerName server_name, ClientExtensionInput input = {},
                               TransportProtocol protocol = TransportProtocol::Tcp,
                               std::unique_ptr<SessionIdHook> hook = nullptr) {
  auto started = std::make_unique<Started>(protocol);
  HandshakeContext cx{started->common, &started->data};
  started->state =
      start_client_handshake(ClientStartInput{std::move(config), std::move(server_name),
                                              std::move(input), std::move(hook)},
                             cx);
  return started;
}

// The handshake message inside one plaintext handshake record.
Bytes message_of(const Bytes& record) {
  // The header is one type byte, two version bytes and two length bytes. Nothing is joined here,
  // so the message must fit in a single record.
  EXPECT_GE(record.size(), 5u);
  // Content type 22 is handshake.
  EXPECT_EQ(record[0], 22);
  return Bytes(record.begin() + 5, record.end());
}

// A failed decode is recorded and yields an empty hello, so the caller's later checks still run. A
// message of another handshake type makes std::get throw.
ClientHelloPayload decode_hello(const Bytes& message) {
  auto body = decode_tls_message(ContentType::Handshake, ProtocolVersion::TLSv1_2, message);
  EXPECT_TRUE(body.has_value());
  if (!body) return {};
  const auto& handshake = std::get<HandshakeMessage>(*body);
  return std::get<ClientHelloPayload>(handshake.payload);
}

// The extension types in the order they were written. The block is the last
// part of the message: after the 4 header bytes, version, random, session
// id, suites and compression methods.
std::vector<ExtensionType> written_extensions(const Bytes& message,
                                              const ClientHelloPayload& hello) {
  // With a 32-byte session id the suites start at 4 + 2 + 32 + 1 + 32 = 71. Ten suites then put
  // the extension block at 71 + 2 + 20 + 2 = 95, where the last 2 covers the length and the single
  // null compression method. Byte 95 begins the block's own two-byte length.
  const std::size_t suites_at = 4 + 2 + 32 + 1 + hello.session_id.size();
  const std::size_t block_at = suites_at + 2 + hello.cipher_suites.size() * 2 + 2;
  return testing::written_types(ByteSpan(message).subspan(block_at));
}

// The order is compared exactly. The first three are the TLS 1.3 suites, and the QUIC row below
// relies on that when it slices them off.
const std::vector<CipherSuite> kDefaultSuites = {
    CipherSuite::TLS13_AES_256_GCM_SHA384,
    CipherSuite::TLS13_AES_128_GCM_SHA256,
    CipherSuite::TLS13_CHACHA20_POLY1305_SHA256,
    CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256};

// The signalling value comes last, and the rows below expect it just where TLS 1.2 is offered.
std::vector<CipherSuite> with_scsv(std::vector<CipherSuite> suites) {
  suites.push_back(CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV);
  return suites;
}

TEST(ClientHelloStart, DefaultConfigurationOffersBothVersions) {
  TestConfig setup;
  setup.config.alpn_list = {text_bytes("h2"), text_bytes("http/1.1")};
  auto conn = start(setup.shared(), dns("example.com."),
                    client_extensions_from_alpn(setup.config.alpn_list));
  ASSERT_TRUE(conn->state.has_value()) << conn->state.error().display();

  auto records = drain(conn->common);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][1], 3);
  EXPECT_EQ(records[0][2], 1) << "a first hello goes out with record version TLS 1.0";
  const Bytes message = message_of(records[0]);
  const auto hello = decode_hello(message);
  auto& await = conn->await();
  // Offering TLS 1.3 means a HelloRetryRequest may come back, so the waiting state must be the one
  // able to handle it.
  ASSERT_NE(dynamic_cast<AwaitServerHelloOrRetry*>(conn->state->get()), nullptr);

  // TLS 1.3 freezes this field at TLS 1.2, and the versions really on offer travel in
  // supported_versions.
  EXPECT_EQ(hello.client_version, ProtocolVersion::TLSv1_2);
  EXPECT_EQ(hello.random, await.setup.random);
  // There is no session to resume, yet 32 random bytes are sent: TLS 1.3 clients do this in
  // compatibility mode, and the server must echo them. That is why the waiting state keeps the
  // same value.
  EXPECT_EQ(hello.session_id.size(), 32u);
  EXPECT_EQ(hello.session_id, await.setup.session_id);
  EXPECT_EQ(hello.cipher_suites, with_scsv(kDefaultSuites));
  EXPECT_EQ(hello.compression_methods, std::vector{Compression::Null});

  const auto& ext = hello.extensions;
  // The name was given as "example.com." but server_name carries no trailing dot.
  EXPECT_EQ(ext.server_name, (ServerNameValue{ServerNameValue::Kind::DnsName, "example.com"}));
  EXPECT_EQ(ext.supported_groups,
            (std::vector{NamedGroup::X25519, NamedGroup::secp256r1, NamedGroup::secp384r1}));
  ASSERT_TRUE(ext.key_share.has_value());
  ASSERT_EQ(ext.key_share->size(), 1u);
  EXPECT_EQ((*ext.key_share)[0].group, NamedGroup::X25519);
  ASSERT_NE(await.offered_key_share, nullptr);
  // The waiting state keeps the private half of the share that went out. Were these two to differ,
  // the shared secret computed from the server's answer would be wrong.
  EXPECT_TRUE(
      std::ranges::equal((*ext.key_share)[0].key_exchange, await.offered_key_share->pub_key()));
  EXPECT_EQ(conn->data.kx_group_started, NamedGroup::X25519);
  EXPECT_EQ(ext.supported_versions, (OfferedVersions{.tls12 = true, .tls13 = true}));
  EXPECT_EQ(ext.signature_algorithms, kSchemes);
  EXPECT_TRUE(ext.extended_master_secret);
  EXPECT_EQ(ext.status_request, StatusRequestValue{OcspStatusRequest{}});
  EXPECT_EQ(ext.ec_point_formats, EcPointFormatsValue{.uncompressed = true});
  EXPECT_EQ(ext.application_layer_protocol_negotiation, setup.config.alpn_list);
  // A default offer is an empty extension that asks for a ticket, which is not the same as leaving
  // the extension out.
  EXPECT_EQ(ext.session_ticket, SessionTicketOffer{});
  // Just the mode that adds a fresh key exchange is offered, so a resumed session does not rest on
  // the old secret alone.
  EXPECT_EQ(ext.psk_key_exchange_modes, (OfferedPskModes{.psk_ke = false, .psk_dhe_ke = true}));
  // The SCSV stands in for renegotiation_info.
  EXPECT_FALSE(ext.renegotiation_info.has_value());
  EXPECT_FALSE(ext.pre_shared_key.has_value());
  EXPECT_FALSE(ext.early_data);
  EXPECT_FALSE(ext.cookie.has_value());
  EXPECT_FALSE(ext.quic_transport_parameters.has_value());
  EXPECT_FALSE(ext.ticket_request.has_value());

  // A server may answer only extensions it was offered, so the recorded list has to match the
  // hello exactly.
  EXPECT_EQ(await.setup.offered.sent_extensions, collect_present_extensions(ext));
  EXPECT_EQ(await.setup.offered.alpn_offered, setup.config.alpn_list);
  // The transcript takes the message with its four-byte handshake header but without the five-byte
  // record header.
  EXPECT_EQ(await.transcript.messages, message) << "the hello as sent is the transcript";
  EXPECT_FALSE(await.early_key_schedule.has_value());
}

// What changes with the versions, the groups, the transport and the name.
TEST(ClientHelloStart, OfferFollowsTheConfiguration) {
  // The rows use designated initialisers, which must follow the order of these fields. A field
  // left out takes its default here.
  struct Row {
    std::string name;
    ProviderSpec spec;
    ServerName server = dns("example.com");
    TransportProtocol protocol = TransportProtocol::Tcp;
    bool send_sni = true;
    std::vector<CipherSuite> suites;
    OfferedVersions versions;
    // The first entry belongs to the key exchange kept in the waiting state. A second entry is the
    // classical half of a hybrid.
    std::vector<NamedGroup> key_shares;
    bool session_ticket;
    bool sni;
    // The length is 32 when TLS 1.3 is offered over TCP and 0 for TLS 1.2 alone or QUIC, as long
    // as no hook or stored session steps in.
    std::size_t session_id_len;
    bool awaits_retry;
  };
  const std::vector<CipherSuite> tls13_suites(kDefaultSuites.begin(), kDefaultSuites.begin() + 3);
  const std::vector<Row> rows = {
      {.name = "reality: TLS 1.3 only, one group",
       .spec = {.groups = {&reality_x25519_group()}, .versions = {ProtocolVersion::TLSv1_3}},
       .suites = kDefaultSuites,
       .versions = {.tls13 = true},
       .key_shares = {NamedGroup::X25519},
       .session_ticket = false,
       .sni = true,
       .session_id_len = 32,
       .awaits_retry = true},
      {.name = "TLS 1.2 only",
       .spec = {.versions = {ProtocolVersion::TLSv1_2}},
       .suites = with_scsv(kDefaultSuites),
       .versions = {.tls12 = true},
       .key_shares = {},
       .session_ticket = true,
       .sni = true,
       .session_id_len = 0,
       .awaits_retry = false},
      {.name = "hybrid first: its X25519 half as a second share",
       .spec = {.groups = {&x25519mlkem768_group(), &x25519_group()}},
       .suites = with_scsv(kDefaultSuites),
       .versions = {.tls12 = true, .tls13 = true},
       .key_shares = {NamedGroup::X25519MLKEM768, NamedGroup::X25519},
       .session_ticket = true,
       .sni = true,
       .session_id_len = 32,
       .awaits_retry = true},
      {.name = "hybrid without X25519 in the provider: one share",
       .spec = {.groups = {&x25519mlkem768_group(), &secp256r1_group()}},
       .suites = with_scsv(kDefaultSuites),
       .versions = {.tls12 = true, .tls13 = true},
       .key_shares = {NamedGroup::X25519MLKEM768},
       .session_ticket = true,
       .sni = true,
       .session_id_len = 32,
       .awaits_retry = true},
      {.name = "IP address: no server_name",
       .server = ServerName::ipv4({192, 0, 2, 7}),
       .suites = with_scsv(kDefaultSuites),
       .versions = {.tls12 = true, .tls13 = true},
       .key_shares = {NamedGroup::X25519},
       .session_ticket = true,
       .sni = false,
       .session_id_len = 32,
       .awaits_retry = true},
      {.name = "send_sni off",
       .send_sni = false,
       .suites = with_scsv(kDefaultSuites),
       .versions = {.tls12 = true, .tls13 = true},
       .key_shares = {NamedGroup::X25519},
       .session_ticket = true,
       .sni = false,
       .session_id_len = 32,
       .awaits_retry = true},
      {.name = "QUIC: TLS 1.3 suites, empty session id",
       .protocol = TransportProtocol::Quic,
       .suites = tls13_suites,
       .versions = {.tls13 = true},
       .key_shares = {NamedGroup::X25519},
       .session_ticket = true,  // the configuration still supports TLS 1.2
       .sni = true,
       .session_id_len = 0,
       .awaits_retry = true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestConfig setup(row.spec);
    setup.config.send_sni = row.send_sni;
    ClientExtensionInput input;
    // Only QUIC rows supply transport parameters, and the three bytes must come back unchanged
    // from the decoded extension.
    if (row.protocol == TransportProtocol::Quic)
      input.quic = QuicTransportParameters{QuicTransportParameters::CodePoint::Final, {1, 2, 3}};
    auto conn = start(setup.shared(), row.server, input, row.protocol);
    ASSERT_TRUE(conn->state.has_value()) << conn->state.error().display();

    ClientHelloPayload hello;
    if (row.protocol == TransportProtocol::Quic) {
      // QUIC carries bare handshake messages, so there is no record header to strip before
      // decoding. The first hello is unprotected because no shared keys exist yet.
      ASSERT_EQ(conn->common.quic_handshake_queue.size(), 1u);
      EXPECT_FALSE(conn->common.quic_handshake_queue[0].protected_);
      hello = decode_hello(conn->common.quic_handshake_queue[0].bytes);
      EXPECT_TRUE(conn->common.tls_out.empty());
      EXPECT_EQ(hello.extensions.quic_transport_parameters, OpaqueBytes::owned(Bytes{1, 2, 3}));
    } else {
      auto records = drain(conn->common);
      ASSERT_EQ(records.size(), 1u);
      hello = decode_hello(message_of(records[0]));
    }
    const auto& ext = hello.extensions;
    EXPECT_EQ(hello.cipher_suites, row.suites);
    EXPECT_EQ(ext.supported_versions, row.versions);
    std::vector<NamedGroup> shares;
    // A hello without key_share counts as an empty list here. Whether the extension itself was
    // absent is checked separately below.
    for (const auto& share : ext.key_share.value_or(std::vector<KeyShareItem>{}))
      shares.push_back(share.group);
    EXPECT_EQ(shares, row.key_shares);
    EXPECT_EQ(ext.key_share.has_value(), row.versions.tls13);
    EXPECT_EQ(ext.psk_key_exchange_modes.has_value(), row.versions.tls13);
    // This does not simply follow the versions in the hello: the QUIC row offers TLS 1.3 alone and
    // still carries the extension.
    EXPECT_EQ(ext.session_ticket.has_value(), row.session_ticket);
    EXPECT_EQ(ext.server_name.has_value(), row.sni);
    EXPECT_EQ(hello.session_id.size(), row.session_id_len);
    EXPECT_TRUE(ext.extended_master_secret) << "sent even without TLS 1.2";
    EXPECT_EQ(dynamic_cast<AwaitServerHelloOrRetry*>(conn->state->get()) != nullptr,
              row.awaits_retry);
    auto& await = conn->await();
    EXPECT_EQ(await.offered_key_share != nullptr, row.versions.tls13);
    if (!row.key_shares.empty() && await.offered_key_share) {
      EXPECT_TRUE(
          std::ranges::equal((*ext.key_share)[0].key_exchange, await.offered_key_share->pub_key()));
    }
    if (row.spec.groups.front() == &reality_x25519_group()) {
      EXPECT_NE(await.offered_key_share->raw_key_agreement(), nullptr);
    }
    // Null unless exactly two shares were sent. The test on the optional comes first so that a TLS
    // 1.2 only hello is not dereferenced.
    const auto* first_hybrid_share =
        ext.key_share && ext.key_share->size() == 2 ? &(*ext.key_share)[1] : nullptr;
    if (first_hybrid_share) {
      // The second share must be the X25519 key already inside the hybrid, not a newly made one,
      // so one kept key exchange can serve whichever group the server picks.
      EXPECT_TRUE(std::ranges::equal(first_hybrid_share->key_exchange,
                                     await.offered_key_share->hybrid_component()->second));
    }
  }
}

// Records what the hook saw and whether it was released.
struct HookLog {
  // The log lives outside the hook because the hook is destroyed before start returns. It must be
  // declared before the hook is made and outlive it.
  int calls = 0;
  bool released = false;
  Bytes hello;
  // Kept to compare identity with the exchange in the waiting state, which owns it, so use it only
  // while that state is alive.
  const ActiveKeyExchange* key_exchange = nullptr;
};

class RecordingHook final : public SessionIdHook {
 public:
  explicit RecordingHook(HookLog& log) : log_(log) {}
  ~RecordingHook() override { log_.released = true; }
  std::array<std::uint8_t, 32> compute_session_id(
      ByteSpan client_hello, const ActiveKeyExchange* key_exchange) const override {
    ++log_.calls;
    // A span owns nothing, so the bytes are copied to be compared after the call.
    log_.hello.assign(client_hello.begin(), client_hello.end());
    log_.key_exchange = key_exchange;
    // The bytes run from 0xa0 to 0xbf, all distinct and none zero, so a shifted, partial or
    // skipped copy into the hello would show.
    std::array<std::uint8_t, 32> id;
    for (std::size_t i = 0; i < id.size(); ++i)
      id[i] = static_cast<std::uint8_t>(0xa0 + i);
    return id;
  }

 private:
  HookLog& log_;
};

TEST(ClientHelloHook, SeesTheHelloWithZeroSessionIdAndChoosesTheOneSent) {
  TestConfig setup({.groups = {&reality_x25519_group()}, .versions = {ProtocolVersion::TLSv1_3}});
  HookLog log;
  auto conn = start(setup.shared(), dns("example.com"), {}, TransportProtocol::Tcp,
                    std::make_unique<RecordingHook>(log));
  ASSERT_TRUE(conn->state.has_value());
  EXPECT_EQ(log.calls, 1);
  // The connection is still alive here, so the release happened during start and not when the
  // connection was torn down.
  EXPECT_TRUE(log.released);

  auto records = drain(conn->common);
  ASSERT_EQ(records.size(), 1u);
  const Bytes sent = message_of(records[0]);
  // The id is written over a placeholder of the same size, so no length field or later offset
  // moves.
  ASSERT_EQ(log.hello.size(), sent.size());
  EXPECT_EQ(log.hello[0], 1);
  // Offset 38 follows 4 header, 2 version and 32 random bytes and holds the session id length. The
  // id itself therefore fills bytes 39 to 70.
  EXPECT_EQ(log.hello[38], 32);
  EXPECT_TRUE(std::all_of(log.hello.begin() + 39, log.hello.begin() + 71,
                          [](std::uint8_t b) { return b == 0; }));
  // At i = 39 the expected byte is 0xa0 and at i = 70 it is 0xbf. Outside that range the hook must
  // have seen exactly what was sent.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (i >= 39 && i <= 70) {
      EXPECT_EQ(sent[i], 0xa0 + (i - 39)) << i;
    } else {
      EXPECT_EQ(sent[i], log.hello[i]) << i;
    }
  }
  auto& await = conn->await();
  // The hook must get the very exchange whose public key is in the hello, because a value derived
  // from another key would not match the share the server sees.
  EXPECT_EQ(log.key_exchange, await.offered_key_share.get());
  EXPECT_NE(log.key_exchange->raw_key_agreement(), nullptr);
  EXPECT_EQ(await.setup.session_id, SessionId::from(ByteSpan(sent).subspan(39, 32)))
      << "a HelloRetryRequest must echo the hook's id";
  // The transcript must hold the hello with the hook's id. Hashing the zeroed form would give keys
  // the server cannot reproduce.
  EXPECT_EQ(await.transcript.messages, sent);
}

TEST(ClientHelloHook, TlsTwelveOnlyHandsNoKeyExchange) {
  TestConfig setup({.versions = {ProtocolVersion::TLSv1_2}});
  HookLog log;
  auto conn = start(setup.shared(), dns("example.com"), {}, TransportProtocol::Tcp,
                    std::make_unique<RecordingHook>(log));
  ASSERT_TRUE(conn->state.has_value());
  EXPECT_EQ(log.calls, 1);
  // Without TLS 1.3 there is no key share in the hello, hence no exchange to pass on.
  EXPECT_EQ(log.key_exchange, nullptr);
  // With a hook even a TLS 1.2 only hello reserves 32 bytes of session id, where without one it
  // would send none.
  EXPECT_EQ(log.hello[38], 32);
}

TEST(ClientHelloHook, QuicReleasesItUncalled) {
  TestConfig setup;
  HookLog log;
  auto conn = start(setup.shared(), dns("example.com"), {}, TransportProtocol::Quic,
                    std::make_unique<RecordingHook>(log));
  ASSERT_TRUE(conn->state.has_value());
  // A QUIC hello has an empty session id, so there is no place for a value from the hook, but the
  // hook is still destroyed.
  EXPECT_EQ(log.calls, 0);
  EXPECT_TRUE(log.released);
  ASSERT_EQ(conn->common.quic_handshake_queue.size(), 1u);
  EXPECT_TRUE(decode_hello(conn->common.quic_handshake_queue[0].bytes).session_id.empty());
}

// The random source is read for the session id, then the seed, then the
// client random.
TEST(ClientHelloOrder, SeedIsTwoRandomBytesBigEndianAndShufflesTheBlock) {
  std::vector<std::vector<ExtensionType>> orders;
  for (std::uint16_t seed : {0x0000, 0x1234, 0xbeef}) {
    SCOPED_TRACE(seed);
    TestConfig setup;
    // The first 32 bytes become the session id and the next two the seed: 0x1234 is scripted as
    // 0x12, 0x34. Later reads fall through to the counter. Adding a random read before these two
    // would shift them and fail the checks below.
    setup.random->script.assign(32, 0x55);
    setup.random->script.push_back(static_cast<std::uint8_t>(seed >> 8));
    setup.random->script.push_back(static_cast<std::uint8_t>(seed));
    auto conn =
        start(setup.shared(), dns("example.com"), client_extensions_from_alpn({text_bytes("h2")}));
    ASSERT_TRUE(conn->state.has_value());
    auto& await = conn->await();
    EXPECT_EQ(await.setup.offered.shuffle_seed, seed);
    EXPECT_EQ(await.setup.session_id, SessionId::from(Bytes(32, 0x55)));

    auto records = drain(conn->common);
    const Bytes message = message_of(records[0]);
    const auto hello = decode_hello(message);
    // The seed is never sent, so the decoded extensions need it put back before the expected order
    // can be worked out.
    EXPECT_EQ(hello.extensions.shuffle_seed, 0) << "a decoded hello has no seed";
    auto seeded = hello.extensions;
    seeded.shuffle_seed = seed;
    const auto written = written_extensions(message, hello);
    EXPECT_EQ(written, client_extension_order(seeded));
    orders.push_back(written);
  }
  // The decoded content is ordered under different seeds, so equal neighbours would mean the seed
  // has no effect. A failed assertion in the loop leaves the test, so all three orders exist here.
  EXPECT_NE(orders[0], orders[1]);
  EXPECT_NE(orders[1], orders[2]);
}

TEST(ClientHelloStart, FailuresQueueNothingAndReleaseTheHook) {
  {
    SCOPED_TRACE("random source fails");
    TestConfig setup;
    setup.random->fail = true;
    HookLog log;
    auto conn = start(setup.shared(), dns("example.com"), {}, TransportProtocol::Tcp,
                      std::make_unique<RecordingHook>(log));
    ASSERT_FALSE(conn->state.has_value());
    EXPECT_EQ(conn->state.error(), TlsError::failed_to_get_random_bytes());
    EXPECT_TRUE(conn->common.tls_out.empty());
    // The random source fails before a hello exists for the hook to see, yet the hook must still
    // be released.
    EXPECT_EQ(log.calls, 0);
    EXPECT_TRUE(log.released);
  }
  struct Row {
    // This size counts the five-byte record header, while the payload does not.
    std::size_t size;
    std::optional<std::size_t> payload;  // none: refused
  };
  // The refused sizes lie one outside each end of the accepted range. At the ends, 32 - 5 leaves
  // 27 bytes and 16389 - 5 leaves 16384, the largest plaintext a TLS record may carry.
  for (const Row& row :
       {Row{31, std::nullopt}, Row{16390, std::nullopt}, Row{32, 27}, Row{16389, 16384}}) {
    SCOPED_TRACE(row.size);
    TestConfig setup;
    setup.config.max_fragment_size = row.size;
    auto conn = start(setup.shared(), dns("example.com"));
    if (!row.payload) {
      ASSERT_FALSE(conn->state.has_value());
      EXPECT_EQ(conn->state.error(), TlsError::bad_max_fragment_size());
      EXPECT_TRUE(conn->common.tls_out.empty());
      continue;
    }
    ASSERT_TRUE(conn->state.has_value());
    EXPECT_EQ(conn->common.max_fragment_len, *row.payload);
    // The hello is cut into records of at most that payload.
    for (const auto& record : drain(conn->common)) {
      // At 27 bytes the hello spans many records, so this loop looks at each record's size and
      // does not try to decode the message.
      EXPECT_LE(record.size() - 5, *row.payload);
    }
  }
}

// Stored sessions: which one is offered, and how.
class ClientHelloResumption : public ::testing::Test {
 protected:
  // Picks by position in the provider's list, so a change in the order of the default suites would
  // silently change the hash these tests rely on.
  const Tls13CipherSuite& suite13() const {
    return *setup.config.crypto_provider->cipher_suites[1].tls13();  // AES-128-GCM-SHA256
  }
  const Tls12CipherSuite& suite12() const {
    return *setup.config.crypto_provider->cipher_suites[4].tls12();
  }

  // Verifier and resolver are the very objects of the configuration, since a ticket made under
  // another verifier is not offered. The 32-byte secret suits the suite's SHA-256, and the binder
  // check repeats the same bytes.
  Tls13SessionValue ticket(Bytes id, std::uint64_t received_at, std::uint32_t lifetime = 7200) {
    Tls13SessionValue value;
    value.suite = &suite13();
    value.ticket = std::make_shared<const Bytes>(std::move(id));
    value.psk = crypto::SecretBytes(Bytes(32, 0x11));
    value.server_cert_verifier = setup.config.server_cert_verifier;
    value.client_cert_resolver = setup.config.client_cert_resolver;
    value.received_at = received_at;
    value.lifetime = lifetime;
    value.age_add = 0x01020304;
    return value;
  }
  // Empty ticket bytes describe a session resumed by its id. The session was made ten seconds ago
  // with an hour to live, so age does not rule it out.
  Tls12SessionValue session12(Bytes ticket_bytes) {
    Tls12SessionValue value;
    value.suite = &suite12();
    value.session_id = SessionId::from(Bytes(32, 0x77));
    value.ticket = std::make_shared<const Bytes>(std::move(ticket_bytes));
    value.master_secret = crypto::SecretBytes(Bytes(48, 0x22));
    value.made_at = setup.clock->now.value() - 10;
    value.lifetime = 3600;
    value.server_cert_verifier = setup.config.server_cert_verifier;
    value.client_cert_resolver = setup.config.client_cert_resolver;
    return value;
  }

  // Draining empties the queue, so call this once for a connection. It decodes the first record
  // alone, which must therefore hold the whole hello, and it can hand back the raw message for
  // checks on exact bytes.
  ClientHelloPayload hello_of(Started& conn, Bytes* message = nullptr) {
    auto records = drain(conn.common);
    EXPECT_FALSE(records.empty());
    if (records.empty()) return {};
    Bytes m = message_of(records[0]);
    if (message) *message = m;
    return decode_hello(m);
  }

  TestConfig setup;
  ServerName server = dns("example.com");
};

TEST_F(ClientHelloResumption, TicketIsOfferedOnceNewestFirstWithItsBinder) {
  const auto now = setup.clock->now.value();
  setup.config.session_store->push_tls13_ticket(server, ticket({1, 1, 1}, now - 100));
  setup.config.session_store->push_tls13_ticket(server, ticket({2, 2, 2}, now - 3));
  auto config = setup.shared();

  auto conn = start(config, server);
  ASSERT_TRUE(conn->state.has_value());
  Bytes message;
  const auto hello = hello_of(*conn, &message);
  const auto& psk = hello.extensions.pre_shared_key;
  ASSERT_TRUE(psk.has_value());
  ASSERT_EQ(psk->identities.size(), 1u);
  EXPECT_EQ(psk->identities[0].identity, (Bytes{2, 2, 2}));
  // The age is in milliseconds plus the ticket's age_add: three seconds give 3000 + 16909060 =
  // 16912060.
  EXPECT_EQ(psk->identities[0].obfuscated_ticket_age, 3 * 1000 + 0x01020304u);
  // TLS 1.3 requires this extension to be last, whatever the shuffle does to the others, because
  // the binders at its end cover all that precedes them.
  EXPECT_EQ(written_extensions(message, hello).back(), ExtensionType::PreSharedKey);
  // The suite is set before the server has answered, because the binder already needs the ticket's
  // hash.
  EXPECT_EQ(conn->data.suite, SupportedCipherSuite(suite13()));

  // The binder: HMAC over the hash of the hello cut before its binders list.
  ASSERT_EQ(psk->binders.size(), 1u);
  ASSERT_EQ(psk->binders[0].size(), 32u);
  // The list has a two-byte length and its single binder a one-byte length before 32 bytes of
  // SHA-256 output, 35 bytes in all.
  const std::size_t binders_len = 2 + 1 + 32;
  auto hash = suite13().common.hash->start();
  // The length fields inside the hashed part already count the binders, so the hello must have its
  // final size before the binder is computed and written into the tail.
  hash.update(ByteSpan(message).first(message.size() - binders_len));
  auto expected = KeyScheduleEarly::with_psk(suite13(), Bytes(32, 0x11))
                      .resumption_psk_binder(hash.current().view());
  EXPECT_TRUE(std::ranges::equal(psk->binders[0], expected.view()));
  EXPECT_TRUE(std::ranges::equal(ByteSpan(message).last(32), expected.view()));
  EXPECT_TRUE(conn->await().early_key_schedule.has_value());

  // The next connection takes the older ticket, and then there is none.
  auto second = hello_of(*start(config, server));
  ASSERT_TRUE(second.extensions.pre_shared_key.has_value());
  EXPECT_EQ(second.extensions.pre_shared_key->identities[0].identity, (Bytes{1, 1, 1}));
  // These connections share one configuration and so one store. Offering a ticket takes it out,
  // which leaves the third connection with nothing to offer.
  EXPECT_FALSE(hello_of(*start(config, server)).extensions.pre_shared_key.has_value());
}

TEST_F(ClientHelloResumption, CandidatesThatAreNotOffered) {
  const auto now = setup.clock->now.value();
  struct Row {
    std::string name;
    // Edits a ticket that would otherwise be offered, or the clock, so each row differs from the
    // good case in one respect.
    std::function<void(Tls13SessionValue&, FixedClock&)> change;
    bool offered;
  };
  // A ticket received 7201 seconds ago with a lifetime of 7200 is one second too old. The
  // replacement verifier accepts the same schemes but is a different object, which is enough to
  // drop the ticket.
  const std::vector<Row> rows = {
      {"expired", [&](auto& t, auto&) { t.received_at = now - 7201; }, false},
      {"lifetime 0 never expires",
       [&](auto& t, auto&) {
         t.received_at = 1;
         t.lifetime = 0;
       },
       true},
      {"another verifier made it",
       [&](auto& t, auto&) {
         t.server_cert_verifier = std::make_shared<testing::AcceptAllVerifier>(kSchemes);
       },
       false},
      {"clock fails", [&](auto&, auto& clock) { clock.now = std::nullopt; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The clock is shared by the rows and one of them stops it, so it is set again before each
    // ticket is made.
    setup.clock->now = now;
    auto value = ticket({9, 9}, now - 5);
    row.change(value, *setup.clock);
    setup.config.session_store->push_tls13_ticket(server, std::move(value));
    auto conn = start(setup.shared(), server);
    ASSERT_TRUE(conn->state.has_value()) << "a dropped candidate is no error";
    EXPECT_EQ(hello_of(*conn).extensions.pre_shared_key.has_value(), row.offered);
  }
}

TEST_F(ClientHelloResumption, HookMeansNoTicketIsOffered) {
  setup.config.session_store->push_tls13_ticket(server,
                                                ticket({3, 3}, setup.clock->now.value() - 1));
  HookLog log;
  auto conn = start(setup.shared(), server, {}, TransportProtocol::Tcp,
                    std::make_unique<RecordingHook>(log));
  ASSERT_TRUE(conn->state.has_value());
  const auto hello = hello_of(*conn);
  // A binder hashes the hello with its session id, and the hook supplies that id after seeing the
  // finished bytes. A binder made earlier would no longer match, so no ticket may go with a hook.
  EXPECT_FALSE(hello.extensions.pre_shared_key.has_value());
  EXPECT_FALSE(conn->await().early_key_schedule.has_value());
  EXPECT_FALSE(conn->await().setup.resuming.has_value());
  // With no ticket there is no suite to settle on ahead of the server's answer.
  EXPECT_FALSE(conn->data.suite.has_value());
  EXPECT_EQ(log.calls, 1);
}

TEST_F(ClientHelloResumption, TlsTwelveSessionIdOrTicket) {
  {
    SCOPED_TRACE("with a ticket: offered under a fresh session id");
    setup.config.session_store->store_tls12_session(server, session12({5, 6, 7}));
    auto conn = start(setup.shared(), server);
    const auto hello = hello_of(*conn);
    EXPECT_EQ(hello.extensions.session_ticket,
              (SessionTicketOffer{SessionTicketOffer::Kind::Offer, {5, 6, 7}}));
    EXPECT_EQ(hello.session_id.size(), 32u);
    // The stored id must not reappear beside a ticket. The client can recognise resumption by the
    // server echoing the fresh id.
    EXPECT_NE(hello.session_id, SessionId::from(Bytes(32, 0x77)));
    EXPECT_FALSE(hello.extensions.pre_shared_key.has_value());
  }
  {
    SCOPED_TRACE("without a ticket: the stored session id");
    // This session takes the place of the one above for the same server name. With no ticket to
    // send, the stored id is what asks the server to resume.
    setup.config.session_store->store_tls12_session(server, session12({}));
    const auto hello = hello_of(*start(setup.shared(), server));
    EXPECT_EQ(hello.extensions.session_ticket, SessionTicketOffer{});
    EXPECT_EQ(hello.session_id, SessionId::from(Bytes(32, 0x77)));
  }
}

// Over QUIC the early secret goes to the QUIC side instead of records.
TEST_F(ClientHelloResumption, QuicEarlyDataSecretIsHandedToTheQuicSide) {
  setup.config.send_early_data = true;
  auto value = ticket({4, 4}, setup.clock->now.value() - 1);
  // In QUIC a ticket that allows early data carries exactly this value, since QUIC limits the
  // amount by its own flow control.
  value.max_early_data_size = 0xffffffff;
  value.quic_params = Bytes{1, 2, 3};
  setup.config.session_store->push_tls13_ticket(server, std::move(value));
  ClientExtensionInput input;
  input.quic = QuicTransportParameters{QuicTransportParameters::CodePoint::Final, {1, 2, 3}};
  auto conn = start(setup.shared(), server, std::move(input), TransportProtocol::Quic);
  ASSERT_TRUE(conn->state.has_value());
  EXPECT_EQ(conn->data.early_data.phase, EarlyDataPhase::Ready);
  // The suite goes along with the secret because the QUIC side derives its own packet keys and
  // needs the matching hash and cipher.
  ASSERT_TRUE(conn->common.quic_early_secret.has_value());
  EXPECT_EQ(conn->common.quic_early_secret->suite, &suite13());
  EXPECT_EQ(conn->common.quic_early_secret->client.view().size(), 32u);
  EXPECT_TRUE(conn->common.tls_out.empty());
}

TEST_F(ClientHelloResumption, EarlyDataGoesOutAfterTheHelloAndAChangeCipherSpec) {
  setup.config.send_early_data = true;
  auto value = ticket({4, 4}, setup.clock->now.value() - 1);
  value.max_early_data_size = 1000;
  setup.config.session_store->push_tls13_ticket(server, std::move(value));
  auto conn = start(setup.shared(), server);
  ASSERT_TRUE(conn->state.has_value());
  EXPECT_EQ(conn->data.early_data.phase, EarlyDataPhase::Ready);
  // The allowance starts at the ticket's limit of 1000 bytes.
  EXPECT_EQ(conn->data.early_data.left, 1000u);
  EXPECT_TRUE(conn->data.early_traffic);
  // Remembered in the setup so that a second hello after a retry does not send another
  // ChangeCipherSpec.
  EXPECT_TRUE(conn->await().setup.sent_fake_ccs);

  auto records = drain(conn->common);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(decode_hello(message_of(records[0])).extensions.early_data);
  // Type 20, version 3.3, length 1 and a body of 1: the plaintext record TLS 1.3 sends for
  // compatibility, which has no effect on the keys.
  EXPECT_EQ(records[1], (Bytes{20, 3, 3, 0, 1, 1}));
  // Whatever is sent next is sealed under the early traffic key.
  tls_send_message(
      conn->common,
      TlsMessage{ProtocolVersion::TLSv1_2, ApplicationDataPayload{OpaqueBytes::owned({1, 2})}},
      true);
  auto sealed = drain(conn->common);
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0][0], 23);
  // Five header bytes, two of data, one inner content type byte and a 16-byte tag make 24.
  EXPECT_EQ(sealed[0].size(), 5u + 2 + 17);
}

// The hello that answers a HelloRetryRequest: same random and session id,
// the cookie, the new share only, record version TLS 1.2 after one
// ChangeCipherSpec, and a ticket only when its hash suits the retry's suite.
TEST_F(ClientHelloResumption, SecondHelloAnswersTheRetry) {
  struct Row {
    std::string name;
    CipherSuite retry_suite;
    bool psk_offered;
    // With early data the ChangeCipherSpec went out after the first hello.
    bool first_sent_early_data;
  };
  for (const Row& row :
       {Row{"same hash as the ticket", CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, true, true},
        Row{"same hash, no early data", CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, true, false},
        Row{"other hash", CipherSuite::TLS13_AES_256_GCM_SHA384, false, false},
        Row{"a TLS 1.2 suite", CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, false, false}}) {
    SCOPED_TRACE(row.name);
    // The fixture's configuration carries over between rows, so this is set both ways and not just
    // switched on.
    setup.config.send_early_data = row.first_sent_early_data;
    auto value = ticket({8, 8}, setup.clock->now.value() - 1);
    value.max_early_data_size = 1000;
    setup.config.session_store->push_tls13_ticket(server, std::move(value));
    auto conn = start(setup.shared(), server);
    ASSERT_TRUE(conn->state.has_value());
    drain(conn->common);
    // A retry ends early data, so its state is cleared before the second hello is built, as that
    // hello must not offer it again.
    conn->data.early_data = {};
    auto& first = dynamic_cast<AwaitServerHelloOrRetry&>(**conn->state).data;

    HelloRetryRequest retry;
    retry.session_id = first.next.setup.session_id;
    retry.cipher_suite = row.retry_suite;
    retry.extensions.cookie = Bytes{0xc0, 0x0c};
    // The default groups list secp256r1 but the first hello sent a share for X25519 alone, so this
    // is a request a server may validly make.
    retry.extensions.key_share = NamedGroup::secp256r1;
    const auto& suites = setup.config.crypto_provider->cipher_suites;
    auto suite = std::ranges::find_if(
        suites, [&](const SupportedCipherSuite& s) { return s.suite() == row.retry_suite; });
    ASSERT_NE(suite, suites.end());
    auto share = secp256r1_group().start();
    ASSERT_TRUE(share.has_value());
    // The public key is copied now because the exchange is moved into the input below.
    const Bytes share_pub((*share)->pub_key().begin(), (*share)->pub_key().end());
    // Type 254 is the message_hash that replaces the first hello in the transcript after a retry.
    // Two bytes stand for the digest, as the test needs just a recognisable prefix to find again.
    const Bytes earlier = {254, 0, 0, 2, 0xaa, 0xbb};

    HandshakeContext cx{conn->common, &conn->data};
    auto next =
        emit_client_hello(ClientHelloInput{.transcript = {.messages = earlier},
                                           .retry = &retry,
                                           .key_share = std::move(*share),
                                           .extension_input = std::move(first.extension_input),
                                           .retry_suite = *suite,
                                           .setup = std::move(first.next.setup)},
                          cx);
    ASSERT_TRUE(next.has_value());
    // TLS 1.3 allows one retry for a connection, so the next state must be the one that no longer
    // accepts another.
    auto* await = dynamic_cast<AwaitServerHello*>(next->get());
    ASSERT_NE(await, nullptr);

    auto records = drain(conn->common);
    // After early data the ChangeCipherSpec is already out and the hello comes alone; otherwise it
    // precedes the hello, making two records.
    ASSERT_EQ(records.size(), row.first_sent_early_data ? 1u : 2u);
    if (!row.first_sent_early_data) {
      EXPECT_EQ(records[0], (Bytes{20, 3, 3, 0, 1, 1}));
    }
    EXPECT_EQ(records.back()[2], 3) << "record version TLS 1.2";
    const Bytes message = message_of(records.back());
    const auto hello = decode_hello(message);
    EXPECT_EQ(hello.random, await->data.setup.random);
    EXPECT_EQ(hello.session_id, retry.session_id);
    EXPECT_EQ(hello.extensions.cookie, (Bytes{0xc0, 0x0c}));
    ASSERT_TRUE(hello.extensions.key_share.has_value());
    EXPECT_EQ(*hello.extensions.key_share,
              (std::vector{KeyShareItem{NamedGroup::secp256r1, share_pub}}));
    EXPECT_FALSE(hello.extensions.early_data) << "no early data after a retry";
    // The ticket belongs to AES-128-GCM with SHA-256. ChaCha20-Poly1305 uses the same hash, so the
    // ticket stays usable, while AES-256-GCM uses SHA-384 and its binder could not be checked with
    // that key schedule.
    EXPECT_EQ(hello.extensions.pre_shared_key.has_value(), row.psk_offered);
    EXPECT_EQ(await->data.early_key_schedule.has_value(), row.psk_offered);
    EXPECT_EQ(await->data.retry_suite, *suite);
    // The second hello is appended to what was passed in, and the prefix must survive, since both
    // sides hash the whole exchange.
    EXPECT_EQ(await->data.transcript.messages, testing::cat({earlier, message}));
  }
}

// The hello a new connection queues, as openssl reads it: it must answer with
// a ServerHello (not an alert, and not a HelloRetryRequest: our first key
// share is one it takes).
TEST(ClientHelloInterop, OpensslServerAnswersTheQueuedHello) {
  struct Row {
    std::string name;
    ProviderSpec spec;
    std::vector<Bytes> alpn;
    std::string_view version_line;
  };
  const std::vector<Row> rows = {
      {"both versions with ALPN", {}, {text_bytes("h2"), text_bytes("http/1.1")}, "TLS 1.3"},
      {"TLS 1.2 only", {.versions = {ProtocolVersion::TLSv1_2}}, {}, "TLS 1.2"},
      {"reality-style TLS 1.3 only",
       {.groups = {&reality_x25519_group()}, .versions = {ProtocolVersion::TLSv1_3}},
       {},
       "TLS 1.3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own server process, so the log searched below holds that row's handshake
    // alone.
    testing::OpensslServerPeer server;
    ASSERT_TRUE(server.ready()) << server.log();
    TestConfig setup(row.spec);
    setup.config.alpn_list = row.alpn;
    // Goes through the connection's own entry point, not the start helper above, so the bytes sent
    // are those a real connection would queue.
    auto conn =
        tls_client_connection_start(setup.shared(), dns("localhost"),
                                    client_extensions_from_alpn(row.alpn), TransportProtocol::Tcp);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    ASSERT_NE(conn->core().state(), nullptr);
    const Bytes out = testing::all_out(conn->core().common());

    auto fd = server.connect();
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::write(fd.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    const auto answer = testing::first_record(fd.get());
    // The checks below read up to byte 42: record header 5, handshake header 4, version 2 and
    // random 32 make 43 bytes.
    ASSERT_GE(answer.size(), 5u + 4 + 2 + 32) << server.log();
    EXPECT_EQ(answer[0], 22) << "not a handshake record: " << server.log();
    // Byte 5 is the first after the record header and holds the handshake type.
    EXPECT_EQ(answer[5], 2) << "not a ServerHello";
    Bytes random(answer.begin() + 11, answer.begin() + 43);
    // A HelloRetryRequest has the same message type as a ServerHello and is told apart by this
    // fixed random, found at bytes 11 to 42.
    EXPECT_NE(random, Bytes(kHelloRetryRequestRandom.begin(), kHelloRetryRequestRandom.end()));
    // The server is a separate process whose trace may lag behind its answer on the socket, so
    // wait for this line before taking the log that the next checks search.
    EXPECT_TRUE(server.wait_log("ServerHello")) << server.log();
    const auto log = server.log();
    EXPECT_NE(log.find("ClientHello"), std::string::npos) << log;
    EXPECT_NE(log.find(row.version_line), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tarnix::tls
