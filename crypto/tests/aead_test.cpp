/*
 * Checks Aead contexts against published vectors and against each other for four algorithms.
 * Deterministic byte generators supply keys, nonces and texts, and make() turns a seed into a
 * context, so two calls with equal arguments give contexts that share a key. Sealing writes the
 * ciphertext followed by a 16-byte tag, and the tests exercise separate buffers, in-place use,
 * altered input, refused arguments and moves. Each test builds its own contexts, so the order in
 * which they run does not matter.
 */
#include "crypto/aead.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "openssl_cli.hpp"

namespace tarnix::crypto {
namespace {

// Consecutive byte values from first, as the published vectors use: counting(0x80, 32) is 0x80 to
// 0x9f.
base::Bytes counting(std::uint8_t first, std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The multiplier is odd, so the bytes repeat only after 256 positions; seed 7 begins 7, 138, 13.
// Different seeds differ at every position, which makes keys built from them distinct.
base::Bytes pattern(std::size_t n, std::uint8_t seed) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return out;
}

constexpr AeadAlgorithm kAll[] = {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::Aes256Gcm,
                                  AeadAlgorithm::ChaCha20Poly1305,
                                  AeadAlgorithm::XChaCha20Poly1305};

// The default seed lets a test make a second context with the same key. The check is EXPECT
// because ASSERT macros cannot be used in a function that returns a value.
Aead make(AeadAlgorithm algorithm, std::uint8_t seed = 1) {
  auto aead = Aead::create(algorithm, pattern(aead_key_size(algorithm), seed));
  EXPECT_TRUE(aead.has_value());
  return std::move(*aead);
}

// The 114-byte plaintext shared by both ChaCha vectors. It is not a multiple of 16 or 64, so a
// partial final block is covered.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// For an empty plaintext, sealed is the tag alone, 32 hex digits.
struct KnownAnswer {
  const char* name;
  AeadAlgorithm algorithm;
  base::Bytes key;
  base::Bytes nonce;
  base::Bytes aad;
  base::Bytes plain;
  std::string sealed;  // hex of ciphertext and tag
};

std::vector<KnownAnswer> known_answers() {
  const base::Bytes sunscreen(kSunscreen.begin(), kSunscreen.end());
  const base::Bytes sunscreen_aad = test::unhex("50515253c0c1c2c3c4c5c6c7");
  return {
      // The GCM paper's test cases 1, 2, 13 and 14: zero keys and nonces.
      {"gcm128_empty",
       AeadAlgorithm::Aes128Gcm,
       base::Bytes(16),
       base::Bytes(12),
       {},
       {},
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"gcm128_block",
       AeadAlgorithm::Aes128Gcm,
       base::Bytes(16),
       base::Bytes(12),
       {},
       base::Bytes(16),
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"gcm256_empty",
       AeadAlgorithm::Aes256Gcm,
       base::Bytes(32),
       base::Bytes(12),
       {},
       {},
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"gcm256_block",
       AeadAlgorithm::Aes256Gcm,
       base::Bytes(32),
       base::Bytes(12),
       {},
       base::Bytes(16),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      // RFC 8439 section 2.8.2.
      {"chacha_rfc8439", AeadAlgorithm::ChaCha20Poly1305, counting(0x80, 32),
       test::unhex("070000004041424344454647"), sunscreen_aad, sunscreen,
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da9"
       "2728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594558580"
       "8"
       "b4831d7bc3ff4def08e4b7a9de576d26586cec64b61161ae10b594f09e26a7e902ecbd0600691"},
      // draft-irtf-cfrg-xchacha, appendix A.3.1.
      {"xchacha_draft", AeadAlgorithm::XChaCha20Poly1305, counting(0x80, 32), counting(0x40, 24),
       sunscreen_aad, sunscreen,
       "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4ed"
       "a7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b238"
       "3"
       "565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49"},
  };
}

TEST(Aead, KnownAnswersOutOfPlaceAndInPlace) {
  for (const auto& v : known_answers()) {
    SCOPED_TRACE(v.name);
    // This one context serves all four operations below, so state left over from one would show up
    // in the next.
    auto aead = Aead::create(v.algorithm, v.key);
    ASSERT_TRUE(aead.has_value());

    base::Bytes sealed(v.plain.size() + kAeadTagSize);
    ASSERT_EQ(aead->seal(v.nonce, v.aad, v.plain, sealed), sealed.size());
    EXPECT_EQ(test::hex(sealed), v.sealed);

    // The same context again, in place: the nonce is set anew for each call.
    base::Bytes buffer = v.plain;
    // Grow the buffer before taking spans of it, since resize may move the storage and leave
    // earlier spans dangling.
    buffer.resize(v.plain.size() + kAeadTagSize);
    // Input and output start at the same address, the overlap that in-place sealing relies on; the
    // output is 16 bytes longer, for the tag.
    ASSERT_EQ(aead->seal(v.nonce, v.aad, base::ByteSpan(buffer).first(v.plain.size()), buffer),
              buffer.size());
    EXPECT_EQ(test::hex(buffer), v.sealed);

    base::Bytes plain(v.plain.size());
    ASSERT_EQ(aead->open(v.nonce, v.aad, sealed, plain), v.plain.size());
    EXPECT_EQ(plain, v.plain);

    ASSERT_EQ(aead->open(v.nonce, v.aad, buffer, buffer), v.plain.size());
    // The buffer keeps its full size after the open, so only the front is compared; the 16 bytes
    // after the plaintext are not part of the result.
    EXPECT_TRUE(std::equal(v.plain.begin(), v.plain.end(), buffer.begin()));
  }
}

// Any change to what the tag covers fails the open, leaves no plaintext in
// the output, and does not disturb the next operation on the context.
TEST(Aead, RejectsEveryAlteration) {
  enum class Change { CipherBit, TagBit, AadBit, NonceBit, OtherKey, Truncated, ExtraByte };
  const struct {
    const char* name;
    Change change;
  } changes[] = {
      {"cipher_bit", Change::CipherBit}, {"tag_bit", Change::TagBit},
      {"aad_bit", Change::AadBit},       {"nonce_bit", Change::NonceBit},
      {"other_key", Change::OtherKey},   {"truncated", Change::Truncated},
      {"extra_byte", Change::ExtraByte},
  };
  for (AeadAlgorithm algorithm : kAll) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::to_string(static_cast<int>(algorithm)) + " " + c.name);
      Aead aead = make(algorithm);
      base::Bytes nonce = pattern(aead_nonce_size(algorithm), 7);
      base::Bytes aad = pattern(13, 9);
      const base::Bytes plain = pattern(100, 3);
      // 116 bytes: ciphertext in 0 to 99 and the tag in 100 to 115. The alterations below depend
      // on this layout.
      base::Bytes sealed(plain.size() + kAeadTagSize);
      ASSERT_TRUE(aead.seal(nonce, aad, plain, sealed).has_value());

      // A separate context with the same key, so that the OtherKey case can replace it without
      // touching the sealer.
      Aead opener = make(algorithm);
      switch (c.change) {
        case Change::CipherBit:
          sealed[50] ^= 0x01;
          break;
        case Change::TagBit:
          sealed.back() ^= 0x80;
          break;
        case Change::AadBit:
          aad[0] ^= 0x01;
          break;
        case Change::NonceBit:
          nonce.back() ^= 0x01;  // for XChaCha20, a byte outside the HChaCha20 input
          break;
        case Change::OtherKey:
          opener = make(algorithm, 2);
          break;
        case Change::Truncated:
          // Leaves 115 bytes, of which the last 16 are read as the tag: one ciphertext byte and 15
          // tag bytes.
          sealed.pop_back();
          break;
        case Change::ExtraByte:
          sealed.push_back(0);
          break;
      }
      // The 0xAA fill tells bytes that open wrote or wiped from bytes it left alone.
      base::Bytes out(sealed.size(), 0xAA);
      auto opened = opener.open(nonce, aad, sealed, out);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), AeadError::Authentication);
      // The bytes that would have held plaintext are wiped; the rest is untouched.
      base::Bytes expect(out.size(), 0xAA);
      // With 116 sealed bytes, the first 100 must be zero and the last 16 still 0xAA. The count
      // follows the altered length: 99 when truncated, 101 with the extra byte.
      std::fill_n(expect.begin(), sealed.size() - kAeadTagSize, 0);
      EXPECT_EQ(out, expect);

