// Encrypted Client Hello: the outer hello a started connection sends is
// opened with our HPKE receiver (which also proves the associated data is the
// outer body with a zero payload), and the server's answers are fed back to
// check acceptance, rejection and the end of a rejected handshake.
#include "tls/handshake/ech.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accept_all_verifier.hpp"
#include "crypto/hpke.hpp"
#include "rfc8448_tls13.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/client/connection.hpp"
#include "tls/codec/client_extensions.hpp"
#include "tls/codec/handshake_payload.hpp"
#include "tls/handshake/tls13_states.hpp"
#include "tls/provider/hpke_provider.hpp"
#include "tls/provider/kx_group.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;

// The suite must be the same in three places or nothing opens: in the offered configuration, in
// the client's HPKE provider and in the receiver below, which spells it out again in the crypto
// library's own enums.
constexpr HpkeSymmetricCipherSuite kSuite{HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM};
// The name the outer hello shows. It differs from every name the tests connect to, so a mix-up of
// outer and inner name cannot pass.
constexpr char kPublicName[] = "public.example";

// Expects the body alone, so callers first cut off the 4-byte handshake header. A body that does
// not parse records a test failure and yields an empty hello instead of dereferencing an empty
// result.
ClientHelloPayload decode_hello_body(ByteSpan body) {
  WireReader r(body);
  auto hello = read_client_hello(r);
  EXPECT_TRUE(hello.has_value());
  return hello ? std::move(*hello) : ClientHelloPayload{};
}

// The server side of the offer: its key pair and configuration.
struct EchServer {
  // Declared before the entry and thus ready when the constructor body copies its public half into
  // the configuration. The private half stays here for receiver().
  crypto::HpkeKeyPair key = *crypto::hpke_generate_key_pair(crypto::HpkeKem::X25519HkdfSha256);
  EchConfigEntry entry;

  // The maximum name length steers the client's padding. The default 0 means no maximum is stated,
  // in which case the padding test counts with 255.
  explicit EchServer(std::uint8_t maximum_name_length = 0) {
    entry = EchConfigContents{
        .key_config = {.config_id = 7,
                       .kem_id = HpkeKem::DHKEM_X25519_HKDF_SHA256,
                       .public_key = key.public_key,
                       .symmetric_cipher_suites = {kSuite}},
        .maximum_name_length = maximum_name_length,
        .public_name = kPublicName,
        .extensions = {},
    };
  }

  // Sets up the receiving end for one encapsulated key. Every call starts a fresh context at
  // message number 0, so a test that opens two hellos of one connection must keep a single context
  // for both.
  std::optional<crypto::HpkeContext> receiver(ByteSpan enc) const {
    // The info string is "tls ech", a zero byte and then the encoded configuration. It feeds the
    // key derivation on both sides, so one differing byte gives another key and the payload does
    // not open.
    Bytes info{'t', 'l', 's', ' ', 'e', 'c', 'h', 0x00};
    encode_ech_config_entry(entry, info);
    auto context =
        crypto::hpke_setup_base_receiver({crypto::HpkeKem::X25519HkdfSha256,
                                          crypto::HpkeKdf::HkdfSha256, crypto::HpkeAead::Aes128Gcm},
                                         enc, key.private_key.view(), info);
    // Passes the failure on as an empty optional, which the tests stop on with ASSERT_TRUE before
    // they use the context.
    if (!context) return std::nullopt;
    return std::move(*context);
  }
};

