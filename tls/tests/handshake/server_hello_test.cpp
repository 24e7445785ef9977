// The server's first answer, fed as records to a started connection: a
// ServerHello built with our encoders around a key share of a libcrypto server
// key, and HelloRetryRequests. Acceptance is checked against an independent
// key schedule (libcrypto HKDF and AEAD) whose handshake record must open
// under the decrypter the client installed.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accept_all_verifier.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/client/connection.hpp"
#include "tls/client/provider_lookup.hpp"
#include "tls/codec/message.hpp"
#include "tls/handshake/tls13_states.hpp"
#include "tls/provider/reality_group.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using testing::cat;
using testing::drain;
using testing::encoded_message;
using testing::handshake_record;
using testing::kCcsRecord;
using testing::plain_alert_record;
using testing::text_bytes;

// ---- The server side, on libcrypto directly ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// A server key pair of one group: its key-share bytes and its agreement with
// the client's share.
class ServerKey {
 public:
  // Any group other than X25519 gets a P-256 key, while group_ keeps the value passed in, so a
  // further group needs its own branch here and in agree(). The EXPECT checks record a failure
  // without stopping the constructor.
  explicit ServerKey(NamedGroup group) : group_(group), key_(nullptr, EVP_PKEY_free) {
    if (group == NamedGroup::X25519) {
      key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
      // An X25519 public key is 32 raw bytes. The length goes in as the buffer's capacity and
      // comes back as the bytes written, so share_ must be sized before the call.
      std::size_t len = 32;
      share_.resize(len);
      EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), share_.data(), &len), 1);
    } else {
      key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      unsigned char* encoded = nullptr;
      // libcrypto allocates the encoded point and hands over ownership, so the bytes are copied
      // into share_ before the buffer is freed. For P-256 this is the uncompressed form: the byte
      // 4, then two 32-byte coordinates, 65 bytes in all.
      const std::size_t len = EVP_PKEY_get1_encoded_public_key(key_.get(), &encoded);
      share_.assign(encoded, encoded + len);
      OPENSSL_free(encoded);
    }
  }

  NamedGroup group() const { return group_; }
  const Bytes& share() const { return share_; }
  KeyShareItem item() const { return {group_, share_}; }

  // Builds a public-only peer key from the client's share bytes and runs the plain key agreement
  // against this server's private key. The result is the raw shared secret, which
  // server_handshake_secret takes as input key material for the handshake secret.
  Bytes agree(ByteSpan client_share) const {
    PkeyPtr peer(nullptr, EVP_PKEY_free);
    if (group_ == NamedGroup::X25519) {
      peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, client_share.data(),
                                             client_share.size()));
    } else {
      // An encoded EC point says nothing about its curve, so the empty peer key first takes its
      // parameters from our own key. Without that step the point could not be set.
      peer.reset(EVP_PKEY_new());
      EXPECT_EQ(EVP_PKEY_copy_parameters(peer.get(), key_.get()), 1);
      EXPECT_EQ(
          EVP_PKEY_set1_encoded_public_key(peer.get(), client_share.data(), client_share.size()),
          1);
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), 1);
    std::size_t len = 0;
    // Derivation runs twice: with a null buffer it only reports the size needed, then it fills the
    // buffer. The second call may write fewer bytes than announced, hence the resize after it.
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &len), 1);
    Bytes secret(len);
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), secret.data(), &len), 1);
    secret.resize(len);
    return secret;
  }

 private:
  NamedGroup group_;
  PkeyPtr key_;
  Bytes share_;
};

// The suite's algorithms by libcrypto name.
struct SuiteAlgorithms {
  const char* digest;
  std::size_t hash_len;
  // Holds the libcrypto getter itself, which seal_record calls when it sets up the cipher.
  const EVP_CIPHER* (*cipher)();
  std::size_t key_len;
};

// Maps a suite to the hash and cipher its key schedule and records use. TLS13_AES_128_GCM_SHA256
// is served by the default branch, as is any suite without a case, so a new suite with another
// hash or key length must be added explicitly.
SuiteAlgorithms algorithms_of(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::TLS13_AES_256_GCM_SHA384:
      return {"SHA384", 48, EVP_aes_256_gcm, 32};
    case CipherSuite::TLS13_CHACHA20_POLY1305_SHA256:
      return {"SHA256", 32, EVP_chacha20_poly1305, 32};
    default:
      return {"SHA256", 32, EVP_aes_128_gcm, 16};
  }
}

// Hashes in one call into a buffer large enough for any libcrypto digest, then cuts it to the real
// length: 32 bytes for SHA256, 48 for SHA384. Empty input is valid and gives the hash of the empty
// string, which the "derived" step relies on.
Bytes digest(const SuiteAlgorithms& alg, ByteSpan data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(alg.digest),
                       nullptr),
            1);
  out.resize(len);
  return out;
}

