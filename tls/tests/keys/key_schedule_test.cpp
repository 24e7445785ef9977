/*
 * Runs the client's TLS 1.3 key schedule from early to handshake to traffic stage and compares
 * secrets, sealed records and key-log lines with RFC 8448 and with independently computed values.
 * Moving to the next stage consumes the current one, so whatever a test needs from a stage is
 * taken before the move. Transcript hashes are passed in as constants instead of being built from
 * messages. TlsCommonState holds the record layer into which the schedule installs its keys, and
 * sequence numbers show when a key was really replaced. The later tests cover exporters, retry
 * transcripts, ECH confirmation, key updates and tickets, several of them starting from the
 * finished RFC handshake.
 */
#include "tls/keys/key_schedule.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_ciphers.hpp"
#include "tls/keys/key_update.hpp"
#include "tls/keys/tls13_ticket.hpp"
#include "tls/provider/client_cert_resolver.hpp"
#include "tls/provider/kx_group.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using test::to_hex;
using testing::drain;
using testing::hex;

// The ticket test compares a stored suite pointer with the address of this object, so the schedule
// has to refer to this very suite and not to a copy.
const Tls13CipherSuite kAes128Sha256{
    {CipherSuite::TLS13_AES_128_GCM_SHA256, &kSha256Hash, kAesGcmConfidentialityLimit},
    &kHkdfSha256,
    &kTls13Aes128Gcm};
const Tls13CipherSuite kAes256Sha384{
    {CipherSuite::TLS13_AES_256_GCM_SHA384, &kSha384Hash, kAesGcmConfidentialityLimit},
    &kHkdfSha384,
    &kTls13Aes256Gcm};

std::string hex_of(const SecretBlock& secret) {
  return to_hex(secret.view(), "");
}

// Keeps every line it is offered, when it wants the label at all.
class RecordingKeyLog final : public KeyLog {
 public:
  // An empty list means that every label is wanted, which is the default.
  explicit RecordingKeyLog(std::vector<std::string> wanted = {}) : wanted_(std::move(wanted)) {}
  std::string debug() const override { return "RecordingKeyLog"; }
  bool will_log(std::string_view label) const override {
    return wanted_.empty() || std::ranges::find(wanted_, label) != wanted_.end();
  }
  void log(std::string_view label, base::ByteSpan client_random,
           base::ByteSpan secret) const override {
    // One line in the NSS key-log layout: label, client random and secret, separated by spaces.
    lines.push_back(fmt::format("{} {} {}", label, to_hex(client_random, ""), to_hex(secret, "")));
  }

  // Mutable because the interface declares log() const, although recording a line changes this
  // object.
  mutable std::vector<std::string> lines;

 private:
  std::vector<std::string> wanted_;
};

// RFC 8448 section 3, "Simple 1-RTT Handshake" (TLS_AES_128_GCM_SHA256).
namespace rfc8448 {
// The early stage's "derived" secret, which salts the extraction of the handshake secret.
// kDerivedForMaster does the same one stage later.
constexpr char kDerivedForHandshake[] =
    "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba";
constexpr char kSharedSecret[] = "8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8";
// The transcript hash from ClientHello through ServerHello, the input for both handshake traffic
// secrets.
constexpr char kHelloHash[] = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
constexpr char kClientHandshake[] =
    "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21";
constexpr char kServerHandshake[] =
    "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38";
constexpr char kDerivedForMaster[] =
    "43de77e0c77713859a944db9db2590b53190a65b3ee2e4f12dd7a0bb7ce254b4";
// Through the server's Finished.
constexpr char kServerFinishedHash[] =
    "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";
constexpr char kClientFinishedVerifyData[] =
    "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61";
constexpr char kClientApplication[] =
    "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5";
constexpr char kServerApplication[] =
    "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643";
constexpr char kExporterMaster[] =
    "fe22f881176eda18eb8f44529e6792c50c9a3f89452f68d8ae311b4309d3cf50";
// Through the client's Finished.
constexpr char kClientFinishedHash[] =
    "209145a96ee8e2a122ff810047cc952684658d6049e86429426db87c54ad143d";
constexpr char kResumptionMaster[] =
    "7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c";
// The ticket's nonce is 00 00.
constexpr char kResumptionPsk[] =
    "4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3";
// The client's Finished and its first application data (bytes 0..49), both
// the first record under their key.
constexpr char kClientFinishedMessage[] =
    "14000020a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61";
// The header's length 0x35 is 53: the 36-byte Finished message, one byte of inner content type and
// the 16-byte AES-GCM tag.
constexpr char kClientFinishedRecord[] =
    "170303003575ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc44d87f38f80338ac98fc46deb384"
    "bd1caeacab6867d726c40546";
// Here the length 0x43 is 67, for 50 bytes of data plus the same 17 bytes of overhead.
constexpr char kClientApplicationRecord[] =
    "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a9a2044"
    "1e2b62974e1f5a6292a2977014bd1e3deae63aeebb21694915e4";
}  // namespace rfc8448