// Both protocol versions are enabled on purpose: that an ECH hello still offers TLS 1.3 alone then
// shows as the effect of ECH, not of the configuration.
std::shared_ptr<TlsClientConfig> make_config(EchSetting setting, bool send_sni = true) {
  const std::vector<ProtocolVersion> versions = {ProtocolVersion::TLSv1_3,
                                                 ProtocolVersion::TLSv1_2};
  auto builder =
      tls_config_with_versions(std::make_shared<const TlsCryptoProvider>(default_tls_provider()),
                               std::make_shared<FixedTime>(), versions);
  EXPECT_TRUE(builder.has_value());
  auto config = tls_config_without_client_cert(tls_config_with_verifier(
      std::move(*builder),
      std::make_shared<testing::AcceptAllVerifier>(
          std::vector<SignatureScheme>{SignatureScheme::ECDSA_NISTP256_SHA256})));
  // Set directly on the finished config, before it is shared. An empty setting, as the rejection
  // test passes, leaves ECH unconfigured.
  config.ech_setting = std::move(setting);
  config.send_sni = send_sni;
  return std::make_shared<TlsClientConfig>(std::move(config));
}

// Offers exactly the server's entry, the same one receiver() puts into its info string. An offer
// built from another entry could not be opened.
EchSetting offer(const EchServer& server) {
  return std::make_shared<const EchOfferConfig>(EchOfferConfig{
      server.entry, crypto_hpke_provider(HpkeKem::DHKEM_X25519_HKDF_SHA256, kSuite)});
}

// The extension types of an encoded ClientHello body, in wire order.
std::vector<ExtensionType> wire_order(ByteSpan body) {
  // Walks the fixed order of a hello body: 2 bytes of version and 32 of random put the session
  // id's length byte at offset 34. A 32-byte session id then moves the position to 34 + 1 + 32 =
  // 67. The indexing is unchecked, so the body has to be a well-formed hello.
  std::size_t at = 2 + 32;
  at += 1 + body[at];
  // The cipher suites have a two-byte, big-endian length: 00 06 skips 2 + 6 = 8 bytes.
  at += 2 + (std::size_t{body[at]} << 8 | body[at + 1]);
  at += 1 + body[at];
  // What remains starts with the length field of the extension block, which is passed along with
  // it.
  return written_types(body.subspan(at));
}

// An outer hello as sent, and the inner hello it carries once opened.
struct SentHello {
  Bytes message;  // with its 4-byte header
  ClientHelloPayload outer;
  EchOuterPayload ech;
  Bytes padded_inner;  // as decrypted: compressed encoding and padding
  // Where the encoded inner hello ends and the zero padding begins within padded_inner.
  std::size_t inner_len = 0;
  // Decoded from the compressed form: the session id is still empty and shared extensions appear
  // only as a list of types, not filled in from the outer hello.
  ClientHelloPayload inner;
};

// Opens the outer hello's payload; the associated data is the outer body
// with the payload bytes zeroed.
SentHello open_hello(Bytes message, crypto::HpkeContext& receiver) {
  // On failure the test is marked failed and the result comes back only partly filled, so later
  // checks then look at default values. The receiver advances with each hello it opens, so hellos
  // must be passed in the order they were sent.
  SentHello sent;
  sent.message = std::move(message);
  const ByteSpan body = ByteSpan(sent.message).subspan(4);
  sent.outer = decode_hello_body(body);
  const auto& ext = sent.outer.extensions.encrypted_client_hello;
  if (!ext || !std::holds_alternative<EchOuterPayload>(*ext)) {
    ADD_FAILURE() << "no outer encrypted_client_hello";
    return sent;
  }
  sent.ech = std::get<EchOuterPayload>(*ext);
  Bytes aad(body.begin(), body.end());
  // The payload is found by its content instead of by computing its offset. It was decoded from
  // this very body, so the search has a match.
  auto at = std::search(aad.begin(), aad.end(), sent.ech.payload.begin(), sent.ech.payload.end());
  // Only the bytes change, not their number, so all length fields around the payload keep their
  // values in the associated data.
  std::fill_n(at, sent.ech.payload.size(), 0);
  // Opening authenticates the associated data too: if the client had sealed over anything but this
  // zeroed body, the call would fail.
  auto opened = receiver.open(aad, sent.ech.payload);
  if (!opened) {
    ADD_FAILURE() << "the payload does not open";
    return sent;
  }
  sent.padded_inner = std::move(*opened);
  // version, random, session id, suites, compressions, extensions
  WireReader r(sent.padded_inner);
  // The inner hello has no outer length, and padding follows it directly, so its end has to be
  // found by adding up its fields. With the empty session id the first two steps give 34 + 1 = 35.
  std::size_t len = 2 + 32;
  len += 1 + sent.padded_inner.at(len);
  len += 2 + (std::size_t{sent.padded_inner.at(len)} << 8 | sent.padded_inner.at(len + 1));
  len += 1 + sent.padded_inner.at(len);
  // Unlike wire_order(), this also adds the extension block, so the sum is the end of the hello
  // itself.
  len += 2 + (std::size_t{sent.padded_inner.at(len)} << 8 | sent.padded_inner.at(len + 1));
  sent.inner_len = len;
  sent.inner = decode_hello_body(ByteSpan(sent.padded_inner).first(len));
  return sent;
}

