/*
 * Checks the X25519 and ML-KEM-768 hybrid group, then ML-KEM-768 by itself. A client exchange
 * sends an ML-KEM key followed by an X25519 key, the server answers with a ciphertext followed by
 * its own X25519 key, and both sides join the two secrets in that same order. The server's part is
 * played once by hand from separate primitives, which pins the byte layout, and once by the
 * group's own one-shot call. The remaining cases complete the X25519 half alone and refuse damaged
 * shares.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/mlkem768.hpp"
#include "kx_openssl_peer.hpp"
#include "test_support/hex.hpp"
#include "tls/provider/kx_group.hpp"

namespace tarnix::tls {
namespace {

using tarnix::test::to_hex;
namespace mlkem = crypto::mlkem768;

const TlsError kInvalidKeyShare = TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare);

// Throws rather than asserts because gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::unique_ptr<ActiveKeyExchange> start(const KeyExchangeGroup& group) {
  auto exchange = group.start();
  if (!exchange) throw std::runtime_error(exchange.error().display());
  return std::move(*exchange);
}

// Drops the success type, so results of complete() and start_and_complete(), which differ in type,
// can meet in one conditional expression.
template <class T>
std::optional<TlsError> error_of(const std::expected<T, TlsError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

base::Bytes concat(base::ByteSpan a, base::ByteSpan b) {
  base::Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A server answering the client's share by hand: ML-KEM encapsulation to the
// first 1184 bytes, X25519 by openssl with the last 32.
struct HandmadeServer {
  mlkem::Encapsulation encapsulation;
  base::Bytes x25519_secret;
  base::Bytes share;

  // The client share must hold at least the 1184 key bytes, since first() does not check its
  // length. The answer is a 1088-byte ciphertext and a 32-byte X25519 key, 1120 bytes in all.
  HandmadeServer(base::ByteSpan client_share, const test::OpensslPeer& x25519_peer) {
    auto encapsulated = mlkem::encapsulate(client_share.first<mlkem::kEncapsulationKeyLen>());
    if (!encapsulated) throw std::runtime_error("the ML-KEM part is no encapsulation key");
    encapsulation = *encapsulated;
    x25519_secret = x25519_peer.derive(client_share.subspan(mlkem::kEncapsulationKeyLen));
    share = concat(encapsulation.ciphertext, x25519_peer.share());
  }
  base::Bytes secret() const { return concat(encapsulation.shared_secret, x25519_secret); }
};

TEST(HybridGroupTest, ClientShareAndSecretPutMlKemFirst) {
  test::OpensslPeer x25519_peer(NamedGroup::X25519);
  // Both versions must give the same 64-byte layout: the TLS 1.2 path may not strip zeros from a
  // hybrid secret.
  for (auto version : {ProtocolVersion::TLSv1_3, ProtocolVersion::TLSv1_2}) {
    SCOPED_TRACE(debug_text(version));
    auto exchange = start(x25519mlkem768_group());
    ASSERT_EQ(exchange->pub_key().size(), 1216u);
    auto component = exchange->hybrid_component();
    ASSERT_TRUE(component.has_value());
    EXPECT_EQ(component->first, NamedGroup::X25519);
    // The classical component must be the very key inside the hybrid share, bytes 1184 to 1215, so
    // a server may answer either one.
    EXPECT_EQ(to_hex(component->second), to_hex(exchange->pub_key().subspan(1184)));

    HandmadeServer server(exchange->pub_key(), x25519_peer);
    ASSERT_EQ(server.share.size(), 1120u);
    auto secret = std::move(*exchange).complete_for_tls_version(server.share, version);
    ASSERT_TRUE(secret.has_value()) << secret.error().display();
    ASSERT_EQ(secret->secret_bytes().size(), 64u);
    EXPECT_EQ(to_hex(secret->secret_bytes()), to_hex(server.secret()));
  }
}

TEST(HybridGroupTest, ServerSideAnswersAClientShare) {
  auto client = start(x25519mlkem768_group());
  auto server = x25519mlkem768_group().start_and_complete(client->pub_key());
  ASSERT_TRUE(server.has_value()) << server.error().display();
  EXPECT_EQ(server->group, NamedGroup::X25519MLKEM768);
  // Shorter than the client's 1216 bytes because a 1088-byte ciphertext takes the place of the
  // 1184-byte key.
  ASSERT_EQ(server->pub_key.size(), 1120u);
  auto secret = std::move(*client).complete(server->pub_key);
  ASSERT_TRUE(secret.has_value()) << secret.error().display();
  EXPECT_EQ(secret->secret_bytes().size(), 64u);
  EXPECT_EQ(to_hex(secret->secret_bytes()), to_hex(server->secret.secret_bytes()));
}

TEST(HybridGroupTest, CompletesTheClassicalHalfAlone) {
  test::OpensslPeer x25519_peer(NamedGroup::X25519);
  auto exchange = start(x25519mlkem768_group());
  // Derived before the exchange is spent by the completion below.
  auto expected = x25519_peer.derive(exchange->hybrid_component()->second);
  auto secret = std::move(*exchange).complete_hybrid_component(x25519_peer.share());
  ASSERT_TRUE(secret.has_value()) << secret.error().display();
  EXPECT_EQ(to_hex(secret->secret_bytes()), to_hex(expected));
}

TEST(HybridGroupTest, RefusesBadShares) {
  auto exchange = start(x25519mlkem768_group());
  auto good = x25519mlkem768_group().start_and_complete(exchange->pub_key());
  ASSERT_TRUE(good.has_value());
  auto low_order_x25519 = good->pub_key;
  // Bytes 0 to 1087 keep a valid ciphertext, so the refusal must come from the X25519 part, where
  // a zero point yields an all-zero secret.
  std::fill(low_order_x25519.begin() + 1088, low_order_x25519.end(), 0);
  base::Bytes client_share(exchange->pub_key().begin(), exchange->pub_key().end());
  // Coefficients of 0xFFF are not reduced mod q, so this is no encapsulation key.
  auto unreduced_key = client_share;
  // The key holds 768 coefficients of 12 bits, 768 * 12 / 8 = 1152 bytes, followed by a 32-byte
  // seed that stays untouched. All ones make each coefficient 4095, above the modulus 3329.
  std::fill(unreduced_key.begin(), unreduced_key.begin() + 1152, 0xFF);

  struct Case {
    const char* name;
    base::Bytes share;
    bool client_side;  // the share answers our start, else a server answers it
  };
  // The length cases miss the exact sizes, 1120 for a server share and 1216 for a client share, by
  // one byte on either side.
  const Case cases[] = {
      {"server share of 1119 bytes", base::Bytes(good->pub_key.begin(), good->pub_key.end() - 1),
       true},
      {"server share of 1121 bytes", concat(good->pub_key, base::Bytes{0}), true},
      {"empty server share", {}, true},
      {"server share with a small-order X25519 part", low_order_x25519, true},
      {"client share of 1215 bytes", base::Bytes(client_share.begin(), client_share.end() - 1),
       false},
      {"client share of 1217 bytes", concat(client_share, base::Bytes{0}), false},
      {"client share with an unreduced ML-KEM key", unreduced_key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = c.client_side
                     ? error_of(std::move(*start(x25519mlkem768_group())).complete(c.share))
                     : error_of(x25519mlkem768_group().start_and_complete(c.share));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, kInvalidKeyShare);
  }
}

TEST(MlKemGroupTest, EncapsulatesAndDecapsulates) {
  auto exchange = start(mlkem768_group());
  ASSERT_EQ(exchange->pub_key().size(), 1184u);
  auto encapsulated = mlkem_encapsulate(exchange->pub_key());
  ASSERT_TRUE(encapsulated.has_value()) << encapsulated.error().display();
  EXPECT_EQ(encapsulated->group, NamedGroup::MLKEM768);
  ASSERT_EQ(encapsulated->pub_key.size(), 1088u);
  auto secret = std::move(*exchange).complete(encapsulated->pub_key);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->secret_bytes().size(), 32u);
  EXPECT_EQ(to_hex(secret->secret_bytes()), to_hex(encapsulated->secret.secret_bytes()));

  // One byte below the 1184 of a key, as 1087 below is one less than a ciphertext. Length is what
  // decapsulation can refuse: ML-KEM answers a damaged ciphertext of the right size with an
  // unrelated secret, not an error.
  const base::Bytes short_key(1183, 0);
  auto refused = mlkem_encapsulate(short_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kInvalidKeyShare);
  auto short_ciphertext = std::move(*start(mlkem768_group())).complete(base::Bytes(1087, 0));
  ASSERT_FALSE(short_ciphertext.has_value());
  EXPECT_EQ(short_ciphertext.error(), kInvalidKeyShare);
}

}  // namespace
}  // namespace tarnix::tls
