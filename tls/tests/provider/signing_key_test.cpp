// Client-certificate keys: loading openssl's DER encodings, the public key,
// the scheme chosen per key, signatures that openssl accepts, and the
// client's TLS 1.3 CertificateVerify.
#include "tls/provider/signing_key.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sig_test_keys.hpp"
#include "tls/codec/transcript.hpp"
#include "tls/provider/der.hpp"
#include "tls/provider/handshake_signatures.hpp"
#include "tls/provider/signature_verification.hpp"
#include "tls/record/common_state.hpp"

namespace tarnix::tls {
namespace {

using test::OpensslKeys;
using Format = PrivateKeyDer::Format;
using SS = SignatureScheme;

// Arguments for openssl that give PKCS#8. With -nocrypt the output is the plain structure, where
// openssl would otherwise ask for a password and encrypt it.
constexpr const char* kPkcs8 = "pkcs8 -topk8 -nocrypt";
// One text for every key that does not load, whatever the format or the reason, so the tests can
// compare failures by their display text.
constexpr const char* kParseError =
    "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA";

// Takes the bytes by value and moves them into the SecretBytes. A caller that needs its encoding
// again passes a copy, as the version 2 test does with its table rows.
std::expected<std::shared_ptr<const SigningKey>, TlsError> load(const KeyProvider& provider,
                                                                Format format, base::Bytes der) {
  return provider.load_private_key(PrivateKeyDer{format, crypto::SecretBytes(std::move(der))});
}

// An Ed25519 OneAsymmetricKey version 2 built from openssl's version 1
// encoding and a public key.
base::Bytes ed25519_v2(base::ByteSpan v1, base::ByteSpan public_key) {
  // The results are dereferenced unchecked, so v1 has to be a well-formed PKCS#8 encoding such as
  // the one openssl writes.
  der::Reader reader(*der::single(v1, der::kSequence));
  // Steps over the old version number, which is replaced below.
  reader.expect(der::kInteger);
  const auto algorithm = *reader.expect(der::kSequence);
  const auto private_key = *reader.expect(der::kOctetString);
  // Versions are encoded counting from zero, so the value 1 means version 2.
  base::Bytes body{0x02, 0x01, 0x01};  // version 2
  // expect returned contents without headers, so wrap puts the headers back. Tag 0x81 is the
  // optional public key, a BIT STRING under an implicit tag [1], which is why its contents begin
  // with a zero byte for the unused bits. A 32-byte key gives 81 21 00 and then the key.
  for (const auto& part :
       {der::wrap(der::kSequence, algorithm), der::wrap(der::kOctetString, private_key),
        der::wrap(0x81, base::Bytes{0x00}, public_key)}) {
    body.insert(body.end(), part.begin(), part.end());
  }
  return der::wrap(der::kSequence, body);
}

struct LoadCase {
  const char* name;
  const char* key;
  const char* openssl;  // conversion command; "ec" gives SEC1, "rsa -traditional" PKCS#1
  // What the caller claims the bytes are, which need not be true. The mismatched rows must fail,
  // because the loader goes by this tag and does not try the other formats.
  Format format;
  // Picks the provider. The same P-521 and RSA-PSS encodings load with aws-lc and are refused by
  // the primary provider, so those rows come in pairs.
  bool aws_lc;
  std::optional<SS> scheme;  // ECDSA / Ed25519 key's scheme; nullopt + rsa = RSA key
  bool loads;
};

TEST(SigningKey, LoadsOpensslEncodings) {
  auto& keys = OpensslKeys::instance();
  const LoadCase cases[] = {
      {"RSA PKCS#1", "rsa2048", "rsa -traditional", Format::Pkcs1, false, {}, true},
      {"RSA PKCS#8", "rsa2048", kPkcs8, Format::Pkcs8, false, {}, true},
      {"RSA PKCS#8 tagged SEC1", "rsa2048", kPkcs8, Format::Sec1, false, {}, false},
      {"RSA PKCS#1 tagged PKCS#8", "rsa2048", "rsa -traditional", Format::Pkcs8, false, {}, false},
      {"RSA 1024 bits", "rsa1024", kPkcs8, Format::Pkcs8, false, {}, false},
      {"RSA-PSS PKCS#8, primary", "rsapss", kPkcs8, Format::Pkcs8, false, {}, false},
      {"RSA-PSS PKCS#8, aws-lc", "rsapss", kPkcs8, Format::Pkcs8, true, {}, true},
      {"P-256 SEC1", "p256", "ec", Format::Sec1, false, SS::ECDSA_NISTP256_SHA256, true},
      {"P-256 PKCS#8", "p256", kPkcs8, Format::Pkcs8, false, SS::ECDSA_NISTP256_SHA256, true},
      {"P-256 SEC1 tagged PKCS#1", "p256", "ec", Format::Pkcs1, false, {}, false},
      {"P-384 SEC1", "p384", "ec", Format::Sec1, false, SS::ECDSA_NISTP384_SHA384, true},
      {"P-384 PKCS#8", "p384", kPkcs8, Format::Pkcs8, false, SS::ECDSA_NISTP384_SHA384, true},
      {"P-521 PKCS#8, primary", "p521", kPkcs8, Format::Pkcs8, false, {}, false},
      {"P-521 SEC1, primary", "p521", "ec", Format::Sec1, false, {}, false},
      {"P-521 PKCS#8, aws-lc", "p521", kPkcs8, Format::Pkcs8, true, SS::ECDSA_NISTP521_SHA512,
       true},
      {"P-521 SEC1, aws-lc", "p521", "ec", Format::Sec1, true, SS::ECDSA_NISTP521_SHA512, true},
      {"Ed25519 PKCS#8", "ed25519", kPkcs8, Format::Pkcs8, false, SS::ED25519, true},
      {"Ed25519 tagged SEC1", "ed25519", kPkcs8, Format::Sec1, false, {}, false},
      {"Ed25519 tagged PKCS#1", "ed25519", kPkcs8, Format::Pkcs1, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto provider = c.aws_lc ? aws_lc_key_provider() : default_key_provider();
    auto key = load(*provider, c.format, keys.convert(c.openssl, c.key));
    if (!c.loads) {
      ASSERT_FALSE(key);
      // A failing row ends here, after showing that its error is no different from that of any
      // other failure.
      EXPECT_EQ(key.error().display(), kParseError);
      continue;
    }
    ASSERT_TRUE(key) << key.error().display();
    // The public key is what openssl derives from the same private key;
    // an RSASSA-PSS key is still presented as rsaEncryption.
    if (std::string_view(c.key) == "rsapss") {
      const auto ours = (*key)->public_key();
      const auto theirs = keys.spki(c.key);
      const auto parsed = parse_subject_public_key_info(ours);
      ASSERT_TRUE(parsed);
      EXPECT_TRUE(
          std::ranges::equal(parsed->algorithm_id, RSA_PSS_2048_8192_SHA256.public_key_alg_id));
      EXPECT_TRUE(std::ranges::equal(parsed->public_key,
                                     parse_subject_public_key_info(theirs)->public_key));
    } else {
      EXPECT_EQ((*key)->public_key(), keys.spki(c.key));
    }
    // An RSA key can sign under several schemes, so there is no single one to list in the table.
    // SchemeChoice covers which one it picks.
    if (!c.scheme) {
      EXPECT_EQ((*key)->algorithm(), SignatureAlgorithm::RSA);
      EXPECT_EQ((*key)->debug(), "RsaSigningKey { algorithm: RSA }");
      continue;
    }
    // The offer holds just the expected scheme, so a null signer means the key cannot sign with it
    // at all.
    auto signer = (*key)->choose_scheme(std::vector<SS>{*c.scheme});
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->scheme(), *c.scheme);
    EXPECT_EQ((*key)->algorithm(),
              *c.scheme == SS::ED25519 ? SignatureAlgorithm::ED25519 : SignatureAlgorithm::ECDSA);
  }
}

TEST(SigningKey, Ed25519OneAsymmetricKeyVersion2) {
  auto& keys = OpensslKeys::instance();
  const auto v1 = keys.convert(kPkcs8, "ed25519");
  const auto spki = keys.spki("ed25519");
  // The encoding is a 12-byte header followed by the 32 raw key bytes, so the key is simply its
  // tail.
  const auto raw_public = base::ByteSpan(spki).last(32);
  auto wrong_public = base::Bytes(raw_public.begin(), raw_public.end());
  wrong_public[0] ^= 1;
  auto v1_with_public = ed25519_v2(v1, raw_public);
  // Offset 4 is the version's value: the encoding starts 30 51 02 01 01. The body is 3 + 7 + 36 +
  // 35 = 81 bytes, below 128, so the outer length takes one byte. A longer body would move the
  // version.
  v1_with_public[4] = 0x00;  // version 1 may not carry the public key

  struct Case {
    const char* name;
    base::Bytes der;
    // A public key inside the encoding is not taken on trust: it must be the one that belongs to
    // the private key, have its full 32 bytes, and come with version 2.
    bool loads;
  } cases[] = {
      {"matching public key", ed25519_v2(v1, raw_public), true},
      {"wrong public key", ed25519_v2(v1, wrong_public), false},
      {"short public key", ed25519_v2(v1, raw_public.first(31)), false},
      {"version 1 with a public key", v1_with_public, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c.der is copied here, since load consumes its argument.
    auto key = load(*default_key_provider(), Format::Pkcs8, c.der);
    // The check does not stop the test, so the public key is read only under the condition below.
    EXPECT_EQ(key.has_value(), c.loads);
    if (key) {
      // The version 2 key must present the same public key that openssl derives from the version 1
      // encoding.
      EXPECT_EQ((*key)->public_key(), spki);
    }
  }
}

TEST(SigningKey, GarbageFailsWithTheOneError) {
  for (auto format : {Format::Pkcs1, Format::Sec1, Format::Pkcs8}) {
    // The second input is valid DER, a SEQUENCE holding only the integer 0. It looks like the
    // start of a key with everything after the version left out, so it gets past a check of the
    // outer structure alone.
    for (const auto& der : {base::Bytes{}, base::Bytes{0x30, 0x03, 0x02, 0x01, 0x00}}) {
      auto key = load(*default_key_provider(), format, der);
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().display(), kParseError);
    }
  }
}

TEST(SigningKey, SchemeChoice) {
  auto& keys = OpensslKeys::instance();
  auto rsa = *load(*default_key_provider(), Format::Pkcs8, keys.convert(kPkcs8, "rsa2048"));
  auto p256 = *load(*default_key_provider(), Format::Sec1, keys.convert("ec", "p256"));
  auto ed = *load(*default_key_provider(), Format::Pkcs8, keys.convert(kPkcs8, "ed25519"));
  struct Case {
    const char* name;
    // Borrowed from the shared pointers above, which hold the keys until the end of the test.
    const SigningKey* key;
    std::vector<SS> offered;
    // Empty when the key can use nothing in the offer, in which case choose_scheme must return
    // null.
    std::optional<SS> chosen;
  } cases[] = {
      {"RSA: PSS before PKCS#1",
       rsa.get(),
       {SS::RSA_PKCS1_SHA256, SS::RSA_PSS_SHA256},
       SS::RSA_PSS_SHA256},
      {"RSA: the key's order, not the server's",
       rsa.get(),
       {SS::RSA_PSS_SHA256, SS::RSA_PKCS1_SHA512, SS::RSA_PSS_SHA384},
       SS::RSA_PSS_SHA384},
      {"RSA: PKCS#1 when that is all",
       rsa.get(),
       {SS::ED25519, SS::RSA_PKCS1_SHA384},
       SS::RSA_PKCS1_SHA384},
      {"RSA: nothing it can use", rsa.get(), {SS::ECDSA_NISTP256_SHA256, SS::RSA_PKCS1_SHA1}, {}},
      {"P-256: its scheme",
       p256.get(),
       {SS::RSA_PSS_SHA256, SS::ECDSA_NISTP256_SHA256},
       SS::ECDSA_NISTP256_SHA256},
      {"P-256: another curve's scheme", p256.get(), {SS::ECDSA_NISTP384_SHA384}, {}},
      {"P-256: empty offer", p256.get(), {}, {}},
      {"Ed25519", ed.get(), {SS::ED448, SS::ED25519}, SS::ED25519},
      {"Ed25519: unknown codes", ed.get(), {static_cast<SS>(0x0807 + 0x100)}, {}},
  };
  // The second row shows whose order counts. The server lists RSA_PSS_SHA256 first, yet the key
  // takes RSA_PSS_SHA384, which stands last in the offer. The unknown code in the last row is
  // 0x0907, which shares its low byte with Ed25519's 0x0807, so the whole 16-bit value has to
  // match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signer = c.key->choose_scheme(c.offered);
    ASSERT_EQ(signer != nullptr, c.chosen.has_value());
    if (signer) {
      EXPECT_EQ(signer->scheme(), *c.chosen);
    }
  }
}

// Our signatures, checked by openssl and by our own verification.
TEST(SigningKey, SignaturesVerifyWithOpenssl) {
  auto& keys = OpensslKeys::instance();
  struct Case {
    const char* key;
    // Needed for P-521, which the primary provider does not load.
    bool aws_lc;
    SS scheme;
    std::string dgst_args;
    const SignatureVerificationAlgorithm* algorithm;
  } cases[] = {
      {"rsa2048", false, SS::RSA_PSS_SHA256, test::pss_args("sha256"), &RSA_PSS_2048_8192_SHA256},
      {"rsa2048", false, SS::RSA_PSS_SHA384, test::pss_args("sha384"), &RSA_PSS_2048_8192_SHA384},
      {"rsa2048", false, SS::RSA_PSS_SHA512, test::pss_args("sha512"), &RSA_PSS_2048_8192_SHA512},
      {"rsa2048", false, SS::RSA_PKCS1_SHA256, "-sha256", &RSA_PKCS1_2048_8192_SHA256},
      {"rsa2048", false, SS::RSA_PKCS1_SHA384, "-sha384", &RSA_PKCS1_2048_8192_SHA384},
      {"rsa2048", false, SS::RSA_PKCS1_SHA512, "-sha512", &RSA_PKCS1_2048_8192_SHA512},
      {"p256", false, SS::ECDSA_NISTP256_SHA256, "-sha256", &ECDSA_P256_SHA256},
      {"p384", false, SS::ECDSA_NISTP384_SHA384, "-sha384", &ECDSA_P384_SHA384},
      {"p521", true, SS::ECDSA_NISTP521_SHA512, "-sha512", &ECDSA_P521_SHA512},
      {"ed25519", false, SS::ED25519, "ed25519", &ED25519},
  };
  const auto message = base::as_bytes("client CertificateVerify content stand-in");
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.scheme));
    const auto provider = c.aws_lc ? aws_lc_key_provider() : default_key_provider();
    auto key = load(*provider, Format::Pkcs8, keys.convert(kPkcs8, c.key));
    ASSERT_TRUE(key);
    auto signer = (*key)->choose_scheme(std::vector<SS>{c.scheme});
    ASSERT_NE(signer, nullptr);
    auto signature = signer->sign(message);
    ASSERT_TRUE(signature);
    // PSS salts and ECDSA nonces normally differ from one signature to the next, so the bytes
    // cannot be compared with a stored value. Two independent verifiers judge them instead, and
    // the second one uses the public key our own code derived.
    EXPECT_TRUE(keys.verify(c.key, c.dgst_args, message, *signature));
    EXPECT_TRUE(verify_with_algorithm(*c.algorithm, (*key)->public_key(), message, *signature));
    auto other = base::Bytes(message.begin(), message.end());
    other[0] ^= 1;
    // Shows that the openssl check can fail too. Without it, a helper that accepted everything
    // would let the whole table pass.
    EXPECT_FALSE(keys.verify(c.key, c.dgst_args, other, *signature));
  }
}