// A started connection together with the hello it sent. The tests play the server by hand: they
// read the hello, build an answer and pass it to feed().
struct Client {
  TlsClientConnection conn;
  Bytes first;  // the first hello message

  Client(std::shared_ptr<const TlsClientConfig> config, ServerName name)
      : conn(*tls_client_connection_start(std::move(config), std::move(name), {},
                                          TransportProtocol::Tcp)) {
    auto records = drain(conn.core().common());
    // Starting must queue exactly one record. If it queued none, the at(0) below throws instead of
    // reading past the end.
    EXPECT_EQ(records.size(), 1u);
    // Drops the 5-byte record header but keeps the 4-byte handshake header, the form open_hello()
    // expects.
    first = Bytes(records.at(0).begin() + 5, records.at(0).end());
  }

  // Takes complete records, header included, and hands errors back to the test, since some answers
  // are meant to be refused.
  std::expected<TlsIoState, TlsError> feed(const Bytes& records) {
    conn.core().input().append(records);
    return conn.core().process_records();
  }
  EchStatus status() const { return conn.data().ech_status; }
  // The hello setup of the waiting state (before the ServerHello).
  HelloSetup& setup() {
    // After the first hello the client may still get a retry request, and its setup then sits one
    // level deeper than in the state after a retry. In any other state the reference cast throws.
    // The result belongs to the current state, so copy what is needed before feed() moves the
    // handshake on.
    auto* state = conn.core().state();
    if (auto* retry = dynamic_cast<AwaitServerHelloOrRetry*>(state)) return retry->data.next.setup;
    return dynamic_cast<AwaitServerHello&>(*state).data.setup;
  }
};