// Written into every key-log line, where it lets a reader of the log match a secret to its
// connection.
const Bytes kClientRandom = hex("cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7");

Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// Goes through the state's record layer, so each call uses up a sequence number. Sealing the same
// bytes twice under one key gives two different records.
Bytes seal_one(TlsCommonState& common, ContentType type, const Bytes& plaintext) {
  return encode_sealed_record(common.record_layer.seal_outgoing(
      PlainMessage{type, ProtocolVersion::TLSv1_3, PlaintextChunks(plaintext)}));
}

// The handshake of RFC 8448 section 3 up to the traffic stage.
KeyScheduleTraffic rfc8448_traffic(const KeyLog& key_log) {
  TlsCommonState common;
  auto handshake =
      KeyScheduleEarly::without_psk(kAes128Sha256).into_handshake(hex(rfc8448::kSharedSecret));
  handshake.derive_handshake_secrets(hex(rfc8448::kHelloHash), key_log, kClientRandom, common,
                                     false);
  return std::move(handshake).into_traffic(hex(rfc8448::kServerFinishedHash), key_log,
                                           kClientRandom);
}

TEST(Tls13KeySchedule, Rfc8448SimpleHandshakeStageByStage) {
  // The stage secrets themselves stay inside the expanders; each is checked
  // through the RFC's values derived from it.
  RecordingKeyLog key_log;
  TlsCommonState common;

  auto early = KeyScheduleEarly::without_psk(kAes128Sha256);
  // Checked before the move below, which consumes the early stage. The same applies to the
  // handshake stage and into_traffic.
  EXPECT_EQ(hex_of(early.expand_schedule_secret(ScheduleSecretKind::DerivedSecret)),
            rfc8448::kDerivedForHandshake);

  auto handshake = std::move(early).into_handshake(hex(rfc8448::kSharedSecret));
  EXPECT_EQ(hex_of(handshake.expand_schedule_secret(ScheduleSecretKind::DerivedSecret)),
            rfc8448::kDerivedForMaster);

  const HandshakeTrafficSecrets secrets = handshake.derive_handshake_secrets(
      hex(rfc8448::kHelloHash), key_log, kClientRandom, common, false);
  EXPECT_EQ(hex_of(secrets.client), rfc8448::kClientHandshake);
  EXPECT_EQ(hex_of(secrets.server), rfc8448::kServerHandshake);
  // With no early data in use, deriving the secrets also installs the keys for both directions, so
  // no separate call is needed here.
  EXPECT_TRUE(common.record_layer.is_sealing());
  EXPECT_TRUE(common.record_layer.is_decrypting());
  // The installed encrypter is the client handshake key, from number 0.
  EXPECT_EQ(
      to_hex(seal_one(common, ContentType::Handshake, hex(rfc8448::kClientFinishedMessage)), ""),
      rfc8448::kClientFinishedRecord);

  // The client's Finished covers the transcript up to and including the server's Finished, hence
  // this hash and not the one that produced the traffic secrets.
  EXPECT_EQ(hex_of(handshake.client_finished_verify_data(hex(rfc8448::kServerFinishedHash))),
            rfc8448::kClientFinishedVerifyData);

  auto traffic =
      std::move(handshake).into_traffic(hex(rfc8448::kServerFinishedHash), key_log, kClientRandom);
  EXPECT_EQ(hex_of(traffic.client_application_traffic_secret()), rfc8448::kClientApplication);
  EXPECT_EQ(hex_of(traffic.server_application_traffic_secret()), rfc8448::kServerApplication);
  EXPECT_EQ(hex_of(traffic.exporter_master_secret()), rfc8448::kExporterMaster);

  // Deriving the application secrets leaves the record layer on the handshake keys; the client
  // still has its Finished to send under them. These two calls make the switch.
  traffic.set_application_encrypter(common);
  traffic.set_application_decrypter(common);
  // The Finished sealed above had moved the counter to 1. A new key starts again at 0, and the
  // expected record below depends on that number through its nonce.
  EXPECT_EQ(common.record_layer.send_seq(), 0u);
  EXPECT_EQ(to_hex(seal_one(common, ContentType::ApplicationData, counting(50)), ""),
            rfc8448::kClientApplicationRecord);

  // Needs the transcript through the client's own Finished, which did not exist yet when the
  // traffic stage was entered. It has to run before the resumption secret or a ticket's PSK is
  // asked for.
  traffic.derive_resumption_master_secret(hex(rfc8448::kClientFinishedHash));
  EXPECT_EQ(hex_of(traffic.resumption_master_secret()), rfc8448::kResumptionMaster);
  EXPECT_EQ(hex_of(traffic.resumption_psk(hex("0000"))), rfc8448::kResumptionPsk);

  // Key-log lines in NSS order and labels; nothing for binder, derived and
  // resumption secrets.
  const std::string random = to_hex(kClientRandom, "");
  // Comparing the whole list checks the order as well, and that nothing beyond these five lines
  // was logged.
  EXPECT_EQ(key_log.lines,
            (std::vector<std::string>{
                "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + random + " " + rfc8448::kClientHandshake,
                "SERVER_HANDSHAKE_TRAFFIC_SECRET " + random + " " + rfc8448::kServerHandshake,
                "CLIENT_TRAFFIC_SECRET_0 " + random + " " + rfc8448::kClientApplication,
                "SERVER_TRAFFIC_SECRET_0 " + random + " " + rfc8448::kServerApplication,
                "EXPORTER_SECRET " + random + " " + rfc8448::kExporterMaster,
            }));
}

