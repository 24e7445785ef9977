// The web-PKI server verifier against `openssl verify` on chains that the
// openssl command issues: both must agree on every chain, and our refusals
// must carry the certificate error that says why.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"
#include "tls/provider/handshake_signatures.hpp"
#include "tls/provider/server_cert_verifier.hpp"
#include "tls/provider/signature_verification.hpp"
#include "tls/provider/trust_anchors.hpp"

namespace tarnix::tls {
namespace {

using tarnix::test::run_command;

// Both verifiers judge at this instant, ours through an argument and openssl through -attime, so
// the verdicts do not change with the day the test runs.
constexpr std::uint64_t kNow = 1735689600;  // 2025-01-01T00:00:00Z

// Root and intermediates are valid through 2020-2040, leaves through 2024-2026
// unless a row says otherwise.
constexpr const char* kCaConfig = R"([ ca ]
default_ca = signer
[ signer ]
database = index.txt
serial = serial
new_certs_dir = .
default_md = sha256
policy = any_name
unique_subject = no
[ any_name ]
commonName = supplied
)";

// A certificate needs both of these to issue others: CA:TRUE marks it as an authority and
// keyCertSign lets its key sign certificates.
constexpr const char* kCaExtensions =
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n";

std::string leaf_extensions(const std::string& san, const std::string& usage = "serverAuth") {
  std::string out =
      "basicConstraints = CA:FALSE\n"
      "keyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = " +
      usage + "\n";
  // With an empty san the extension is left out altogether, which is what the no_names leaf needs.
  if (!san.empty()) out += "subjectAltName = " + san + "\n";
  return out;
}

// Certificates issued with `openssl ca` in a private directory, so that every
// validity period is a fixed date and every error text a fixed string.
class TestPki {
 public:
  // openssl ca keeps its state in files and expects them before the first issue: an empty database
  // and a serial number in hex, here 1000, which it advances with each certificate.
  TestPki() {
    test::write_file(dir_ / "ca.cnf", kCaConfig);
    test::write_file(dir_ / "index.txt", "");
    test::write_file(dir_ / "serial", "1000\n");
  }

