/*
 * Checks the HKDF, HMAC and hash providers for SHA-256 and SHA-384 against published values and
 * against one another. An extraction hands back an expander and not the raw key, so extractions
 * are judged by what they expand to, often next to an expander built straight from a known key.
 * Inputs are also fed in pieces, with results that must match the joined input. Key exchanges and
 * finished hash contexts are consumed by the call that completes them, which is why the tests copy
 * public keys and fork contexts first.
 */
#include "tls/keys/hkdf.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

#include "tls/provider/hash.hpp"
#include "tls/provider/hmac.hpp"
#include "tls/provider/kx_group.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;

// The output length is set by the size of the buffer, so it is allocated at len before expanding.
// A refused expansion is recorded as a failure here, and the caller's comparison still runs.
std::string expand_hex(const PrkExpander& expander, std::initializer_list<ByteSpan> info,
                       std::size_t len) {
  Bytes out(len);
  EXPECT_TRUE(expander.expand_slice(info, out).has_value());
  return to_hex(out, "");
}

TEST(HkdfProvider, Rfc5869Sha256Vectors) {
  // RFC 5869 A.1 to A.3; A.3 has neither salt nor info.
  const struct {
    const char* name;
    Bytes ikm;
    // Kept optional so that A.3 reaches the provider's path for an absent salt, not the one for a
    // salt that is present but empty.
    std::optional<Bytes> salt;
    Bytes info;
    const char* prk;
    const char* okm;
  } cases[] = {
      {"A.1", Bytes(22, 0x0b), counting(0x00, 13), counting(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3",
       Bytes(22, 0x0b),
       std::nullopt,
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two hex digits per byte: the 84 digits of A.1 ask for 42 bytes, more than one 32-byte
    // SHA-256 block, so the chaining between blocks is exercised as well.
    const std::size_t len = std::string_view(c.okm).size() / 2;
    const std::optional<ByteSpan> salt =
        c.salt ? std::optional<ByteSpan>(*c.salt) : std::optional<ByteSpan>();
    const PrkExpander extracted = kHkdfSha256.extract_from_secret(salt, c.ikm);
    EXPECT_EQ(extracted.hash_len(), 32u);
    EXPECT_EQ(expand_hex(extracted, {c.info}, len), c.okm);

    // The info in pieces, one of them empty, expands as the whole; an
    // expander over the published PRK gives the same output.
    const ByteSpan info(c.info);
    // A.1 has 10 bytes of info, so the cut is at 3 and the pieces are 3, 0 and 7 bytes long. For
    // A.3 the info is empty and so are all three pieces.
    const std::size_t cut = info.size() / 3;
    // Starting from the published PRK leaves extraction out, so a mismatch here points at
    // expansion, while one only in the check above points at extraction.
    const PrkExpander from_prk = kHkdfSha256.expander_for_okm(SecretBlock(hex(c.prk)));
    EXPECT_EQ(expand_hex(from_prk, {info.first(cut), {}, info.subspan(cut)}, len), c.okm);
  }
}

TEST(HkdfProvider, ZeroInputExtractionIsHkdfOfHashLengthZeros) {
  // SHA-256: the TLS 1.3 early secret without a PSK (RFC 8448); SHA-384: HMAC
  // of 48 zero bytes under 48 zero bytes as Python's hmac module computes it.
  const struct {
    const char* name;
    const HkdfProvider& hkdf;
    const char* prk;
  } cases[] = {
      {"sha256", kHkdfSha256, "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"},
      {"sha384", kHkdfSha384,
       "7ee8206f5570023e6dc7519eb1073bc4e791ad37b5c382aa10ba18e2357e716971f9362f2c2fe2a76bfd78dfec4"
       "ea9b5"},
  };
  // Any fixed info will do: it only has to be the same on both sides, because equal expansions
  // stand in for equal PRKs.
  const Bytes info = hex("0102");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrkExpander expected = c.hkdf.expander_for_okm(SecretBlock(hex(c.prk)));
    const SecretBlock want = expected.expand_block({info});
    EXPECT_EQ(want.size(), c.hkdf.hash_len());
    EXPECT_EQ(c.hkdf.extract_from_zero_ikm(std::nullopt).expand_block({info}), want);
    // An explicit salt of hash-length zeros is the same as none.
    const Bytes zeros(c.hkdf.hash_len(), 0);
    // HMAC pads a short key with zeros up to its block size, so a salt of 32 or 48 zero bytes
    // gives the same key as no salt.
    EXPECT_EQ(c.hkdf.extract_from_secret(ByteSpan(zeros), zeros).expand_block({info}), want);
  }
}

TEST(HkdfProvider, ExtractsFromACompletedKeyExchange) {
  // Our exchange completed inside the provider extracts the same PRK as the
  // peer's side of the same X25519 agreement extracted by hand.
  const Bytes salt = hex("0011223344");
  const Bytes info = hex("aa");
  auto ours = x25519_group().start();
  auto theirs = x25519_group().start();
  ASSERT_TRUE(ours.has_value() && theirs.has_value());
  // Both public keys are copied out now because completing an exchange consumes it; ours is moved
  // into the provider and theirs into complete().
  const Bytes our_pub((*ours)->pub_key().begin(), (*ours)->pub_key().end());
  const Bytes their_pub((*theirs)->pub_key().begin(), (*theirs)->pub_key().end());
  auto peer_secret = std::move(**theirs).complete(our_pub);
  ASSERT_TRUE(peer_secret.has_value());

  const auto expander =
      kHkdfSha384.extract_from_kx_shared_secret(ByteSpan(salt), std::move(*ours), their_pub);
  ASSERT_TRUE(expander.has_value());
  // Each side combines its own private key with the other's public key. The secrets agree, so the
  // same salt and info must expand to the same block.
  EXPECT_EQ(expander->expand_block({info}),
            kHkdfSha384.extract_from_secret(ByteSpan(salt), peer_secret->secret_bytes())
                .expand_block({info}));

  // A share the group refuses comes back as the group reported it.
  auto refused_by_group = x25519_group().start();
  // An X25519 share is 32 bytes, so 31 are refused. The group's own error is taken first as the
  // yardstick for the one passed on by the HKDF provider.
  const auto want = std::move(**refused_by_group).complete(Bytes(31, 1));
  ASSERT_FALSE(want.has_value());
  auto exchange = x25519_group().start();
  const auto got =
      kHkdfSha256.extract_from_kx_shared_secret(std::nullopt, std::move(*exchange), Bytes(31, 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), want.error());
}

TEST(HkdfProvider, ExpansionStopsAt255HashLengths) {
  const struct {
    const char* name;
    const HkdfProvider& hkdf;
    // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks are the most: 255 *
    // 32 = 8160 and 255 * 48 = 12240.
    std::size_t limit;
  } cases[] = {{"sha256", kHkdfSha256, 8160}, {"sha384", kHkdfSha384, 12240}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrkExpander expander = c.hkdf.extract_from_zero_ikm(std::nullopt);
    // One byte over the limit, filled with a pattern so that even a partial write before the
    // refusal would show.
    Bytes out(c.limit + 1, 0xAA);
    EXPECT_EQ(expander.expand_slice({}, out), std::unexpected(HkdfOutputLengthError{}));
    // Refused before anything was written.
    EXPECT_EQ(out, Bytes(c.limit + 1, 0xAA));
    EXPECT_TRUE(expander.expand_slice({}, base::MutableByteSpan(out).first(c.limit)).has_value());
    // The longest output starts with the shorter one.
    Bytes short_out(40);
    ASSERT_TRUE(expander.expand_slice({}, short_out).has_value());
    // The requested length is not an input to HKDF, so a shorter output is a prefix of a longer
    // one. Forty bytes end inside the second SHA-256 block and inside the first SHA-384 block.
    EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), out.begin()));
  }
}