TEST(Tls13KeySchedule, HandshakeSecretFromTheKeyExchange) {
  // RFC 8448 section 3: the client's X25519 private key and the server's
  // share give the same handshake secret as the shared secret itself.
  const Bytes private_key = hex("49aca76df2e0be1ad666842b88c59893ab4b0e1f6268c8d7118e3faaef81ec13");
  // This form of into_handshake completes the key exchange itself. It can therefore fail and
  // returns an expected value, unlike the one taking a finished shared secret.
  auto handshake =
      KeyScheduleEarly::without_psk(kAes128Sha256)
          .into_handshake(test_only::x25519_exchange_with_private_key(
                              std::span<const std::uint8_t, 32>(private_key.data(), 32)),
                          hex("c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f"));
  ASSERT_TRUE(handshake.has_value()) << handshake.error().display();
  EXPECT_EQ(hex_of(handshake->expand_schedule_secret(ScheduleSecretKind::DerivedSecret)),
            rfc8448::kDerivedForMaster);

  // A share of the wrong length is the key exchange's error, unchanged.
  auto refused = KeyScheduleEarly::without_psk(kAes128Sha256)
                     .into_handshake(test_only::x25519_exchange_with_private_key(
                                         std::span<const std::uint8_t, 32>(private_key.data(), 32)),
                                     hex("c98288"));
  // Three bytes where X25519 needs 32, so the exchange fails and no handshake stage comes out.
  EXPECT_FALSE(refused.has_value());
}