// A signing key is shared by every connection; signing from many threads at
// once must give signatures that all verify.
TEST(SigningKey, SharedKeySignsFromManyThreads) {
  auto& keys = OpensslKeys::instance();
  auto key = *load(*default_key_provider(), Format::Sec1, keys.convert("ec", "p256"));
  const auto spki = key->public_key();
  std::vector<std::thread> threads;
  // Atomic because all four threads add to it without a lock.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // The captures are references, which holds only because every thread is joined before the key,
    // the encoding and the counter go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto signer = key->choose_scheme(std::vector<SS>{SS::ECDSA_NISTP256_SHA256});
        auto sig = signer->sign(base::as_bytes("m"));
        // A failed signature or check is just not counted, so it shows up as a total below 100
        // once the threads are done.
        if (sig && verify_with_algorithm(ECDSA_P256_SHA256, spki, base::as_bytes("m"), *sig))
          ++good;
      }
    });
  }
  // Joining comes before the count is read, so that all 4 x 25 rounds are in it. A std::thread
  // destroyed while still joinable would end the program.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(good.load(), 100);
}

TEST(SigningKey, DerWrapLengths) {
  // The sizes sit around the points where the DER length changes form. Up to 127 the length is one
  // byte (0x7F); from 128 a byte 0x81 comes before it, and from 256 on it is 0x82 and two bytes,
  // so 300 becomes 82 01 2C.
  const base::Bytes b200(200, 0xAA), b300(300, 0xBB);
  struct Case {
    base::ByteSpan first;
    // A second part of the same contents. The 100 + 28 row has two parts that would each fit the
    // short form, so only a length taken from their sum gives 81 80.
    base::ByteSpan second;
    base::Bytes header;
  } cases[] = {
      {b200.data() ? base::ByteSpan(b200).first(0) : base::ByteSpan{}, {}, {0x30, 0x00}},
      {base::ByteSpan(b200).first(127), {}, {0x30, 0x7F}},
      {base::ByteSpan(b200).first(100), base::ByteSpan(b200).first(28), {0x30, 0x81, 0x80}},
      {b200, {}, {0x30, 0x81, 0xC8}},
      {b300, {}, {0x30, 0x82, 0x01, 0x2C}},
  };
  for (const auto& c : cases) {
    const auto out = der::wrap(0x30, c.first, c.second);
    SCOPED_TRACE(c.first.size() + c.second.size());
    // Must stop the test on a mismatch, since taking the first header bytes of an output that is
    // too short would read past its end.
    ASSERT_EQ(out.size(), c.header.size() + c.first.size() + c.second.size());
    EXPECT_TRUE(std::ranges::equal(base::ByteSpan(out).first(c.header.size()), c.header));
  }
}

