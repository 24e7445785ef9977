// The configuration builder: the provider checks, the defaults of a finished
// configuration, the client-certificate step against keys and certificates
// made by the openssl command, the client-authentication answer, and the
// provider lookups the handshake uses.
#include "tls/client/config_builder.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "test_support/temp_dir.hpp"
#include "tls/client/client_auth.hpp"
#include "tls/client/provider_lookup.hpp"

namespace tarnix::tls {
namespace {

using base::Bytes;
using Kind = TlsError::Kind;

// Accepts nothing; the builder only holds it.
class NullVerifier final : public ServerCertVerifier {
 public:
  // `FinishedDefaults` recognises its verifier by pointer rather than by this text, so the name
  // only helps someone reading output.
  std::string debug() const override { return "NullVerifier"; }
  std::expected<void, TlsError> verify_server_cert(base::ByteSpan, std::span<const OpaqueBytes>,
                                                   const ServerName&, base::ByteSpan,
                                                   std::uint64_t) const override {
    // An error instead of a success means that a test which did reach certificate checking would
    // fail rather than pass unnoticed.
    return std::unexpected(TlsError::general("unused"));
  }
  std::expected<void, TlsError> verify_tls12_signature(base::ByteSpan, base::ByteSpan,
                                                       const DigitallySigned&) const override {
    return std::unexpected(TlsError::general("unused"));
  }
  std::expected<void, TlsError> verify_tls13_signature(base::ByteSpan, base::ByteSpan,
                                                       const DigitallySigned&) const override {
    return std::unexpected(TlsError::general("unused"));
  }
  std::vector<SignatureScheme> supported_verify_schemes() const override { return {}; }
};

// A group that only names itself: enough for the builder's checks and lookups.
class NamedOnlyGroup final : public KeyExchangeGroup {
 public:
  // `tls12` only changes the answer for versions other than TLS 1.3. `{secp256r1, false}` is
  // therefore a group that a TLS 1.2 lookup has to pass over.
  NamedOnlyGroup(NamedGroup name, bool tls12) : name_(name), tls12_(tls12) {}
  std::string debug() const override { return "NamedOnlyGroup"; }
  // No key share can come from this group, so it serves tests that stop at configuration or lookup
  // and never begin a handshake.
  std::expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start() const override {
    return std::unexpected(TlsError::general("unused"));
  }
  NamedGroup name() const override { return name_; }
  bool fips() const override { return false; }
  // TLS 1.3 is accepted whatever the flag says; for TLS 1.2 the flag decides.
  bool usable_for_version(ProtocolVersion version) const override {
    return version == ProtocolVersion::TLSv1_3 || tls12_;
  }