// Runs one half of HKDF, chosen by `mode`. The fourth argument is the salt when extracting and the
// info when expanding, so callers must pass the value that matches the mode.
Bytes hkdf(const SuiteAlgorithms& alg, int mode, ByteSpan key, ByteSpan salt_or_info,
           std::size_t out_len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  const bool extract = mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  // The parameter array stores pointers, not copies: `mode`, the digest name, the key and the salt
  // or info must all stay alive until the derive call returns. The size 0 for the digest name
  // makes libcrypto measure the string itself. The const_casts serve the constructors' signatures;
  // the derivation just reads these buffers.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(alg.digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(extract ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
                                        const_cast<std::uint8_t*>(salt_or_info.data()),
                                        salt_or_info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(out_len);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// HKDF-Extract takes the salt first here, while hkdf() takes the key first, so the two arguments
// swap places in the call. The output is one hash length long.
Bytes extract(const SuiteAlgorithms& alg, ByteSpan salt, ByteSpan ikm) {
  return hkdf(alg, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, alg.hash_len);
}

// HKDF-Expand-Label: the info is a two-byte output length, a length-prefixed label with the "tls13
// " prefix, and a length-prefixed context. For the label "key" with 16 output bytes and no context
// it is 00 10, 09, the nine characters "tls13 key", then 00, 13 bytes in all. Label and context
// lengths are one byte each, so neither may exceed 255.
Bytes expand_label(const SuiteAlgorithms& alg, ByteSpan secret, std::string_view label,
                   ByteSpan context, std::size_t len) {
  const std::string full = "tls13 " + std::string(label);
  Bytes info = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
                static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdf(alg, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, info, len);
}

// RFC 8446 section 7.1 (without a PSK unless given), up to the server's handshake traffic
// secret over the transcript bytes.
Bytes server_handshake_secret(CipherSuite suite, ByteSpan shared, ByteSpan transcript,
                              std::optional<Bytes> psk = std::nullopt) {
  const auto alg = algorithms_of(suite);
  const Bytes zeros(alg.hash_len, 0);
  // Without a PSK, the input key material is a hash length of zeros, as is the salt in both cases.
  // A client that wrongly kept or dropped a PSK would therefore end up with a different secret
  // from this one.
  const Bytes early = extract(alg, zeros, psk ? ByteSpan(*psk) : ByteSpan(zeros));
  // The "derived" step uses the hash of an empty transcript as its context. Its output salts the
  // next extraction, which mixes in the shared secret of the key exchange.
  const Bytes derived = expand_label(alg, early, "derived", digest(alg, {}), alg.hash_len);
  const Bytes handshake = extract(alg, derived, shared);
  // The transcript is the concatenated handshake messages up to and including the ServerHello,
  // without record headers. One differing byte changes the secret, so callers pass the very bytes
  // they sent and received.
  return expand_label(alg, handshake, "s hs traffic", digest(alg, transcript), alg.hash_len);
}

// A TLS 1.3 record sealed under the traffic secret with sequence number 0.
Bytes seal_record(CipherSuite suite, ByteSpan secret, ContentType type, ByteSpan content) {
  const auto alg = algorithms_of(suite);
  const Bytes key = expand_label(alg, secret, "key", {}, alg.key_len);
  // The per-record nonce is this IV XORed with the sequence number. At sequence number 0 the IV is
  // the nonce unchanged, so the function can only produce the first record under a secret.
  const Bytes iv = expand_label(alg, secret, "iv", {}, 12);
  Bytes inner(content.begin(), content.end());
  // In TLS 1.3 the real content type travels inside the encryption, after the content. The outer
  // header shows application data instead.
  inner.push_back(to_code(type));
  // The header's length covers content, type byte and the 16-byte tag. For a 6-byte message that
  // is 6 + 1 + 16 = 23, so the header reads 17 03 03 00 17. The header must be complete before
  // sealing, because it is authenticated too.
  const std::size_t len = inner.size() + 16;
  const Bytes header = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8),
                        static_cast<std::uint8_t>(len)};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(inner.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, alg.cipher(), nullptr, key.data(), iv.data()), 1);
  // A null output buffer feeds the header in as additional authenticated data. This has to come
  // before any plaintext is encrypted.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, header.data(), static_cast<int>(header.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, inner.data(), static_cast<int>(inner.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &n), 1);
  // The tag exists only after the final call, and goes directly behind the ciphertext, where the
  // record format expects it.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + inner.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return cat({header, out});
}

// ---- The client ----