TEST(HmacProviders, MatchRfc4231AndJoinPiecesUnjoined) {
  // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?".
  const Bytes key = test::text_bytes("Jefe");
  const Bytes data = test::text_bytes("what do ya want for nothing?");
  const struct {
    const char* name;
    const HmacProvider& hmac;
    const HkdfProvider& hkdf;
    const char* tag;
  } cases[] = {
      {"sha256", kHmacSha256, kHkdfSha256,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"sha384", kHmacSha384, kHkdfSha384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab"
       "2"
       "1649"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HmacKey hmac_key = c.hmac.with_key(key);
    EXPECT_EQ(hmac_key.tag_len(), c.hmac.hash_output_len());
    EXPECT_EQ(to_hex(hmac_key.sign(data).view(), ""), c.tag);
    const ByteSpan all(data);
    // The 28 bytes of data are split as 4, 3, 10 and 11. The first and last pieces are passed
    // separately from the middle ones, and the tag must equal that of the unsplit data.
    const std::array<ByteSpan, 2> middle{all.subspan(4, 3), all.subspan(7, 10)};
    EXPECT_EQ(to_hex(hmac_key.sign_concat(all.first(4), middle, all.subspan(17)).view(), ""),
              c.tag);
    // The HKDF provider offers a one-shot HMAC of its own, which has to agree with the HMAC
    // provider of the same hash.
    EXPECT_EQ(to_hex(c.hkdf.hmac_sign(SecretBlock(key), data).view(), ""), c.tag);
  }
}

TEST(HashProviders, HashForkAndFinish) {
  const struct {
    const char* name;
    const HashProvider& hash;
    const char* abc;
  } cases[] = {
      {"sha256", kSha256Hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha384", kSha384Hash,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "8"
       "25a7"},
  };
  const Bytes a = test::text_bytes("a");
  const Bytes bc = test::text_bytes("bc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hash.output_len(), std::string_view(c.abc).size() / 2);
    EXPECT_EQ(to_hex(c.hash.hash(test::text_bytes("abc")).view(), ""), c.abc);

    HashContext context = c.hash.start();
    context.update(a);
    // Reads the hash so far without ending the context, which goes on to take more input below.
    const HashOutput of_a = context.current();
    // Forked after "a" and before "bc", so both contexts must reach the hash of "abc"
    // independently. If they shared state, the second update would spoil one of the results.
    HashContext fork = context.fork();
    context.update(bc);
    fork.update(bc);
    // The value read earlier must still be the hash of "a" alone, untouched by the later updates.
    EXPECT_EQ(of_a, c.hash.hash(a));
    EXPECT_EQ(to_hex(context.current().view(), ""), c.abc);
    EXPECT_EQ(to_hex(std::move(fork).finish().view(), ""), c.abc);
  }
}

}  // namespace
}  // namespace tarnix::tls