TEST(Tls13KeySchedule, Rfc8448TrafficKeysAndIvs) {
  const struct {
    const char* name;
    const char* secret;
    const char* key;
    const char* iv;
  } cases[] = {
      {"server handshake", rfc8448::kServerHandshake, "3fce516009c21727d0f2e4e86ee403bc",
       "5d313eb2671276ee13000b30"},
      {"client handshake", rfc8448::kClientHandshake, "dbfaa693d1762c5b666af5d950258d01",
       "5bd3c71b836e0b76bb73265f"},
      {"server application", rfc8448::kServerApplication, "9f02283b6c9c07efc26bb9f2ac92e356",
       "cf782b88dd83549aadf1e984"},
      {"client application", rfc8448::kClientApplication, "17422dda596ed5d9acd890e3c63f5051",
       "5b78923dee08579033e523d9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each secret is expanded twice, once for the 16-byte AES-128 key and once for the 12-byte IV.
    const TrafficKeyIvPair keys = derive_traffic_key_iv(kAes128Sha256, SecretBlock(hex(c.secret)));
    EXPECT_EQ(to_hex(keys.key.view(), ""), c.key);
    EXPECT_EQ(to_hex(keys.iv, ""), c.iv);
  }
}

TEST(Tls13KeySchedule, Rfc8448ResumedHandshakeBinder) {
  // RFC 8448 section 4: the early secret from the ticket's PSK, the binder
  // key, and the binder over the ClientHello cut before its binders.
  const auto early = KeyScheduleEarly::with_psk(kAes128Sha256, hex(rfc8448::kResumptionPsk));
  EXPECT_EQ(hex_of(early.expand_schedule_secret(ScheduleSecretKind::ResumptionPskBinderKey)),
            "69fe131a3bbad5d63c64eebcc30e395b9d8107726a13d074e389dbc8a4e47256");
  // The argument is already a hash, taken over the ClientHello without its binders list, since a
  // binder cannot cover itself.
  EXPECT_EQ(hex_of(early.resumption_psk_binder(
                hex("63224b2e4573f2d3454ca84b9d009a04f6be9e05711a8396473aefa01e924a14"))),
            "3add4fb2d8fdf822a0ca3cf7678ef5e88dae990141c5924d57bb6fa31b9e5f9d");
}

TEST(Tls13KeySchedule, KeyLogGetsOnlyTheLabelsItWants) {
  RecordingKeyLog wants_one({"SERVER_TRAFFIC_SECRET_0"});
  rfc8448_traffic(wants_one);
  // The handshake offers five secrets, and the log wants one. The assertion also guards the index
  // below.
  ASSERT_EQ(wants_one.lines.size(), 1u);
  EXPECT_TRUE(wants_one.lines[0].starts_with("SERVER_TRAFFIC_SECRET_0 "));

  // The default log is never handed a secret.
  class Refusing final : public KeyLog {
   public:
    std::string debug() const override { return "Refusing"; }
    bool will_log(std::string_view) const override { return false; }
    // Counts instead of recording, so the test can tell that will_log() was asked first and its
    // refusal respected.
    void log(std::string_view, base::ByteSpan, base::ByteSpan) const override { ++calls; }
    mutable int calls = 0;
  } refusing;
  rfc8448_traffic(refusing);
  EXPECT_EQ(refusing.calls, 0);
}

TEST(Tls13KeySchedule, EarlyDataKeepsTheEarlyEncrypterUntilTheHandshakeSwitches) {
  TlsCommonState common;
  RecordingKeyLog key_log;
  auto early = KeyScheduleEarly::with_psk(kAes128Sha256, hex(rfc8448::kResumptionPsk));
  // Besides returning the secret, this installs the early-data encrypter in the common state,
  // which is why the record below can already be sealed.
  const SecretBlock early_secret =
      early.client_early_traffic_secret(hex(rfc8448::kHelloHash), key_log, kClientRandom, common);
  ASSERT_EQ(key_log.lines.size(), 1u);
  EXPECT_TRUE(key_log.lines[0].starts_with("CLIENT_EARLY_TRAFFIC_SECRET "));
  // Sealing one record moves the early key's sequence number to 1. The check after the handshake
  // secrets are derived relies on this.
  const Bytes under_early = seal_one(common, ContentType::ApplicationData, counting(4));

  auto handshake = std::move(early).into_handshake(hex(rfc8448::kSharedSecret));
  // The client still has to end its early data under the early key, so with this flag the
  // handshake encrypter is held back until set_handshake_encrypter is called.
  const auto secrets =
      handshake.derive_handshake_secrets(hex(rfc8448::kHelloHash), key_log, kClientRandom, common,
                                         /*early_data_in_use=*/true);
  // Still the early key: the next number, not a restart.
  EXPECT_EQ(common.record_layer.send_seq(), 1u);

  handshake.set_handshake_encrypter(common);
  EXPECT_EQ(common.record_layer.send_seq(), 0u);
  const Bytes under_handshake = seal_one(common, ContentType::ApplicationData, counting(4));
  // Plays the server's part: a decrypter made from the client's secret must open what the client
  // sealed, which proves that the handshake key is in use.
  auto decrypter = handshake.derive_decrypter(secrets.client);
  // Drops the 5-byte record header; the decrypter gets type and version through InboundRecord
  // instead.
  Bytes payload(under_handshake.begin() + 5, under_handshake.end());
  EXPECT_TRUE(
      decrypter
          ->decrypt(InboundRecord{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, payload},
                    0)
          .has_value());
}

TEST(Tls13KeySchedule, Sha384SuiteGives48ByteSecrets) {
  TlsCommonState common;
  const NoKeyLog no_log;
  auto handshake =
      KeyScheduleEarly::without_psk(kAes256Sha384).into_handshake(hex(rfc8448::kSharedSecret));
  // Any 48 bytes serve as the transcript hash, because this test looks at sizes and at the two
  // secrets being different, not at published values.
  const Bytes hash(48, 0x5a);
  const auto secrets =
      handshake.derive_handshake_secrets(hash, no_log, kClientRandom, common, false);
  EXPECT_EQ(secrets.client.size(), 48u);
  EXPECT_EQ(secrets.server.size(), 48u);
  EXPECT_EQ(handshake.server_finished_verify_data(hash).size(), 48u);
  // Both secrets come from the same transcript, so only their labels keep them apart.
  EXPECT_NE(secrets.client, secrets.server);
  auto traffic = std::move(handshake).into_traffic(hash, no_log, kClientRandom);
  EXPECT_EQ(traffic.client_application_traffic_secret().size(), 48u);
  // The key length follows the cipher and not the hash: AES-256 takes 32 bytes out of a 48-byte
  // secret.
  EXPECT_EQ(traffic.traffic_key_iv(Side::Client).key.size(), 32u);
}

TEST(Tls13KeySchedule, BuiltInEmptyHashesMatchTheHash) {
  for (const HashProvider* hash : {&kSha256Hash, &kSha384Hash}) {
    SCOPED_TRACE(hash->output_len());
    // empty_hash must return what hashing no input gives, for both hashes; the schedule's
    // "derived" secrets are defined over this value.
    EXPECT_EQ(empty_hash(*hash), hash->hash({}));
  }
}

TEST(Tls13KeySchedule, ExporterOverTheRfc8448ExporterSecret) {
  // Expected bytes from an independent HKDF (Python's hmac and hashlib).
  const auto traffic = rfc8448_traffic(NoKeyLog());
  const Bytes label = test::text_bytes("EXPERIMENTAL my label");
  const Bytes context = test::text_bytes("context value");
  const struct {
    const char* name;
    // Absent and empty are separate inputs here, yet both rows expect the same bytes: the TLS 1.3
    // exporter treats a missing context as one of zero length.
    std::optional<base::ByteSpan> context;
    const char* expected;
  } cases[] = {
      {"context", ByteSpan(context),
       "631ac4573514aa8cac526cff704381acf7c30f0c74e3219073edf51a54b841f9ff51ab7f05bcc176"},
      {"no context", std::nullopt,
       "5048ea85f0be90e6873abd4343cb4ed412e3dea70cce067cc3ae3268ad44c187203f6f336ef0f459"},
      {"empty context", ByteSpan(),
       "5048ea85f0be90e6873abd4343cb4ed412e3dea70cce067cc3ae3268ad44c187203f6f336ef0f459"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forty bytes is more than one SHA-256 block, so the expansion has to chain into a second one.
    Bytes out(40);
    ASSERT_TRUE(traffic.export_keying_material(out, label, c.context).has_value());
    EXPECT_EQ(to_hex(out, ""), c.expected);
  }
}

TEST(Tls13KeySchedule, ExporterRefusesMoreThan255HashLengths) {
  const auto traffic = rfc8448_traffic(NoKeyLog());
  const Bytes label = test::text_bytes("label");
  // 255 * 32 = 8160 bytes is the most HKDF can give with SHA-256. This length must pass and 8161
  // must fail, which fixes the boundary from both sides.
  Bytes most(255 * 32);
  EXPECT_TRUE(traffic.export_keying_material(most, label, std::nullopt).has_value());

  Bytes too_much(255 * 32 + 1);
  const auto refused = traffic.export_keying_material(too_much, label, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TlsError::general("exporting too much"));
  EXPECT_EQ(refused.error().display(), "unexpected error: exporting too much");
}

TEST(Tls13KeySchedule, RetryRollupReplacesTheTranscriptByItsMessageHash) {
  // message_hash (254), u24 length, Hash(ClientHello1); computed with
  // Python's hashlib.
  const Bytes hello = hex("010000060303aabbccdd");
  const struct {
    HashAlgorithm algorithm;
    // Differs between the rows to show that the flag survives the rollup, which replaces the
    // messages but not this setting.
    bool client_auth;
    const char* expected;
  } cases[] = {
      {HashAlgorithm::Sha256, false,
       "fe000020802faac8bed839ae71efa7b6a3169c44e4beeba15179e9cac75b9276a1fd4158"},
      {HashAlgorithm::Sha384, true,
       "fe0000308980dc5049554111fbe3c559ce1671de8816c3eed54f11ea1accc62b22b2e4a6da075283a5ca5320d2"
       "bb04e0ce711d14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TranscriptBuffer buffer{{}, c.client_auth};
    transcript_buffer_add_bytes(buffer, hello);
    // The buffer gathers bytes before the hash is known. Choosing the algorithm turns it into a
    // running hash, and the rollup yields a buffer again, now holding only the 4-byte header and
    // the digest: 36 bytes for SHA-256, 52 for SHA-384.
    const TranscriptBuffer rolled =
        transcript_rollup_for_retry(transcript_begin_hash(std::move(buffer), c.algorithm));
    EXPECT_EQ(to_hex(rolled.messages, ""), c.expected);
    EXPECT_EQ(rolled.client_auth, c.client_auth);
  }
}

// Holds what a client has when a HelloRetryRequest arrives: the transcript of its inner hello, the
// request, and the inner random. The request starts without the ECH extension, and tests add it
// through with_ech.
class RetryEchTest : public ::testing::Test {
 protected:
  RetryEchTest() {
    transcript_buffer_add_bytes(inner, hex("010000060303aabbccdd"));
    hrr.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
    hrr.extensions.supported_versions = ProtocolVersion::TLSv1_3;
    hrr.extensions.received_order = {ExtensionType::SupportedVersions};
  }

  // Sets the payload and also appends the extension to received_order, so that the list of
  // extensions agrees with the fields.
  void with_ech(Bytes payload) {
    hrr.extensions.encrypted_client_hello = OpaqueBytes::owned(std::move(payload));
    hrr.extensions.received_order.push_back(ExtensionType::EncryptedClientHello);
  }

  // What the server computes: the rolled-up inner transcript, then the
  // HelloRetryRequest with eight zero bytes in place of the signal.
  EchConfirmation server_signal() {
    // Works on a copy, leaving the fixture's request as the test set it up.
    HelloRetryRequest zeroed = hrr;
    // The signal is computed over the message that carries it, so its own eight bytes have to be
    // blanked on both sides.
    zeroed.extensions.encrypted_client_hello = OpaqueBytes::owned(Bytes(8, 0));
    HashContext hash(HashAlgorithm::Sha256);
    // The synthetic message_hash header: type 254 and length 0x20 = 32, the size of a SHA-256
    // digest. The digest of the inner hello follows it.
    hash.update(hex("fe000020"));
    hash.update(kSha256Hash.hash(inner.messages).view());
    Bytes encoded;
    encode_handshake_message(zeroed, encoded);
    hash.update(encoded);
    return ech_confirmation(kHkdfSha256, inner_random, "hrr ech accept confirmation",
                            hash.current().view());
  }

  TlsCommonState common;
  TranscriptBuffer inner;
  HelloRetryRequest hrr;
  const Bytes inner_random = Bytes(32, 0x42);
};

TEST_F(RetryEchTest, WithoutTheExtensionNotAcceptedAndNoAlert) {
  const auto accepted =
      confirm_retry_ech_acceptance(common, inner, hrr, kAes128Sha256, inner_random);
  ASSERT_TRUE(accepted.has_value());
  // No extension means that the server did not accept ECH. That is a normal answer, so the result
  // is false and not an error.
  EXPECT_FALSE(*accepted);
  EXPECT_TRUE(common.tls_out.empty());
}

TEST_F(RetryEchTest, TheServersSignalIsAcceptedAndAnyOtherIsNot) {
  // Zeros are enough at first, because server_signal blanks the payload anyway. What matters is
  // that the extension is listed before the message is encoded; afterwards only the payload is
  // replaced.
  with_ech(Bytes(8, 0));
  const EchConfirmation signal = server_signal();
  hrr.extensions.encrypted_client_hello = OpaqueBytes::owned(Bytes(signal.begin(), signal.end()));
  auto accepted = confirm_retry_ech_acceptance(common, inner, hrr, kAes128Sha256, inner_random);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(*accepted);

  Bytes wrong(signal.begin(), signal.end());
  // Flips one bit in the last of the eight bytes, so a comparison that stopped early would be
  // caught.
  wrong[7] ^= 1;
  hrr.extensions.encrypted_client_hello = OpaqueBytes::owned(wrong);
  accepted = confirm_retry_ech_acceptance(common, inner, hrr, kAes128Sha256, inner_random);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(*accepted);
  // A signal that does not match counts as a rejection of ECH, not as a protocol violation, so no
  // alert goes out.
  EXPECT_TRUE(common.tls_out.empty());
}

TEST_F(RetryEchTest, WrongLengthSendsDecodeError) {
  // One byte less and one more than the eight the signal must have.
  for (std::size_t len : {7u, 9u}) {
    SCOPED_TRACE(len);
    // A new state for each length, so that the alert drained below comes from this pass alone.
    TlsCommonState fresh;
    with_ech(Bytes(len, 0));
    const auto accepted =
        confirm_retry_ech_acceptance(fresh, inner, hrr, kAes128Sha256, inner_random);
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error(),
              TlsError::peer_misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithInvalidEch));
    // A plaintext fatal decode_error alert.
    EXPECT_EQ(drain(fresh), std::vector<Bytes>{hex("15030300020232")});
  }
}

// Starts after the RFC 8448 handshake with the state marked as TLS 1.3 and ready to send. No
// record keys are installed, so each test chooses its own.
class KeyUpdateTest : public ::testing::Test {
 protected:
  KeyUpdateTest() : traffic(rfc8448_traffic(NoKeyLog())) {
    common.negotiated_version = ProtocolVersion::TLSv1_3;
    common.may_send_application_data = true;
  }

  TlsCommonState common;
  KeyScheduleTraffic traffic;
};

TEST_F(KeyUpdateTest, WaitingRecordUsesTheOldKeyAndTheNextRecordTheNewOne) {
  // The old key seals visibly (sequence byte and type after the payload).
  common.record_layer.install_encrypter(std::make_unique<testing::TaggingEncrypter>(),
                                        kNoConfidentialityLimit);
  // A number other than zero makes two things visible: the old key's 05 in the waiting record, and
  // the restart at 0 under the new key.
  common.record_layer.set_send_seq_for_test(5);

  // The notice has to be sealed before the key is replaced, since the peer can only read it under
  // the old one. It is then parked in the state and not yet sent.
  update_sending_key_and_notify(common, traffic);
  // Next client secret, computed with Python's hmac.
  EXPECT_EQ(hex_of(traffic.client_application_traffic_secret()),
            "fcdfcc72725aaee48bf64e4fd8b749cdbdbab39d90da0b26e2245ca6ea167207");
  EXPECT_EQ(common.record_layer.send_seq(), 0u);
  ASSERT_TRUE(common.waiting_key_update.has_value());
  // KeyUpdate(update_not_requested), number 5, type handshake.
  EXPECT_EQ(to_hex(*common.waiting_key_update, ""),
            "17030300071800000100"
            "0516");

  const Bytes data = counting(10);
  // Sending data lets the waiting record go first. In the other order the peer would meet a record
  // under a key it has not been told to switch to.
  tls_send_application_data(common, PlaintextChunks(data), false);
  const std::vector<Bytes> records = drain(common);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], hex("17030300071800000100"
                            "0516"));
  // Cleared once sent, or the next write would send the same record again.
  EXPECT_FALSE(common.waiting_key_update.has_value());

  // Made from the updated client secret and used with number 0, so opening the second record
  // proves both the new key and the restarted count.
  auto decrypter = traffic.derive_decrypter(traffic.client_application_traffic_secret());
  Bytes payload(records[1].begin() + 5, records[1].end());
  const auto opened = decrypter->decrypt(
      InboundRecord{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, payload}, 0);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->type, ContentType::ApplicationData);
  EXPECT_EQ(Bytes(opened->payload.begin(), opened->payload.end()), data);
}