class FixedClock final : public TimeProvider {
 public:
  std::string debug() const override { return "FixedClock"; }
  // A constant time makes the runs repeatable. config_with_ticket uses the same value as the time
  // of receipt, so its ticket has an age of zero.
  std::optional<std::uint64_t> current_time() const override { return 1'700'000'000; }
};

// The default suites with X25519 (the first share) and secp256r1 unless
// other groups are given.
std::shared_ptr<const TlsClientConfig> make_config(bool tls13_only = false,
                                                   std::vector<const KeyExchangeGroup*> groups = {
                                                       &x25519_group(), &secp256r1_group()}) {
  auto provider = default_tls_provider();
  provider.kx_groups = std::move(groups);
  std::vector<ProtocolVersion> versions = {ProtocolVersion::TLSv1_3};
  if (!tls13_only) versions.push_back(ProtocolVersion::TLSv1_2);
  auto builder =
      tls_config_with_versions(std::make_shared<const TlsCryptoProvider>(std::move(provider)),
                               std::make_shared<FixedClock>(), versions);
  EXPECT_TRUE(builder.has_value());
  auto config = tls_config_without_client_cert(tls_config_with_verifier(
      std::move(*builder),
      std::make_shared<testing::AcceptAllVerifier>(
          std::vector<SignatureScheme>{SignatureScheme::ECDSA_NISTP256_SHA256})));
  // The same protocol is offered by Client in its extensions. A ServerHello case later answers
  // this offer in the clear.
  config.alpn_list = {text_bytes("h2")};
  return std::make_shared<const TlsClientConfig>(std::move(config));
}

// Decodes a handshake message without its record header. A failed decode is recorded as a test
// failure and yields an empty payload, so the caller carries on with default fields.
ClientHelloPayload decode_hello(const Bytes& message) {
  auto body = decode_tls_message(ContentType::Handshake, ProtocolVersion::TLSv1_2, message);
  EXPECT_TRUE(body.has_value());
  if (!body) return {};
  return std::get<ClientHelloPayload>(std::get<HandshakeMessage>(*body).payload);
}

// A started connection with its first ClientHello taken out of tls_out.
struct Client {
  explicit Client(bool tls13_only = false) : Client(make_config(tls13_only)) {}
  // Starts the connection, drains what it queued and keeps the hello in two forms: the encoded
  // bytes for the transcript and the decoded payload for building answers. `conn` is initialised
  // first, since the constructor body drains through it.
  explicit Client(std::shared_ptr<const TlsClientConfig> config)
      : conn(*tls_client_connection_start(std::move(config), *ServerName::parse("example.com"),
                                          client_extensions_from_alpn({text_bytes("h2")}),
                                          TransportProtocol::Tcp)) {
    auto records = drain(common());
    EXPECT_EQ(records.size(), 1u);
    // The first 5 bytes are the record header, which the transcript hash does not cover. at()
    // throws if nothing was sent, instead of reading past an empty list.
    first_hello = Bytes(records.at(0).begin() + 5, records.at(0).end());
    hello = decode_hello(first_hello);
  }

  TlsConnectionCore& core() { return conn.core(); }
  TlsCommonState& common() { return conn.core().common(); }

  // Plays the network: the bytes join the connection's input buffer, and the records in it are
  // processed at once. The returned error is what the refusal tests inspect, while the alert
  // itself has to be drained from common().
  std::expected<TlsIoState, TlsError> feed(const Bytes& records) {
    core().input().append(records);
    return core().process_records();
  }

  // The client's share of a group in the hello.
  Bytes share_of(const ClientHelloPayload& h, NamedGroup group) const {
    // A hello without the key_share extension is treated like one with an empty list, so both end
    // in the recorded failure and an empty result.
    for (const auto& item : h.extensions.key_share.value_or(std::vector<KeyShareItem>{}))
      if (item.group == group) return item.key_exchange;
    ADD_FAILURE() << "no share of the group";
    return {};
  }

  TlsClientConnection conn;
  Bytes first_hello;
  ClientHelloPayload hello;
};

ServerHelloPayload server_hello(const ClientHelloPayload& hello, CipherSuite suite,
                                std::optional<KeyShareItem> share) {
  ServerHelloPayload sh;
  sh.legacy_version = ProtocolVersion::TLSv1_2;
  // The random counts up from A0, which over 32 bytes ends at BF. It matters that it is an
  // ordinary value: a HelloRetryRequest is a ServerHello marked by one special random, and the
  // last eight bytes can carry a downgrade marker.
  for (std::size_t i = 0; i < sh.random.size(); ++i)
    sh.random[i] = static_cast<std::uint8_t>(0xA0 + i);
  sh.session_id = hello.session_id;
  sh.cipher_suite = suite;
  sh.extensions->supported_versions = ProtocolVersion::TLSv1_3;
  sh.extensions->key_share = std::move(share);
  return sh;
}

// Here key_share names just a group, unlike the full share in a ServerHello. The suite is fixed to
// TLS13_AES_128_GCM_SHA256, so the ServerHello after an accepted retry must use it too, and
// message_hash_of hashes with SHA256 for the same reason.
HelloRetryRequest retry_request(const ClientHelloPayload& hello, std::optional<NamedGroup> group,
                                std::optional<Bytes> cookie) {
  HelloRetryRequest hrr;
  hrr.session_id = hello.session_id;
  hrr.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  hrr.extensions.supported_versions = ProtocolVersion::TLSv1_3;
  hrr.extensions.key_share = group;
  hrr.extensions.cookie = std::move(cookie);
  return hrr;
}

// The client accepted: it waits for EncryptedExtensions, and a record the
// server seals with its handshake key (derived here independently over
// `transcript`) opens under the client's decrypter.
void expect_handshake_keys(Client& client, CipherSuite suite, ByteSpan shared, ByteSpan transcript,
                           std::optional<Bytes> psk = std::nullopt) {
  // An ASSERT in a helper leaves the helper, not the calling test. Callers that go on to use the
  // state check it again themselves.
  ASSERT_NE(dynamic_cast<ExpectEncryptedExtensions*>(client.core().state()), nullptr);
  auto& layer = client.common().record_layer;
  EXPECT_TRUE(layer.is_decrypting());
  EXPECT_TRUE(layer.is_sealing()) << "our handshake encrypter replaces plaintext sending";

  // The secret comes from the test's own schedule, not from the client, so a successful open
  // proves that both agree on shared secret, transcript, hash and PSK.
  const Bytes secret = server_handshake_secret(suite, shared, transcript, psk);
  // Message type 8, a three-byte length of 2, and a two-byte extension list length of 0.
  const Bytes content = {0x08, 0x00, 0x00, 0x02, 0x00, 0x00};  // EncryptedExtensions, empty
  // Sealed with sequence number 0, so this must be the first protected record the client opens.
  // Calling the helper twice for one client would not work.
  Bytes sealed = seal_record(suite, secret, ContentType::Handshake, content);
  // The layer receives the type and version as fields, so the 5 header bytes are skipped here. The
  // buffer is not const because the record takes a mutable span.
  auto opened = layer.open_incoming(InboundRecord{
      ContentType::ApplicationData, ProtocolVersion::TLSv1_2, MutableByteSpan(sealed).subspan(5)});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->message.type, ContentType::Handshake);
  EXPECT_EQ(Bytes(opened->message.payload.begin(), opened->message.payload.end()), content);
}

