/*
 * Checks the TLS 1.2 key schedule from the PRF up: master secret, key block, Finished data,
 * exporter and extracted traffic keys. Expected values are mostly recomputed in the tests with the
 * PRF from hand-built seeds, so the order of the seed's parts is what gets verified. The PRF
 * itself is first held against a known vector and libcrypto. One test also installs derived keys
 * in a record layer and opens its output with a decrypter cut from the raw key block.
 */
#include "tls/keys/tls12_secrets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_test_support.hpp"
#include "tls/client/provider_lookup.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/provider/kx_group.hpp"
#include "tls/record/record_layer.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;

// Fills with consecutive values starting at the given one, wrapping at 256. Different starts give
// different client and server randoms, so swapping them in a seed changes the result.
Random random_of(std::uint8_t fill) {
  Random r{};
  for (std::size_t i = 0; i < r.size(); ++i)
    r[i] = static_cast<std::uint8_t>(fill + i);
  return r;
}

// Finds the suite by name and requires its TLS 1.2 form. It throws when there is none, so callers
// can use the reference without a check.
const Tls12CipherSuite& tls12_suite(const TlsCryptoProvider& provider, CipherSuite name) {
  for (const auto& suite : provider.cipher_suites)
    if (suite.suite() == name && suite.tls12()) return *suite.tls12();
  throw std::runtime_error("suite missing");
}

TEST(Tls12Prf, PHashMatchesThePublishedVectorAndLibcryptosPrf) {
  // The SHA-256 vector circulated with TLS 1.2 (secret, "test label", seed).
  const Bytes secret = hex("9b63232436de25e783fae7d5b7c17e88");
  const Bytes seed = hex("a0ba9f936cda311827a6f796ffd5198c");
  Bytes out(100);
  // The size of the output buffer decides how many bytes are produced, here 100, which takes four
  // SHA-256 blocks with the last one cut short.
  prf_p_hash(kHmacSha256, secret, "test label", seed, out);
  EXPECT_EQ(
      to_hex(out),
      to_hex(hex(
          "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b"
          "4e14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122"
          "ee42c5a72e5a5110fff70187347b66")));

  // Our P_hash against libcrypto's TLS1-PRF over lengths around the hash
  // sizes, for both hashes.
  for (const auto hash : {HashAlgorithm::Sha256, HashAlgorithm::Sha384}) {
    // 31, 32 and 33 straddle one SHA-256 output, and 48 and 49 one SHA-384 output; 104 and 200
    // need several blocks for either hash.
    for (const std::size_t len : {1u, 12u, 31u, 32u, 33u, 48u, 49u, 104u, 200u}) {
      SCOPED_TRACE(len);
      Bytes ours(len), theirs(len);
      tls12_prf_hmac(hash).for_secret(ours, secret, "key expansion", seed);
      tls12_prf_aws_lc(hash).for_secret(theirs, secret, "key expansion", seed);
      EXPECT_EQ(to_hex(ours), to_hex(theirs));
    }
  }
}

