/*
 * Exercises HPKE base mode in three steps: known answers, round trips over the suites, and
 * refusals. Each exchange takes the same path: a recipient key pair, a sender setup that yields
 * enc and a sealing context, then a receiver setup from enc and the recipient's private key. Both
 * setups must be given the same suite and info, or the two contexts would not agree. Each context
 * keeps its own sequence number, so the order of the seal and open calls matters.
 */
#include "crypto/hpke.hpp"

#include <gtest/gtest.h>

#include <string>

#include "openssl_cli.hpp"

namespace tarnix::crypto {
namespace {

using test::hex;
using test::unhex;

const base::Bytes kInfo =
    unhex("4f6465206f6e2061204772656369616e2055726e");  // "Ode on a Grecian Urn"
const base::Bytes kAad0 = unhex("436f756e742d30");      // "Count-0"
const base::Bytes kPlain = unhex("4265617574792069732074727574682c20747275746820626561757479");

// Joins both halves of a pair into one string so that a single comparison covers them. The slash
// keeps the boundary visible in a failure message.
std::string hex_of(const HpkeKeyPair& pair) {
  return hex(pair.private_key.view()) + "/" + hex(pair.public_key);
}

TEST(Hpke, Rfc9180BaseModeVectors) {
  // RFC 9180 appendix A, base mode: A.1.1, A.2.1, A.3.1, A.4.1, A.5.1 and
  // their first encryption (sequence number 0).
  const struct {
    // The ikm fields are the seeds for key derivation, with _e for the ephemeral pair and _r for
    // the recipient's. ct0 includes the 16-byte authentication tag: the 29 bytes of kPlain become
    // 45, or 90 hex digits.
    const char* name;
    HpkeSuite suite;
    const char* ikm_e;
    const char* sk_e;
    const char* pk_e;
    const char* ikm_r;
    const char* sk_r;
    const char* pk_r;
    const char* ct0;
  } cases[] = {
      {"A.1 X25519 SHA256 AES-128-GCM",
       {HpkeKem::X25519HkdfSha256, HpkeKdf::HkdfSha256, HpkeAead::Aes128Gcm},
       "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
       "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736",
       "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
       "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
       "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
       "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d",
       "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512"
       "a"},
      {"A.2 X25519 SHA256 ChaCha20-Poly1305",
       {HpkeKem::X25519HkdfSha256, HpkeKdf::HkdfSha256, HpkeAead::ChaCha20Poly1305},
       "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
       "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
       "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
       "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
       "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
       "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
       "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a2"
       "8"},
      {"A.3 P-256 SHA256 AES-128-GCM",
       {HpkeKem::P256HkdfSha256, HpkeKdf::HkdfSha256, HpkeAead::Aes128Gcm},
       "4270e54ffd08d79d5928020af4686d8f6b7d35dbe470265f1f5aa22816ce860e",
       "4995788ef4b9d6132b249ce59a77281493eb39af373d236a1fe415cb0c2d7beb",
       "04a92719c6195d5085104f469a8b9814d5838ff72b60501e2c4466e5e67b325ac98536d7b61a1af4b78e5b7f951"
       "c"
       "0900be863c403ce65c9bfcb9382657222d18c4",
       "668b37171f1072f3cf12ea8a236a45df23fc13b82af3609ad1e354f6ef817550",
       "f3ce7fdae57e1a310d87f1ebbde6f328be0a99cdbcadf4d6589cf29de4b8ffd2",
       "04fe8c19ce0905191ebc298a9245792531f26f0cece2460639e8bc39cb7f706a826a779b4cf969b8a0e539c7f62"
       "f"
       "b3d30ad6aa8f80e30f1d128aafd68a2ce72ea0",
       "5ad590bb8baa577f8619db35a36311226a896e7342a6d836d8b7bcd2f20b6c7f9076ac232e3ab2523f3951343"
       "4"},
      {"A.4 P-256 SHA512 AES-128-GCM",
       {HpkeKem::P256HkdfSha256, HpkeKdf::HkdfSha512, HpkeAead::Aes128Gcm},
       "4ab11a9dd78c39668f7038f921ffc0993b368171d3ddde8031501ee1e08c4c9a",
       "2292bf14bb6e15b8c81a0f45b7a6e93e32d830e48cca702e0affcfb4d07e1b5c",
       "0493ed86735bdfb978cc055c98b45695ad7ce61ce748f4dd63c525a3b8d53a15565c6897888070070c1579db1f8"
       "6aaa56deb8297e64db7e8924e72866f9a472580",
       "ea9ff7cc5b2705b188841c7ace169290ff312a9cb31467784ca92d7a2e6e1be8",
       "3ac8530ad1b01885960fab38cf3cdc4f7aef121eaa239f222623614b4079fb38",
       "04085aa5b665dc3826f9650ccbcc471be268c8ada866422f739e2d531d4a8818a9466bc6b449357096232919ec4"
       "f"
       "e9070ccbac4aac30f4a1a53efcf7af90610edd",
       "d3cf4984931484a080f74c1bb2a6782700dc1fef9abe8442e44a6f09044c88907200b332003543754eb51917b"
       "a"},
      {"A.5 P-256 SHA256 ChaCha20-Poly1305",
       {HpkeKem::P256HkdfSha256, HpkeKdf::HkdfSha256, HpkeAead::ChaCha20Poly1305},
       "f1f1a3bc95416871539ecb51c3a8f0cf608afb40fbbe305c0a72819d35c33f1f",
       "7550253e1147aae48839c1f8af80d2770fb7a4c763afe7d0afa7e0f42a5b3689",
       "04c07836a0206e04e31d8ae99bfd549380b072a1b1b82e563c935c095827824fc1559eac6fb9e3c70cd31939689"
       "94e7fe9781aa103f5b50e934b5b2f387e381291",
       "61092f3f56994dd424405899154a9918353e3e008171517ad576b900ddb275e7",
       "a4d1c55836aa30f9b3fbb6ac98d338c877c2867dd3a77396d13f68d3ab150d3b",
       "04a697bffde9405c992883c5c439d6cc358170b51af72812333b015621dc0f40bad9bb726f68a5c013806a790ec"
       "7"
       "16ab8669f84f6b694596c2987cf35baba2a006",
       "6469c41c5c81d3aa85432531ecf6460ec945bde1eb428cb2fedf7a29f5a685b4ccb0d057f03ea2952a27bb458"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deriving the pairs from the seeds checks key derivation by itself, before either pair is
    // used in a setup. The assertion has to come before the dereferences below.
    auto ephemeral = hpke_derive_key_pair(c.suite.kem, unhex(c.ikm_e));
    auto recipient = hpke_derive_key_pair(c.suite.kem, unhex(c.ikm_r));
    ASSERT_TRUE(ephemeral && recipient);
    EXPECT_EQ(hex_of(*ephemeral), std::string(c.sk_e) + "/" + c.pk_e);
    EXPECT_EQ(hex_of(*recipient), std::string(c.sk_r) + "/" + c.pk_r);

    // A normal setup draws a fresh ephemeral key, which would make enc and the ciphertext differ
    // on each run. Passing the derived pair in makes both reproducible and therefore comparable
    // with the vector.
    auto sender = hpke_setup_base_sender_with_ephemeral(c.suite, unhex(c.pk_r), kInfo, *ephemeral);
    ASSERT_TRUE(sender);
    // For these KEMs the encapsulated key is simply the serialized ephemeral public key.
    EXPECT_EQ(hex(sender->enc), c.pk_e);
    auto sealed = sender->context.seal(kAad0, kPlain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), c.ct0);

    // The receiver is fed the published enc, private key and ciphertext, not the values computed
    // above. An error made alike on both sides therefore cannot cancel itself out.
    auto receiver = hpke_setup_base_receiver(c.suite, unhex(c.pk_e), unhex(c.sk_r), kInfo);
    ASSERT_TRUE(receiver);
    auto opened = receiver->open(kAad0, unhex(c.ct0));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, kPlain);
  }
}

// Every supported suite, SHA-384 and AES-256-GCM included (no RFC vector for
// them with these KEMs): sequence numbers advance in step on both sides and a
// text opens only at its own number, under its own associated data.
TEST(Hpke, SuitesRoundTripInSequence) {
  for (HpkeKem kem : {HpkeKem::X25519HkdfSha256, HpkeKem::P256HkdfSha256})
    for (HpkeKdf kdf : {HpkeKdf::HkdfSha256, HpkeKdf::HkdfSha384, HpkeKdf::HkdfSha512})
      for (HpkeAead aead : {HpkeAead::Aes128Gcm, HpkeAead::Aes256Gcm, HpkeAead::ChaCha20Poly1305}) {
        // Two KEMs, three KDFs and three AEADs make 18 suites. The trace prints the numeric
        // identifiers because a failure inside the loops would not otherwise tell which suite it
        // belongs to.
        const HpkeSuite suite{kem, kdf, aead};
        SCOPED_TRACE(testing::Message() << static_cast<int>(kem) << "/" << static_cast<int>(kdf)
                                        << "/" << static_cast<int>(aead));
        auto recipient = hpke_generate_key_pair(kem);
        ASSERT_TRUE(recipient);
        auto sender = hpke_setup_base_sender(suite, recipient->public_key, kInfo);
        ASSERT_TRUE(sender);
        EXPECT_EQ(sender->enc.size(), hpke_enc_size(kem));
        // The same plaintext is sealed twice: at number 0 with kAad0 as associated data, then at
        // number 1 with none. The differing associated data lets the receiver checks below tell a
        // wrong number from wrong data.
        const auto first = sender->context.seal(kAad0, kPlain);
        const auto second = sender->context.seal({}, kPlain);
        ASSERT_TRUE(first && second);
        EXPECT_NE(*first, *second);

        auto receiver =
            hpke_setup_base_receiver(suite, sender->enc, recipient->private_key.view(), kInfo);
        ASSERT_TRUE(receiver);
        // Out of order, or under other associated data: refused, and the
        // number does not move.
        EXPECT_EQ(receiver->open({}, *second).error(), HpkeError::Authentication);
        // Here the number is right, 0, and only the associated data is wrong. The call before had
        // the right data but the wrong number.
        EXPECT_EQ(receiver->open({}, *first).error(), HpkeError::Authentication);
        EXPECT_EQ(receiver->sequence(), 0u);
        // A successful open moves the receiver from 0 to 1, which is why second, refused a moment
        // ago with the same arguments, opens on the next line.
        EXPECT_EQ(receiver->open(kAad0, *first).value(), kPlain);
        EXPECT_EQ(receiver->open({}, *second).value(), kPlain);
      }
}

TEST(Hpke, RefusesUnsupportedSuitesAndBadKeys) {
  auto x_pair = hpke_generate_key_pair(HpkeKem::X25519HkdfSha256);
  auto p_pair = hpke_generate_key_pair(HpkeKem::P256HkdfSha256);
  ASSERT_TRUE(x_pair && p_pair);
  const HpkeSuite x_suite{HpkeKem::X25519HkdfSha256, HpkeKdf::HkdfSha256, HpkeAead::Aes128Gcm};
  const HpkeSuite p_suite{HpkeKem::P256HkdfSha256, HpkeKdf::HkdfSha256, HpkeAead::Aes128Gcm};
  // An uncompressed P-256 point is 04, x, y, so the last byte is the low end of y. Flipping its
  // lowest bit cannot land on the other valid root p - y: y and its flipped value add up to 1
  // modulo 4, while p is 3 modulo 4.
  base::Bytes off_curve = p_pair->public_key;
  off_curve.back() ^= 0x01;
  // Keeps the x coordinate of a real point and puts the prefix 02 before it, which is a
  // well-formed compressed encoding. The refusal is thus about the format, not about the point.
  base::Bytes compressed = p_pair->public_key;
  compressed.resize(33);
  compressed[0] = 0x02;

  // Rows that expect UnsupportedSuite carry a valid X25519 key, so the suite is the only thing
  // left to object to. Rows that expect InvalidKey use a supported suite for the same reason.
  const struct {
    const char* name;
    HpkeSuite suite;
    base::Bytes public_key;
    HpkeError error;
  } cases[] = {
      {"export-only AEAD",
       {HpkeKem::X25519HkdfSha256, HpkeKdf::HkdfSha256, HpkeAead::ExportOnly},
       x_pair->public_key,
       HpkeError::UnsupportedSuite},
      {"unknown KEM",
       {static_cast<HpkeKem>(0x0011), HpkeKdf::HkdfSha256, HpkeAead::Aes128Gcm},
       x_pair->public_key,
       HpkeError::UnsupportedSuite},
      {"unknown KDF",
       {HpkeKem::X25519HkdfSha256, static_cast<HpkeKdf>(0), HpkeAead::Aes128Gcm},
       x_pair->public_key,
       HpkeError::UnsupportedSuite},
      {"X25519 key of 31 bytes", x_suite, base::Bytes(31, 0x09), HpkeError::InvalidKey},
      // A small-order point: the agreement is all zeros.
      {"X25519 zero point", x_suite, base::Bytes(32, 0x00), HpkeError::InvalidKey},
      {"P-256 point off the curve", p_suite, off_curve, HpkeError::InvalidKey},
      {"P-256 compressed point", p_suite, compressed, HpkeError::InvalidKey},
      {"X25519 key for the P-256 KEM", p_suite, x_pair->public_key, HpkeError::InvalidKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = hpke_setup_base_sender(c.suite, c.public_key, kInfo);
    ASSERT_FALSE(sender);
    EXPECT_EQ(sender.error(), c.error);
    // enc is itself a serialized public key, so the same bad bytes can stand in for it here, and
    // both directions have to report the same error. The X25519 private key is passed in every
    // row, the P-256 ones included.
    auto receiver =
        hpke_setup_base_receiver(c.suite, c.public_key, x_pair->private_key.view(), kInfo);
    ASSERT_FALSE(receiver);
    EXPECT_EQ(receiver.error(), c.error);
  }
}

}  // namespace
}  // namespace tarnix::crypto
