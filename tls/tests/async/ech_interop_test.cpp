// Encrypted Client Hello against tests/peers/ech_server.py on loopback: a
// TLS 1.3 server with an HPKE of its own (written from RFC 9180 over
// python3-cryptography), so that acceptance also cross-checks our HPKE for
// every suite, a rejection that hands out retry configurations, and GREASE.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/hpke.hpp"
#include "test_support/temp_dir.hpp"
#include "tls/handshake/ech.hpp"
#include "tls/provider/hpke_provider.hpp"
#include "tls13_interop_fixture.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;

// Reads two digits per byte, so "0a1" gives the single byte 0x0a and the odd digit is dropped.
// Writing the bound as i + 1 < size keeps an empty string from wrapping around, as size() - 1
// would.
Bytes from_hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A list that does not parse is recorded as a failure but comes back empty, because this runs
// inside a constructor where a fatal assertion is not possible. The tests then check the list size
// before using an entry.
EchConfigList decode_list(const std::string& hex) {
  const Bytes bytes = from_hex(hex);
  WireReader r(bytes);
  auto list = read_ech_config_list(r);
  EXPECT_TRUE(list.has_value());
  return list ? *list : EchConfigList{};
}

// The server presents the leaf (localhost) when it takes the inner hello,
// and "other.test" when it answers for the public name.
struct EchPeer {
  // Declared before process so that it is destroyed after it: the log, the ready file and the
  // record live in this directory while the server runs.
  test::TempDir dir{"ech-peer"};
  std::unique_ptr<ServerProcess> process;
  // Stays zero when the server did not become ready, which is why each test asserts on it straight
  // after construction.
  std::uint16_t port = 0;
  EchConfigList configs;
  EchConfigList retry_configs;

  // Starts the server, waits for its ready file and takes the port and both configuration lists
  // from it. The suites string holds numeric KDF and AEAD identifiers as "kdf:aead", and hrr makes
  // the server ask for a second hello.
  EchPeer(const std::string& mode, const std::string& kem, const std::string& suites,
          bool hrr = false) {
    const std::string cert = mode == "accept" ? "leaf" : "other";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     TARNIX_ECH_SERVER,
                                     "--cert",
                                     pki_path(cert + ".pem"),
                                     "--key",
                                     pki_path(cert + ".key"),
                                     "--ready-file",
                                     (dir / "ready").string(),
                                     "--mode",
                                     mode,
                                     "--kem",
                                     kem,
                                     "--suites",
                                     suites,
                                     "--public-name",
                                     "other.test",
                                     "--record",
                                     (dir / "record").string()};
    if (hrr) argv.push_back("--hrr");
    process = std::make_unique<ServerProcess>(argv, dir / "server.log");
    // Polls up to 1000 times with 10 ms between looks, so a server that fails to start costs about
    // ten seconds before the test reports it.
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(dir / "ready")) return;
    std::istringstream ready(test::read_file(dir / "ready"));
    std::string config_hex, retry_hex;
    // The file is three fields separated by whitespace, in this order: the decimal port, the
    // configurations to offer, and those handed out on rejection.
    ready >> port >> config_hex >> retry_hex;
    configs = decode_list(config_hex);
    retry_configs = decode_list(retry_hex);
  }

  std::string log() const { return process->log(); }
  std::string record() const { return test::read_file(dir / "record"); }
};

// Certificates are checked against the test PKI, so the name the server presents matters:
// localhost when the offer is taken, other.test when it is refused.
std::shared_ptr<const TlsClientConfig> ech_config(EchSetting setting) {
  TlsClientConfig config = tls13_config(InteropPki::get().webpki_verifier());
  config.ech_setting = std::move(setting);
  return std::make_shared<const TlsClientConfig>(std::move(config));
}

// The kem and suite have to match what the entry advertises, since the server can only open a
// hello sealed with a combination it was started with.
EchSetting offer(const EchConfigEntry& entry, HpkeKem kem, HpkeSymmetricCipherSuite suite) {
  auto provider = crypto_hpke_provider(kem, suite);
  EXPECT_NE(provider, nullptr);
  return std::make_shared<const EchOfferConfig>(EchOfferConfig{entry, provider});
}