 private:
  NamedGroup name_;
  bool tls12_;
};

// These arrays live at namespace scope because the case tables keep `std::span` views of them, and
// a span does not own its elements.
constexpr ProtocolVersion kBoth[] = {ProtocolVersion::TLSv1_3, ProtocolVersion::TLSv1_2};
constexpr ProtocolVersion kTls13[] = {ProtocolVersion::TLSv1_3};
constexpr ProtocolVersion kTls12[] = {ProtocolVersion::TLSv1_2};

// Each call makes a new object, so a test that compares time providers by pointer has to keep the
// one its own builder holds.
std::shared_ptr<const TimeProvider> system_time() {
  return std::make_shared<const DefaultTimeProvider>();
}

std::shared_ptr<const ServerCertVerifier> null_verifier() {
  return std::make_shared<const NullVerifier>();
}

// The shared starting point for tests about the later steps: default provider, system clock, both
// versions, then the given verifier. The verifier is a parameter so that a test can keep its own
// pointer and compare it with the finished configuration.
TlsConfigBuilderWithVerifier default_builder(std::shared_ptr<const ServerCertVerifier> verifier) {
  auto builder = tls_config_with_versions(
      std::make_shared<const TlsCryptoProvider>(default_tls_provider()), system_time(), kBoth);
  // `EXPECT_TRUE` is used because googletest's `ASSERT_*` macros return without a value and so
  // cannot be used in a function that returns a builder.
  EXPECT_TRUE(builder.has_value());
  return tls_config_with_verifier(std::move(*builder), std::move(verifier));
}

// Runs alone in a fresh process (threadsafe style), where nothing has
// installed the default provider yet.
TEST(TlsConfigBuilderDeathTest, NeedsTheDefaultProvider) {
  // googletest restores its flags after each test, so this style does not carry over to the
  // others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is matched against what the dying child process writes to stderr, so the reason for
  // the exit is tested as well as the exit.
  EXPECT_DEATH(tls_client_config_builder(), "no process-level crypto provider could be determined");
}

TEST(TlsConfigBuilder, DefaultProviderInstallsOnce) {
  // Nothing here relies on this being the first installation in the process. The test only
  // requires that a later call and the getter return this same pointer. The provider stays
  // installed for the tests that run afterwards.
  const auto first = install_default_tls_provider();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(install_default_tls_provider(), first);
  EXPECT_EQ(process_default_tls_provider(), first);

  // This call needs the installation above; without a process default it ends the process, as the
  // death test shows.
  const auto builder = tls_client_config_builder();
  EXPECT_EQ(builder.crypto_provider, first);
  // The first flag is TLS 1.2 and the second TLS 1.3, an order that is easy to swap by mistake: in
  // `ProviderChecks`, asking for TLS 1.3 alone gives `{false, true}`.
  EXPECT_EQ(builder.versions, (EnabledVersions{true, true}));
  EXPECT_EQ(builder.time_provider->debug(), "DefaultTimeProvider");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(builder.ech_setting));
}

// A TLS 1.2 suite with the given key exchange, borrowing a real suite's parts.
Tls12CipherSuite tls12_suite_with(CipherSuite code, KeyExchangeAlgorithm kx) {
  for (const auto& suite : default_tls_provider().cipher_suites) {
    // `tls12()` gives null for a suite of another version, so the loop passes those by and stops
    // at the first TLS 1.2 suite.
    if (const auto* tls12 = suite.tls12()) {
      // The changes go into a copy. Only the code and the key exchange differ from the real suite;
      // all other parts stay as the provider has them.
      Tls12CipherSuite copy = *tls12;
      copy.common.suite = code;
      copy.kx = kx;
      return copy;
    }
  }
  // `ADD_FAILURE` marks the test as failed but lets the function go on, so it still has to return
  // something: an empty suite.
  ADD_FAILURE() << "the default provider has no TLS 1.2 suite";
  return {};
}

TEST(TlsConfigBuilder, ProviderChecks) {
  // Providers hold their groups as raw pointers, so a group must outlive every provider that lists
  // it.
  static const NamedOnlyGroup ffdhe(NamedGroup::FFDHE2048, true);
  // The code 0x009E is what appears as `TLS_DHE_RSA_WITH_AES_128_GCM_SHA256` in the `no_dhe`
  // message below, so the two must be changed together.
  static const Tls12CipherSuite dhe_suite =
      tls12_suite_with(CipherSuite{0x009E}, KeyExchangeAlgorithm::DHE);
  const TlsCryptoProvider base = default_tls_provider();
  // Keeps the suites of one side. With `only(true)` a TLS 1.2 suite compares `false != true` and
  // is erased, while a TLS 1.3 suite compares `true != true` and stays. The groups are left as
  // they were.
  auto only = [&](bool tls13) {
    TlsCryptoProvider p = base;
    std::erase_if(p.cipher_suites, [&](const SupportedCipherSuite& s) {
      return (s.version() == ProtocolVersion::TLSv1_3) != tls13;
    });
    return p;
  };
  // The provider is taken by value here and in the next helper, so `base` stays unchanged for the
  // other cases and the helpers can be nested.
  auto with_groups = [](TlsCryptoProvider p, std::vector<const KeyExchangeGroup*> groups) {
    p.kx_groups = std::move(groups);
    return p;
  };
  auto with_suite_first = [](TlsCryptoProvider p, SupportedCipherSuite suite) {
    p.cipher_suites.insert(p.cipher_suites.begin(), suite);
    return p;
  };
  // The message names a single suite, so these cases also depend on which of the default
  // provider's suites the check reports. Reordering that provider's suites can change the expected
  // text.
  const std::string no_ecdhe =
      "unexpected error: Ciphersuite TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 requires [ECDHE] key "
      "exchange, but no [ECDHE]-compatible key exchange groups were present in "
      "`CryptoProvider`'s `kx_groups` field";
  const std::string no_dhe =
      "unexpected error: Ciphersuite TLS_DHE_RSA_WITH_AES_128_GCM_SHA256 requires [DHE] key "
      "exchange, but no [DHE]-compatible key exchange groups were present in `CryptoProvider`'s "
      "`kx_groups` field";
  struct Case {
    const char* name;
    TlsCryptoProvider provider;
    std::span<const ProtocolVersion> versions;
    std::optional<EnabledVersions> enabled;  // nothing: the error below
    std::string error;
  };
  // Suites and groups are checked against each other as well as against the versions. A
  // finite-field group alone fails as soon as an ECDHE suite is present, yet passes with TLS 1.3
  // suites, which do not fix a key exchange. In the last case `ffdhe` serves the DHE suite and
  // X25519 the ECDHE ones, so both kinds are covered. An empty version list gives the same error
  // as having no suite for the requested version.
  const Case cases[] = {
      {"default provider, both versions", base, kBoth, EnabledVersions{true, true}, ""},
      {"default provider, TLS 1.3 alone", base, kTls13, EnabledVersions{false, true}, ""},
      {"default provider, TLS 1.2 alone", base, kTls12, EnabledVersions{true, false}, ""},
      {"TLS 1.2 suites, TLS 1.3 asked",
       only(false),
       kTls13,
       {},
       "unexpected error: no usable cipher suites configured"},
      {"no versions", base, {}, {}, "unexpected error: no usable cipher suites configured"},
      {"no groups", with_groups(base, {}), kBoth, {}, "unexpected error: no kx groups configured"},
      {"finite-field group, ECDHE suite", with_groups(only(false), {&ffdhe}), kTls12, {}, no_ecdhe},
      // Every suite is checked, enabled or not.
      {"finite-field group, ECDHE suite not enabled",
       with_groups(base, {&ffdhe}),
       kTls13,
       {},
       no_ecdhe},
      {"finite-field group, TLS 1.3 suites", with_groups(only(true), {&ffdhe}), kTls13,
       EnabledVersions{false, true}, ""},
      {"DHE suite without a finite-field group",
       with_suite_first(base, dhe_suite),
       kBoth,
       {},
       no_dhe},
      {"DHE suite with one",
       with_groups(with_suite_first(base, dhe_suite), {&ffdhe, &x25519_group()}), kBoth,
       EnabledVersions{true, true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own shared copy of the provider, so no state passes from one row to the
    // next.
    auto builder = tls_config_with_versions(std::make_shared<const TlsCryptoProvider>(c.provider),
                                            system_time(), c.versions);
    // `enabled` selects the branch: a value means the builder must succeed with exactly those
    // versions, and nothing means it must fail with `error`.
    if (c.enabled) {
      ASSERT_TRUE(builder.has_value()) << builder.error().display();
      EXPECT_EQ(builder->versions, *c.enabled);
    } else {
      // This has to be an `ASSERT`, since `error()` may only be read when there is no value.
      ASSERT_FALSE(builder.has_value());
      EXPECT_EQ(builder.error().kind(), Kind::General);
      EXPECT_EQ(builder.error().display(), c.error);
    }
  }
}

TEST(TlsConfigBuilder, FinishedDefaults) {
  const auto verifier = null_verifier();
  auto builder = default_builder(verifier);
  // Both pointers are copied out before the builder is moved from below; afterwards they could no
  // longer be read from it.
  const auto provider = builder.base.crypto_provider;
  const auto time = builder.base.time_provider;
  const TlsClientConfig config = tls_config_without_client_cert(std::move(builder));

  EXPECT_EQ(config.max_fragment_size, std::nullopt);
  EXPECT_TRUE(config.alpn_list.empty());
  EXPECT_TRUE(config.certificate_decompressors.empty());
  EXPECT_TRUE(config.certificate_compressors.empty());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(config.ech_setting));
  // The configuration holds the store through a base type. The cast gives null for any other kind
  // of store, and the `ASSERT` stops the test before the pointer is used.
  const auto* cache = dynamic_cast<const TlsSessionCache*>(config.session_store.get());
  ASSERT_NE(cache, nullptr);
  // The default cache has room for 32 servers and starts empty.
  EXPECT_EQ(cache->max_servers(), 32u);
  EXPECT_EQ(cache->server_count(), 0u);
  EXPECT_EQ(config.tls12_resumption, Tls12ResumptionMode::ByIdOrTicket);
  EXPECT_EQ(config.client_cert_resolver->debug(), "FailResolveClientCert");
  EXPECT_FALSE(config.client_cert_resolver->has_certs());
  EXPECT_EQ(config.key_log->debug(), "NoKeyLog");
  // These three are pointer comparisons: the configuration must share the very objects given to
  // the builder, not equal copies of them.
  EXPECT_EQ(config.time_provider, time);
  EXPECT_EQ(config.crypto_provider, provider);
  EXPECT_EQ(config.server_cert_verifier, verifier);
  EXPECT_EQ(config.enabled_versions, (EnabledVersions{true, true}));
  EXPECT_TRUE(config.verify_selected_alpn);
  EXPECT_TRUE(config.send_sni);
  EXPECT_FALSE(config.allow_secret_extraction);
  EXPECT_FALSE(config.send_early_data);
  EXPECT_FALSE(config.require_extended_master_secret);  // the default provider is not FIPS
  EXPECT_EQ(config.ticket_request, std::nullopt);

  // Each configuration resumes from its own cache.
  const TlsClientConfig other = tls_config_without_client_cert(default_builder(verifier));
  // The second configuration comes from a new builder with the same verifier, so a shared store
  // could only come from the defaults themselves.
  EXPECT_NE(other.session_store, config.session_store);
}

TEST(TimeProvider, SystemClockAndFailure) {
  // Both clocks count whole seconds. The reading may not be earlier than `before`, and two seconds
  // are allowed for a slow run: with `before` at 1000, the values 1000 to 1002 pass.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto now = DefaultTimeProvider().current_time();
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, before + 2);

  // A clock that gives no time. `current_time_or_error` must turn the empty optional into an error
  // and not into some default time.
  struct Stopped final : TimeProvider {
    std::string debug() const override { return "Stopped"; }
    std::optional<std::uint64_t> current_time() const override { return std::nullopt; }
  };
  const auto failed = current_time_or_error(Stopped{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "failed to get current time");
}

// PKCS#8 keys and self-signed certificates from the openssl command, made
// once per test program.
class OpensslIdentities {
 public:
  // The static local is built on first use and kept until the program exits, so tests share the
  // generated files and may hold references to the bytes.
  static OpensslIdentities& instance() {
    static OpensslIdentities identities;
    return identities;
  }

  // p256, p521, rsa2048 or ed25519.
  const Bytes& pkcs8(const std::string& name) { return file(name, "key.der"); }
  // Asking for either file of a name creates both, so the key and the certificate returned for one
  // name always belong together.
  const Bytes& certificate(const std::string& name) { return file(name, "cert.der"); }

 private:
  // Works in two cached steps: `made_` records the names whose files exist, and `files_` holds
  // contents by path. Asking for the `p256` key and then its certificate runs openssl for the
  // first request only, but reads two files. The result is a reference into `files_`.
  const Bytes& file(const std::string& name, const std::string& kind) {
    const std::string base = (dir_ / name).string();
    if (!made_.contains(name)) {
      // `at` below throws `std::out_of_range` for a name not in this table, so a new identity
      // needs an entry here first.
      static const std::map<std::string, std::string> kArgs = {
          {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
          {"p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521"},
          {"rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
          {"ed25519", "-algorithm ED25519"},
      };
      // Opens a single quote that each command closes after its own suffix, giving for example
      // `'<dir>/p256.pem'`. The shell then takes the path as one word even if it contains spaces.
      // A command that leaves out the closing quote would break.
      const std::string q = "'" + base;
      test::run_command("openssl genpkey " + kArgs.at(name) + " -out " + q + ".pem' 2>/dev/null");
      // Writes the key as unencrypted PKCS#8 in DER, the format that the `pkcs8` helper declares
      // to the key loader.
      test::run_command("openssl pkcs8 -topk8 -nocrypt -in " + q + ".pem' -outform DER -out " + q +
                        ".key.der'");
      // The certificate is made from the same key file, which is why its public key matches in the
      // successful `ClientCertificate` cases. Two days of validity are enough, as the files are
      // generated for each run.
      test::run_command("openssl req -x509 -new -key " + q +
                        ".pem' -subj /CN=client.test -days 2 -outform DER -out " + q +
                        ".cert.der' 2>/dev/null");
      // Recorded only after the commands above have been run, so later requests go straight to the
      // files.
      made_.insert(name);
    }
    const std::string path = base + "." + kind;
    auto it = files_.find(path);
    if (it == files_.end()) {
      const std::string text = test::read_file(path);
      // `emplace` returns an iterator and a flag; `.first` is the entry just added, so the return
      // below works for both a cached and a new file.
      it = files_.emplace(path, Bytes(text.begin(), text.end())).first;
    }
    return it->second;
  }

  test::TempDir dir_{"tarnix-client-config"};
  std::set<std::string> made_;
  // A `std::map` keeps references to its elements valid when others are inserted. The tests rely
  // on this: they hold the P-256 certificate by reference while loading further files.
  std::map<std::string, Bytes> files_;
};

// Views of the caller's bytes, as a decoded message would hold them.
CertificateChain chain_of(std::initializer_list<std::reference_wrapper<const Bytes>> certs) {
  // The entries borrow, so the byte buffers passed in must outlive the chain.
  CertificateChain chain;
  for (const Bytes& cert : certs)
    chain.push_back(OpaqueBytes::borrowed(cert));
  return chain;
}

// Only labels the bytes as PKCS#8 and does not parse them, so malformed input gets as far as the
// key loader, where the tests expect the error.
PrivateKeyDer pkcs8(const Bytes& der) {
  return PrivateKeyDer{PrivateKeyDer::Format::Pkcs8, crypto::SecretBytes(der)};
}

// Like `default_builder`, but for a chosen provider and with a new verifier each time. The
// provider must pass the suite and group checks for both versions.
TlsConfigBuilderWithVerifier builder_for(const TlsCryptoProvider& provider) {
  auto builder = tls_config_with_versions(std::make_shared<const TlsCryptoProvider>(provider),
                                          system_time(), kBoth);
  EXPECT_TRUE(builder.has_value());
  return tls_config_with_verifier(std::move(*builder), null_verifier());
}

TEST(TlsConfigBuilder, ClientCertificate) {
  auto& ids = OpensslIdentities::instance();
  const Bytes& p256 = ids.certificate("p256");
  const Bytes& rsa = ids.certificate("rsa2048");
  // Takes a copy, so the shared P-256 certificate stays intact. The extra byte makes a valid
  // certificate with data after its end, which must be refused and not ignored.
  Bytes with_trailing_byte = p256;
  with_trailing_byte.push_back(0);
  const Bytes not_a_certificate = {0x30, 0x03, 0x02, 0x01, 0x01};
  const Bytes not_der = {0x30, 0x01, 0x00};
  struct Case {
    const char* name;
    bool aws_lc;  // the aws-lc provider also loads P-521 keys
    // A reference, so the key bytes must outlive the table; they belong to `ids` or to the locals
    // above.
    const Bytes& key;
    CertificateChain chain;
    std::optional<Kind> error;
    std::string text;
  };
  const std::string mismatch = "keys may not be consistent: KeyMismatch";
  // The same text covers bytes that cannot be parsed and a key type the provider does not support,
  // as the P-521 case with the default provider shows.
  const std::string bad_key =
      "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA";
  // The rows fix the order of the checks: load the key, require an end entity, parse it, then
  // compare public keys. A matching certificate later in the chain does not help: a P-256 key with
  // an RSA end entity followed by the P-256 certificate is still a mismatch.
  const Case cases[] = {
      // SubjectPublicKeyInfo lengths in one byte, in 0x81 form and in 0x82 form.
      {"P-256", false, ids.pkcs8("p256"), chain_of({p256}), {}, ""},
      {"Ed25519", false, ids.pkcs8("ed25519"), chain_of({ids.certificate("ed25519")}), {}, ""},
      {"P-521, aws-lc", true, ids.pkcs8("p521"), chain_of({ids.certificate("p521")}), {}, ""},
      {"RSA 2048", false, ids.pkcs8("rsa2048"), chain_of({rsa}), {}, ""},
      // Only the end entity is compared.
      {"RSA end entity, P-256 after it",
       false,
       ids.pkcs8("rsa2048"),
       chain_of({rsa, p256}),
       {},
       ""},
      {"RSA key, P-256 certificate", false, ids.pkcs8("rsa2048"), chain_of({p256}),
       Kind::InconsistentKeys, mismatch},
      {"P-256 key, RSA end entity then P-256", false, ids.pkcs8("p256"), chain_of({rsa, p256}),
       Kind::InconsistentKeys, mismatch},
      {"Ed25519 key, P-256 certificate", false, ids.pkcs8("ed25519"), chain_of({p256}),
       Kind::InconsistentKeys, mismatch},
      {"empty chain",
       false,
       ids.pkcs8("p256"),
       {},
       Kind::NoCertificatesPresented,
       "peer sent no certificates"},
      {"end entity not a certificate", false, ids.pkcs8("p256"), chain_of({not_a_certificate}),
       Kind::InvalidCertificate, "invalid peer certificate: BadEncoding"},
      {"end entity with a trailing byte", false, ids.pkcs8("p256"), chain_of({with_trailing_byte}),
       Kind::InvalidCertificate, "invalid peer certificate: BadEncoding"},
      // The key is loaded first: its error wins over the chain's.
      {"key not DER, empty chain", false, not_der, {}, Kind::General, bad_key},
      {"P-521 key, primary provider", false, ids.pkcs8("p521"), chain_of({ids.certificate("p521")}),
       Kind::General, bad_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same P-521 key and certificate succeed with one provider and fail with the other, so the
    // result depends on the provider's key loader.
    const auto provider = c.aws_lc ? aws_lc_tls_provider() : default_tls_provider();
    // The step consumes its builder, so every case needs a new one.
    auto config = tls_config_with_client_cert(builder_for(provider), c.chain, pkcs8(c.key));
    if (c.error) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().kind(), *c.error);
      EXPECT_EQ(config.error().display(), c.text);
      // A failed configuration has no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().display();
    const auto& resolver = *config->client_cert_resolver;
    EXPECT_TRUE(resolver.has_certs());
    EXPECT_TRUE(resolver.debug().starts_with("SingleCertAndKey(CertifiedKey { cert: ["))
        << resolver.debug();
    // Asked with no issuers and no schemes, the resolver still returns its pair. Whether the key
    // suits the peer's schemes is settled later, in `resolve_client_auth`.
    const auto certified = resolver.resolve({}, {});
    ASSERT_NE(certified, nullptr);
    // Equality is by content: the chain given was borrowed and the stored one is owned, yet they
    // must compare equal.
    EXPECT_EQ(certified->cert, c.chain);
    // The configuration outlives the caller's buffers.
    for (const auto& cert : certified->cert)
      EXPECT_FALSE(cert.is_borrowed());
    EXPECT_EQ(config->key_log->debug(), "NoKeyLog");
    EXPECT_TRUE(config->verify_selected_alpn);
  }
}

// A key that cannot tell its public key is taken without the comparison.
TEST(TlsConfigBuilder, KeyWithoutPublicKeySkipsTheCheck) {
  struct QuietKey final : SigningKey {
    std::string debug() const override { return "QuietKey"; }
    std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme>) const override {
      return nullptr;
    }
    // An empty result is how a key says that it cannot tell its public key.
    base::Bytes public_key() const override { return {}; }
    SignatureAlgorithm algorithm() const override { return SignatureAlgorithm::ECDSA; }
  };
  struct QuietLoader final : KeyProvider {
    std::string debug() const override { return "QuietLoader"; }
    std::expected<std::shared_ptr<const SigningKey>, TlsError> load_private_key(
        PrivateKeyDer) const override {
      // The input is ignored, so even the single byte passed below counts as a loaded key.
      return std::make_shared<const QuietKey>();
    }
    bool fips() const override { return false; }
  };
  // Only the key loader is replaced. The suites and groups remain the default ones, so the
  // builder's earlier checks still pass.
  TlsCryptoProvider provider = default_tls_provider();
  provider.key_provider = std::make_shared<const QuietLoader>();
  const Bytes not_a_certificate = {0x01};
  // With a key that knows its public key, these chains would fail as `NoCertificatesPresented` and
  // `InvalidCertificate`. Both succeed here, so the whole examination of the chain is skipped, not
  // just the final comparison.
  for (auto chain : {CertificateChain{}, chain_of({not_a_certificate})}) {
    auto config = tls_config_with_client_cert(builder_for(provider), chain, pkcs8({0x01}));
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->client_cert_resolver->resolve({}, {})->key->debug(), "QuietKey");
  }
}

// Remembers the issuers it was asked with.
class RecordingResolver final : public ClientCertResolver {
 public:
  // A null key is allowed and stands for a resolver without certificates; `has_certs` then answers
  // false.
  explicit RecordingResolver(std::shared_ptr<const CertifiedKey> key) : key_(std::move(key)) {}
  std::string debug() const override { return "RecordingResolver"; }
  std::shared_ptr<const CertifiedKey> resolve(std::span<const Bytes> issuers,
                                              std::span<const SignatureScheme>) const override {
    // Copies the issuers, since the span is only a view of the caller's data. `assign` replaces
    // the earlier contents, so `seen` shows the latest call only.
    seen.assign(issuers.begin(), issuers.end());
    return key_;
  }
  bool only_raw_public_keys() const override { return false; }
  bool has_certs() const override { return key_ != nullptr; }

  // Mutable because `resolve` is const in the interface but has to record its argument.
  mutable std::vector<Bytes> seen;

 private:
  std::shared_ptr<const CertifiedKey> key_;
};

TEST(ResolveClientAuth, CertificateOrEmpty) {
  auto& ids = OpensslIdentities::instance();
  auto key = default_tls_provider().key_provider->load_private_key(pkcs8(ids.pkcs8("p256")));
  ASSERT_TRUE(key.has_value());
  // One shared object is used by all the cases, so the test can check by pointer that the plan
  // carries this very pair.
  const auto certified =
      std::make_shared<const CertifiedKey>(CertifiedKey{chain_of({ids.certificate("p256")}), *key});
  // The RSA scheme comes first on purpose: a P-256 key has to pass over it and pick the second
  // entry, not simply the first one offered.
  const SignatureScheme p256_scheme[] = {SignatureScheme::RSA_PSS_SHA256,
                                         SignatureScheme::ECDSA_NISTP256_SHA256};
  const SignatureScheme rsa_only[] = {SignatureScheme::RSA_PSS_SHA256};
  const Bytes context = {7, 7};
  const std::vector<Bytes> issuers = {{1}, {2, 2}};

  struct Case {
    const char* name;
    std::shared_ptr<const ClientCertResolver> resolver;
    std::span<const SignatureScheme> schemes;
    // Present for TLS 1.3, whose certificate request carries a context, and absent for TLS 1.2,
    // which has none.
    std::optional<Bytes> context;
    bool certificate;
  };
  // A key that fits none of the offered schemes leads to an empty certificate, the same answer as
  // having no certificate at all, and not to an error.
  const Case cases[] = {
      {"no certificate, TLS 1.3", std::make_shared<FailResolveClientCert>(), p256_scheme, context,
       false},
      {"no certificate, TLS 1.2",
       std::make_shared<FailResolveClientCert>(),
       p256_scheme,
       {},
       false},
      {"key with a scheme", std::make_shared<SingleCertAndKey>(certified), p256_scheme, context,
       true},
      {"key without a scheme", std::make_shared<SingleCertAndKey>(certified), rsa_only, context,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = resolve_client_auth(*c.resolver, issuers, c.schemes, c.context, nullptr);
    if (c.certificate) {
      // `get_if` gives null when the plan holds the other alternative, so the `ASSERT` also checks
      // which kind of answer was chosen.
      auto* cert = std::get_if<ClientAuthPlan::Certificate>(&plan.value);
      ASSERT_NE(cert, nullptr);
      EXPECT_EQ(cert->certified_key, certified);
      ASSERT_NE(cert->signer, nullptr);
      EXPECT_EQ(cert->signer->scheme(), SignatureScheme::ECDSA_NISTP256_SHA256);
      // The request's context must come back unchanged in both kinds of answer, including when
      // there is none.
      EXPECT_EQ(cert->context, c.context);
      EXPECT_EQ(cert->compressor, nullptr);
    } else {
      auto* empty = std::get_if<ClientAuthPlan::EmptyCertificate>(&plan.value);
      ASSERT_NE(empty, nullptr);
      EXPECT_EQ(empty->context, c.context);
    }
  }

  // Issuers reach the resolver in the order received; none is an empty list.
  RecordingResolver recording(nullptr);
  // The plan is ignored here; the call is made only for what the resolver records.
  resolve_client_auth(recording, issuers, p256_scheme, {}, nullptr);
  EXPECT_EQ(recording.seen, issuers);
  // `seen` still holds two issuers from the call before, so finding it empty proves that the
  // resolver was asked again, this time with an empty list.
  resolve_client_auth(recording, std::nullopt, p256_scheme, {}, nullptr);
  EXPECT_TRUE(recording.seen.empty());
}

TEST(ProviderLookup, SuitesAndGroups) {
  const TlsCryptoProvider provider = default_tls_provider();
  const auto found =
      find_cipher_suite(provider.cipher_suites, CipherSuite::TLS13_AES_256_GCM_SHA384);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->suite(), CipherSuite::TLS13_AES_256_GCM_SHA384);
  // A code the provider does not have gives an empty optional, not a near match or an error.
  EXPECT_EQ(find_cipher_suite(provider.cipher_suites, CipherSuite{0x1399}), std::nullopt);

  // A TLS 1.3-only group ahead of the real one with the same name.
  const NamedOnlyGroup tls13_only(NamedGroup::secp256r1, false);
  const NamedOnlyGroup unknown(NamedGroup{0x7777}, true);
  // The order matters: `tls13_only` must stand before the real secp256r1 group, or the first two
  // cases below could not tell the lookup rules apart.
  const std::vector<const KeyExchangeGroup*> groups = {&tls13_only, &x25519_group(),
                                                       &secp256r1_group(), &unknown};
  struct Case {
    const char* name;
    NamedGroup group;
    ProtocolVersion version;
    const KeyExchangeGroup* expected;
  };
  // For secp256r1 with TLS 1.3 the first entry matches at once. With TLS 1.2 that entry has the
  // right name but is not usable, so the search goes on to the third. A name that is not in the
  // list gives null.
  const Case cases[] = {
      {"first of the name", NamedGroup::secp256r1, ProtocolVersion::TLSv1_3, &tls13_only},
      {"usable for the version first", NamedGroup::secp256r1, ProtocolVersion::TLSv1_2,
       &secp256r1_group()},
      {"unknown code by number", NamedGroup{0x7777}, ProtocolVersion::TLSv1_2, &unknown},
      {"absent", NamedGroup::secp384r1, ProtocolVersion::TLSv1_3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares addresses, since two of the groups share a name and only the pointer tells which
    // one was found.
    EXPECT_EQ(find_kx_group(groups, c.group, c.version), c.expected);
  }
}

}  // namespace
}  // namespace tarnix::tls