TEST(EchOffer, OuterHelloCarriesThePaddedInnerHello) {
  // Padding: L = maximum_name_length (255 when 0); with an inner name of D
  // bytes max(0, L - D) zeros, without one L + 9; then up to a multiple of 32.
  const struct {
    const char* name;
    std::uint8_t maximum_name_length;
    ServerName server_name;
    bool send_sni;
    std::optional<std::string> inner_sni;
    // Zeros due to the name alone, before rounding to 32. "a.example" has 9 bytes: 255 - 9 = 246
    // and 32 - 9 = 23. The 21-byte name exceeds the maximum of 10 and gets none, and the IP
    // address, which has no inner name, gets 20 + 9 = 29.
    std::size_t name_padding;
  } cases[] = {
      {"no maximum, 9-byte name", 0, *ServerName::parse("a.example"), true, "a.example", 246},
      {"maximum 32", 32, *ServerName::parse("a.example"), true, "a.example", 23},
      {"name longer than the maximum", 10, *ServerName::parse("a-longer-name.example"), true,
       "a-longer-name.example", 0},
      {"SNI disabled", 0, *ServerName::parse("a.example"), false, std::nullopt, 255 + 9},
      {"IP address", 20, ServerName::ipv4({192, 0, 2, 1}), true, std::nullopt, 20 + 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchServer server(c.maximum_name_length);
    Client client(make_config(offer(server), c.send_sni), c.server_name);
    EXPECT_EQ(client.status(), EchStatus::Offered);
    // Taken by value because the decoded hello is a temporary. This first look is only for enc,
    // without which no receiver can be set up.
    const auto outer_ech = std::get<EchOuterPayload>(
        *decode_hello_body(ByteSpan(client.first).subspan(4)).extensions.encrypted_client_hello);
    EXPECT_EQ(outer_ech.enc.size(), 32u);
    auto receiver = server.receiver(outer_ech.enc);
    ASSERT_TRUE(receiver);
    const SentHello sent = open_hello(client.first, *receiver);

    // The outer hello shows the public name (SNI setting or not) and offers
    // TLS 1.3 only.
    ASSERT_TRUE(sent.outer.extensions.server_name);
    // Holds for the rows without an inner name as well: neither the SNI setting nor an IP address
    // removes the public name.
    EXPECT_EQ(sent.outer.extensions.server_name->dns_name, kPublicName);
    EXPECT_EQ(sent.outer.extensions.supported_versions,
              (OfferedVersions{.tls12 = false, .tls13 = true}));
    EXPECT_EQ(sent.ech.cipher_suite, kSuite);
    EXPECT_EQ(sent.ech.config_id, 7);

    const std::size_t unpadded = sent.inner_len + c.name_padding;
    // Rounds up to a multiple of 32: 300 leaves 12, so 20 are added to make 320. The outer
    // remainder turns the 32 that an exact multiple would get into 0.
    EXPECT_EQ(sent.padded_inner.size(), unpadded + (32 - unpadded % 32) % 32);
    EXPECT_TRUE(std::all_of(sent.padded_inner.begin() + static_cast<std::ptrdiff_t>(sent.inner_len),
                            sent.padded_inner.end(), [](std::uint8_t b) { return b == 0; }));

    const auto& inner = sent.inner;
    EXPECT_TRUE(inner.session_id.empty());  // taken from the outer hello
    // The client random of the handshake depends on whether the server accepts, so the two have to
    // be distinguishable.
    EXPECT_NE(inner.random, sent.outer.random);
    EXPECT_EQ(inner.extensions.encrypted_client_hello, EchHelloExtension(EchInnerMarker{}));
    if (c.inner_sni) {
      ASSERT_TRUE(inner.extensions.server_name);
      EXPECT_EQ(inner.extensions.server_name->dns_name, *c.inner_sni);
    } else {
      EXPECT_FALSE(inner.extensions.server_name);
    }
    // Shared extensions go by reference, in the outer hello's order.
    ASSERT_TRUE(inner.extensions.ech_outer_extensions);
    // The outer hello's wire order, filtered down to the referenced types. The comparison fails on
    // a different order and also on a reference to an extension the outer hello does not have.
    std::vector<ExtensionType> outer_order;
    for (ExtensionType type : wire_order(ByteSpan(sent.message).subspan(4)))
      if (std::ranges::count(*inner.extensions.ech_outer_extensions, type))
        outer_order.push_back(type);
    EXPECT_EQ(*inner.extensions.ech_outer_extensions, outer_order);
    // Guards against an empty list passing the comparison, and shows that both hellos rest on the
    // same key share.
    EXPECT_TRUE(std::ranges::count(outer_order, ExtensionType::KeyShare));
    // These extensions, like the renegotiation suite below, matter only up to TLS 1.2, and the
    // inner hello has no use for them.
    EXPECT_FALSE(inner.extensions.session_ticket || inner.extensions.extended_master_secret ||
                 inner.extensions.ec_point_formats);
    EXPECT_FALSE(
        std::ranges::count(inner.cipher_suites, CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV));
  }
}

TEST(EchOffer, GreaseLooksLikeAnOfferAndIsRepeatedAfterRetry) {
  // Only the public half goes into the settings. Nobody opens a GREASE payload, so this test
  // checks its outward form alone.
  auto placeholder = crypto::hpke_generate_key_pair(crypto::HpkeKem::X25519HkdfSha256);
  auto settings = std::make_shared<const EchGreaseSettings>(EchGreaseSettings{
      crypto_hpke_provider(HpkeKem::DHKEM_X25519_HKDF_SHA256, kSuite), placeholder->public_key});
  Client client(make_config(settings), *ServerName::parse("a.example"));
  EXPECT_EQ(client.status(), EchStatus::Grease);
  const auto hello = decode_hello_body(ByteSpan(client.first).subspan(4));
  ASSERT_TRUE(hello.extensions.encrypted_client_hello);
  const auto grease = std::get<EchOuterPayload>(*hello.extensions.encrypted_client_hello);
  EXPECT_EQ(grease.cipher_suite, kSuite);
  EXPECT_EQ(grease.enc.size(), 32u);
  // The padded part is a multiple of 32 and AES-GCM adds a 16-byte tag, so 256 would become 272,
  // which leaves 16.
  EXPECT_EQ(grease.payload.size() % 32, 16u);  // padded inner hello + tag
  // GREASE is no offer: the real name stays in the hello.
  EXPECT_EQ(hello.extensions.server_name->dns_name, "a.example");

  // A retry request has to change something in the hello, or a TLS 1.3 client must refuse it. The
  // cookie is that change here.
  HelloRetryRequest hrr;
  hrr.session_id = hello.session_id;
  hrr.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  hrr.extensions.supported_versions = ProtocolVersion::TLSv1_3;
  hrr.extensions.cookie = text_bytes("cookie");
  ASSERT_TRUE(client.feed(handshake_record(encoded_message(hrr))));
  auto records = drain(client.conn.core().common());
  ASSERT_EQ(records.size(), 2u);  // ChangeCipherSpec, second hello
  // Skips 5 bytes of record header and 4 of handshake header.
  const auto second = decode_hello_body(ByteSpan(records[1]).subspan(9));
  // The whole value is compared, enc and payload included: it is repeated as it was, not generated
  // anew.
  EXPECT_EQ(second.extensions.encrypted_client_hello, hello.extensions.encrypted_client_hello);
}

// A HelloRetryRequest that confirms the offer gets a freshly sealed hello
// with an empty enc, opened by the same receiver context; one that does not
// confirm it gets the first value again.
TEST(EchOffer, SecondHelloAfterRetry) {
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
    EchServer server;
    Client client(make_config(offer(server)), *ServerName::parse("a.example"));
    const auto first_outer = decode_hello_body(ByteSpan(client.first).subspan(4));
    const auto& first_ech =
        std::get<EchOuterPayload>(*first_outer.extensions.encrypted_client_hello);
    // This one context serves both hellos. Opening the first moves it to the next message number,
    // under which the client seals the second; a fresh context would not open that one.
    auto receiver = server.receiver(first_ech.enc);
    ASSERT_TRUE(receiver);
    (void)open_hello(client.first, *receiver);

    HelloRetryRequest hrr;
    hrr.session_id = first_outer.session_id;
    hrr.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
    hrr.extensions.supported_versions = ProtocolVersion::TLSv1_3;
    hrr.extensions.cookie = text_bytes("cookie");
    if (confirmed) {
      // The server's side of the signal, over the inner transcript.
      const auto& ech = *client.setup().ech;
      // Eight zero bytes hold the place of the signal, which cannot cover itself but must have its
      // final length when the request is hashed.
      hrr.extensions.encrypted_client_hello = OpaqueBytes::owned(Bytes(8, 0));
      // Does what the client does on a retry: the first inner hello is hashed, replaced by its
      // rolled-up form, and hashing starts again from there. It works on the client's own inner
      // transcript, so it has to happen before the request is fed.
      TranscriptHash rolled =
          transcript_begin_hash(transcript_rollup_for_retry(transcript_begin_hash(
                                    ech.inner_transcript, HashAlgorithm::Sha256)),
                                HashAlgorithm::Sha256);
      Bytes zeroed;
      encode_handshake_message(hrr, zeroed, EncodingMode::hrr_confirmation());
      transcript_hash_add_bytes(rolled, zeroed);
      // Keyed with the inner random, which only someone who opened the inner hello knows. The
      // label differs from the one for a ServerHello, so one signal cannot stand in for the other.
      const auto signal =
          ech_confirmation(kHkdfSha256, ech.inner_random, "hrr ech accept confirmation",
                           rolled.current_hash().view());
      hrr.extensions.encrypted_client_hello =
          OpaqueBytes::owned(Bytes(signal.begin(), signal.end()));
    }
    ASSERT_TRUE(client.feed(handshake_record(encoded_message(hrr))));
    // Without the confirmation the offer counts as rejected right away, before any ServerHello.
    EXPECT_EQ(client.status(), confirmed ? EchStatus::Offered : EchStatus::Rejected);

    auto records = drain(client.conn.core().common());
    ASSERT_EQ(records.size(), 2u);
    // Keeps the handshake header for open_hello().
    Bytes second(records[1].begin() + 5, records[1].end());
    const auto second_outer = decode_hello_body(ByteSpan(second).subspan(4));
    const auto& second_ech =
        std::get<EchOuterPayload>(*second_outer.extensions.encrypted_client_hello);
    if (!confirmed) {
      EXPECT_EQ(second_ech, first_ech);
      continue;
    }
    // The client goes on with the HPKE context of the first hello, so there is no new key to
    // encapsulate.
    EXPECT_TRUE(second_ech.enc.empty());
    const SentHello sent = open_hello(second, *receiver);
    // The cookie goes by reference to the outer hello's.
    EXPECT_EQ(second_outer.extensions.cookie, text_bytes("cookie"));
    // Without a list of references the count runs over an empty vector and the check fails cleanly
    // instead of dereferencing nothing.
    EXPECT_TRUE(std::ranges::count(
        sent.inner.extensions.ech_outer_extensions.value_or(std::vector<ExtensionType>{}),
        ExtensionType::Cookie));
  }
}