// ---- ServerHello ----

struct AcceptedCase {
  std::string name;
  CipherSuite suite;
  // Legacy version TLS 1.3 and no supported_versions.
  bool legacy_tls13 = false;
};

// Each case gets a fresh client and server key, answers the hello and then checks the handshake
// from outside: what was sent, what was negotiated, and whether the keys match. The last case
// differs in how the version is announced, through the legacy field alone.
TEST(ServerHelloAccepted, HandshakeKeysMatchAnIndependentSchedule) {
  const std::vector<AcceptedCase> cases = {
      {"aes128", CipherSuite::TLS13_AES_128_GCM_SHA256},
      {"aes256 sha384", CipherSuite::TLS13_AES_256_GCM_SHA384},
      {"chacha20", CipherSuite::TLS13_CHACHA20_POLY1305_SHA256},
      {"legacy_version 1.3 without supported_versions", CipherSuite::TLS13_AES_128_GCM_SHA256,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ServerKey server(NamedGroup::X25519);
    auto sh = server_hello(client.hello, c.suite, server.item());
    if (c.legacy_tls13) {
      sh.legacy_version = ProtocolVersion::TLSv1_3;
      sh.extensions->supported_versions.reset();
    }
    // The encoded bytes are kept because they are needed twice, once as the record's content and
    // once as the end of the transcript.
    const Bytes sh_message = encoded_message(std::move(sh));
    auto processed = client.feed(handshake_record(sh_message));
    ASSERT_TRUE(processed.has_value()) << processed.error().display();

    EXPECT_EQ(drain(client.common()), std::vector<Bytes>{kCcsRecord})
        << "one middlebox ChangeCipherSpec, in the clear";
    EXPECT_EQ(client.common().negotiated_version, ProtocolVersion::TLSv1_3);
    EXPECT_EQ(client.conn.data().suite->suite(), c.suite);
    // The group that worked is remembered in the session store under the server's name.
    EXPECT_EQ(client.conn.config()->session_store->kx_hint_for(*ServerName::parse("example.com")),
              NamedGroup::X25519);
    // The server agrees with the share the client really sent, so this secret equals the client's
    // only if the client used the matching private key.
    const Bytes shared = server.agree(client.share_of(client.hello, NamedGroup::X25519));
    expect_handshake_keys(client, c.suite, shared, cat({client.first_hello, sh_message}));
  }
}

// REALITY connections offer only the REALITY group; a server's X25519 share
// completes its exchange like the plain group's.
TEST(ServerHelloAccepted, RealityGroupCompletesWithTheServersX25519Share) {
  // The group list replaces the default pair, and TLS 1.2 is switched off. The hello still lists
  // the share under the X25519 code, which is why share_of and the plain server key work unchanged
  // below.
  Client client(make_config(true, {&reality_x25519_group()}));
  ServerKey server(NamedGroup::X25519);
  const Bytes sh_message = encoded_message(
      server_hello(client.hello, CipherSuite::TLS13_AES_128_GCM_SHA256, server.item()));
  auto processed = client.feed(handshake_record(sh_message));
  ASSERT_TRUE(processed.has_value()) << processed.error().display();
  const Bytes shared = server.agree(client.share_of(client.hello, NamedGroup::X25519));
  expect_handshake_keys(client, CipherSuite::TLS13_AES_128_GCM_SHA256, shared,
                        cat({client.first_hello, sh_message}));
}

struct RefusedCase {
  std::string name;
  // Edits the otherwise acceptable answer before it is encoded.
  std::function<void(ServerHelloPayload&)> change;
  // Nothing: only the alert (and that it failed) is checked.
  std::optional<TlsError> error;
  // When empty, the client must send nothing at all.
  std::optional<AlertDescription> alert;
  // Starts the client without TLS 1.2, which decides whether a TLS 1.2 answer is refused for its
  // version or examined further.
  bool tls13_only = false;
  // Applied to the encoded message, for what our records cannot express.
  std::function<void(Bytes&)> patch = [](Bytes&) {};
};

// Replaces the one occurrence of `from` in `message` by `to` (same size).
std::function<void(Bytes&)> replacing(Bytes from, Bytes to) {
  return [from, to](Bytes& message) {
    auto at = std::search(message.begin(), message.end(), from.begin(), from.end());
    ASSERT_NE(at, message.end());
    std::copy(to.begin(), to.end(), at);
  };
}

// Every case spoils one acceptable answer, and the client must fail with the listed error and send
// exactly the listed alert. Changes run on the payload first and patches on the encoded bytes
// afterwards.
TEST(ServerHelloRefused, ErrorAndAlertPerFault) {
  using PM = PeerMisbehaved;
  using PI = PeerIncompatible::Kind;
  const auto misbehaved = [](PM reason) { return TlsError::peer_misbehaved(reason); };
  const auto incompatible = [](PI reason) { return TlsError::peer_incompatible(reason); };
  // Turns the answer into a TLS 1.2 one, with no version extension, no key share and a TLS 1.2
  // suite. It still echoes the session id from server_hello. With TLS 1.2 disabled the version is
  // refused; with it enabled, the echoed id is what fails.
  const auto as_tls12 = [](ServerHelloPayload& sh) {
    sh.extensions->supported_versions.reset();
    sh.extensions->key_share.reset();
    sh.cipher_suite = CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
  };
  // Two cases rely on patches. The bytes 00 0b 00 02 01 00 are ec_point_formats with a one-entry
  // list holding format 0, uncompressed; the patch makes the entry 1. The bytes 00 2a 00 00 are an
  // empty early_data extension, and the patch changes its type to 0x1234 to get one the client
  // does not know.
  const std::vector<RefusedCase> cases = {
      {"suite not offered",
       [](auto& sh) { sh.cipher_suite = CipherSuite::TLS13_AES_128_CCM_SHA256; },
       misbehaved(PM::SelectedUnofferedCipherSuite), AlertDescription::HandshakeFailure},
      {"group not offered",
       [](auto& sh) {
         // A secp384r1 point has 1 + 48 + 48 = 97 bytes and starts with 4, so the share has a
         // plausible size and prefix and the group is what gets it refused.
         sh.extensions->key_share = KeyShareItem{NamedGroup::secp384r1, Bytes(97, 4)};
       },
       misbehaved(PM::WrongGroupForKeyShare), AlertDescription::IllegalParameter},
      {"no key share", [](auto& sh) { sh.extensions->key_share.reset(); },
       misbehaved(PM::MissingKeyShare), AlertDescription::MissingExtension},
      {"short X25519 share", [](auto& sh) { sh.extensions->key_share->key_exchange.resize(31); },
       std::nullopt, AlertDescription::IllegalParameter},
      {"offered ALPN answered in the clear",
       [](auto& sh) { sh.extensions->application_layer_protocol_negotiation = text_bytes("h2"); },
       misbehaved(PM::UnexpectedCleartextExtension), AlertDescription::UnsupportedExtension},
      {"renegotiation_info passes the offer check but is not for TLS 1.3",
       [](auto& sh) { sh.extensions->renegotiation_info = Bytes{}; },
       misbehaved(PM::UnexpectedCleartextExtension), AlertDescription::UnsupportedExtension},
      {"early_data never offered", [](auto& sh) { sh.extensions->early_data = true; },
       misbehaved(PM::UnsolicitedServerHelloExtension), AlertDescription::UnsupportedExtension},
      {"PSK selected without an offer", [](auto& sh) { sh.extensions->pre_shared_key = 0; },
       misbehaved(PM::UnsolicitedServerHelloExtension), AlertDescription::UnsupportedExtension},
      {"point formats without uncompressed",
       [](auto& sh) { sh.extensions->ec_point_formats = ServerEcPointFormats{true}; },
       misbehaved(PM::ServerHelloMustOfferUncompressedEcPoints), AlertDescription::HandshakeFailure,
       false,
       replacing({0x00, 0x0b, 0x00, 0x02, 0x01, 0x00}, {0x00, 0x0b, 0x00, 0x02, 0x01, 0x01})},
      {"unknown extension", [](auto& sh) { sh.extensions->early_data = true; },
       misbehaved(PM::UnsolicitedServerHelloExtension), AlertDescription::UnsupportedExtension,
       false, replacing({0x00, 0x2a, 0x00, 0x00}, {0x12, 0x34, 0x00, 0x00})},
      {"compression not null", [](auto& sh) { sh.compression_method = Compression::Deflate; },
       misbehaved(PM::SelectedUnofferedCompression), AlertDescription::IllegalParameter},
      {"TLS 1.1",
       [](auto& sh) {
         // The version extension has to go as well, since it would still name TLS 1.3 beside the
         // lowered legacy version.
         sh.legacy_version = ProtocolVersion::TLSv1_1;
         sh.extensions->supported_versions.reset();
       },
       incompatible(PI::ServerDoesNotSupportTls12Or13), AlertDescription::ProtocolVersion},
      {"TLS 1.2 through supported_versions",
       [](auto& sh) { sh.extensions->supported_versions = ProtocolVersion::TLSv1_2; },
       misbehaved(PM::SelectedTls12UsingTls13VersionExtension), AlertDescription::IllegalParameter},
      {"TLS 1.2 with a TLS 1.3 suite",
       [](auto& sh) {
         // Without the extension, the legacy version makes this a TLS 1.2 answer, while the suite
         // is still the TLS 1.3 one set by server_hello.
         sh.extensions->supported_versions.reset();
         sh.extensions->key_share.reset();
       },
       misbehaved(PM::SelectedUnusableCipherSuiteForVersion), AlertDescription::IllegalParameter},
      {"TLS 1.2 when only TLS 1.3 is enabled", as_tls12,
       incompatible(PI::ServerTlsVersionIsDisabledByOurConfig), AlertDescription::ProtocolVersion,
       true},
      {"TLS 1.2 answer echoing the compatibility session id", as_tls12,
       misbehaved(PM::ServerEchoedCompatibilitySessionId), AlertDescription::IllegalParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.tls13_only);
    ServerKey server(NamedGroup::X25519);
    auto sh = server_hello(client.hello, CipherSuite::TLS13_AES_128_GCM_SHA256, server.item());
    c.change(sh);
    Bytes message = encoded_message(std::move(sh));
    c.patch(message);
    auto processed = client.feed(handshake_record(message));
    ASSERT_FALSE(processed.has_value());
    // The short X25519 share leaves the error open, so for that case just the failure and its
    // alert are compared.
    if (c.error) {
      EXPECT_EQ(processed.error(), *c.error) << processed.error().debug();
    }
    // The alert is expected as a plaintext record, since no handshake keys are in use when the
    // answer is refused. Comparing the whole list also shows that no ChangeCipherSpec went out
    // before it.
    const auto sent = drain(client.common());
    const auto expected_sent =
        c.alert ? std::vector<Bytes>{plain_alert_record(*c.alert)} : std::vector<Bytes>{};
    EXPECT_EQ(sent, expected_sent);
    EXPECT_FALSE(client.common().record_layer.is_decrypting());
  }
}

// ---- Resumption ----

const Bytes kPsk(32, 0x5A);

// A configuration whose store holds one ticket for example.com, made under
// `suite`.
std::shared_ptr<const TlsClientConfig> config_with_ticket(CipherSuite suite) {
  auto config = make_config();
  Tls13SessionValue ticket;
  ticket.suite = find_cipher_suite(config->crypto_provider->cipher_suites, suite)->tls13();
  ticket.ticket = std::make_shared<const Bytes>(text_bytes("ticket"));
  ticket.psk = crypto::SecretBytes(kPsk);
  ticket.server_cert_verifier = config->server_cert_verifier;
  ticket.client_cert_resolver = config->client_cert_resolver;
  // Equal to FixedClock's time, so the ticket is brand new when it is offered.
  ticket.received_at = 1'700'000'000;
  config->session_store->push_tls13_ticket(*ServerName::parse("example.com"), std::move(ticket));
  return config;
}

struct PskCase {
  std::string name;
  CipherSuite ticket_suite;
  CipherSuite answer_suite;
  // Index into the identities the client offered, counted from 0.
  std::uint16_t identity = 0;
  // Nothing: accepted.
  std::optional<PeerMisbehaved> error;
};

// A PSK is tied to a hash, not to a whole suite. A ticket from TLS13_AES_128_GCM_SHA256 may be
// resumed with TLS13_CHACHA20_POLY1305_SHA256, as both use SHA256; one from
// TLS13_AES_256_GCM_SHA384 may not be answered with a SHA256 suite. One ticket means one identity,
// so index 0 is valid and index 1 is refused.
TEST(ServerHelloResumption, PskAcceptanceFollowsTheTicketSuitesHash) {
  using CS = CipherSuite;
  const std::vector<PskCase> cases = {
      {"same suite", CS::TLS13_AES_128_GCM_SHA256, CS::TLS13_AES_128_GCM_SHA256},
      {"other suite of the same hash", CS::TLS13_AES_128_GCM_SHA256,
       CS::TLS13_CHACHA20_POLY1305_SHA256},
      {"identity 1 of one", CS::TLS13_AES_128_GCM_SHA256, CS::TLS13_AES_128_GCM_SHA256, 1,
       PeerMisbehaved::SelectedInvalidPsk},
      {"ticket hash differs", CS::TLS13_AES_256_GCM_SHA384, CS::TLS13_AES_128_GCM_SHA256, 0,
       PeerMisbehaved::ResumptionOfferedWithIncompatibleCipherSuite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(config_with_ticket(c.ticket_suite));
    // Without an offered PSK, a selection would be refused as unsolicited and the cases below
    // would test something else.
    ASSERT_TRUE(client.hello.extensions.pre_shared_key.has_value());
    ServerKey server(NamedGroup::X25519);
    auto sh = server_hello(client.hello, c.answer_suite, server.item());
    sh.extensions->pre_shared_key = c.identity;
    const Bytes sh_message = encoded_message(std::move(sh));
    auto processed = client.feed(handshake_record(sh_message));
    if (c.error) {
      ASSERT_FALSE(processed.has_value());
      EXPECT_EQ(processed.error(), TlsError::peer_misbehaved(*c.error))
          << processed.error().debug();
      EXPECT_EQ(drain(client.common()),
                std::vector<Bytes>{plain_alert_record(AlertDescription::IllegalParameter)});
      continue;
    }
    ASSERT_TRUE(processed.has_value()) << processed.error().display();
    const Bytes shared = server.agree(client.share_of(client.hello, NamedGroup::X25519));
    // Passing kPsk puts it into the expected early secret, so the record opens only if the client
    // really resumed. The cipher comes from the answered suite, not from the ticket's.
    expect_handshake_keys(client, c.answer_suite, shared, cat({client.first_hello, sh_message}),
                          kPsk);
    const auto* next = dynamic_cast<ExpectEncryptedExtensions*>(client.core().state());
    ASSERT_NE(next, nullptr);
    // The next state must carry the session being resumed, and its ticket bytes identify it as the
    // stored one.
    ASSERT_TRUE(next->data.resuming_session.has_value());
    EXPECT_EQ(*next->data.resuming_session->ticket, text_bytes("ticket"));
  }
}

// The client offers a PSK but the server answers without selecting it. The client then has to drop
// the PSK and derive its keys from zeros, as in a connection without a ticket.
TEST(ServerHelloResumption, NoSelectionMeansAFullHandshake) {
  Client client(config_with_ticket(CipherSuite::TLS13_AES_128_GCM_SHA256));
  ServerKey server(NamedGroup::X25519);
  const Bytes sh_message = encoded_message(
      server_hello(client.hello, CipherSuite::TLS13_AES_128_GCM_SHA256, server.item()));
  auto processed = client.feed(handshake_record(sh_message));
  ASSERT_TRUE(processed.has_value()) << processed.error().display();
  const Bytes shared = server.agree(client.share_of(client.hello, NamedGroup::X25519));
  // Leaving out the PSK argument makes the expected schedule use zeros. A client still holding the
  // PSK's early secret would fail to open the record.
  expect_handshake_keys(client, CipherSuite::TLS13_AES_128_GCM_SHA256, shared,
                        cat({client.first_hello, sh_message}));
  const auto* next = dynamic_cast<ExpectEncryptedExtensions*>(client.core().state());
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(next->data.resuming_session.has_value());
  EXPECT_EQ(client.conn.data().early_data.phase, EarlyDataPhase::Rejected);
}

// ---- HelloRetryRequest ----

struct Retried {
  Client client;
  Bytes hrr_message;
  Bytes second_hello_message;
  ClientHelloPayload second_hello;
};

// Sends the request and takes the client's answer apart: the middlebox
// ChangeCipherSpec, then the second hello.
void retry(Retried& r, HelloRetryRequest hrr) {
  r.hrr_message = encoded_message(std::move(hrr));
  auto processed = r.client.feed(handshake_record(r.hrr_message));
  ASSERT_TRUE(processed.has_value()) << processed.error().display();
  // The order of the two records is part of the check: the ChangeCipherSpec comes first and the
  // hello follows, still as a plaintext handshake record.
  const auto records = drain(r.client.common());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], kCcsRecord);
  EXPECT_EQ(Bytes(records[1].begin(), records[1].begin() + 3), (Bytes{0x16, 0x03, 0x03}));
  r.second_hello_message = Bytes(records[1].begin() + 5, records[1].end());
  r.second_hello = decode_hello(r.second_hello_message);
  // The client is back to waiting for a ServerHello, which allows the tests to feed one next.
  EXPECT_NE(dynamic_cast<AwaitServerHello*>(r.client.core().state()), nullptr);
}

