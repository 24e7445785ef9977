/*
 * Checks key exchange through the common group interface: a group starts an exchange, the exchange
 * shows its public key, and completing it with the peer's share spends it and yields a secret or
 * an error. Results are held against published X25519 vectors and against an independent openssl
 * peer, in both the two-step form and the one-shot server form. Malformed shares must end in one
 * and the same error. The last tests cover how the TLS version affects leading zero bytes of a
 * secret, using a fake finite-field exchange, and the abort on a hybrid call that a plain exchange
 * does not support.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kx_openssl_peer.hpp"
#include "test_support/hex.hpp"
#include "tls/provider/kx_group.hpp"
#include "tls/provider/reality_group.hpp"

namespace tarnix::tls {
namespace {

using tarnix::test::hex;
using tarnix::test::to_hex;

// The one error expected for bad shares, whether the length, the encoding or the point itself is
// at fault.
const TlsError kInvalidKeyShare = TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare);

// Throws on failure because gtest's ASSERT macros need a function returning void; gtest reports
// the exception as a failure of the running test. The pointer is moved out since a unique_ptr
// cannot be copied.
std::unique_ptr<ActiveKeyExchange> start(const KeyExchangeGroup& group) {
  auto exchange = group.start();
  if (!exchange) throw std::runtime_error(exchange.error().display());
  return std::move(*exchange);
}

// The text must decode to at most 32 bytes, as the copy has no bound of its own. Shorter input
// would leave zeros at the end.
std::array<std::uint8_t, 32> key32(std::string_view hex_text) {
  auto bytes = hex(hex_text);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(KeyExchangeGroupTest, GroupProperties) {
  struct Case {
    const KeyExchangeGroup& group;
    NamedGroup name;
    // Compared as a prefix, since the debug text of the composite groups goes on to describe their
    // parts.
    std::string debug_prefix;
    bool usable_tls12;
    std::size_t pub_len;
    bool raw_agreement;
    bool hybrid;
  };
  // The public key lengths follow from the encodings: an uncompressed point is one prefix byte and
  // two coordinates, so P-256 gives 1 + 2 * 32 = 65 and P-384 gives 1 + 2 * 48 = 97. The hybrid
  // key is 1184 + 32 = 1216. The last row reports the same name as plain X25519 and differs from
  // it by offering a raw key agreement.
  const Case cases[] = {
      {x25519_group(), NamedGroup::X25519, "X25519", true, 32, false, false},
      {secp256r1_group(), NamedGroup::secp256r1, "secp256r1", true, 65, false, false},
      {secp384r1_group(), NamedGroup::secp384r1, "secp384r1", true, 97, false, false},
      {mlkem768_group(), NamedGroup::MLKEM768, "MlKem {", false, 1184, false, false},
      {x25519mlkem768_group(), NamedGroup::X25519MLKEM768, "Hybrid { classical: X25519,", false,
       1216, false, true},
      {reality_x25519_group(), NamedGroup::X25519, "RealityX25519Group", true, 32, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug_prefix);
    EXPECT_EQ(c.group.name(), c.name);
    EXPECT_EQ(c.group.debug().substr(0, c.debug_prefix.size()), c.debug_prefix);
    EXPECT_FALSE(c.group.fips());
    EXPECT_FALSE(c.group.ffdhe_group().has_value());
    EXPECT_TRUE(c.group.usable_for_version(ProtocolVersion::TLSv1_3));
    EXPECT_EQ(c.group.usable_for_version(ProtocolVersion::TLSv1_2), c.usable_tls12);

    auto exchange = start(c.group);
    EXPECT_EQ(exchange->group(), c.name);
    EXPECT_EQ(exchange->pub_key().size(), c.pub_len);
    EXPECT_FALSE(exchange->ffdhe_group().has_value());
    EXPECT_EQ(exchange->raw_key_agreement() != nullptr, c.raw_agreement);
    EXPECT_EQ(exchange->hybrid_component().has_value(), c.hybrid);

    // Fresh keys every time.
    auto other = start(c.group);
    // Two starts of one group must not share a key pair; equal public keys would mean a reused
    // private key.
    EXPECT_NE(to_hex(exchange->pub_key()), to_hex(other->pub_key()));
  }
}

TEST(KeyExchangeGroupTest, ProviderGroupLists) {
  auto names = [](std::span<const KeyExchangeGroup* const> groups) {
    std::vector<NamedGroup> out;
    for (const auto* group : groups)
      out.push_back(group->name());
    return out;
  };
  EXPECT_EQ(names(default_provider_kx_groups()),
            (std::vector{NamedGroup::X25519, NamedGroup::secp256r1, NamedGroup::secp384r1}));
  EXPECT_EQ(names(aws_lc_provider_kx_groups()),
            (std::vector{NamedGroup::X25519MLKEM768, NamedGroup::X25519, NamedGroup::secp256r1,
                         NamedGroup::secp384r1}));
}

// RFC 7748 section 5.2 (X25519 of a scalar and a u-coordinate, including a
// u with its top bit set) and section 6.1 (both sides of the example).
TEST(X25519GroupTest, Rfc7748Vectors) {
  struct Case {
    const char* name;
    const char* scalar;
    const char* u;
    const char* out;
  };
  // Alice's and Bob's rows end in the same output because each combines its own scalar with the
  // other's public key.
  const Case cases[] = {
      {"5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"5.2 second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {"6.1 Alice", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"6.1 Bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = test_only::x25519_exchange_with_private_key(key32(c.scalar));
    // complete() is callable on an rvalue alone, so the move marks the exchange as spent; each
    // vector therefore builds its own.
    auto secret = std::move(*exchange).complete(hex(c.u));
    ASSERT_TRUE(secret.has_value()) << secret.error().display();
    EXPECT_EQ(to_hex(secret->secret_bytes(), ""), c.out);
  }

  // The public keys of section 6.1.
  EXPECT_EQ(to_hex(test_only::x25519_exchange_with_private_key(
                       key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
                       ->pub_key(),
                   ""),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

// Section 5.2's iteration: k, u <- X25519(k, u), k, from k = u = 9.
TEST(X25519GroupTest, Rfc7748Iterations) {
  // X25519 numbers are little-endian, so 9 is a first byte of 09 followed by zeros.
  auto k = key32("0900000000000000000000000000000000000000000000000000000000000000");
  auto u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto secret = std::move(*test_only::x25519_exchange_with_private_key(k)).complete(u);
    ASSERT_TRUE(secret.has_value());
    // The old k must reach u before k is overwritten; the other way round, u would receive the new
    // k and the sequence would go wrong from the second step.
    u = k;
    std::copy(secret->secret_bytes().begin(), secret->secret_bytes().end(), k.begin());
    // Checking the first step separately tells a wrong single computation from an error that
    // appears later in the chain.
    if (i == 1) {
      EXPECT_EQ(to_hex(k, ""), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k, ""), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Our side and openssl's agree on the same secret, both ways round.
TEST(EcdhGroupTest, AgreesWithOpenssl) {
  struct Case {
    const KeyExchangeGroup& group;
    std::size_t secret_len;
  };
  const Case cases[] = {{x25519_group(), 32}, {secp256r1_group(), 32}, {secp384r1_group(), 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group.debug());
    test::OpensslPeer peer(c.group.name());
    auto exchange = start(c.group);
    // The peer derives first, while the exchange still holds its public key; completing it below
    // spends it.
    auto expected = peer.derive(exchange->pub_key());
    ASSERT_EQ(expected.size(), c.secret_len);
    auto secret = std::move(*exchange).complete(peer.share());
    ASSERT_TRUE(secret.has_value()) << secret.error().display();
    EXPECT_EQ(to_hex(secret->secret_bytes()), to_hex(expected));

    // The one-shot (server) form.
    auto completed = c.group.start_and_complete(peer.share());
    // The one-shot call makes a key pair of its own, so the peer has to derive again from the
    // public key returned with the secret.
    ASSERT_TRUE(completed.has_value()) << completed.error().display();
    EXPECT_EQ(completed->group, c.group.name());
    EXPECT_EQ(to_hex(completed->secret.secret_bytes()), to_hex(peer.derive(completed->pub_key)));
  }
}

TEST(EcdhGroupTest, RefusesBadShares) {
  auto p256_exchange = start(secp256r1_group());
  const base::Bytes p256(p256_exchange->pub_key().begin(), p256_exchange->pub_key().end());
  auto off_curve = p256;
  // An uncompressed P-256 point is 04, then X in bytes 1 to 32 and Y in bytes 33 to 64. Flipping
  // the lowest bit of Y while keeping X takes the point off the curve.
  off_curve[64] ^= 1;
  // The compressed form is a prefix and X, 33 bytes. The prefix gives the parity of Y, so one of
  // 02 and 03 names our valid point, and its refusal shows that the form itself is not accepted.
  auto compressed = base::Bytes(p256.begin(), p256.begin() + 33);
  compressed[0] = 0x02;
  auto compressed_odd = compressed;
  compressed_odd[0] = 0x03;
  auto truncated = base::Bytes(p256.begin(), p256.end() - 1);

  struct Case {
    const char* name;
    const KeyExchangeGroup& group;
    base::Bytes share;
  };
  // The zero point and the point of order 8 have the right length, but X25519 turns them into an
  // all-zero secret, so they can be refused by that result. A lone 00 byte is the standard
  // encoding of the point at infinity.
  const Case cases[] = {
      {"X25519 of 31 bytes", x25519_group(), base::Bytes(31, 9)},
      {"X25519 of 33 bytes", x25519_group(), base::Bytes(33, 9)},
      {"X25519 empty", x25519_group(), {}},
      {"X25519 zero point", x25519_group(), base::Bytes(32, 0)},
      {"X25519 point of order 8", x25519_group(),
       hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
      {"P-256 empty", secp256r1_group(), {}},
      {"P-256 compressed (02)", secp256r1_group(), compressed},
      {"P-256 compressed (03)", secp256r1_group(), compressed_odd},
      {"P-256 off the curve", secp256r1_group(), off_curve},
      {"P-256 one byte short", secp256r1_group(), truncated},
      {"P-256 point at infinity", secp256r1_group(), hex("00")},
      {"P-256 point given to P-384", secp384r1_group(), p256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each share goes through both routes, the two-step exchange and the one-shot form, so neither
    // can skip a check the other makes.
    auto secret = std::move(*start(c.group)).complete(c.share);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error(), kInvalidKeyShare);
    auto completed = c.group.start_and_complete(c.share);
    ASSERT_FALSE(completed.has_value());
    EXPECT_EQ(completed.error(), kInvalidKeyShare);
  }
}

// A secret is the full field element in TLS 1.2 as in TLS 1.3, leading zero
// bytes and all; only finite-field secrets lose them in TLS 1.2.
TEST(EcdhGroupTest, Tls12KeepsLeadingZeros) {
  // X25519 of RFC 7748's Alice key with u = 101731 starts with two zero
  // bytes (computed with python3-cryptography).
  const auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // 101731 is 0x018d63, which in little-endian order is 63 8d 01 followed by zeros.
  const auto peer = hex("638d010000000000000000000000000000000000000000000000000000000000");
  for (auto version : {ProtocolVersion::TLSv1_2, ProtocolVersion::TLSv1_3}) {
    SCOPED_TRACE(debug_text(version));
    auto secret = std::move(*test_only::x25519_exchange_with_private_key(alice))
                      .complete_for_tls_version(peer, version);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(to_hex(secret->secret_bytes(), ""),
              "00002d5c061fc4eb2d4c49b1b95c7d7870ec52ce1deb4e5b142389ca027f1359");
  }
}

// An exchange of a finite-field group, to check the TLS 1.2 treatment every
// exchange inherits.
class FakeFfdheExchange final : public ActiveKeyExchange {
 public:
  explicit FakeFfdheExchange(NamedGroup group) : group_(group) {}
  // Ignores the peer's share and returns 00 00 01 02 00: two leading zeros that may be stripped
  // and a trailing one that must stay. complete_for_tls_version is not overridden, so the
  // inherited handling is what gets tested.
  std::expected<SharedSecret, TlsError> complete(base::ByteSpan) && override {
    return SharedSecret(hex("0000 0102 00"));
  }
  base::ByteSpan pub_key() const override { return {}; }
  NamedGroup group() const override { return group_; }

 private:
  NamedGroup group_;
};

TEST(SharedSecretTest, Tls12DropsLeadingZerosOfFiniteFieldSecretsOnly) {
  struct Case {
    NamedGroup group;
    ProtocolVersion version;
    const char* secret;
  };
  // The numeric groups mark the upper edge of the finite-field range: 0x01FF still loses its
  // leading zeros in TLS 1.2, while 0x0200 keeps them. The TLS 1.3 row shows that the group alone
  // does not decide.
  const Case cases[] = {
      {NamedGroup::FFDHE2048, ProtocolVersion::TLSv1_2, "01 02 00"},
      {static_cast<NamedGroup>(0x01FF), ProtocolVersion::TLSv1_2, "01 02 00"},
      {NamedGroup::FFDHE2048, ProtocolVersion::TLSv1_3, "00 00 01 02 00"},
      {static_cast<NamedGroup>(0x0200), ProtocolVersion::TLSv1_2, "00 00 01 02 00"},
      {NamedGroup::secp256r1, ProtocolVersion::TLSv1_2, "00 00 01 02 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.group));
    auto secret = FakeFfdheExchange(c.group).complete_for_tls_version({}, c.version);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(to_hex(secret->secret_bytes()), c.secret);
  }
  // With no nonzero byte to stop at, stripping must end at an empty secret.
  SharedSecret zeros(base::Bytes(3, 0));
  zeros.strip_leading_zeros();
  EXPECT_TRUE(zeros.secret_bytes().empty());
}

TEST(KeyExchangeGroupDeathTest, HybridCompletionOfAPlainExchangeIsAProgrammingError) {
  // The statement runs in a child process, which must die with "hybrid" in its error output. The
  // share has a valid X25519 length, so its size is not what ends the process.
  EXPECT_DEATH(
      (void)std::move(*start(x25519_group())).complete_hybrid_component(base::Bytes(32, 9)),
      "hybrid");
}

}  // namespace
}  // namespace tarnix::tls