TEST(EchOffer, ResumptionIsDisguisedInTheOuterHello) {
  EchServer server;
  auto config = make_config(offer(server));
  const Bytes ticket(57, 0x5A);
  Tls13SessionValue session;
  session.suite = default_tls_provider().cipher_suites.front().tls13();
  session.ticket = std::make_shared<const Bytes>(ticket);
  session.psk = crypto::SecretBytes(Bytes(32, 0x11));
  session.server_cert_verifier = config->server_cert_verifier;
  session.client_cert_resolver = config->client_cert_resolver;
  // Ten seconds before 1'700'000'000, which at that moment is well within the lifetime of 3600
  // seconds.
  session.received_at = 1'700'000'000 - 10;
  session.lifetime = 3600;
  // Filed under the real server name, not the public one, and in the store of the very config the
  // client is started with.
  config->session_store->push_tls13_ticket(*ServerName::parse("a.example"), session);

  Client client(config, *ServerName::parse("a.example"));
  const auto outer = decode_hello_body(ByteSpan(client.first).subspan(4));
  auto receiver =
      server.receiver(std::get<EchOuterPayload>(*outer.extensions.encrypted_client_hello).enc);
  ASSERT_TRUE(receiver);
  const SentHello sent = open_hello(client.first, *receiver);

  ASSERT_TRUE(sent.outer.extensions.pre_shared_key && sent.inner.extensions.pre_shared_key);
  const auto& disguised = *sent.outer.extensions.pre_shared_key;
  const auto& real = *sent.inner.extensions.pre_shared_key;
  ASSERT_EQ(disguised.identities.size(), 1u);
  EXPECT_EQ(real.identities.at(0).identity, ticket);
  EXPECT_EQ(disguised.identities[0].identity.size(), ticket.size());
  EXPECT_NE(disguised.identities[0].identity, ticket);
  EXPECT_NE(disguised.identities[0].obfuscated_ticket_age,
            real.identities.at(0).obfuscated_ticket_age);
  ASSERT_EQ(disguised.binders.size(), 1u);
  EXPECT_EQ(disguised.binders[0].size(), real.binders.at(0).size());
  EXPECT_NE(disguised.binders[0], real.binders.at(0));
  // A binder is computed only after the rest of the hello is fixed, so zeros here would mean that
  // its placeholder was sealed in unfilled.
  EXPECT_NE(real.binders.at(0), Bytes(real.binders.at(0).size(), 0));
}