TEST_F(KeyUpdateTest, ReceivingUpdateReplacesThePeersSecretAndRestartsNumbering) {
  traffic.set_application_decrypter(common);
  // Moved off zero so that the reset below can be seen.
  common.record_layer.set_recv_seq_for_test(7);
  const SecretBlock before_client = traffic.client_application_traffic_secret();

  traffic.update_decrypter(common);
  EXPECT_EQ(common.record_layer.recv_seq(), 0u);
  EXPECT_EQ(hex_of(traffic.server_application_traffic_secret()),
            "51921b8aa3001976eb401d0a4319a8516416a6c56001a357e5d162031e84f916");
  // The two directions update independently: a new receiving key must leave the sending secret as
  // it was.
  EXPECT_EQ(traffic.client_application_traffic_secret(), before_client);
}

// Keeps the tickets pushed; nothing else is used here.
class TicketStore final : public ResumptionStore {
 public:
  std::string debug() const override { return "TicketStore"; }
  void store_kx_hint(const ServerName&, NamedGroup) override {}
  std::optional<NamedGroup> kx_hint_for(const ServerName&) const override { return std::nullopt; }
  void store_tls12_session(const ServerName&, Tls12SessionValue) override {}
  std::optional<Tls12SessionValue> tls12_session_for(const ServerName&) const override {
    return std::nullopt;
  }
  void forget_tls12_session(const ServerName&) override {}
  void push_tls13_ticket(const ServerName& server, Tls13SessionValue value) override {
    tickets.emplace_back(server, std::move(value));
  }
  std::optional<Tls13SessionValue> take_tls13_ticket(const ServerName&) override {
    return std::nullopt;
  }

