// ECH configuration lists: the version-0xfe0d layout with its HPKE
// identifiers, unknown versions kept as bytes, the exact decoding errors, and
// the debug texts that error messages show.

#include "tls/codec/ech_config.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>
#include <vector>

#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;
using K = InvalidMessage::Kind;

// The contents are not checked, so the same helper also builds entries with broken contents. Their
// length is always right, which keeps the fault inside the contents.
Bytes ech_entry(std::uint16_t version, const Bytes& contents) {
  return cat({u16(version), u16_prefixed(contents)});
}

// The first byte is the one-byte length, 0x0b for the 11 letters and dot that follow.
const Bytes kPublicName = {0x0b, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'};

// config_id 7, X25519 KEM, a 2-byte key, HKDF-SHA256 with AES-128-GCM and
// ChaCha20-Poly1305, maximum_name_length 64, "example.com", one extension.
const Bytes kContents = cat({
    {0x07},
    {0x00, 0x20},
    {0x00, 0x02, 0xab, 0xcd},
    {0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03},
    {0x40},
    kPublicName,
    {0x00, 0x05, 0xfa, 0xce, 0x00, 0x01, 0x99},
});

// kContents field by field. The suite length 8 covers two pairs of 4 bytes, 0001/0001 and
// 0001/0003. 0x40 is 64. The extension list of 5 bytes is type 2, length 2 and the payload 99.
const EchConfigContents kDecoded{
    HpkeKeyConfig{7,
                  HpkeKem::DHKEM_X25519_HKDF_SHA256,
                  {0xab, 0xcd},
                  {{HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM},
                   {HpkeKdf::HKDF_SHA256, HpkeAead::CHACHA20_POLY_1305}}},
    64,
    "example.com",
    {UnknownExtension{ExtensionType{0xface}, {0x99}}},
};

// A list that decodes must also use up its input, and leftovers fail the test without ending it.
// DecodingErrors calls the decoder directly.
Decoded<EchConfigList> read(const Bytes& input) {
  WireReader r(input);
  auto list = read_ech_config_list(r);
  if (list && r.any_left()) ADD_FAILURE() << "the list left " << r.left() << " bytes";
  return list;
}

Bytes encode(const EchConfigList& list) {
  Bytes out;
  encode_ech_config_list(list, out);
  return out;
}

// Decoding is checked against kDecoded and not only by encoding back, since a fault made in both
// directions would cancel out in a round trip.
TEST(EchConfig, V18EntryDecodesAndEncodesBack) {
  const Bytes wire = u16_prefixed(ech_entry(0xfe0d, kContents));
  auto list = read(wire);
  ASSERT_TRUE(list) << list.error().debug();
  ASSERT_EQ(list->size(), 1u);
  // std::get throws if the entry holds the other alternative, so this also checks that 0xfe0d was
  // recognised.
  EXPECT_EQ(std::get<EchConfigContents>(list->front()), kDecoded);
  EXPECT_EQ(encode(*list), wire);

  // A single entry is written with its version and length, but without the length of the list.
  Bytes one;
  encode_ech_config_entry(list->front(), one);
  EXPECT_EQ(one, ech_entry(0xfe0d, kContents));
}

TEST(EchConfig, ListShapes) {
  // A list without entries is valid, unlike an empty suite list inside an entry.
  auto empty = read({0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A version we do not understand is kept as bytes and written back as is,
  // next to one we do.
  const Bytes raw = {1, 2, 3, 4, 5};
  // The five raw bytes would not decode as contents. The entry's length alone leads past them to
  // the second entry.
  const Bytes wire = u16_prefixed(cat({ech_entry(0xfe0e, raw), ech_entry(0xfe0d, kContents)}));
  auto mixed = read(wire);
  ASSERT_TRUE(mixed) << mixed.error().debug();
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ(std::get<UnknownEchConfig>((*mixed)[0]), (UnknownEchConfig{EchVersion{0xfe0e}, raw}));
  EXPECT_EQ(encode(*mixed), wire);

  // Bytes after the extension list are dropped, and the entry's length with
  // them.
  auto padded = read(u16_prefixed(ech_entry(0xfe0d, cat({kContents, {0xee, 0xee}}))));
  ASSERT_TRUE(padded) << padded.error().debug();
  // The contents shrink from 39 bytes to 37 and the list from 43 to 41, so both lengths are
  // computed anew. Such an entry does not encode back to the bytes it was read from.
  EXPECT_EQ(encode(*padded), u16_prefixed(ech_entry(0xfe0d, kContents)));
}

// Identifiers are not checked against the known ones while decoding. The KEM 0x0013 and the pair
// 0/0 survive as numbers, and 0002/ffff gets its names, HKDF_SHA384 and EXPORT_ONLY.
TEST(EchConfig, UnknownHpkeValuesRoundTrip) {
  const Bytes contents = cat({
      {0x01},
      {0x00, 0x13},
      {0x00, 0x01, 0x55},
      {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0xff},
      {0x00},
      kPublicName,
      {0x00, 0x00},
  });
  const Bytes wire = u16_prefixed(ech_entry(0xfe0d, contents));
  auto list = read(wire);
  ASSERT_TRUE(list) << list.error().debug();
  const auto& key = std::get<EchConfigContents>(list->front()).key_config;
  EXPECT_EQ(key.kem_id, HpkeKem{0x0013});
  EXPECT_EQ(key.symmetric_cipher_suites,
            (std::vector<HpkeSymmetricCipherSuite>{{HpkeKdf{0}, HpkeAead{0}},
                                                   {HpkeKdf::HKDF_SHA384, HpkeAead::EXPORT_ONLY}}));
  EXPECT_EQ(encode(*list), wire);

  // An AEAD that gives no tag length, either because it only exports or because it is unknown,
  // yields nullopt and not 0, so callers have to handle it.
  EXPECT_EQ(hpke_aead_tag_length(HpkeAead::AES_128_GCM), 16u);
  EXPECT_EQ(hpke_aead_tag_length(HpkeAead::CHACHA20_POLY_1305), 16u);
  EXPECT_EQ(hpke_aead_tag_length(HpkeAead::EXPORT_ONLY), std::nullopt);
  EXPECT_EQ(hpke_aead_tag_length(HpkeAead{0}), std::nullopt);
}

TEST(EchConfig, DecodingErrors) {
  struct Case {
    std::string_view name;
    Bytes list;
    InvalidMessage expected;
  };
  // Adds correct entry and list lengths, so the expected error comes from the contents.
  auto v18 = [](const Bytes& contents) { return u16_prefixed(ech_entry(0xfe0d, contents)); };
  // The fields of kContents up to the one under test.
  const Bytes id_kem = {0x07, 0x00, 0x20};
  const Bytes key = {0x00, 0x02, 0xab, 0xcd};
  const Bytes suites = {0x00, 0x04, 0x00, 0x01, 0x00, 0x01};
  // Each prefix is complete up to the field under test, so decoding gets that far before it fails.
  const Bytes through_suites = cat({id_kem, key, suites});
  const Bytes through_name = cat({through_suites, {0x00}, kPublicName});
  // A suite list of 6 bytes has a whole pair and a KDF without its AEAD; with 5 bytes the second
  // KDF itself is cut. An empty public key is IllegalEmptyValue, but an empty public name is
  // InvalidServerName, like other names that are not DNS names. The stray fe behind a whole entry
  // is taken as the start of another version.
  const std::vector<Case> cases = {
      {"list length missing", {0x00}, InvalidMessage::missing_data("u16")},
      {"list longer than input", {0x00, 0x05, 0xfe, 0x0d}, K::MessageTooShort},
      {"stray byte after an entry", u16_prefixed(cat({ech_entry(0xfe0e, {}), {0xfe}})),
       InvalidMessage::missing_data("EchVersion")},
      {"entry length missing", {0x00, 0x03, 0xfe, 0x0d, 0x00}, InvalidMessage::missing_data("u16")},
      {"entry longer than list", {0x00, 0x05, 0xfe, 0x0e, 0x00, 0x02, 0x01}, K::MessageTooShort},
      {"empty contents", v18({}), InvalidMessage::missing_data("u8")},
      {"kem cut off", v18({0x07, 0x00}), InvalidMessage::missing_data("HpkeKem")},
      {"public key length missing", v18(id_kem), InvalidMessage::missing_data("u16")},
      {"empty public key", v18(cat({id_kem, {0x00, 0x00}})), K::IllegalEmptyValue},
      {"public key cut off", v18(cat({id_kem, {0x00, 0x03, 0xab}})), K::MessageTooShort},
      {"no cipher suites", v18(cat({id_kem, key, {0x00, 0x00}})),
       InvalidMessage::illegal_empty_list("HpkeSymmetricCipherSuites")},
      {"suite list of 6 bytes",
       v18(cat({id_kem, key, {0x00, 0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01}})),
       InvalidMessage::missing_data("HpkeAead")},
      {"suite list of 5 bytes", v18(cat({id_kem, key, {0x00, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00}})),
       InvalidMessage::missing_data("HpkeKdf")},
      {"maximum_name_length missing", v18(through_suites), InvalidMessage::missing_data("u8")},
      {"public name length missing", v18(cat({through_suites, {0x00}})),
       InvalidMessage::missing_data("u8")},
      {"empty public name", v18(cat({through_suites, {0x00, 0x00}})), K::InvalidServerName},
      {"public name not a DNS name", v18(cat({through_suites, {0x00, 0x03, 'a', ' ', 'b'}})),
       K::InvalidServerName},
      {"public name an IPv4 address",
       v18(cat({through_suites, {0x00, 0x07, '1', '.', '2', '.', '3', '.', '4'}})),
       K::InvalidServerName},
      {"public name cut off", v18(cat({through_suites, {0x00, 0x05, 'a'}})), K::MessageTooShort},
      {"extension list length missing", v18(through_name), InvalidMessage::missing_data("u16")},
      {"extension type cut off", v18(cat({through_name, {0x00, 0x01, 0xfa}})),
       InvalidMessage::missing_data("ExtensionType")},
      {"extension payload length missing", v18(cat({through_name, {0x00, 0x02, 0xfa, 0xce}})),
       InvalidMessage::missing_data("u16")},
      {"extension payload cut off",
       v18(cat({through_name, {0x00, 0x05, 0xfa, 0xce, 0x00, 0x02, 0x01}})), K::MessageTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader r(c.list);
    auto list = read_ech_config_list(r);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), c.expected) << list.error().debug();
  }
}

// The texts are compared in full, so a change to a field's name, order or spacing shows up here.
TEST(EchConfig, DebugTexts) {
  EchConfigList list = {EchConfigEntry(kDecoded),
                        EchConfigEntry(UnknownEchConfig{EchVersion{0xfe0e}, {0x0a, 0xff}})};
  // This entry has values without names, which print as the type with the number in hex and no
  // padding: 0x0013 becomes HpkeKem(0x13). Byte strings print as bare hex pairs, so the key is 00.
  list.push_back(EchConfigContents{
      HpkeKeyConfig{0, HpkeKem{0x13}, {0x00}, {{HpkeKdf{0x7}, HpkeAead{0}}}}, 0, "a.example", {}});
  EXPECT_EQ(debug_text(list),
            "[V18(EchConfigContents { key_config: HpkeKeyConfig { config_id: 7, kem_id: "
            "DHKEM_X25519_HKDF_SHA256, public_key: abcd, symmetric_cipher_suites: "
            "[HpkeSymmetricCipherSuite { kdf_id: HKDF_SHA256, aead_id: AES_128_GCM }, "
            "HpkeSymmetricCipherSuite { kdf_id: HKDF_SHA256, aead_id: CHACHA20_POLY_1305 }] }, "
            "maximum_name_length: 64, public_name: \"example.com\", extensions: "
            "[UnknownExtension { typ: ExtensionType(0xface), payload: 99 }] }), "
            "Unknown { version: EchVersion(0xfe0e), contents: 0aff }, "
            "V18(EchConfigContents { key_config: HpkeKeyConfig { config_id: 0, kem_id: "
            "HpkeKem(0x13), public_key: 00, symmetric_cipher_suites: [HpkeSymmetricCipherSuite { "
            "kdf_id: HpkeKdf(0x7), aead_id: HpkeAead(0x0) }] }, maximum_name_length: 0, "
            "public_name: \"a.example\", extensions: [] })]");
  EXPECT_EQ(debug_text(EchConfigList{}), "[]");
}

}  // namespace
}  // namespace tarnix::tls
