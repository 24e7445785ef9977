/*
 * Seals and opens single TLS 1.2 records with six AEAD ciphers and compares the results with
 * Python's cryptography and with fixed values. A shared table pairs the ciphers with their
 * key-block pieces, and the tests either loop over it or pick its first row, so its order matters.
 * Encrypters and decrypters are built on demand from constant key bytes. That gives a test a fresh
 * sequence-number state whenever it asks for one, which the AWS-LC GCM encrypters need because
 * they refuse a number that does not grow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "record_test_support.hpp"
#include "tls/keys/record_protection.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;

// 32 bytes, enough for the longest key in the table; AES-128 rows use only the first 16.
const Bytes kKey = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kSalt = hex("c0c1c2c3");
// The base of the explicit nonce in GCM records. The sequence number is XORed into it, so record 0
// carries these bytes unchanged.
const Bytes kExtra = hex("e0e1e2e3e4e5e6e7");
const Bytes kChaChaIv = hex("d0d1d2d3d4d5d6d7d8d9dadb");

// One TLS 1.2 cipher with the key-block pieces it takes.
struct Cipher {
  const char* name;
  // Held by reference: the row does not own the AEAD object, which must outlive it.
  const Tls12Aead& aead;
  const char* kind;  // of the reference sealing
  std::size_t key_len;

  // Whatever is not ChaCha20-Poly1305 counts as GCM here, and iv() and extra() follow this answer.
  // A row with a third kind of AEAD would be given the GCM salt and extra bytes.
  bool gcm() const { return aead.cipher() != AeadCipher::ChaCha20Poly1305; }
  // A view into kKey, not a copy; key_len must not exceed its 32 bytes.
  ByteSpan key() const { return ByteSpan(kKey).first(key_len); }
  ByteSpan iv() const { return gcm() ? ByteSpan(kSalt) : ByteSpan(kChaChaIv); }
  ByteSpan extra() const { return gcm() ? ByteSpan(kExtra) : ByteSpan(); }
  // A new encrypter on each call, with no memory of sequence numbers sealed by an earlier one.
  std::unique_ptr<RecordEncrypter> encrypter() const {
    return aead.make_encrypter(AeadKey(key()), iv(), extra());
  }
  // Takes no extra bytes: a GCM record brings its own explicit nonce, and ChaCha20-Poly1305
  // derives its nonce from the IV and the sequence number.
  std::unique_ptr<RecordDecrypter> decrypter() const {
    return aead.make_decrypter(AeadKey(key()), iv());
  }
};

// Row order is relied on: ShapesAndPayloadLengths matches its own rows to these by index, and two
// nonce tests take row 0 as a GCM cipher.
const Cipher kCiphers[] = {
    {"aes-128-gcm", kTls12Aes128Gcm, "tls12-gcm", 16},
    {"aes-256-gcm", kTls12Aes256Gcm, "tls12-gcm", 32},
    {"chacha20-poly1305", kTls12ChaCha20Poly1305, "tls12-chacha", 32},
    {"aws-lc aes-128-gcm", kAwsLcTls12Aes128Gcm, "tls12-gcm", 16},
    {"aws-lc aes-256-gcm", kAwsLcTls12Aes256Gcm, "tls12-gcm", 32},
    {"aws-lc chacha20-poly1305", kAwsLcTls12ChaCha20Poly1305, "tls12-chacha", 32},
};

TEST(Tls12RecordProtection, SealingMatchesAnIndependentAeadAndOpensAgain) {
  // Python's cryptography seals the same records: the 13-byte additional data
  // with the record's type and version, the salt-and-explicit nonce of
  // AES-GCM, the XOR nonce of ChaCha20-Poly1305.
  const struct {
    // The numbers grow from row to row because one encrypter seals the four records, and the
    // AWS-LC GCM ones would refuse a repeat or a step back.
    std::uint64_t seq;
    ContentType type;
    ProtocolVersion version;
    Bytes plaintext;
  } records[] = {
      {0, ContentType::Handshake, ProtocolVersion::TLSv1_2,
       hex("1400000c0102030405060708090a0b0c")},
      {1, ContentType::ApplicationData, ProtocolVersion::TLSv1_2, test::text_bytes("hello")},
      {2, ContentType::ApplicationData, ProtocolVersion::TLSv1_2, {}},
      {0x0102030405060708, ContentType::Alert, ProtocolVersion::TLSv1_0, hex("0100")},
  };
  // Both lists get one entry per cipher and record, in the same order, since they are compared by
  // position at the end.
  std::vector<std::string> requests;
  std::vector<std::string> ours;
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.name);
    auto encrypter = c.encrypter();
    auto decrypter = c.decrypter();
    for (const auto& r : records) {
      // An empty plaintext, or the empty extra of ChaCha20-Poly1305, leaves an empty field between
      // or after the colons; the script's split keeps it, so the field count stays at eight.
      requests.push_back(fmt::format("{}:{}:{}:{}:{}:{}:{:04x}:{}", c.kind, to_hex(c.key(), ""),
                                     to_hex(c.iv(), ""), to_hex(c.extra(), ""), r.seq,
                                     to_code(r.type), to_code(r.version), to_hex(r.plaintext, "")));
      const auto sealed = seal_record(*encrypter, r.type, r.version, r.plaintext, r.seq);
      ASSERT_TRUE(sealed.has_value());
      // The header keeps the message's type and version.
      EXPECT_EQ((*sealed)[0], to_code(r.type));
      // The version is two big-endian bytes after the type, so the bytes 3 and 1 join to 0x0301
      // for TLS 1.0.
      EXPECT_EQ(((*sealed)[1] << 8) | (*sealed)[2], to_code(r.version));
      // The predicted length covers the payload only, hence the 5 header bytes taken off.
      EXPECT_EQ(sealed->size() - 5, encrypter->encrypted_payload_len(r.plaintext.size()));
      ours.push_back(to_hex(payload_of(*sealed), ""));

      const auto opened = open_record(*decrypter, r.type, r.version, payload_of(*sealed), r.seq);
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      EXPECT_EQ(opened->type, r.type);
      EXPECT_EQ(opened->version, r.version);
      EXPECT_EQ(opened->payload, r.plaintext);
    }
  }
  // One Python run answers the 24 requests together. If the script stops early, the list comes
  // back shorter and the comparison fails.
  EXPECT_EQ(testing::reference_payloads(requests), ours);
}

TEST(Tls12RecordProtection, ShapesAndPayloadLengths) {
  const struct {
    const Tls12Aead& aead;
    KeyBlockShape shape;
    // Bytes added to the plaintext: 8 of explicit nonce plus a 16-byte tag for GCM, the tag alone
    // for ChaCha20-Poly1305.
    std::size_t overhead;
  } cases[] = {
      {kTls12Aes128Gcm, {16, 4, 8}, 24},         {kTls12Aes256Gcm, {32, 4, 8}, 24},
      {kTls12ChaCha20Poly1305, {32, 12, 0}, 16}, {kAwsLcTls12Aes128Gcm, {16, 4, 8}, 24},
      {kAwsLcTls12Aes256Gcm, {32, 4, 8}, 24},    {kAwsLcTls12ChaCha20Poly1305, {32, 12, 0}, 16},
  };
  // The same index picks the AEAD here and its row in kCiphers, so both tables must keep the same
  // order.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(kCiphers[i].name);
    EXPECT_EQ(cases[i].aead.key_block_shape(), cases[i].shape);
    EXPECT_FALSE(cases[i].aead.fips());
    // For GCM, 100 plaintext bytes become 124; for ChaCha20-Poly1305, 116.
    EXPECT_EQ(kCiphers[i].encrypter()->encrypted_payload_len(100), 100 + cases[i].overhead);
  }
}

TEST(Tls12RecordProtection, GcmExplicitNonceIsExtraXorSequenceNumber) {
  auto encrypter = kCiphers[0].encrypter();
  const struct {
    // 0x100 sets a bit in the second-lowest byte, which shows the number is applied big-endian: e6
    // becomes e7 and the last byte stays e7.
    std::uint64_t seq;
    const char* explicit_nonce;
  } cases[] = {{0, "e0e1e2e3e4e5e6e7"}, {1, "e0e1e2e3e4e5e6e6"}, {0x100, "e0e1e2e3e4e5e7e7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    const auto sealed = seal_record(*encrypter, ContentType::ApplicationData,
                                    ProtocolVersion::TLSv1_2, test::text_bytes("x"), c.seq);
    ASSERT_TRUE(sealed.has_value());
    // Skips the 5-byte header; the next 8 bytes are the explicit nonce in clear.
    EXPECT_EQ(to_hex(ByteSpan(*sealed).subspan(5, 8), ""), c.explicit_nonce);
  }
}

TEST(Tls12RecordProtection, GcmOpensWithTheNonceThePeerSent) {
  // The peer's explicit nonce need not follow the sequence number; it is
  // taken as received, while the additional data still carries ours.
  const Cipher& gcm = kCiphers[0];
  auto encrypter = gcm.encrypter();
  const Bytes plaintext = test::text_bytes("data");
  const auto sealed =
      seal_record(*encrypter, ContentType::ApplicationData, ProtocolVersion::TLSv1_2, plaintext, 9);
  ASSERT_TRUE(sealed.has_value());
  // Sealed for 9 and read as record 9: fine. The same bytes read as record 4
  // fail on the additional data.
  auto decrypter = gcm.decrypter();
  // The record carries e0e1e2e3e4e5e6ee, the extra bytes XOR 9. payload_of gives each attempt its
  // own copy, so opening in place cannot disturb the next one.
  EXPECT_TRUE(open_record(*decrypter, ContentType::ApplicationData, ProtocolVersion::TLSv1_2,
                          payload_of(*sealed), 9)
                  .has_value());
  // The nonce read from the record is still the right one in this attempt; only the sequence
  // number in the additional data differs.
  EXPECT_FALSE(open_record(*decrypter, ContentType::ApplicationData, ProtocolVersion::TLSv1_2,
                           payload_of(*sealed), 4)
                   .has_value());
}

TEST(Tls12RecordProtection, RefusesShortTamperedAndOversizedRecords) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.name);
    // The shortest payload that can hold a record with no plaintext, per cipher kind.
    const std::size_t overhead = c.gcm() ? 24 : 16;
    auto open = [&](const Bytes& payload, std::uint64_t seq = 0) {
      auto decrypter = c.decrypter();
      return open_record(*decrypter, ContentType::ApplicationData, ProtocolVersion::TLSv1_2,
                         payload, seq);
    };
    // Every call builds a new encrypter, so sealing at sequence number 0 again and again is
    // accepted by the AWS-LC GCM ciphers too.
    auto seal = [&](std::size_t n) {
      return payload_of(*seal_record(*c.encrypter(), ContentType::ApplicationData,
                                     ProtocolVersion::TLSv1_2, Bytes(n, 0x42), 0));
    };

    Bytes flipped_tag = seal(10);
    flipped_tag.back() ^= 0x80;
    Bytes flipped_nonce_or_body = seal(10);
    // The first payload byte belongs to the explicit nonce in GCM and to the ciphertext in
    // ChaCha20-Poly1305; both lead to the same error.
    flipped_nonce_or_body.front() ^= 0x01;
    const struct {
      const char* name;
      Bytes payload;
      const char* error;
    } refused[] = {
        {"one byte short of the overhead", Bytes(overhead - 1, 0), "cannot decrypt peer's message"},
        {"tag bit flipped", flipped_tag, "cannot decrypt peer's message"},
        {"first byte flipped", flipped_nonce_or_body, "cannot decrypt peer's message"},
        {"16385 plaintext bytes", seal(16385), "peer sent excess record size"},
    };
    // The 16385-byte record is sealed without complaint and authenticates; its size is refused
    // only when it is opened.
    for (const auto& r : refused) {
      SCOPED_TRACE(r.name);
      const auto opened = open(r.payload);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().display(), r.error);
    }

    // A payload of exactly the overhead is valid and opens to nothing, one byte more than the
    // first refused case.
    const auto empty = open(seal(0));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->payload.empty());
    // 16384 bytes is the largest plaintext accepted, one less than the refused size.
    const auto largest = open(seal(16384));
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->payload.size(), 16384u);
  }
}

TEST(Tls12RecordProtection, AwsLcGcmSealsOnlyGrowingSequenceNumbers) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.name);
    // Only rows that are both GCM and AWS-LC enforce the order; AWS-LC's ChaCha20-Poly1305 does
    // not.
    const bool ordered = c.gcm() && std::string_view(c.name).starts_with("aws-lc");
    auto encrypter = c.encrypter();
    const Bytes data = test::text_bytes("x");
    // The jump from 1 to 4 is allowed: numbers must grow, but need not be consecutive.
    for (std::uint64_t seq : {0, 1, 4})
      EXPECT_TRUE(
          seal_record(*encrypter, ContentType::ApplicationData, ProtocolVersion::TLSv1_2, data, seq)
              .has_value());
    // Repeats the last number. Under GCM this would use one nonce twice with the same key.
    const auto again =
        seal_record(*encrypter, ContentType::ApplicationData, ProtocolVersion::TLSv1_2, data, 4);
    EXPECT_EQ(again.has_value(), !ordered);
    if (!again) {
      EXPECT_EQ(again.error().display(), "cannot encrypt message");
    }
  }
}

TEST(Tls12RecordProtection, ExtractedKeys) {
  const Bytes explicit_nonce = hex("0102030405060708");
  // The extracted IV is the full 12-byte nonce, the 4-byte salt followed by the 8 explicit bytes.
  const auto gcm128 =
      kTls12Aes128Gcm.extract_keys(AeadKey(ByteSpan(kKey).first(16)), kSalt, explicit_nonce);
  ASSERT_TRUE(std::holds_alternative<Aes128GcmKeyIv>(gcm128));
  EXPECT_EQ(to_hex(std::get<Aes128GcmKeyIv>(gcm128).iv, ""), "c0c1c2c30102030405060708");
  // Index 1 is the second alternative of the variant, so a 32-byte key does not land in the
  // AES-128 one at index 0.
  EXPECT_EQ(kTls12Aes256Gcm.extract_keys(AeadKey(kKey), kSalt, explicit_nonce).index(), 1u);
  // There is no explicit nonce for this cipher; its 12-byte IV comes back whole.
  const auto chacha = kTls12ChaCha20Poly1305.extract_keys(AeadKey(kKey), kChaChaIv, {});
  ASSERT_TRUE(std::holds_alternative<ChaCha20Poly1305KeyIv>(chacha));
  EXPECT_EQ(to_hex(std::get<ChaCha20Poly1305KeyIv>(chacha).iv, ""), to_hex(kChaChaIv, ""));
  EXPECT_EQ(to_hex(std::get<ChaCha20Poly1305KeyIv>(chacha).key, ""), to_hex(kKey, ""));
}

}  // namespace
}  // namespace tarnix::tls