TEST(Tls12Secrets, MasterSecretFromTheKeyExchangeWithEitherLabel) {
  const auto provider = default_tls_provider();
  const auto& suite = tls12_suite(provider, CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256);
  // The lookup can yield null, so it is asserted before the group is used.
  const auto* group =
      find_kx_group(provider.kx_groups, NamedGroup::X25519, ProtocolVersion::TLSv1_2);
  ASSERT_NE(group, nullptr);
  const Random cr = random_of(1), sr = random_of(100);
  const Bytes session_hash(32, 0x5a);

  // Without the extended master secret the seed is both randoms; with it, the session hash takes
  // their place and the label changes.
  for (const bool ems : {false, true}) {
    SCOPED_TRACE(ems);
    // New key exchanges in every pass, because finishing one consumes it.
    auto ours = group->start();
    auto peer = group->start();
    ASSERT_TRUE(ours && peer);
    // Both public keys are copied out first: our exchange is moved into derive_master_secret
    // below, and the peer still needs our share after that.
    const Bytes our_pub((*ours)->pub_key().begin(), (*ours)->pub_key().end());
    const Bytes peer_pub((*peer)->pub_key().begin(), (*peer)->pub_key().end());
    auto secrets = Tls12Secrets::derive_master_secret(
        suite, std::move(*ours), peer_pub,
        ems ? std::optional<ByteSpan>(session_hash) : std::nullopt, cr, sr);
    ASSERT_TRUE(secrets.has_value());

    // The peer finishes its own side with our public key and reaches the same shared secret, which
    // lets the test compute the expected master secret independently.
    auto shared = std::move(**peer).complete(our_pub);
    ASSERT_TRUE(shared);
    // Client random first, then server random; the key block uses the opposite order.
    Bytes seed(cr.begin(), cr.end());
    seed.insert(seed.end(), sr.begin(), sr.end());
    // A TLS 1.2 master secret is 48 bytes whatever the suite.
    Bytes expected(48);
    prf_p_hash(kHmacSha256, shared->secret_bytes(),
               ems ? "extended master secret" : "master secret", ems ? session_hash : seed,
               expected);
    EXPECT_EQ(to_hex(secrets->master_secret()), to_hex(expected));
  }

  // A share the group refuses is the key exchange's error.
  auto ours = group->start();
  // A fresh exchange, since the loop's were used up. It is given a 5-byte share, while an X25519
  // share is 32 bytes.
  ASSERT_TRUE(ours);
  auto bad = Tls12Secrets::derive_master_secret(suite, std::move(*ours), Bytes(5, 1), std::nullopt,
                                                cr, sr);
  ASSERT_FALSE(bad.has_value());
}

TEST(Tls12Secrets, KeyBlockShapesAndInstalledCiphersTalkToEachOther) {
  const auto provider = default_tls_provider();
  const Bytes master(48, 0x42);
  const struct {
    CipherSuite suite;
    // Two keys and two fixed IVs, plus one 8-byte explicit nonce for GCM: 48 bytes for AES-128, 80
    // for AES-256 and 88 for ChaCha20-Poly1305.
    std::size_t block_len;
  } rows[] = {
      {CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, 2 * (16 + 4) + 8},
      {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, 2 * (32 + 4) + 8},
      {CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, 2 * (32 + 12)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.suite));
    const auto& suite = tls12_suite(provider, row.suite);
    const auto client = Tls12Secrets::from_master_secret(suite, master, random_of(1), random_of(2));
    const auto block = client.key_block();
    ASSERT_EQ(block.size(), row.block_len);
    Bytes expected(row.block_len);
    Bytes seed;  // server random first for the key block
    const auto sr = random_of(2), cr = random_of(1);
    seed.insert(seed.end(), sr.begin(), sr.end());
    seed.insert(seed.end(), cr.begin(), cr.end());
    // Uses the suite's own PRF, because the AES-256 suite works with SHA-384 and the others with
    // SHA-256.
    suite.prf->for_secret(expected, master, "key expansion", seed);
    EXPECT_EQ(to_hex(block.view()), to_hex(expected));

    // Our sealing side is the server's opening side: build the server's
    // decrypter from the client half of the key block.
    TlsRecordLayer layer;
    // Installing only prepares the ciphers; neither direction is in use until it is activated.
    client.install_keys(layer);
    EXPECT_FALSE(layer.is_sealing());
    EXPECT_FALSE(layer.is_decrypting());
    layer.activate_encrypter();
    const Bytes text = hex("68656c6c6f");
    // The layer numbers records itself. This is the first one under the new keys, so it is opened
    // below as sequence number 0.
    const Bytes record = encode_sealed_record(layer.seal_outgoing(PlainMessage{
        ContentType::ApplicationData, ProtocolVersion::TLSv1_2, PlaintextChunks(text)}));
    const auto shape = suite.aead->key_block_shape();
    const auto b = block.view();
    // The block runs client key, server key, client IV, server IV. The client IV therefore starts
    // after two keys: for AES-128-GCM, bytes 32 to 35.
    auto server_side = suite.aead->make_decrypter(AeadKey(b.first(shape.key_len)),
                                                  b.subspan(2 * shape.key_len, shape.fixed_iv_len));
    auto opened = open_record(*server_side, ContentType::ApplicationData, ProtocolVersion::TLSv1_2,
                              payload_of(record), 0);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_hex(opened->payload), to_hex(text));
  }
}