  std::vector<std::pair<ServerName, Tls13SessionValue>> tickets;
};

// Returns the given time on each call. An empty value stands for a clock that cannot tell the
// time.
class FixedClock final : public TimeProvider {
 public:
  explicit FixedClock(std::optional<std::uint64_t> now) : now_(now) {}
  std::string debug() const override { return "FixedClock"; }
  std::optional<std::uint64_t> current_time() const override { return now_; }

 private:
  std::optional<std::uint64_t> now_;
};

TEST(Tls13Ticket, StoresTheTicketWithItsPskOrRefusesIt) {
  auto traffic = rfc8448_traffic(NoKeyLog());
  // Each ticket's PSK is expanded from this secret and the ticket's nonce, so it has to be derived
  // before anything is stored.
  traffic.derive_resumption_master_secret(hex(rfc8448::kClientFinishedHash));
  const ServerName server = *ServerName::parse("example.com");

  const struct {
    const char* name;
    TransportProtocol protocol;
    std::optional<std::uint64_t> now;
    std::optional<std::uint32_t> max_early_data;
    std::uint32_t lifetime;
    // When set, the ticket must be refused with this error and stored_lifetime is not looked at.
    std::optional<TlsError> error;
    // TLS 1.3 caps a ticket's lifetime at seven days: 700000 seconds becomes 7 * 86400 = 604800,
    // while 30 stays as it is.
    std::uint32_t stored_lifetime;
  } cases[] = {
      {"tcp", TransportProtocol::Tcp, 1000, 16384, 30, std::nullopt, 30},
      {"no early data extension", TransportProtocol::Tcp, 1000, std::nullopt, 30, std::nullopt, 30},
      {"lifetime clamped to a week", TransportProtocol::Tcp, 1000, 0, 700000, std::nullopt, 604800},
      {"quic, unlimited", TransportProtocol::Quic, 1000, 0xffffffff, 30, std::nullopt, 30},
      {"quic, other limit", TransportProtocol::Quic, 1000, 16384, 30,
       TlsError::peer_misbehaved(PeerMisbehaved::InvalidMaxEarlyDataSize), 0},
      {"no clock", TransportProtocol::Tcp, std::nullopt, 0, 30,
       TlsError::failed_to_get_current_time(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that the counts of zero and one below refer to this ticket
    // only.
    TicketStore store;
    const FixedClock clock(c.now);
    Tls13NewSessionTicketPayload ticket;
    ticket.lifetime = c.lifetime;
    ticket.age_add = 0x01020304;
    // The RFC's nonce, which is why the stored PSK can be compared with the published one.
    ticket.nonce = hex("0000");
    ticket.ticket = std::make_shared<const Bytes>(hex("aabbcc"));
    // Over QUIC, a ticket that carries this extension must say 0xffffffff, because QUIC limits
    // early data by other means. Over TCP any value is taken, and a missing extension is stored as
    // 0.
    ticket.extensions.max_early_data_size = c.max_early_data;
    const Tls13TicketFacts facts{server, c.protocol, clock, store, nullptr, {}, {}, Bytes{1, 2}};

    const auto stored = store_tls13_ticket(traffic, ticket, facts);
    if (c.error) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error(), *c.error);
      // A refused ticket must leave no trace in the store.
      EXPECT_TRUE(store.tickets.empty());
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    ASSERT_EQ(store.tickets.size(), 1u);
    const auto& [name, value] = store.tickets[0];
    EXPECT_EQ(name, server);
    EXPECT_EQ(to_hex(value.psk.view(), ""), rfc8448::kResumptionPsk);
    EXPECT_EQ(value.ticket, ticket.ticket);  // shared, not copied
    // Compares addresses: the session points at the suite object itself.
    EXPECT_EQ(value.suite, &kAes128Sha256);
    EXPECT_EQ(value.received_at, *c.now);
    EXPECT_EQ(value.lifetime, c.stored_lifetime);
    EXPECT_EQ(value.age_add, 0x01020304u);
    EXPECT_EQ(value.max_early_data_size, c.max_early_data.value_or(0));
    // Without certificates the session still has a chain object, empty and not null, so code that
    // reads it can dereference it.
    ASSERT_NE(value.server_cert_chain, nullptr);
    EXPECT_TRUE(value.server_cert_chain->empty());
    // QUIC parameters belong to the stored session only when the connection ran over QUIC.
    EXPECT_EQ(value.quic_params.has_value(), c.protocol == TransportProtocol::Quic);
  }
}

}  // namespace
}  // namespace tarnix::tls