      // A good message under the same context still opens.
      base::Bytes good_nonce = pattern(aead_nonce_size(algorithm), 8);
      base::Bytes resealed(plain.size() + kAeadTagSize);
      // Sealed by opener rather than aead, because in the OtherKey case the two hold different
      // keys.
      ASSERT_TRUE(opener.seal(good_nonce, {}, plain, resealed).has_value());
      base::Bytes again(plain.size());
      ASSERT_EQ(opener.open(good_nonce, {}, resealed, again), plain.size());
      EXPECT_EQ(again, plain);
    }
  }
}

// Sealing a large chunk in place, then opening it in place with a second
// context of the same key, restores it; distinct nonces give distinct texts.
TEST(Aead, LargeChunkInPlaceAcrossContexts) {
  for (AeadAlgorithm algorithm : kAll) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    Aead sealer = make(algorithm);
    Aead opener = make(algorithm);
    // 16385 bytes, one past a multiple of the 16-byte block, so the last block is partial.
    const base::Bytes plain = pattern(16 * 1024 + 1, 5);
    base::Bytes buffer = plain;
    buffer.resize(plain.size() + kAeadTagSize);
    base::Bytes first_text;
    for (std::uint8_t counter = 0; counter < 3; ++counter) {
      base::Bytes nonce(aead_nonce_size(algorithm));
      // Only the first nonce byte changes between rounds; the others stay zero. Reusing a nonce
      // would give the same text and fail the comparison below.
      nonce[0] = counter;
      // Restores the plaintext for each round, even when the previous round's check failed, as
      // EXPECT does not stop the test.
      std::copy(plain.begin(), plain.end(), buffer.begin());
      ASSERT_TRUE(sealer.seal(nonce, {}, base::ByteSpan(buffer).first(plain.size()), buffer));
      // Later rounds are compared with round 0, not with each other.
      if (counter == 0)
        first_text = buffer;
      else
        EXPECT_NE(buffer, first_text);
      // Input and output are the same span, tag included; the returned size tells how much of it
      // is plaintext.
      ASSERT_EQ(opener.open(nonce, {}, buffer, buffer), plain.size());
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
    }
  }
}