// Each row states its suite twice, as text for the server and as typed values for the client, and
// the two must agree. "2:2", for instance, is KDF 2 with AEAD 2, which HPKE assigns to HKDF-SHA384
// and AES-256-GCM.
TEST(EchInterop, AcceptedOfferCarriesData) {
  const struct {
    const char* name;
    const char* kem;
    HpkeKem kem_id;
    const char* suites;
    HpkeSymmetricCipherSuite suite;
    bool hrr;
  } cases[] = {
      {"X25519 SHA256 AES-128-GCM",
       "x25519",
       HpkeKem::DHKEM_X25519_HKDF_SHA256,
       "1:1",
       {HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM},
       false},
      {"X25519 SHA384 AES-256-GCM",
       "x25519",
       HpkeKem::DHKEM_X25519_HKDF_SHA256,
       "2:2",
       {HpkeKdf::HKDF_SHA384, HpkeAead::AES_256_GCM},
       false},
      {"X25519 SHA512 ChaCha20-Poly1305",
       "x25519",
       HpkeKem::DHKEM_X25519_HKDF_SHA256,
       "3:3",
       {HpkeKdf::HKDF_SHA512, HpkeAead::CHACHA20_POLY_1305},
       false},
      {"P-256 SHA256 AES-128-GCM",
       "p256",
       HpkeKem::DHKEM_P256_HKDF_SHA256,
       "1:1",
       {HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM},
       false},
      {"after a HelloRetryRequest",
       "x25519",
       HpkeKem::DHKEM_X25519_HKDF_SHA256,
       "1:1",
       {HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchPeer peer("accept", c.kem, c.suites, c.hrr);
    ASSERT_NE(peer.port, 0) << peer.log();
    ASSERT_EQ(peer.configs.size(), 1u);
    auto config = ech_config(offer(peer.configs[0], c.kem_id, c.suite));

    run_guarded(*peer.process, 30, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(config, peer.port, "localhost");
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display() << "\n" << peer.log();
      // The body is a coroutine, where the plain return inside an ASSERT macro does not compile,
      // so failures are recorded with EXPECT and left with co_return.
      if (!connected) co_return;
      // This is the client's own verdict; the log line checked after the run is the server's, and
      // both have to say accepted.
      EXPECT_EQ((*connected)->connection().data().ech_status, EchStatus::Accepted);
      co_await expect_echo(**connected, "through the inner hello\n", "through the inner hello\n");
    });
    EXPECT_NE(peer.log().find("handshake done (ech accepted)"), std::string::npos) << peer.log();
  }
}

// The server answers for the public name: the handshake completes against
// its certificate (other.test), then fails with ech_required, handing back
// the retry configurations.
TEST(EchInterop, RejectedOfferFailsWithRetryConfigs) {
  for (bool hrr : {false, true}) {
    SCOPED_TRACE(hrr ? "after a HelloRetryRequest" : "first hello");
    EchPeer peer("reject", "x25519", "1:1", hrr);
    ASSERT_NE(peer.port, 0) << peer.log();
    ASSERT_EQ(peer.retry_configs.size(), 1u);
    // Here at(0) throws on an empty list, as only the size of retry_configs was asserted above.
    auto config = ech_config(offer(peer.configs.at(0), HpkeKem::DHKEM_X25519_HKDF_SHA256,
                                   {HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM}));
    // Built from the list the server announced in its ready file, so a match shows that the client
    // passed on those very configurations.
    const TlsError expected = TlsError::peer_incompatible(
        PeerIncompatible::server_rejected_encrypted_client_hello(peer.retry_configs));

    run_guarded(*peer.process, 30, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(config, peer.port, "localhost");
      EXPECT_FALSE(connected.has_value());
      if (connected) co_return;
      // The display text must match in full, while the debug text only has to contain that of the
      // TLS error, which sits inside an I/O error.
      EXPECT_EQ(connected.error().error.display(), expected.display());
      EXPECT_NE(connected.error().error.debug().find(expected.debug()), std::string::npos)
          << connected.error().error.debug();
    });
    // The server checked our Finished: the handshake was completed with it;
    // then the fatal ech_required alert (121) followed.
    EXPECT_TRUE(peer.process->wait_log("handshake done (ech not accepted)")) << peer.log();
    // Waits for the line instead of reading the log once, because the client can return before the
    // server has handled the alert.
    EXPECT_TRUE(peer.process->wait_log("alert 2 121")) << peer.log();
  }
}

// GREASE: an encrypted_client_hello of the provider's suite with a random
// config_id, an enc of the KEM's size and a payload of a padded hello plus
// tag; the handshake itself is an ordinary one for the real name.
TEST(EchInterop, GreaseIsWellFormed) {
  // The server holds a real configuration, but the client is not given it. Mode "accept" is still
  // needed for its localhost certificate, as the outer hello carries the real name.
  EchPeer peer("accept", "x25519", "1:1");
  ASSERT_NE(peer.port, 0) << peer.log();
  // Only the public half is used. Generating a pair is a simple way to get a valid X25519 key for
  // the HPKE setup.
  auto placeholder = crypto::hpke_generate_key_pair(crypto::HpkeKem::X25519HkdfSha256);
  auto config = ech_config(std::make_shared<const EchGreaseSettings>(
      EchGreaseSettings{crypto_hpke_provider(HpkeKem::DHKEM_X25519_HKDF_SHA256,
                                             {HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM}),
                        placeholder->public_key}));

  run_guarded(*peer.process, 30, [&]() -> asio::awaitable<void> {
    auto connected = co_await connect_tls(config, peer.port, "localhost");
    EXPECT_TRUE(connected.has_value()) << connected.error().error.display() << "\n" << peer.log();
    if (!connected) co_return;
    EXPECT_EQ((*connected)->connection().data().ech_status, EchStatus::Grease);
    co_await expect_echo(**connected, "grease\n", "grease\n");
  });
  const std::string record = peer.record();
  // The values are those of an outer hello (type 0) with HKDF-SHA256 and AES-128-GCM, and 32 bytes
  // is the size of an X25519 encapsulated key.
  for (const char* field :
       {"\"present\": true", "\"type\": 0", "\"kdf\": 1", "\"aead\": 1", "\"enc_len\": 32",
        "\"accepted\": false", "\"outer_sni\": \"localhost\""})
    EXPECT_NE(record.find(field), std::string::npos) << field << " in " << record;
  const auto at = record.find("\"payload_len\": ");
  ASSERT_NE(at, std::string::npos) << record;
  // The searched text is 15 characters long, so the number starts at at + 15, and stoi stops at
  // the first non-digit. A hello padded to a multiple of 32 plus a 16-byte tag leaves 16: 192 + 16
  // = 208, and 208 % 32 = 16.
  EXPECT_EQ(std::stoi(record.substr(at + 15)) % 32, 16) << record;
}

}  // namespace
}  // namespace tarnix::tls