TEST(Tls12Secrets, VerifyDataExporterAndExtraction) {
  const auto provider = default_tls_provider();
  const auto& suite = tls12_suite(provider, CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256);
  const Bytes master(48, 0x42);
  const auto secrets = Tls12Secrets::from_master_secret(suite, master, random_of(1), random_of(2));
  const Bytes hash(32, 0x11);

  // Both calls share the secret and the handshake hash, so only the label separates the two sides'
  // values.
  const auto client = secrets.verify_data("client finished", hash);
  const auto server = secrets.verify_data("server finished", hash);
  // Finished data in TLS 1.2 is 12 bytes, the PRF output cut to that length.
  Bytes expected(12);
  prf_p_hash(kHmacSha256, master, "client finished", hash, expected);
  EXPECT_EQ(to_hex(client), to_hex(expected));
  EXPECT_NE(to_hex(client), to_hex(server));

  // RFC 5705: no context and an empty context differ; the seed carries the
  // context's length.
  Bytes none(40), empty(40), some(40);
  // An absent context adds nothing to the seed, while an empty one adds a two-byte length of zero,
  // so the first two outputs differ.
  secrets.export_keying_material(none, base::as_bytes("EXPORTER-test"), std::nullopt);
  secrets.export_keying_material(empty, base::as_bytes("EXPORTER-test"), ByteSpan());
  secrets.export_keying_material(some, base::as_bytes("EXPORTER-test"), base::as_bytes("ctx"));
  EXPECT_NE(to_hex(none), to_hex(empty));
  Bytes seed;
  const auto cr = random_of(1), sr = random_of(2);
  seed.insert(seed.end(), cr.begin(), cr.end());
  seed.insert(seed.end(), sr.begin(), sr.end());
  // The context's length as two big-endian bytes, 0x0003, then its three characters; the randoms
  // before it go client first.
  seed.insert(seed.end(), {0x00, 0x03, 'c', 't', 'x'});
  // Expected is replaced by a 40-byte buffer within the call, as the 12 bytes it held would cut
  // the output short.
  prf_p_hash(kHmacSha256, master, "EXPORTER-test", seed, expected = Bytes(40));
  EXPECT_EQ(to_hex(some), to_hex(expected));

  // Extraction: the client key and salt ‖ explicit nonce for sending.
  auto extracted = secrets.extract_secrets();
  ASSERT_TRUE(extracted.has_value());
  const auto block = secrets.key_block();
  // The first of the pair is for sending and the second for receiving. These secrets act as the
  // client, so sending uses the client key.
  const auto* tx = std::get_if<Aes128GcmKeyIv>(&extracted->first);
  const auto* rx = std::get_if<Aes128GcmKeyIv>(&extracted->second);
  ASSERT_TRUE(tx && rx);
  const auto b = block.view();
  EXPECT_EQ(to_hex(tx->key), to_hex(b.first(16)));
  EXPECT_EQ(to_hex(rx->key), to_hex(b.subspan(16, 16)));
  // The 48-byte block holds keys in 0 to 31, the client salt in 32 to 35, the server salt in 36 to
  // 39 and the explicit nonce in 40 to 47. The sending IV skips the server salt.
  Bytes tx_iv(b.begin() + 32, b.begin() + 36);
  tx_iv.insert(tx_iv.end(), b.begin() + 40, b.begin() + 48);
  EXPECT_EQ(to_hex(tx->iv), to_hex(tx_iv));
}

}  // namespace
}  // namespace tarnix::tls
