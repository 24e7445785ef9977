// A TLS 1.2 server written on libcrypto directly (X25519, its TLS1-PRF and
// AES-128-GCM), for driving our client's TLS 1.2 states record by record:
// it builds the server's messages with our encoders, keeps its own
// transcript, derives the keys from the client's ClientKeyExchange and
// checks the client's Finished independently of our key code.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "accept_all_verifier.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/client/connection.hpp"
#include "tls/codec/message.hpp"
#include "tls/codec/wire_writer.hpp"
#include "tls/handshake/tls12_states.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls::testing {

// Plays the server against a real client connection held in the same object. The constructor
// starts the client and reads its ClientHello; the feed methods push records in and return what
// the client made of them. A full handshake runs run_full_flight, then take_client_flight, which
// derives the keys, then a ChangeCipherSpec through feed and the record from server_finished. A
// resumed one sets master_secret, calls cut_key_block and sends the server's Finished before
// checking the client's. The transcript and the two sequence numbers advance with these calls, so
// their order must follow the wire.
inline constexpr CipherSuite kPeerSuite = CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;

// A clock that stands still keeps the age of stored sessions the same on every run; tests date
// their sessions relative to this value.
class FixedClock final : public TimeProvider {
 public:
  std::string debug() const override { return "FixedClock"; }
  std::optional<std::uint64_t> current_time() const override { return 1'700'000'000; }
};

// TLS 1.2 (and TLS 1.3 when asked) with X25519 and secp256r1, accepting any
// server, optionally presenting `client_cert`.
inline std::shared_ptr<TlsClientConfig> tls12_test_config(bool with_tls13 = false) {
  auto provider = default_tls_provider();
  provider.kx_groups = {&x25519_group(), &secp256r1_group()};
  std::vector<ProtocolVersion> versions = {ProtocolVersion::TLSv1_2};
  if (with_tls13) versions.push_back(ProtocolVersion::TLSv1_3);
  auto builder =
      tls_config_with_versions(std::make_shared<const TlsCryptoProvider>(std::move(provider)),
                               std::make_shared<FixedClock>(), versions);
  EXPECT_TRUE(builder.has_value());
  return std::make_shared<TlsClientConfig>(tls_config_without_client_cert(
      tls_config_with_verifier(std::move(*builder), std::make_shared<AcceptAllVerifier>())));
}

// libcrypto's TLS 1.2 PRF with SHA-256.
inline Bytes tls12_prf(ByteSpan secret, std::string_view label, ByteSpan seed, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The TLS 1.2 PRF hashes label and seed as one string, so they are joined here and passed as a
  // single seed parameter.
  Bytes label_seed = cat({text_bytes(label), to_vec(seed)});
  // libcrypto takes the digest name as a non-const pointer, hence the local array. The size 0
  // below makes it measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, label_seed.data(), label_seed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

inline Bytes sha256(ByteSpan data) {
  Bytes out(32);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

// AES-128-GCM of TLS 1.2 (RFC 5288): nonce = salt ‖ explicit nonce,
// additional data = sequence number ‖ type ‖ version ‖ length.
inline std::optional<Bytes> gcm(bool seal, ByteSpan key, ByteSpan salt, std::uint64_t seq,
                                ContentType type, ByteSpan input) {
  Bytes seq_bytes(8);
  for (int i = 0; i < 8; ++i)
    seq_bytes[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  // Ours is the sequence number; the client's is whatever it sent.
  Bytes explicit_nonce = seq_bytes;
  ByteSpan body = input;
  if (!seal) {
    // Eight bytes of explicit nonce and sixteen of tag surround the ciphertext. With fewer than 24
    // bytes the subtraction below would wrap around.
    if (input.size() < 24) return std::nullopt;
    explicit_nonce = to_vec(input.first(8));
    body = input.subspan(8, input.size() - 24);
  }
  const Bytes nonce = cat({to_vec(salt), explicit_nonce});
  // The authenticated length is that of the plaintext, not of the record. A Finished record with a
  // 40-byte body gives 40 - 24 = 16, which is the 4-byte header and 12 bytes of verify data.
  const Bytes aad = cat({seq_bytes, {to_code(type), 0x03, 0x03}, u16(body.size())});
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data(), seal ? 1 : 0);
  int n = 0;
  // A null output buffer tells libcrypto that these bytes are additional data. They must go in
  // before the body.
  EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  Bytes out(body.size());
  EVP_CipherUpdate(ctx, out.data(), &n, body.data(), static_cast<int>(body.size()));
  bool ok = true;
  if (seal) {
    EVP_CipherFinal_ex(ctx, nullptr, &n);
    Bytes tag(16);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    // The result is 24 bytes longer than the input, so a 2-byte alert becomes 26 bytes.
    out = cat({explicit_nonce, out, tag});
  } else {
    Bytes tag = to_vec(input.last(16));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    // When opening, the final call compares the tag. The update above has already written
    // plaintext by then, so a failure here must discard out, which the nullopt return does.
    ok = EVP_CipherFinal_ex(ctx, nullptr, &n) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Our client, started, with the server's side of one TLS 1.2 handshake.
class Tls12Peer {
 public:
  // config_ is declared before conn_ and so is initialised first: it copies the shared pointer
  // before the move into the client empties the parameter. Tests can then still reach the session
  // store through config().
  explicit Tls12Peer(std::shared_ptr<TlsClientConfig> config = tls12_test_config())
      : config_(config),
        conn_(*tls_client_connection_start(std::move(config), *ServerName::parse("example.com"),
                                           ClientExtensionInput{}, TransportProtocol::Tcp)) {
    const auto records = drain(common());
    EXPECT_EQ(records.size(), 1u);
    // The 5-byte record header is dropped, since the transcript covers handshake messages without
    // their record framing.
    const Bytes message(records.at(0).begin() + 5, records.at(0).end());
    transcript_ = message;
    auto body = decode_tls_message(ContentType::Handshake, ProtocolVersion::TLSv1_2, message);
    EXPECT_TRUE(body.has_value());
    hello = std::get<ClientHelloPayload>(std::get<HandshakeMessage>(*body).payload);
    // The bytes count up from 0x70, so the last eight are 0x88 to 0x8F and cannot be taken for a
    // downgrade marker. Tests that want one write it over them.
    for (std::size_t i = 0; i < server_random.size(); ++i)
      server_random[i] = static_cast<std::uint8_t>(0x70 + i);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    std::size_t len = 32;
    server_share.resize(32);
    EVP_PKEY_get_raw_public_key(key_, server_share.data(), &len);
  }
  // The key pair belongs to this object and is needed until derive_keys has run.
  ~Tls12Peer() { EVP_PKEY_free(key_); }

  TlsConnectionCore& core() { return conn_.core(); }
  TlsCommonState& common() { return conn_.core().common(); }
  const ClientConnectionData& data() { return conn_.data(); }
  HandshakeState* state() { return core().state(); }
  TlsClientConfig& config() { return *config_; }

  // Adds nothing to the transcript. It is the way in for ChangeCipherSpec and application data,
  // which are not handshake messages, and for the record from server_finished, which has already
  // added itself.
  std::expected<TlsIoState, TlsError> feed(const Bytes& records) {
    core().input().append(records);
    return core().process_records();
  }
  // A handshake message in a record of its own, added to our transcript.
  std::expected<TlsIoState, TlsError> feed_handshake(HandshakeMessagePayload payload) {
    return feed_message(encoded_message(std::move(payload)));
  }
  // The message joins the transcript even if the client then refuses it, so after an error the
  // transcript is of no further use for a Finished.
  std::expected<TlsIoState, TlsError> feed_message(const Bytes& message) {
    transcript_ = cat({transcript_, message});
    return feed(record(ContentType::Handshake, message));
  }

  ServerHelloPayload server_hello() const {
    ServerHelloPayload sh;
    sh.random = server_random;
    // A fixed id that the client has not offered leads to a full handshake. A test that stores a
    // session under the same id makes this very message accept the resumption.
    sh.session_id = SessionId::from(Bytes(32, 0x5E));
    sh.cipher_suite = kPeerSuite;
    sh.extensions->extended_master_secret = true;
    return sh;
  }
  // ServerKeyExchange body: named curve, the group, our share, a signature.
  Bytes server_kx_body(NamedGroup group = NamedGroup::X25519,
                       SignatureScheme scheme = SignatureScheme::ECDSA_NISTP256_SHA256) const {
    // 0x03 is the named_curve type. The share follows with a one-byte length, and the signature is
    // eight filler bytes, which the accepting verifier of the test configuration lets through.
    Bytes body = {0x03};
    put_code(group, body);
    put_vec8(server_share, body);
    encode_digitally_signed(scheme, Bytes(8, 0x51), body);
    return body;
  }
  Bytes server_kx(const Bytes& body) const {
    return encoded_message(ServerKeyExchangePayload{OpaqueBytes::owned(body)});
  }

  // Certificate, ServerKeyExchange and ServerHelloDone after `hello`.
  void run_full_flight(ServerHelloPayload hello_answer, bool cert_request = false) {
    // A failed ASSERT leaves this method but not the test that called it, so the caller goes on
    // with a half-finished handshake and reports further failures.
    ASSERT_TRUE(feed_handshake(std::move(hello_answer)));
    ASSERT_TRUE(feed_handshake(Tls12CertificateChain{{OpaqueBytes::owned(Bytes(20, 0xCE))}}));
    ASSERT_TRUE(feed_message(server_kx(server_kx_body())));
    if (cert_request) {
      ASSERT_TRUE(feed_handshake(Tls12CertificateRequestPayload{
          {ClientCertificateType::ECDSASign}, {SignatureScheme::ECDSA_NISTP256_SHA256}, {}}));
    }
    auto done = feed_handshake(ServerHelloDonePayload{});
    ASSERT_TRUE(done) << done.error().debug();
  }

  // Takes the client's flight: the handshake messages before its
  // ChangeCipherSpec (added to our transcript), then derives the keys from
  // its ClientKeyExchange and opens its Finished. Returns the types sent.
  std::vector<HandshakeType> take_client_flight(bool ems) {
    std::vector<HandshakeType> types;
    auto records = drain(common());
    std::size_t i = 0;
    Bytes hash_through_cke;
    // Takes one message per record and stops at the first record that is not a handshake record,
    // which has to be the ChangeCipherSpec.
    for (; i < records.size() && records[i][0] == 0x16; ++i) {
      const Bytes message(records[i].begin() + 5, records[i].end());
      types.push_back(HandshakeType(message[0]));
      client_messages.push_back(message);
      transcript_ = cat({transcript_, message});
      if (types.back() == HandshakeType::ClientKeyExchange) {
        // Four bytes of message header and one length byte come before the public key.
        client_share = Bytes(message.begin() + 5, message.end());
        // The extended master secret is bound to the hash up to and including ClientKeyExchange,
        // so it is taken here, before later messages change the transcript.
        hash_through_cke = sha256(transcript_);
      }
    }
    // Both the ChangeCipherSpec and the Finished must be there. A method that returns a value
    // cannot use ASSERT, so the check is repeated as a return to keep the indexing in range.
    EXPECT_LT(i + 1, records.size());
    if (i + 1 >= records.size()) return types;
    EXPECT_EQ(records[i], kCcsRecord);
    derive_keys(ems ? std::optional<Bytes>(hash_through_cke) : std::nullopt);
    expect_client_finished(records[i + 1]);
    return types;
  }

  void derive_keys(std::optional<Bytes> session_hash) {
    Bytes shared(32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, client_share.data(),
                                                 client_share.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    std::size_t len = shared.size();
    EXPECT_EQ(EVP_PKEY_derive(ctx, shared.data(), &len), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    // The master secret takes the client's random first, while the key block takes the server's
    // first. Swapping either gives keys that open nothing.
    const Bytes randoms = cat({to_vec(hello.random), to_vec(server_random)});
    master_secret = session_hash ? tls12_prf(shared, "extended master secret", *session_hash, 48)
                                 : tls12_prf(shared, "master secret", randoms, 48);
    cut_key_block();
  }
  // Stands apart from derive_keys because a resumed handshake has no key exchange: the test sets
  // master_secret and starts from here.
  void cut_key_block() {
    const Bytes block = tls12_prf(master_secret, "key expansion",
                                  cat({to_vec(server_random), to_vec(hello.random)}), 48);
    // The block is two 16-byte keys and then two 4-byte salts, client before server, 40 bytes in
    // all. The remaining 8 of the 48 go unused, and AES-GCM needs no MAC keys.
    client_key = Bytes(block.begin(), block.begin() + 16);
    server_key = Bytes(block.begin() + 16, block.begin() + 32);
    client_salt = Bytes(block.begin() + 32, block.begin() + 36);
    server_salt = Bytes(block.begin() + 36, block.begin() + 40);
  }

  // The client's protected Finished carries PRF("client finished") over our
  // transcript, which takes it in.
  void expect_client_finished(const Bytes& sealed_record) {
    ASSERT_EQ(sealed_record[0], 0x16);
    auto opened = gcm(false, client_key, client_salt, client_seq_++, ContentType::Handshake,
                      ByteSpan(sealed_record).subspan(5));
    ASSERT_TRUE(opened.has_value()) << "the client's Finished does not open";
    const Bytes expected =
        cat({{0x14, 0x00, 0x00, 0x0C},
             tls12_prf(master_secret, "client finished", sha256(transcript_), 12)});
    EXPECT_EQ(*opened, expected);
    // Added after the expected value is computed, because a Finished does not cover itself. In a
    // full handshake the server's Finished then covers this one.
    transcript_ = cat({transcript_, *opened});
  }

  // The server's Finished over our transcript, protected, `length` bytes of
  // verify data (the right 12 cut or padded with 0x00).
  Bytes server_finished(std::size_t length = 12) {
    Bytes verify = tls12_prf(master_secret, "server finished", sha256(transcript_), 12);
    verify.resize(length, 0x00);
    const Bytes message = cat({{0x14, 0x00, 0x00, static_cast<std::uint8_t>(length)}, verify});
    // Each call extends the transcript and uses up a sequence number, so it is called once per
    // handshake and its record is fed to the client.
    transcript_ = cat({transcript_, message});
    return seal(ContentType::Handshake, message);
  }
  // Records must reach the client in the order they were sealed, since the sequence number is part
  // of both the nonce and the additional data.
  Bytes seal(ContentType type, const Bytes& plaintext) {
    return record(type, *gcm(true, server_key, server_salt, server_seq_++, type, plaintext));
  }

  ClientHelloPayload hello;
  // The client's handshake messages before its ChangeCipherSpec.
  std::vector<Bytes> client_messages;
  Random server_random{};
  Bytes server_share;
  Bytes client_share;
  Bytes master_secret;
  Bytes client_key, server_key, client_salt, server_salt;

 private:
  std::shared_ptr<TlsClientConfig> config_;
  TlsClientConnection conn_;
  Bytes transcript_;
  EVP_PKEY* key_ = nullptr;
  // Both counters start at 0 with the first protected record of their direction; plaintext records
  // are not counted.
  std::uint64_t client_seq_ = 0;
  std::uint64_t server_seq_ = 0;
};

}  // namespace tarnix::tls::testing