// The ServerHello's signal decides: a match moves the handshake onto the
// inner hello; any other value leaves it on the outer hello, rejected, and
// the server is then held to the public name.
TEST(EchAcceptance, ServerHelloSignal) {
  for (bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "matching signal" : "signal off by one bit");
    EchServer server;
    Client client(make_config(offer(server)), *ServerName::parse("a.example"));
    const auto outer = decode_hello_body(ByteSpan(client.first).subspan(4));
    const Bytes client_share = outer.extensions.key_share->front().key_exchange;
    const auto& ech = *client.setup().ech;
    // Copied, because the reference above points into a state that feed() replaces.
    const Random inner_random = ech.inner_random;

    // The key share has to be a real one, since the client completes the key exchange on the
    // ServerHello. The server's own secret is not needed, as the test stops before any encrypted
    // message.
    auto server_key = x25519_group().start();
    ASSERT_TRUE(server_key);
    const auto pub = (*server_key)->pub_key();
    ServerHelloPayload sh;
    sh.session_id = outer.session_id;
    sh.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
    sh.extensions->supported_versions = ProtocolVersion::TLSv1_3;
    sh.extensions->key_share = KeyShareItem{NamedGroup::X25519, Bytes(pub.begin(), pub.end())};
    // The signal occupies bytes 24 to 31 of the random, and these must be zero while the
    // ServerHello is hashed.
    std::fill(sh.random.begin() + 24, sh.random.end(), 0);
    TranscriptHash inner = transcript_begin_hash(ech.inner_transcript, HashAlgorithm::Sha256);
    transcript_hash_add_bytes(inner, encoded_message(sh));
    // Computed over the inner hello followed by the zeroed ServerHello. The signal is written into
    // the random only afterwards; the other order would change the hash it rests on.
    auto signal = ech_confirmation(kHkdfSha256, inner_random, "ech accept confirmation",
                                   inner.current_hash().view());
    // Flips a single bit in the middle, so a comparison of only the first bytes would be caught.
    if (!matching) signal[5] ^= 0x10;
    std::copy(signal.begin(), signal.end(), sh.random.begin() + 24);

    // Both answers are accepted here. A rejection is no error at this point; the handshake goes on
    // under the public name and fails only at its end.
    ASSERT_TRUE(client.feed(handshake_record(encoded_message(sh))));
    EXPECT_EQ(client.status(), matching ? EchStatus::Accepted : EchStatus::Rejected);
    auto* next = dynamic_cast<ExpectEncryptedExtensions*>(client.conn.core().state());
    ASSERT_NE(next, nullptr);
    const auto& context = next->data.context;
    EXPECT_EQ(context.client_random, matching ? inner_random : outer.random);
    EXPECT_EQ(context.server_name.text(), matching ? "a.example" : kPublicName);
    // Shows which hello's extension list was kept: both hellos have the curves, but only the outer
    // one has the extended master secret, hence 1 for the inner and 2 for the outer.
    EXPECT_EQ(std::ranges::count(next->data.hello.sent_extensions, ExtensionType::EllipticCurves) +
                  std::ranges::count(next->data.hello.sent_extensions,
                                     ExtensionType::ExtendedMasterSecret),
              matching ? 1 : 2);
    (void)client_share;
  }
}