// message_hash(Hash(first hello)), as the transcript starts after a retry.
Bytes message_hash_of(const Bytes& first_hello) {
  const Bytes hash = digest(algorithms_of(CipherSuite::TLS13_AES_128_GCM_SHA256), first_hello);
  return cat({{254, 0, 0, static_cast<std::uint8_t>(hash.size())}, hash});
}

// Follows a retry to the end: the second hello keeps random and session id, returns the cookie and
// replaces its share with a single one for the requested group. The handshake then completes on
// that new share.
TEST(HelloRetryRequest, SecondHelloCarriesTheRequestedGroupAndCookieAndCompletes) {
  Retried r;
  retry(r, retry_request(r.client.hello, NamedGroup::secp256r1, text_bytes("cookie!")));
  const auto& second = r.second_hello;
  EXPECT_EQ(second.random, r.client.hello.random);
  EXPECT_EQ(second.session_id, r.client.hello.session_id);
  EXPECT_EQ(second.extensions.cookie, text_bytes("cookie!"));
  ASSERT_TRUE(second.extensions.key_share.has_value());
  ASSERT_EQ(second.extensions.key_share->size(), 1u);
  EXPECT_EQ(second.extensions.key_share->front().group, NamedGroup::secp256r1);
  // An uncompressed P-256 point: 1 + 32 + 32 bytes.
  EXPECT_EQ(second.extensions.key_share->front().key_exchange.size(), 65u);
  EXPECT_EQ(r.client.conn.data().kx_group_started, NamedGroup::secp256r1);

  ServerKey server(NamedGroup::secp256r1);
  // Using the first hello is fine here because only its session id is read, and that was just
  // found equal in the second.
  const Bytes sh_message = encoded_message(
      server_hello(r.client.hello, CipherSuite::TLS13_AES_128_GCM_SHA256, server.item()));
  auto processed = r.client.feed(handshake_record(sh_message));
  ASSERT_TRUE(processed.has_value()) << processed.error().display();
  EXPECT_TRUE(drain(r.client.common()).empty()) << "the ChangeCipherSpec went out already";
  // The agreement must use the share from the second hello, since the first one had none for this
  // group.
  const Bytes shared = server.agree(second.extensions.key_share->front().key_exchange);
  // The transcript runs in order of exchange: the hash standing in for the first hello, the
  // request, the second hello and the ServerHello.
  expect_handshake_keys(r.client, CipherSuite::TLS13_AES_128_GCM_SHA256, shared,
                        cat({message_hash_of(r.client.first_hello), r.hrr_message,
                             r.second_hello_message, sh_message}));
}

