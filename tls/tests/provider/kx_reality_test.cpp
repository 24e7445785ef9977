/*
 * Runs the X25519 exchange behind reality_x25519_group against a published example, keys held by
 * openssl, and shares it must refuse. An exchange is started, may lend out its raw key agreement
 * through a const pointer, and is then consumed by a completing call on an rvalue. Whatever a test
 * needs from the exchange, such as pub_key or raw agreements, is therefore read before completion.
 * OpensslPeer supplies the other side, so a matching secret means two separate implementations
 * agree. The last test drives a session id hook over the same exchange and then finishes the
 * handshake step with it.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "kx_openssl_peer.hpp"
#include "test_support/hex.hpp"
#include "tls/provider/reality_group.hpp"

namespace tarnix::tls {
namespace {

using tarnix::test::hex;
using tarnix::test::to_hex;

// The same error is expected for a share of the wrong length and for one of small order.
const TlsError kInvalidKeyShare = TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare);

// Copies the whole span, so the caller must pass at most 32 bytes; a shorter input would leave
// zeros at the end. RefusesBadShares calls this for its small-order rows alone, which are exactly
// 32 bytes long.
std::array<std::uint8_t, 32> key32(base::ByteSpan bytes) {
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Throws instead of using ASSERT, which needs a function returning void; gtest reports the
// exception as a failure of the running test.
std::unique_ptr<ActiveKeyExchange> start_reality() {
  auto exchange = reality_x25519_group().start();
  if (!exchange) throw std::runtime_error(exchange.error().display());
  return std::move(*exchange);
}

// RFC 7748 section 6.1, through REALITY's exchange with Alice's key.
TEST(RealityX25519Test, Rfc7748Example) {
  // A fixed private key replaces the random one that start() draws, so the public value and secret
  // can be compared with constants.
  auto alice = RealityX25519KeyExchange::from_private_key(
      key32(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
  EXPECT_EQ(to_hex(alice->pub_key(), ""),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto bob = key32(hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const char* k = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // The raw agreement comes first because complete() below takes the exchange as an rvalue.
  EXPECT_EQ(to_hex(alice->shared_secret_with(bob).view(), ""), k);
  auto secret = std::move(*alice).complete(bob);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(to_hex(secret->secret_bytes(), ""), k);
}

// The hook's agreement with the server's static key leaves the exchange as
// it was for the ordinary completion with the server's share.
TEST(RealityX25519Test, RawAgreementLeavesTheExchangeUsable) {
  // Two separate peers stand for the server's static key and the key share it sends in the
  // handshake.
  test::OpensslPeer static_key(NamedGroup::X25519);
  test::OpensslPeer key_share(NamedGroup::X25519);
  auto exchange = start_reality();
  const auto* raw = exchange->raw_key_agreement();
  ASSERT_NE(raw, nullptr);
  auto first = raw->shared_secret_with(key32(static_key.share()));
  // Asking twice shows that an agreement does not use up the private key.
  auto again = raw->shared_secret_with(key32(static_key.share()));
  EXPECT_EQ(to_hex(first.view()), to_hex(again.view()));
  // Openssl's answer rules out two results that are equal but wrong.
  EXPECT_EQ(to_hex(first.view()), to_hex(static_key.derive(exchange->pub_key())));

  // The same peer key through complete gives the same bytes.
  auto with_share = raw->shared_secret_with(key32(key_share.share()));
  // Derived before complete(), while pub_key() can still be read from the exchange.
  auto expected = key_share.derive(exchange->pub_key());
  auto secret = std::move(*exchange).complete(key_share.share());
  ASSERT_TRUE(secret.has_value()) << secret.error().display();
  EXPECT_EQ(to_hex(secret->secret_bytes()), to_hex(expected));
  EXPECT_EQ(to_hex(with_share.view()), to_hex(expected));
}

TEST(RealityX25519Test, RefusesBadShares) {
  struct Case {
    const char* name;
    // Little-endian bytes. With p = 2^255 - 19 the lowest byte is 256 - 19 = 237 = 0xed and comes
    // first, so a leading ec is p - 1 and ee is p + 1. The rows for p and p + 1 are the values 0
    // and 1 in unreduced form.
    base::Bytes share;
    bool small_order;
  };
  // The small-order u-coordinates, some of them not reduced mod p.
  const Case cases[] = {
      {"31 bytes", base::Bytes(31, 9), false},
      {"33 bytes", base::Bytes(33, 9), false},
      {"empty", {}, false},
      {"0", base::Bytes(32, 0), true},
      {"1", hex("0100000000000000000000000000000000000000000000000000000000000000"), true},
      {"order 8", hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), true},
      {"order 8, other", hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
       true},
      {"p - 1", hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
      {"p", hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
      {"p + 1", hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh exchange for each row, since completing consumes it.
    auto exchange = start_reality();
    if (c.small_order) {
      // X25519 itself gives zeros there; only the key exchange refuses them.
      EXPECT_EQ(to_hex(exchange->raw_key_agreement()->shared_secret_with(key32(c.share)).view()),
                to_hex(base::Bytes(32, 0)));
    }
    auto secret = std::move(*exchange).complete_for_tls_version(c.share, ProtocolVersion::TLSv1_3);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error(), kInvalidKeyShare);
    EXPECT_EQ(secret.error().display(), "peer misbehaved: InvalidKeyShare");
    // The one-shot path makes its own key pair and must refuse the same share with the same error.
    auto completed = reality_x25519_group().start_and_complete(c.share);
    ASSERT_FALSE(completed.has_value());
    EXPECT_EQ(completed.error(), kInvalidKeyShare);
  }
}

TEST(RealityX25519Test, OneShotAndFailingRandomSource) {
  test::OpensslPeer peer(NamedGroup::X25519);
  auto completed = reality_x25519_group().start_and_complete(peer.share());
  ASSERT_TRUE(completed.has_value()) << completed.error().display();
  EXPECT_EQ(completed->group, NamedGroup::X25519);
  ASSERT_EQ(completed->pub_key.size(), 32u);
  // The one-shot call hands back no private key, so the secret is checked from the peer's side
  // with the returned public value.
  EXPECT_EQ(to_hex(completed->secret.secret_bytes()), to_hex(peer.derive(completed->pub_key)));

  // Both sources have to fail here, because a working fallback would still fill the key.
  const OsSecureRandom broken([](base::MutableByteSpan) { return false; },
                              [](base::MutableByteSpan) { return false; });
  const RealityX25519Group group(broken);
  auto started = group.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), TlsError::failed_to_get_random_bytes());
}

// What a REALITY hook does: a session id from the hello and the agreement
// with the server's static key, then the exchange goes on to the handshake.
TEST(SessionIdHookTest, CallableSeesTheHelloAndTheExchange) {
  test::OpensslPeer server_static(NamedGroup::X25519);
  const auto server_key = key32(server_static.share());
  // Counts owners of the hook's captured state: 2 is this pointer plus the copy inside the hook,
  // and 1 after the reset means that copy was destroyed.
  auto released = std::make_shared<int>(0);
  auto hook = make_session_id_hook(
      [server_key, released](base::ByteSpan hello, const ActiveKeyExchange* exchange) {
        std::array<std::uint8_t, 32> id{};
        if (exchange == nullptr) {
          // Without an exchange the id is the start of the hello, cut at 32 bytes; a shorter hello
          // leaves zeros behind it. The 6-byte hello below fills id[0] to id[5].
          std::copy_n(hello.begin(), std::min<std::size_t>(hello.size(), 32), id.begin());
          return id;
        }
        auto agreed = exchange->raw_key_agreement()->shared_secret_with(server_key);
        std::copy(agreed.view().begin(), agreed.view().end(), id.begin());
        return id;
      });
  EXPECT_EQ(released.use_count(), 2);

  const base::Bytes hello = hex("0100002e0303");
  auto exchange = start_reality();
  auto expected = server_static.derive(exchange->pub_key());
  EXPECT_EQ(to_hex(hook->compute_session_id(hello, exchange.get())), to_hex(expected));
  auto no_share = hook->compute_session_id(hello, nullptr);
  EXPECT_EQ(to_hex(base::ByteSpan(no_share).first(hello.size())), to_hex(hello));

  hook.reset();
  EXPECT_EQ(released.use_count(), 1);  // the hook's state went with it
  // The hook saw the exchange through a const pointer, so it can still be completed after the hook
  // is gone.
  EXPECT_TRUE(std::move(*exchange).complete(server_key).has_value());
}

}  // namespace
}  // namespace tarnix::tls