// An ECH hello offers TLS 1.3 only, even where the configuration enables
// TLS 1.2: a TLS 1.2 answer would go on without the protection the caller
// asked for, so it is refused like a disabled version.
TEST(EchOffer, Tls12AnswerIsRefused) {
  EchServer server;
  Client client(make_config(offer(server)), *ServerName::parse("a.example"));
  const auto outer = decode_hello_body(ByteSpan(client.first).subspan(4));
  // With no supported_versions extension set, this is a TLS 1.2 answer, and the suite below fits
  // that version.
  ServerHelloPayload sh;
  sh.session_id = outer.session_id;
  sh.cipher_suite = CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
  auto fed = client.feed(handshake_record(encoded_message(sh)));
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), TlsError::peer_incompatible(
                             PeerIncompatible::Kind::ServerTlsVersionIsDisabledByOurConfig));
  // The alert goes out unencrypted because no keys have been agreed yet.
  EXPECT_EQ(drain(client.conn.core().common()),
            std::vector<Bytes>{plain_alert_record(AlertDescription::ProtocolVersion)});
}

// After a rejection the handshake completes only to fail: our Finished goes
// out, then ech_required, and the connection is never opened for
// application data, so nothing written meanwhile reaches the server that
// answered for the public name.
TEST(EchRejection, FailsAfterFinishedWithoutOpeningTheConnection) {
  TlsCommonState common;
  ClientConnectionData conn;
  // Set by hand, as the test enters the handshake at its last state. The config below has no ECH
  // setting, so the outcome rests on this status.
  conn.ech_status = EchStatus::Rejected;
  HandshakeContext cx{common, &conn};
  auto config = make_config({});
  Tls13HandshakeContext context{
      .config = config,
      .server_name = *ServerName::parse(kPublicName),
      .client_random = {},
      .server_random = {},
      .suite = &kAes128Sha256,
      .transcript = transcript_begin_hash(TranscriptBuffer{}, HashAlgorithm::Sha256),
      .key_schedule = rfc8448_handshake_schedule(common),
  };
  EchServer retry;
  const EchConfigList retry_configs{retry.entry};
  // Must come before the next statement, which moves the context away.
  auto peer = server_finished_for(context);
  auto state = std::make_unique<ExpectFinished>(ExpectFinishedData{
      .context = std::move(context),
      .client_auth = {},
      .cert_verified = {},
      .sig_verified = {},
      .ech_retry_configs = retry_configs,
      .peer_certificates = std::make_shared<const CertificateChain>(),
  });

  auto next = run_state(std::move(state), cx, std::move(peer.message));
  ASSERT_FALSE(next);
  // The server's retry configurations reach the caller inside the error, unchanged, so that a new
  // attempt can use them.
  EXPECT_EQ(next.error(),
            TlsError::peer_incompatible(
                PeerIncompatible::server_rejected_encrypted_client_hello(retry_configs)));
  // Draining also empties the output queue, which gives the last check below its meaning.
  EXPECT_EQ(drain(common).size(), 2u);  // the client Finished, then the alert
  EXPECT_FALSE(common.may_send_application_data);
  EXPECT_FALSE(common.app_data_receivable);

  ChunkQueue pending(65536);
  const Bytes secret = text_bytes("meant for the inner server");
  // The write is accepted in full but lands in the pending queue, as the connection may not send
  // application data. The empty output queue afterwards shows that nothing was passed on.
  EXPECT_EQ(buffer_plaintext(common, PlaintextChunks(secret), pending), secret.size());
  EXPECT_TRUE(common.tls_out.empty());
}

}  // namespace
}  // namespace tarnix::tls