TEST(Aead, RefusesBadArguments) {
  Aead gcm = make(AeadAlgorithm::Aes128Gcm);
  Aead xchacha = make(AeadAlgorithm::XChaCha20Poly1305);
  base::Bytes buffer(64);
  const base::Bytes nonce12(12);
  const base::Bytes nonce24(24);
  const auto whole = base::MutableByteSpan(buffer);
  // The calls run while the table is built; the loop only checks stored results. Each case breaks
  // one rule. Sealing 10 bytes needs 26, so an output of 25 is too small, and opening 40 bytes
  // yields 24, so 23 is too small. The shifted cases have enough room, leaving the overlap as the
  // reason: sealing writes one byte past where it reads, and opening reads from offset 8 while
  // writing from 0.
  const struct {
    const char* name;
    std::expected<std::size_t, AeadError> result;
    AeadError error;
  } cases[] = {
      {"seal_nonce_short", gcm.seal(base::ByteSpan(nonce12).first(11), {}, {}, whole),
       AeadError::NonceLength},
      {"seal_xchacha_nonce12", xchacha.seal(nonce12, {}, {}, whole), AeadError::NonceLength},
      {"open_gcm_nonce24", gcm.open(nonce24, {}, base::ByteSpan(buffer).first(16), whole),
       AeadError::NonceLength},
      {"seal_no_room_for_tag",
       gcm.seal(nonce12, {}, base::ByteSpan(buffer).first(10), whole.last(25)),
       AeadError::BufferSize},
      {"open_shorter_than_tag", gcm.open(nonce12, {}, base::ByteSpan(buffer).first(15), whole),
       AeadError::BufferSize},
      {"open_small_output",
       gcm.open(nonce12, {}, base::ByteSpan(buffer).first(40), whole.first(23)),
       AeadError::BufferSize},
      {"seal_shifted_overlap",
       gcm.seal(nonce12, {}, base::ByteSpan(buffer).first(32), whole.subspan(1)),
       AeadError::BufferOverlap},
      {"open_shifted_overlap",
       gcm.open(nonce12, {}, base::ByteSpan(buffer).subspan(8, 40), whole.first(40)),
       AeadError::BufferOverlap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), c.error);
  }

  for (AeadAlgorithm algorithm : kAll) {
    for (std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{24}, std::size_t{33}}) {
      // Skips the one length that is right for this algorithm, such as 16 for AES-128-GCM. 24 is a
      // valid AES key length in general but is refused here, as no algorithm in the list uses it.
      if (size == aead_key_size(algorithm)) continue;
      auto bad = Aead::create(algorithm, base::Bytes(size));
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error(), AeadError::KeyLength);
    }
  }
}

TEST(Aead, MovedContextKeepsWorking) {
  for (AeadAlgorithm algorithm : kAll) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    Aead original = make(algorithm);
    Aead moved(std::move(original));
    // Starts with a different key, so the final comparison fails unless the move assignment really
    // replaces it.
    Aead assigned = make(algorithm, 9);
    assigned = std::move(moved);
    // Parentheses matter: this is a full-length nonce of bytes with value 3, not a list of two
    // bytes.
    const base::Bytes nonce(aead_nonce_size(algorithm), 3);
    const base::Bytes plain = pattern(40, 1);
    base::Bytes a(plain.size() + kAeadTagSize);
    base::Bytes b(a.size());
    ASSERT_TRUE(assigned.seal(nonce, {}, plain, a).has_value());
    // The reference comes from a fresh context with the original key. Sealing is deterministic for
    // equal key, nonce and text, so ciphertext and tag can be compared byte for byte.
    ASSERT_TRUE(make(algorithm).seal(nonce, {}, plain, b).has_value());
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace tarnix::crypto