// Asking for a group whose share was already sent is acceptable because a cookie comes with it;
// RefusedRequests has the same request without one. Equal shares show that the client kept its key
// pair and did not generate another.
TEST(HelloRetryRequest, CookieForTheOfferedGroupReusesTheShare) {
  Retried r;
  retry(r, retry_request(r.client.hello, NamedGroup::X25519, text_bytes("c")));
  ASSERT_TRUE(r.second_hello.extensions.key_share.has_value());
  EXPECT_EQ(*r.second_hello.extensions.key_share, *r.client.hello.extensions.key_share);
}

TEST(HelloRetryRequest, OnlyOneRetryAndItsSuiteHolds) {
  {
    SCOPED_TRACE("second request");
    Retried r;
    // The first request is a valid one and uses up the single retry allowed.
    retry(r, retry_request(r.client.hello, NamedGroup::secp256r1, std::nullopt));
    auto processed = r.client.feed(handshake_record(
        encoded_message(retry_request(r.client.hello, std::nullopt, text_bytes("again")))));
    ASSERT_FALSE(processed.has_value());
    EXPECT_EQ(processed.error(),
              TlsError::inappropriate_handshake_message({HandshakeType::ServerHello},
                                                        HandshakeType::HelloRetryRequest));
    EXPECT_EQ(drain(r.client.common()),
              std::vector<Bytes>{plain_alert_record(AlertDescription::UnexpectedMessage)});
  }
  {
    SCOPED_TRACE("different suite after the retry");
    Retried r;
    retry(r, retry_request(r.client.hello, NamedGroup::secp256r1, std::nullopt));
    ServerKey server(NamedGroup::secp256r1);
    // The client offers this suite and accepts it in a handshake without a retry. It is refused
    // here because the request had already settled on TLS13_AES_128_GCM_SHA256.
    auto processed = r.client.feed(handshake_record(encoded_message(
        server_hello(r.client.hello, CipherSuite::TLS13_AES_256_GCM_SHA384, server.item()))));
    ASSERT_FALSE(processed.has_value());
    EXPECT_EQ(processed.error(),
              TlsError::peer_misbehaved(PeerMisbehaved::SelectedDifferentCipherSuiteAfterRetry));
    EXPECT_EQ(drain(r.client.common()),
              std::vector<Bytes>{plain_alert_record(AlertDescription::IllegalParameter)});
  }
}