TEST(SigningKey, Ed25519PublicKeyLayout) {
  auto key = *load(*default_key_provider(), Format::Pkcs8,
                   OpensslKeys::instance().convert(kPkcs8, "ed25519"));
  const auto spki = key->public_key();
  // 12 header bytes and the 32-byte key. In the prefix, 0x2A is the 42 bytes that follow it: 7 for
  // the algorithm identifier and 35 for the BIT STRING, whose length 0x21 counts the zero byte for
  // unused bits and the key.
  ASSERT_EQ(spki.size(), 44u);
  const base::Bytes prefix{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  EXPECT_TRUE(std::ranges::equal(base::ByteSpan(spki).first(12), prefix));
}

// The client's CertificateVerify: the message goes into the flight and the
// transcript, and its signature covers the client content over the
// transcript as it was before the message.
TEST(SigningKey, ClientTls13CertificateVerify) {
  auto& keys = OpensslKeys::instance();
  auto key = *load(*default_key_provider(), Format::Pkcs8, keys.convert(kPkcs8, "rsa2048"));
  auto signer = key->choose_scheme(std::vector<SS>{SS::RSA_PSS_SHA256});
  ASSERT_NE(signer, nullptr);

  // The transcript uses SHA-384 although the signer's scheme uses SHA-256. The two hashes are
  // independent of each other, and the different sizes would expose a mix-up.
  TranscriptHash transcript{HashContext(HashAlgorithm::Sha384), std::nullopt};
  transcript.context.update(base::as_bytes("ClientHello ... Certificate"));
  // Must be taken before the message is emitted. Emitting adds the message to the transcript, and
  // the signature cannot cover itself.
  const auto before = transcript.current_hash();
  HandshakeFlight flight{{}, transcript};
  ASSERT_TRUE(emit_tls13_certificate_verify(flight, *signer));

  // handshake type 15, u24 length, scheme, u16 signature length, signature.
  const auto& bytes = flight.bytes;
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes[0], 15);
  // The length leaves out the 4-byte handshake header. With a 256-byte signature it is 2 + 2 + 256
  // = 260, in a message of 264 bytes.
  EXPECT_EQ((bytes[1] << 16) | (bytes[2] << 8) | bytes[3], static_cast<int>(bytes.size() - 4));
  EXPECT_EQ((bytes[4] << 8) | bytes[5], 0x0804);
  const std::size_t sig_len = (bytes[6] << 8) | bytes[7];
  // A 2048-bit RSA key always gives a 256-byte signature.
  ASSERT_EQ(sig_len, 256u);
  ASSERT_EQ(bytes.size(), 8 + sig_len);
  const auto signature = base::ByteSpan(bytes).subspan(8);
  const auto content = tls13_certificate_verify_message(kClientCertificateVerifyContext, before);
  // The signed content is 64 padding bytes, the 33-character context string, a zero byte and the
  // 48-byte SHA-384 hash: 64 + 33 + 1 + 48 = 146.
  EXPECT_EQ(content.view().size(), 146u);
  EXPECT_TRUE(keys.verify("rsa2048", test::pss_args("sha256"), content.view(), signature));

  // A second hash is built by hand from the same input and the emitted bytes. It matches only if
  // the transcript took in the whole message once, with its 4-byte header.
  HashContext expected(HashAlgorithm::Sha384);
  expected.update(base::as_bytes("ClientHello ... Certificate"));
  expected.update(bytes);
  EXPECT_EQ(transcript.current_hash(), expected.current());
}

}  // namespace
}  // namespace tarnix::tls
