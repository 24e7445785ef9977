/*
 * Tests TLS 1.3 record protection against RFC 8448 records, Python's cryptography and inner
 * plaintexts sealed by hand. Traffic secrets are expanded to keys and IVs, which feed encrypters
 * and decrypters that hide the real content type inside the ciphertext. A fixture seals arbitrary
 * inner plaintexts itself, so the opening side can be shown padding, missing types and sizes that
 * its own encrypter does not produce. The remaining tests cover failed openings, extracted keys
 * and the growing sequence numbers the AWS-LC AES-GCM encrypters insist on.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "crypto/aead.hpp"
#include "record_test_support.hpp"
#include "tls/keys/hkdf.hpp"
#include "tls/keys/record_protection.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;

// HKDF-Expand-Label with an empty context, its info passed as the six pieces
// of the label structure.
Bytes expand_label(const HkdfProvider& hkdf, ByteSpan secret, std::string_view label,
                   std::size_t len) {
  // The output length is two big-endian bytes with the high one fixed at zero, so this helper is
  // right only for lengths up to 255.
  const std::array<std::uint8_t, 2> length{0, static_cast<std::uint8_t>(len)};
  // Counts the 6 bytes of "tls13 " as well as the label: 9 for "key", 8 for "iv".
  const std::array<std::uint8_t, 1> label_len{static_cast<std::uint8_t>(6 + label.size())};
  const std::array<std::uint8_t, 1> context_len{0};
  Bytes out(len);
  // The pieces are hashed as one string, so their order is the layout of the label structure. The
  // context is the last piece and is empty, matching its length byte of 0.
  const auto ok =
      hkdf.expander_for_okm(SecretBlock(secret))
          .expand_slice(
              {length, label_len, base::as_bytes("tls13 "), base::as_bytes(label), context_len, {}},
              out);
  // A non-fatal check, because the fatal gtest assertions cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(ok.has_value());
  return out;
}

struct TrafficKeys {
  AeadKey key;
  Iv iv{};
};

// Fixed to SHA-256, a 16-byte key and a 12-byte IV, which fits AES-128-GCM only. Key and IV come
// from the same secret and differ by label and length.
TrafficKeys traffic_keys(ByteSpan secret) {
  TrafficKeys keys{AeadKey(expand_label(kHkdfSha256, secret, "key", 16)), {}};
  const Bytes iv = expand_label(kHkdfSha256, secret, "iv", 12);
  std::copy(iv.begin(), iv.end(), keys.iv.begin());
  return keys;
}

// RFC 8448 section 3 (simple 1-RTT, TLS_AES_128_GCM_SHA256).
constexpr char kClientHandshakeSecret[] =
    "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21";
constexpr char kServerHandshakeSecret[] =
    "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38";
constexpr char kClientApplicationSecret[] =
    "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5";
constexpr char kServerApplicationSecret[] =
    "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643";

TEST(Tls13RecordProtection, Rfc8448TrafficKeys) {
  const struct {
    const char* name;
    const char* secret;
    const char* key;
    const char* iv;
  } cases[] = {
      {"server handshake", kServerHandshakeSecret, "3fdd5724dfc39e0aff66cc9fe23529ca",
       "5d313eb2671276ee13000b30"},
      {"client handshake", kClientHandshakeSecret, "dbc42514e65a0e193820632cb56f54cc",
       "5bd3c71b836e0b76bb73265f"},
      {"server application", kServerApplicationSecret, "9fc82cf90b25301572a49a645b2fc454",
       "cf782b88dd83549aadf1e984"},
      {"client application", kClientApplicationSecret, "17b8d4e290f1698e40eb45e33eec7bfc",
       "5b78923dee08579033e523d9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The secret goes in as raw bytes, and the key and IV are checked separately, so a wrong label
    // shows up in just one of them.
    const TrafficKeys keys = traffic_keys(hex(c.secret));
    EXPECT_EQ(to_hex(keys.key.view(), ""), c.key);
    EXPECT_EQ(to_hex(keys.iv, ""), c.iv);
  }
}

TEST(Tls13RecordProtection, Rfc8448RecordsOpenAndSealByteForByte) {
  // The client's Finished under its handshake key and its first application
  // data (bytes 0..49) under its application key, both at sequence number 0.
  const struct {
    const char* name;
    const char* secret;
    ContentType type;
    Bytes plaintext;
    // The full record with its 5-byte header. That header is also the additional data, so it must
    // match for the tag to verify.
    const char* record;
  } cases[] = {
      {"client Finished", kClientHandshakeSecret, ContentType::Handshake,
       hex("14000020a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61"),
       "170303003575ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc44d87f38f80338ac98fc46deb3"
       "84bd1caeacab6867d726c40546"},
      {"client application data", kClientApplicationSecret, ContentType::ApplicationData,
       counting(0, 50),
       "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a9a20"
       "441e2b62974e1f5a6292a2977014bd1e3deae63aeebb21694915e4"},
  };
  // Nonce, key and additional data fix the output completely, so both implementations must give
  // identical bytes.
  for (const Tls13Aead* aead : {&kTls13Aes128Gcm, &kAwsLcTls13Aes128Gcm}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto keys = traffic_keys(hex(c.secret));
      // The decrypter is made first and from a copy, because the next line moves the key away.
      auto decrypter = aead->make_decrypter(keys.key, keys.iv);
      auto encrypter = aead->make_encrypter(std::move(keys.key), keys.iv);

      const Bytes record = hex(c.record);
      // On the wire a protected record says ApplicationData and TLS 1.2 whatever it holds. The
      // real type comes from inside, and the opened message reports TLS 1.3.
      const auto opened = open_record(*decrypter, ContentType::ApplicationData,
                                      ProtocolVersion::TLSv1_2, payload_of(record), 0);
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      EXPECT_EQ(opened->type, c.type);
      EXPECT_EQ(opened->version, ProtocolVersion::TLSv1_3);
      EXPECT_EQ(opened->payload, c.plaintext);

      // Given the real content type and TLS 1.3; the encrypter itself writes the outer type 23 and
      // version 0x0303 that the comparison below expects.
      const auto sealed = seal_record(*encrypter, c.type, ProtocolVersion::TLSv1_3, c.plaintext, 0);
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(to_hex(*sealed, ""), c.record);
      // One type byte and a 16-byte tag are added: the 36-byte Finished becomes 53, the 0x35 in
      // its header, and 50 data bytes become 67, or 0x43.
      EXPECT_EQ(encrypter->encrypted_payload_len(c.plaintext.size()), record.size() - 5);
    }
  }
}

TEST(Tls13RecordProtection, SealingMatchesAnIndependentAead) {
  // AES-256-GCM and ChaCha20-Poly1305 have no record in RFC 8448; Python's
  // cryptography seals the same inner plaintext, at sequence numbers that
  // touch every nonce byte the sequence number reaches.
  const struct {
    const char* name;
    const Tls13Aead& aead;
    const char* kind;
    std::size_t key_len;
  } ciphers[] = {
      {"aes-128-gcm", kTls13Aes128Gcm, "tls13-gcm", 16},
      {"aes-256-gcm", kTls13Aes256Gcm, "tls13-gcm", 32},
      {"chacha20-poly1305", kTls13ChaCha20Poly1305, "tls13-chacha", 32},
  };
  const Bytes key_bytes = counting(0, 32);
  // Every byte is different, so a sequence number applied at the wrong place or in the wrong byte
  // order gives a different nonce.
  const Iv iv{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
  const Bytes plaintext = test::text_bytes("GET / HTTP/1.1\r\n\r\n");
  // The second value has eight nonzero bytes and so changes each of the last eight nonce bytes;
  // the first four, a0 to a3, stay as they are.
  const std::uint64_t seqs[] = {1, 0x0102030405060708};
  std::vector<std::string> requests;
  std::vector<std::string> ours;
  for (const auto& c : ciphers) {
    const ByteSpan key = ByteSpan(key_bytes).first(c.key_len);
    EXPECT_EQ(c.aead.key_len(), c.key_len);
    // One encrypter per cipher seals both sequence numbers.
    auto encrypter = c.aead.make_encrypter(AeadKey(key), iv);
    for (std::uint64_t seq : seqs) {
      // The two adjacent colons are the empty extra field, which TLS 1.3 has no use for. Type 23
      // becomes the inner type byte, while the script builds the outer header on its own.
      requests.push_back(fmt::format("{}:{}:{}::{}:23:0303:{}", c.kind, to_hex(key, ""),
                                     to_hex(iv, ""), seq, to_hex(plaintext, "")));
      const auto sealed = seal_record(*encrypter, ContentType::ApplicationData,
                                      ProtocolVersion::TLSv1_3, plaintext, seq);
      ASSERT_TRUE(sealed.has_value());
      ours.push_back(to_hex(payload_of(*sealed), ""));
    }
  }
  // The answers come back in request order, one line per request, so the lists can be compared
  // directly.
  EXPECT_EQ(testing::reference_payloads(requests), ours);
}

// An AES-128-GCM key and IV, and an independent sealing of any inner
// plaintext, for records our encrypter would never produce.
class Tls13Opening : public ::testing::Test {
 protected:
  const Bytes key_ = hex("17b8d4e290f1698e40eb45e33eec7bfc");
  const Iv iv_{0x5b, 0x78, 0x92, 0x3d, 0xee, 0x08, 0x57, 0x90, 0x33, 0xe5, 0x23, 0xd9};

  // Seals the bytes exactly as given: the caller adds the type byte and padding, or leaves them
  // out. The nonce and additional data are built here rather than by the encrypter under test.
  Bytes seal_inner(ByteSpan inner, std::uint64_t seq) const {
    auto aead = crypto::Aead::create(crypto::AeadAlgorithm::Aes128Gcm, key_);
    Iv nonce = iv_;
    // Byte 0 of the sequence number goes into nonce byte 11 and byte 7 into nonce byte 4. For
    // sequence number 3 the last nonce byte turns from 0xd9 into 0xda.
    for (int i = 0; i < 8; ++i)
      nonce[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
    const std::size_t len = inner.size() + 16;
    // The record header as additional data: type 23, version 0x0303 and the length including the
    // tag. Six inner bytes give a length of 22, so the last two bytes are 0 and 22.
    const std::array<std::uint8_t, 5> aad{23, 3, 3, static_cast<std::uint8_t>(len >> 8),
                                          static_cast<std::uint8_t>(len)};
    Bytes out(len);
    EXPECT_TRUE(aead->seal(nonce, aad, inner, out).has_value());
    return out;
  }

  // Builds a decrypter per call, so one refused record cannot affect the next case. The outer type
  // and version are those every protected record shows.
  std::expected<testing::Opened, TlsError> open(const Bytes& payload, std::uint64_t seq = 0) {
    auto decrypter = kTls13Aes128Gcm.make_decrypter(AeadKey(key_), iv_);
    return open_record(*decrypter, ContentType::ApplicationData, ProtocolVersion::TLSv1_2, payload,
                       seq);
  }
};

TEST_F(Tls13Opening, InnerPlaintextRules) {
  const Bytes hello = test::text_bytes("hello");
  // The type is the last nonzero byte: "hello", 22 and 100 zeros open as a Handshake of five
  // bytes. The size limit is checked before padding is dropped and allows 16385 bytes, content
  // plus type. So 16384 content bytes pass, but 5 + 1 + 16380 = 16386 do not, although only five
  // are content.
  const struct {
    const char* name;
    Bytes inner;
    // Either the type and content that must come out, or the text of the error.
    std::expected<std::pair<ContentType, Bytes>, std::string> want;
  } cases[] = {
      {"type byte alone", {23}, std::pair{ContentType::ApplicationData, Bytes{}}},
      {"padding after the type is removed", cat({hello, {22}, Bytes(100, 0)}),
       std::pair{ContentType::Handshake, hello}},
      {"zero bytes inside the content stay", cat({{0, 0}, hello, {21}}),
       std::pair{ContentType::Alert, cat({{0, 0}, hello})}},
      {"unknown type 25 is delivered", cat({hello, {25}}),
       std::pair{static_cast<ContentType>(25), hello}},
      {"16384 content bytes", cat({Bytes(16384, 7), {23}}),
       std::pair{ContentType::ApplicationData, Bytes(16384, 7)}},
      {"16385 content bytes", cat({Bytes(16385, 7), {23}}),
       std::unexpected("peer sent excess record size")},
      {"16386 bytes even when mostly padding", cat({hello, {23}, Bytes(16380, 0)}),
       std::unexpected("peer sent excess record size")},
      {"nothing inside", {}, std::unexpected("peer misbehaved: IllegalTlsInnerPlaintext")},
      {"only padding", Bytes(40, 0), std::unexpected("peer misbehaved: IllegalTlsInnerPlaintext")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed and opened under the same number, so authentication succeeds and a refusal can only
    // come from the inner plaintext.
    const auto opened = open(seal_inner(c.inner, 3), 3);
    if (!c.want) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().display(), c.want.error());
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(opened->type, c.want->first);
    EXPECT_EQ(opened->version, ProtocolVersion::TLSv1_3);
    EXPECT_EQ(opened->payload, c.want->second);
  }
}

TEST_F(Tls13Opening, RefusesShortTamperedOrMisnumberedRecords) {
  // A valid record for sequence number 0; each case below spoils one thing about it.
  const Bytes good = seal_inner(cat({test::text_bytes("data"), {23}}), 0);
  Bytes flipped_tag = good;
  // The tag is the end of the payload, so this leaves the ciphertext intact.
  flipped_tag.back() ^= 0x01;
  Bytes flipped_body = good;
  // TLS 1.3 sends no explicit nonce, so the first payload byte is already ciphertext.
  flipped_body.front() ^= 0x80;
  const struct {
    const char* name;
    Bytes payload;
    // The last case keeps the good bytes and changes only this. The number is not in the
    // additional data, but it alters the nonce, and the tag no longer matches.
    std::uint64_t seq;
  } cases[] = {
      {"shorter than a tag", Bytes(15, 0), 0},
      {"tag bit flipped", flipped_tag, 0},
      {"ciphertext bit flipped", flipped_body, 0},
      {"wrong sequence number", good, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open(c.payload, c.seq);
    ASSERT_FALSE(opened.has_value());
    // The four causes give the same text, so the error does not tell a short record from a forged
    // one.
    EXPECT_EQ(opened.error().display(), "cannot decrypt peer's message");
  }
}

TEST(Tls13RecordProtection, FailedOpeningLeavesTheKeyUsableOnBothProviders) {
  const struct {
    const char* name;
    const Tls13Aead& aead;
  } cases[] = {
      {"default aes-128-gcm", kTls13Aes128Gcm},
      {"default chacha20-poly1305", kTls13ChaCha20Poly1305},
      {"aws-lc aes-256-gcm", kAwsLcTls13Aes256Gcm},
      {"aws-lc chacha20-poly1305", kAwsLcTls13ChaCha20Poly1305},
  };
  const Bytes key = counting(0, 32);
  const Iv iv{};
  const Bytes plaintext = test::text_bytes("ping");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The AEAD says how much of the 32-byte key it takes: 16 bytes for AES-128-GCM and 32 for the
    // others.
    const ByteSpan k = ByteSpan(key).first(c.aead.key_len());
    auto encrypter = c.aead.make_encrypter(AeadKey(k), iv);
    auto decrypter = c.aead.make_decrypter(AeadKey(k), iv);
    const auto sealed = seal_record(*encrypter, ContentType::ApplicationData,
                                    ProtocolVersion::TLSv1_3, plaintext, 0);
    ASSERT_TRUE(sealed.has_value());
    // A separate copy, so the sealed record stays intact for the second attempt.
    Bytes tampered = payload_of(*sealed);
    tampered.back() ^= 0x10;
    // Calls the decrypter directly instead of open_record, which takes the payload by value and
    // would hide what happens to the buffer. Here the caller keeps it and can see that the five
    // bytes before the tag, four of text and one type byte, are zeroed.
    const auto refused = decrypter->decrypt(
        InboundRecord{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, tampered}, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "cannot decrypt peer's message");
    // No unauthenticated plaintext is left in the buffer.
    EXPECT_EQ(Bytes(tampered.begin(), tampered.end() - 16), Bytes(plaintext.size() + 1, 0));
    // The same decrypter and the same sequence number: a refused record neither spoils the key nor
    // uses up the number.
    const auto opened = open_record(*decrypter, ContentType::ApplicationData,
                                    ProtocolVersion::TLSv1_2, payload_of(*sealed), 0);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->payload, plaintext);
  }
}

TEST(Tls13RecordProtection, EmptyPlaintextSealsToTypeByteAndTag) {
  auto encrypter = kTls13ChaCha20Poly1305.make_encrypter(AeadKey(counting(0, 32)), Iv{});
  // No content, one type byte and a 16-byte tag.
  EXPECT_EQ(encrypter->encrypted_payload_len(0), 17u);
  const auto sealed =
      seal_record(*encrypter, ContentType::ApplicationData, ProtocolVersion::TLSv1_3, {}, 0);
  ASSERT_TRUE(sealed.has_value());
  // Header: ApplicationData, 0x0303, length 17.
  EXPECT_EQ(to_hex(ByteSpan(*sealed).first(5), ""), "1703030011");
  EXPECT_EQ(sealed->size(), 5u + 17u);
}

TEST(Tls13RecordProtection, AwsLcAesGcmSealsOnlyGrowingSequenceNumbers) {
  // Each row seals the sequence numbers in order; the one marked refused
  // gives "cannot encrypt message" and the others succeed.
  const struct {
    const char* name;
    const Tls13Aead& aead;
    std::vector<std::uint64_t> seqs;
    // Index into seqs of the one refused record; empty when the whole row succeeds.
    std::optional<std::size_t> refused;
  } cases[] = {
      {"aws-lc: growing with gaps", kAwsLcTls13Aes128Gcm, {0, 1, 5, 6}, std::nullopt},
      {"aws-lc: a repeat", kAwsLcTls13Aes128Gcm, {0, 1, 1}, 2},
      {"aws-lc: going back", kAwsLcTls13Aes256Gcm, {0, 5, 3}, 2},
      {"aws-lc: counted from the first", kAwsLcTls13Aes128Gcm, {7, 8, 7}, 2},
      {"aws-lc chacha20: any order", kAwsLcTls13ChaCha20Poly1305, {3, 1, 1}, std::nullopt},
      {"default: any order", kTls13Aes128Gcm, {5, 3, 3}, std::nullopt},
  };
  const Bytes key = counting(0, 32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new encrypter per row, so the order is judged within that row only. The row starting at 7
    // shows that the first number need not be 0.
    auto encrypter =
        c.aead.make_encrypter(AeadKey(ByteSpan(key).first(c.aead.key_len())), Iv{1, 2, 3});
    for (std::size_t i = 0; i < c.seqs.size(); ++i) {
      // The key bytes serve as plaintext merely because 32 bytes are at hand; the outcome depends
      // on the sequence number alone.
      const auto sealed = seal_record(*encrypter, ContentType::ApplicationData,
                                      ProtocolVersion::TLSv1_3, key, c.seqs[i]);
      // An empty optional is unequal to any index, so rows with nothing refused expect success
      // throughout. In {0, 5, 3} only index 2 compares equal and must fail.
      EXPECT_EQ(sealed.has_value(), c.refused != i) << "record " << i;
      if (!sealed) {
        EXPECT_EQ(sealed.error().display(), "cannot encrypt message");
      }
    }
  }
}

TEST(Tls13RecordProtection, ExtractedKeysFollowTheKeyLength) {
  const Iv iv{9, 8, 7};
  const Bytes key = counting(0, 32);
  // With 16 key bytes the result is the AES-128 alternative, which holds the key and the IV
  // unchanged; no sequence number is mixed in.
  const auto aes128 = kTls13Aes128Gcm.extract_keys(AeadKey(ByteSpan(key).first(16)), iv);
  ASSERT_TRUE(std::holds_alternative<Aes128GcmKeyIv>(aes128));
  EXPECT_EQ(Bytes(std::get<Aes128GcmKeyIv>(aes128).key.begin(),
                  std::get<Aes128GcmKeyIv>(aes128).key.end()),
            Bytes(key.begin(), key.begin() + 16));
  EXPECT_EQ(std::get<Aes128GcmKeyIv>(aes128).iv, iv);
  // AES-256-GCM and ChaCha20-Poly1305 both take 32 bytes, so the key's length cannot tell them
  // apart; the variant index does, 1 for the first and 2 for the second.
  EXPECT_EQ(kTls13Aes256Gcm.extract_keys(AeadKey(key), iv).index(), 1u);
  EXPECT_EQ(kTls13ChaCha20Poly1305.extract_keys(AeadKey(key), iv).index(), 2u);
}

}  // namespace
}  // namespace tarnix::tls