struct BadRetryCase {
  std::string name;
  // Edits a request that would otherwise be accepted.
  std::function<void(HelloRetryRequest&)> change;
  PeerMisbehaved error;
  AlertDescription alert = AlertDescription::IllegalParameter;
};

// The starting point asks for secp256r1 without a cookie, which the other retry tests show to be
// accepted, so each refusal comes from the one change made. The unasked ECH confirmation is the
// case with its own alert, UnsupportedExtension; the rest use the default.
TEST(HelloRetryRequest, RefusedRequests) {
  using PM = PeerMisbehaved;
  const std::vector<BadRetryCase> cases = {
      {"offered group without cookie", [](auto& h) { h.extensions.key_share = NamedGroup::X25519; },
       PM::IllegalHelloRetryRequestWithOfferedGroup},
      {"no cookie and no group", [](auto& h) { h.extensions.key_share.reset(); },
       PM::IllegalHelloRetryRequestWithNoChanges},
      {"session id not echoed", [](auto& h) { h.session_id = SessionId{}; },
       PM::IllegalHelloRetryRequestWithWrongSessionId},
      {"no supported_versions", [](auto& h) { h.extensions.supported_versions.reset(); },
       PM::IllegalHelloRetryRequestWithUnsupportedVersion},
      {"supported_versions TLS 1.2",
       [](auto& h) { h.extensions.supported_versions = ProtocolVersion::TLSv1_2; },
       PM::IllegalHelloRetryRequestWithUnsupportedVersion},
      {"suite unknown to the provider",
       [](auto& h) { h.cipher_suite = CipherSuite::TLS13_AES_128_CCM_SHA256; },
       PM::IllegalHelloRetryRequestWithUnofferedCipherSuite},
      {"group not configured", [](auto& h) { h.extensions.key_share = NamedGroup::secp384r1; },
       PM::IllegalHelloRetryRequestWithUnofferedNamedGroup},
      {"ECH confirmation without an ECH offer",
       [](auto& h) { h.extensions.encrypted_client_hello = OpaqueBytes::owned(Bytes(8, 0)); },
       PM::IllegalHelloRetryRequestWithInvalidEch, AlertDescription::UnsupportedExtension},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    auto hrr = retry_request(client.hello, NamedGroup::secp256r1, std::nullopt);
    c.change(hrr);
    auto processed = client.feed(handshake_record(encoded_message(std::move(hrr))));
    ASSERT_FALSE(processed.has_value());
    EXPECT_EQ(processed.error(), TlsError::peer_misbehaved(c.error)) << processed.error().debug();
    // The alert must be the sole record, so neither a ChangeCipherSpec nor a new hello left before
    // the request was refused.
    EXPECT_EQ(drain(client.common()), std::vector<Bytes>{plain_alert_record(c.alert)})
        << "no second hello";
  }
}

}  // namespace
}  // namespace tarnix::tls