  // A new key (P-256 unless `key_args` says otherwise) and a certificate for
  // it; `issuer` empty means self-signed.
  void issue(const std::string& name, const std::string& issuer, const std::string& extensions,
             const std::string& start = "20240101000000Z",
             const std::string& end = "20260101000000Z",
             const std::string& key_args = "-newkey ec -pkeyopt ec_paramgen_curve:P-256") {
    // The extensions go under a section called ext because the ca command below picks them with
    // -extensions ext.
    test::write_file(dir_ / (name + ".ext"), "[ ext ]\n" + extensions);
    // A self-signed certificate is signed with its own key, which the req command below creates
    // before ca reads it. Otherwise the issuer's .pem and .key must already exist, so issuers have
    // to be issued before what they sign.
    const std::string signer = issuer.empty()
                                   ? "-selfsign -keyfile " + name + ".key"
                                   : "-cert " + issuer + ".pem -keyfile " + issuer + ".key";
    // The name serves as both file name and common name. The no_names row relies on this: its
    // server name equals the leaf's common name.
    sh("openssl req -new " + key_args + " -nodes -keyout " + name + ".key -out " + name +
       ".csr -subj '/CN=" + name + "'");
    // Here -batch answers the prompts, the two dates fix the validity period, and -notext keeps
    // the readable dump out of the PEM file.
    sh("openssl ca -batch -config ca.cnf " + signer + " -in " + name + ".csr -out " + name +
       ".pem -extfile " + name + ".ext -extensions ext -startdate " + start + " -enddate " + end +
       " -notext");
    sh("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
  }

  // A copy of a certificate whose last signature byte is flipped.
  void damage_signature(const std::string& from, const std::string& name) {
    auto bytes = der(from);
    // The signature is the last field of a certificate, so its final byte belongs to the signature
    // value. Flipping one bit, say 0x5a to 0x5b, leaves each length as it was: the certificate
    // still parses and fails at the signature check.
    bytes.back() ^= 0x01;
    test::write_file(dir_ / (name + ".der"),
                     std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // openssl verify reads the PEM file while our verifier reads the DER, so both forms must carry
    // the damage.
    sh("openssl x509 -inform DER -in " + name + ".der -out " + name + ".pem");
  }

  base::Bytes der(const std::string& name) const {
    const auto text = test::read_file(dir_ / (name + ".der"));
    return base::Bytes(text.begin(), text.end());
  }
  std::filesystem::path pem(const std::string& name) const { return dir_ / (name + ".pem"); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Error output is merged into the result. A caller that compares the output exactly, as
  // openssl_accepts does, has to redirect it inside its own command.
  std::string sh(const std::string& command) const {
    return run_command("cd '" + dir_.path().string() + "' && " + command + " 2>&1");
  }

 private:
  test::TempDir dir_{"tarnix-verifier"};
};

// Every certificate the tests use, made once.
const TestPki& pki() {
  // Issued on first use and shared after that. The order of the calls matters: each issuer comes
  // before its leaves, and "good" before the damaged copy made from it.
  static const std::unique_ptr<TestPki> made = [] {
    auto p = std::make_unique<TestPki>();
    p->issue("root", "", kCaExtensions, "20200101000000Z", "20400101000000Z");
    p->issue("inter", "root", kCaExtensions, "20200101000000Z", "20400101000000Z");
    p->issue("stranger_root", "", kCaExtensions, "20200101000000Z", "20400101000000Z");
    p->issue(
        "constrained", "root",
        std::string(kCaExtensions) + "nameConstraints = critical,permitted;DNS:.allowed.test\n",
        "20200101000000Z", "20400101000000Z");
    // The root's signature on this intermediate is an ordinary P-256 one. What the provider
    // refuses is the signature that the 1024-bit key puts on the leaf below it.
    p->issue("weak_inter", "root", kCaExtensions, "20200101000000Z", "20400101000000Z",
             "-newkey rsa:1024");

    p->issue("good", "inter", leaf_extensions("DNS:good.test,DNS:*.wild.test"));
    p->issue("addresses", "inter", leaf_extensions("IP:192.0.2.7,DNS:192.0.2.8,IP:2001:db8::1"));
    // This leaf's period ends two years before kNow and the next one's starts five years after it,
    // so each fails on one end of its validity.
    p->issue("expired", "inter", leaf_extensions("DNS:good.test"), "20220101000000Z",
             "20230101000000Z");
    p->issue("future", "inter", leaf_extensions("DNS:good.test"), "20300101000000Z",
             "20310101000000Z");
    p->issue("stranger", "stranger_root", leaf_extensions("DNS:good.test"));
    p->issue("inside", "constrained", leaf_extensions("DNS:www.allowed.test"));
    // Signed correctly by the constrained CA, though the name lies outside .allowed.test. The
    // constraint alone makes the difference from "inside".
    p->issue("outside", "constrained", leaf_extensions("DNS:www.outside.test"));
    p->issue("client_only", "inter", leaf_extensions("DNS:good.test", "clientAuth"));
    p->issue("no_names", "inter", leaf_extensions(""));
    p->issue("weak_issuer", "weak_inter", leaf_extensions("DNS:good.test"));
    // Has CA:FALSE and is its own issuer, so it can be accepted just where it is itself an anchor.
    p->issue("self_signed", "", leaf_extensions("DNS:self.test"));
    p->damage_signature("good", "bad_signature");
    return p;
  }();
  return *made;
}

std::shared_ptr<const WebPkiServerVerifier> verifier_with_roots(
    const std::vector<std::string>& roots) {
  auto store = std::make_shared<RootCertStore>();
  for (const auto& root : roots)
    EXPECT_TRUE(root_store_add(*store, pki().der(root)));
  // The algorithm table decides which certificate signatures count. It is also what refuses the
  // chain through the 1024-bit intermediate.
  auto verifier = WebPkiServerVerifier::build(store, default_signature_verification_algorithms());
  EXPECT_TRUE(verifier);
  return *verifier;
}

// "" when the chain is accepted, else the error's display text.
std::string our_verdict(const WebPkiServerVerifier& verifier, const std::string& leaf,
                        const std::vector<std::string>& intermediates,
                        const std::string& server_name) {
  // Holds the intermediates alone, in the order given. The leaf is passed separately.
  std::vector<OpaqueBytes> chain;
  for (const auto& name : intermediates)
    chain.push_back(OpaqueBytes::owned(pki().der(name)));
  auto name = ServerName::parse(server_name);
  EXPECT_TRUE(name);
  auto result = verifier.verify_server_cert(pki().der(leaf), chain, *name, {}, kNow);
  // The empty string stands for acceptance, so the result can be compared directly with
  // ChainCase::error.
  return result ? "" : result.error().display();
}

// Trusts root.pem and nothing else from the test PKI, so its answer is comparable with ours when
// the verifier was built from "root" alone.
bool openssl_accepts(const std::string& leaf, const std::vector<std::string>& intermediates,
                     const std::string& server_name) {
  std::string untrusted;
  // Without intermediates the -untrusted option is left out, so a bundle written by an earlier
  // call is not picked up.
  if (!intermediates.empty()) {
    std::string bundle;
    for (const auto& name : intermediates)
      bundle += test::read_file(pki().pem(name));
    // One file name is used for all calls and overwritten each time, so two calls must not
    // overlap.
    test::write_file(pki().dir() / "untrusted.pem", bundle);
    untrusted = " -untrusted untrusted.pem";
  }
  // openssl has separate options for addresses and host names. ServerName makes the choice, so
  // both sides treat the same text as an address.
  const bool ip = ServerName::parse(server_name)->is_ip_address();
  // The output of verify is thrown away and echo prints its exit status, so an accepted chain
  // returns exactly "0" and a newline. Any other status counts as a refusal.
  const auto status =
      pki().sh("openssl verify -CAfile root.pem" + untrusted + " -purpose sslserver -attime " +
               std::to_string(kNow) + (ip ? " -verify_ip " : " -verify_hostname ") + server_name +
               " " + leaf + ".pem >/dev/null 2>&1; echo $?");
  return status == "0\n";
}

struct ChainCase {
  const char* name;
  const char* leaf;
  std::vector<std::string> intermediates;
  const char* server_name;
  const char* error;  // "" when the chain is good
  // openssl verify reaches the other verdict, for a reason the row explains.
  bool openssl_differs = false;
};

TEST(WebPkiServerVerifier, AgreesWithOpensslVerify) {
  // The times in the error texts are Unix seconds. For "expired", 1735689600 - 1672531200 =
  // 63158400, the 731 days from 2023-01-01 to kNow. For "future", 1893456000 - 1735689600 =
  // 157766400, the 1826 days from kNow to 2030-01-01. A changed kNow or leaf period changes these
  // texts too.
  const std::vector<ChainCase> cases = {
      {"good chain", "good", {"inter"}, "good.test", ""},
      {"root sent along", "good", {"inter", "root"}, "good.test", ""},
      {"wildcard covers one label", "good", {"inter"}, "x.wild.test", ""},
      {"wildcard does not cover its base",
       "good",
       {"inter"},
       "wild.test",
       "invalid peer certificate: certificate not valid for name \"wild.test\"; certificate is "
       "only valid for good.test or *.wild.test"},
      {"wrong name",
       "good",
       {"inter"},
       "other.test",
       "invalid peer certificate: certificate not valid for name \"other.test\"; certificate is "
       "only valid for good.test or *.wild.test"},
      {"expired",
       "expired",
       {"inter"},
       "good.test",
       "invalid peer certificate: certificate expired: verification time 1735689600 (UNIX), but "
       "certificate is not valid after 1672531200 (63158400 seconds ago)"},
      {"not yet valid",
       "future",
       {"inter"},
       "good.test",
       "invalid peer certificate: certificate not valid yet: verification time 1735689600 "
       "(UNIX), but certificate is not valid before 1893456000 (157766400 seconds in future)"},
      {"IPv4 address entry", "addresses", {"inter"}, "192.0.2.7", ""},
      {"IPv4 written as a DNS name does not count",
       "addresses",
       {"inter"},
       "192.0.2.8",
       "invalid peer certificate: certificate not valid for name \"192.0.2.8\"; certificate is "
       "only valid for 192.0.2.7, 192.0.2.8 or 2001:db8::1"},
      {"IPv6 address entry", "addresses", {"inter"}, "2001:db8::1", ""},
      {"IPv6 address in another spelling", "addresses", {"inter"}, "2001:DB8:0:0::1", ""},
      {"IPv6 address not presented",
       "addresses",
       {"inter"},
       "2001:db8::2",
       "invalid peer certificate: certificate not valid for name \"2001:db8::2\"; certificate "
       "is only valid for 192.0.2.7, 192.0.2.8 or 2001:db8::1"},
      {"IPv4-mapped IPv6 address is not the IPv4 address",
       "addresses",
       {"inter"},
       "::ffff:192.0.2.7",
       "invalid peer certificate: certificate not valid for name \"::ffff:192.0.2.7\"; "
       "certificate is only valid for 192.0.2.7, 192.0.2.8 or 2001:db8::1"},
      {"unknown issuer", "stranger", {}, "good.test", "invalid peer certificate: UnknownIssuer"},
      {"missing intermediate", "good", {}, "good.test", "invalid peer certificate: UnknownIssuer"},
      {"unrelated intermediate",
       "good",
       {"constrained"},
       "good.test",
       "invalid peer certificate: UnknownIssuer"},
      {"inside the intermediate's name constraints",
       "inside",
       {"constrained"},
       "www.allowed.test",
       ""},
      {"outside the intermediate's name constraints",
       "outside",
       {"constrained"},
       "www.outside.test",
       "invalid peer certificate: Other(OtherError(NameConstraintViolation))"},
      {"bad leaf signature",
       "bad_signature",
       {"inter"},
       "good.test",
       "invalid peer certificate: BadSignature"},
      {"client authentication only",
       "client_only",
       {"inter"},
       "good.test",
       "invalid peer certificate: certificate does not allow extended key usage for server "
       "authentication, allows client authentication"},
      // openssl falls back to the subject's common name when there is no DNS
      // entry; only the subjectAltName counts here.
      {"no subjectAltName",
       "no_names",
       {"inter"},
       "no_names",
       "invalid peer certificate: certificate not valid for name \"no_names\"; certificate is "
       "not valid for any names (according to its subjectAltName extension)",
       true},
      // openssl takes any RSA key; the provider's algorithms want 2048 bits.
      {"issuer key too small for the provider",
       "weak_issuer",
       {"weak_inter"},
       "good.test",
       "invalid peer certificate: BadSignature",
       true},
  };
  // Must name the same single root that openssl_accepts passes as -CAfile, or the two verdicts
  // would answer different questions.
  const auto verifier = verifier_with_roots({"root"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = our_verdict(*verifier, c.leaf, c.intermediates, c.server_name);
    EXPECT_EQ(ours, c.error);
    const bool we_accept = ours.empty();
    // A row marked openssl_differs must get the opposite verdict from openssl, not just any
    // verdict. Should openssl come to agree with us, the row fails and shows that the flag is out
    // of date.
    EXPECT_EQ(openssl_accepts(c.leaf, c.intermediates, c.server_name),
              c.openssl_differs ? !we_accept : we_accept);
  }
}

TEST(WebPkiServerVerifier, AnchorKeepsItsNameConstraints) {
  // The constrained CA trusted directly: its constraints still bind.
  const auto verifier = verifier_with_roots({"constrained"});
  // No intermediates are sent, so the leaf is checked directly against the anchor. The limits can
  // then come just from the constraints stored with that anchor.
  EXPECT_EQ(our_verdict(*verifier, "inside", {}, "www.allowed.test"), "");
  EXPECT_EQ(our_verdict(*verifier, "outside", {}, "www.outside.test"),
            "invalid peer certificate: Other(OtherError(NameConstraintViolation))");
}

TEST(WebPkiServerVerifier, AnyAnchorOfTheStoreEndsAPath) {
  // The anchor that "good" needs is second in the store, so the search has to go on past one that
  // does not fit.
  const auto verifier = verifier_with_roots({"stranger_root", "root"});
  EXPECT_EQ(our_verdict(*verifier, "stranger", {}, "good.test"), "");
  EXPECT_EQ(our_verdict(*verifier, "good", {"inter"}, "good.test"), "");
  // The intermediate trusted by itself is enough.
  EXPECT_EQ(our_verdict(*verifier_with_roots({"inter"}), "good", {}, "good.test"), "");
  // So is a self-signed server certificate chosen as an anchor.
  EXPECT_EQ(our_verdict(*verifier_with_roots({"self_signed"}), "self_signed", {}, "self.test"), "");
  // The same leaf is refused by a store that lacks it, so the acceptance above came from its being
  // an anchor and not from its signing itself.
  EXPECT_EQ(our_verdict(*verifier, "self_signed", {}, "self.test"),
            "invalid peer certificate: UnknownIssuer");
  // Its own validity period still holds: 2027-01-01 is past it.
  auto late = verifier_with_roots({"self_signed"})
                  ->verify_server_cert(pki().der("self_signed"), {},
                                       *ServerName::parse("self.test"), {}, 1798761600);
  ASSERT_FALSE(late);
  // The leaf ends at 2026-01-01, which is 1767225600, and 1798761600 - 1767225600 = 31536000, or
  // 365 days.
  EXPECT_EQ(late.error().display(),
            "invalid peer certificate: certificate expired: verification time 1798761600 (UNIX), "
            "but certificate is not valid after 1767225600 (31536000 seconds ago)");
}

TEST(WebPkiServerVerifier, MalformedCertificatesAreBadEncoding) {
  const auto verifier = verifier_with_roots({"root"});
  auto name = *ServerName::parse("good.test");
  auto truncated = pki().der("good");
  // With one byte gone the outer length runs past the end of the data. The next case is the
  // reverse, with one byte left over after a complete certificate.
  truncated.resize(truncated.size() - 1);
  auto trailing = pki().der("good");
  trailing.push_back(0);
  const OpaqueBytes bad_intermediate[] = {OpaqueBytes::owned(truncated)};

  // No intermediate is sent, and a well-formed "good" would get UnknownIssuer here. Getting
  // BadEncoding shows that a leaf's encoding fault is reported ahead of a missing issuer.
  for (const auto& leaf : {truncated, trailing, base::Bytes{0x30, 0x00}}) {
    auto result = verifier->verify_server_cert(leaf, {}, name, {}, kNow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "invalid peer certificate: BadEncoding");
  }
  // The leaf is in order this time. An unreadable intermediate fails the whole call and is not
  // skipped, since skipping it would end in UnknownIssuer.
  auto result = verifier->verify_server_cert(pki().der("good"), bad_intermediate, name, {}, kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid peer certificate: BadEncoding");
}

TEST(WebPkiServerVerifier, EmptyStoreBuildsNothing) {
  // An empty store is reported when the verifier is built, not later as a refusal of each chain.
  auto built = WebPkiServerVerifier::build(std::make_shared<RootCertStore>(),
                                           default_signature_verification_algorithms());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), VerifierBuilderError::NoRootAnchors);
  EXPECT_EQ(display(built.error()), "no root trust anchors were provided");
}

TEST(WebPkiServerVerifier, HandshakeSignaturesUseTheProvidersTable) {
  const auto verifier = verifier_with_roots({"root"});
  const auto& table = default_signature_verification_algorithms();
  // The schemes offered to the peer must follow from the table used for checking, so that no
  // scheme is offered that the table cannot verify.
  EXPECT_EQ(verifier->supported_verify_schemes(), verifiable_signature_schemes(table));
  EXPECT_FALSE(verifier->requires_raw_public_keys());
  EXPECT_FALSE(verifier->root_hint_subjects());

  const std::string message = "server key exchange parameters";
  // The file must hold exactly the bytes of message, with no newline added, because openssl signs
  // the file and the verifier is given the string.
  test::write_file(pki().dir() / "message", message);
  // good.key is a P-256 key, so with -sha256 the result fits ECDSA_NISTP256_SHA256, the scheme
  // named below.
  pki().sh("openssl dgst -sha256 -sign good.key -out message.sig message");
  const auto signature = test::read_file(pki().dir() / "message.sig");
  const base::Bytes sig(signature.begin(), signature.end());

  const auto leaf = pki().der("good");
  const DigitallySigned signed_content{SignatureScheme::ECDSA_NISTP256_SHA256, sig};
  // Both calls take the signed message as it is, so one signature serves for the two protocol
  // versions.
  EXPECT_TRUE(verifier->verify_tls12_signature(base::as_bytes(message), leaf, signed_content));
  EXPECT_TRUE(verifier->verify_tls13_signature(base::as_bytes(message), leaf, signed_content));

  auto wrong = verifier->verify_tls13_signature(base::as_bytes("other"), leaf, signed_content);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "invalid peer certificate: BadSignature");

  // TLS 1.3 does not allow PKCS#1 v1.5 for handshake signatures. The expected error blames the
  // scheme and not the signature, although these bytes are no RSA signature either.
  const DigitallySigned pkcs1{SignatureScheme::RSA_PKCS1_SHA256, sig};
  auto refused = verifier->verify_tls13_signature(base::as_bytes(message), leaf, pkcs1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "peer misbehaved: SignedHandshakeWithUnadvertisedSigScheme");
}

TEST(ServerName, ParsesAddressesAndDnsNames) {
  struct Case {
    const char* text;
    std::optional<std::size_t> address_len;  // nothing for a DNS name
    const char* shown;                       // "" when refused
  };
  // An address is shown in canonical form, so "2001:DB8:0:0::1" becomes "2001:db8::1". The
  // IPv4-mapped one keeps its 16 bytes and is not reduced to 4, which is why it cannot match an
  // IPv4 entry in a certificate.
  const Case cases[] = {
      {"good.test", std::nullopt, "good.test"}, {"192.0.2.7", 4, "192.0.2.7"},
      {"2001:DB8:0:0::1", 16, "2001:db8::1"},   {"::ffff:192.0.2.7", 16, "::ffff:192.0.2.7"},
      {"not a name", std::nullopt, ""},         {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto name = ServerName::parse(c.text);
    // An empty shown marks text that must be refused. The loop moves on here because there is no
    // name to inspect.
    if (*c.shown == '\0') {
      EXPECT_FALSE(name);
      continue;
    }
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), c.shown);
    EXPECT_EQ(name->is_ip_address(), c.address_len.has_value());
    if (c.address_len) {
      EXPECT_EQ(name->ip_address().size(), *c.address_len);
    }
  }
}

}  // namespace
}  // namespace tarnix::tls
