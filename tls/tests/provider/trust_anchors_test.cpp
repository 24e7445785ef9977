// Trust anchors taken from certificates that the openssl command made, with
// the subject, key and name constraints checked against what openssl's own
// tools read from the same bytes.
#include "tls/provider/trust_anchors.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace tarnix::tls {
namespace {

using tarnix::test::run_command;

base::Bytes bytes_of(const std::string& text) {
  return base::Bytes(text.begin(), text.end());
}

base::Bytes from_hex(const std::string& hex) {
  base::Bytes out;
  // Two digits make one byte, so "3045" gives 0x30 0x45. The bound i + 1 < size() leaves out an
  // odd last digit, and a pair such as "zz" makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The constructor issues the certificates, and the accessors read them back from the same
// directory. They are const but may still run openssl there, and spki() also writes a file. A name
// passed in must be one of root, nc or v1.
class Certificates {
 public:
  Certificates() {
    // A version 3 root, a version 3 CA with name constraints, and a version 1
    // certificate (openssl x509 -req without extensions).
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key "
       "-out root.pem -subj '/C=DE/O=Anchor Test/CN=Root' -days 30");
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout nc.key "
       "-out nc.pem -subj '/CN=Constrained' -days 30 -addext "
       "'nameConstraints=critical,permitted;DNS:.allowed.test,excluded;IP:10.0.0.0/255.0.0.0'");
    sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout v1.key "
       "-out v1.csr -subj '/CN=Version One'");
    sh("openssl x509 -req -in v1.csr -signkey v1.key -out v1.pem -days 30");
    // The store is given the DER form. The PEM files stay because spki() and text() read them.
    for (const char* name : {"root", "nc", "v1"})
      sh(std::string("openssl x509 -in ") + name + ".pem -outform DER -out " + name + ".der");
  }

  base::Bytes der(const std::string& name) const {
    return bytes_of(test::read_file(dir_ / (name + ".der")));
  }
  std::string text(const std::string& file) const { return test::read_file(dir_ / file); }

  // The SubjectPublicKeyInfo as `openssl pkey` writes it.
  base::Bytes spki(const std::string& name) const {
    // x509 prints the key as PEM and pkey turns it into DER. The result starts with the outer
    // SEQUENCE header, while subject() returns contents without a header.
    sh("openssl x509 -in " + name + ".pem -pubkey -noout | openssl pkey -pubin -outform DER -out " +
       name + ".spki");
    return bytes_of(test::read_file(dir_ / (name + ".spki")));
  }

  // The subject Name's contents, located by `openssl asn1parse`: the TBS
  // fields are the elements at depth 2, the subject the fifth after the
  // serial.
  base::Bytes subject(const std::string& name, bool version1) const {
    std::istringstream lines(sh("openssl asn1parse -inform DER -in " + name + ".der"));
    std::vector<std::pair<std::size_t, std::size_t>> fields;  // contents offset, length
    for (std::string line; std::getline(lines, line);) {
      unsigned offset = 0, depth = 0, header = 0, length = 0;
      // A line such as "92:d=2 hl=2 l= 13 cons: SEQUENCE" gives the pair (94, 13): the contents
      // start after the two header bytes. Lines that do not yield all four numbers are skipped.
      if (std::sscanf(line.c_str(), "%u:d=%u hl=%u l=%u", &offset, &depth, &header, &length) == 4 &&
          depth == 2)
        fields.emplace_back(offset + header, length);
    }
    // In a version 3 certificate the depth-2 elements begin with version, serial, algorithm,
    // issuer, validity and subject, so the subject is at index 5. Version 1 leaves out the version
    // field, which moves it to 4. Elements after the TBS part can also have depth 2, but they come
    // later and do not shift these indexes.
    const auto [at, len] = fields.at(version1 ? 4 : 5);
    const auto all = der(name);
    return base::Bytes(all.begin() + at, all.begin() + at + len);
  }

  // The name-constraints extension's value as `openssl asn1parse` dumps it.
  base::Bytes name_constraints(const std::string& name) const {
    // The constraints are marked critical, so a BOOLEAN line stands between the extension's name
    // and its OCTET STRING. That is why grep takes two lines after the match.
    const auto dump = sh("openssl asn1parse -inform DER -in " + name +
                         ".der | grep -A2 'X509v3 Name Constraints' | grep 'OCTET STRING'");
    // The marker "[HEX DUMP]:" is 11 characters long, so the digits start right after it. The next
    // line cuts them at the line end, which from_hex would otherwise try to read as digits.
    const auto hex = dump.substr(dump.find("[HEX DUMP]:") + 11);
    return from_hex(hex.substr(0, hex.find_first_of("\r\n")));
  }

 private:
  std::string sh(const std::string& command) const {
    // Callers parse the returned text, so the error output of the last command in the line is
    // dropped to keep it out of that text.
    return run_command("cd '" + dir_.path().string() + "' && " + command + " 2>/dev/null");
  }

  test::TempDir dir_{"tarnix-anchors"};
};

const Certificates& certificates() {
  // Made on the first call and then shared, so the tests in one process compare against the same
  // keys and openssl issues them once.
  static const std::unique_ptr<Certificates> made = std::make_unique<Certificates>();
  return *made;
}

TEST(TrustAnchor, TakesSubjectKeyAndConstraintsFromTheCertificate) {
  const auto& certs = certificates();
  struct Case {
    const char* name;
    bool version1;
    bool constrained;
  };
  for (const auto& c :
       {Case{"root", false, false}, Case{"nc", false, true}, Case{"v1", true, false}}) {
    SCOPED_TRACE(c.name);
    RootCertStore store;
    // A new store for each row makes front() the anchor that was just added.
    ASSERT_TRUE(root_store_add(store, certs.der(c.name)));
    ASSERT_EQ(store.size(), 1u);
    const auto& anchor = store.anchors().front();
    EXPECT_EQ(anchor.subject, certs.subject(c.name, c.version1));
    EXPECT_EQ(anchor.spki, certs.spki(c.name));
    if (c.constrained) {
      ASSERT_TRUE(anchor.name_constraints);
      EXPECT_EQ(*anchor.name_constraints, certs.name_constraints(c.name));
    } else {
      EXPECT_FALSE(anchor.name_constraints);
    }
  }
}

TEST(TrustAnchor, RefusesWhatIsNotOneCertificate) {
  const auto root = certificates().der("root");
  auto trailing = root;
  trailing.push_back(0x00);
  auto truncated = root;
  // Half the bytes are gone while the outer length still promises the full certificate.
  truncated.resize(truncated.size() / 2);
  auto long_length = root;  // the outer length in a longer form than needed
  long_length.insert(long_length.begin() + 1, 0x83);
  long_length[2] = 0x00;
  struct Case {
    const char* name;
    base::Bytes der;
  };
  const Case cases[] = {
      {"trailing byte", trailing},
      {"truncated", truncated},
      {"not a certificate", bytes_of("hello, world")},
      {"empty", {}},
      {"empty sequence", {0x30, 0x00}},
  };
  // Starting from one good root lets the size check show that a refused input neither adds an
  // anchor nor removes the one already there.
  RootCertStore store;
  ASSERT_TRUE(root_store_add(store, root));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = root_store_add(store, c.der);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(), "invalid peer certificate: BadEncoding");
    EXPECT_EQ(store.size(), 1u);
  }
}

TEST(RootCertStore, KeepsDuplicatesInOrderAndShowsOnlyTheCount) {
  const auto& certs = certificates();
  RootCertStore store;
  EXPECT_EQ(store.debug(), "(0 roots)");
  ASSERT_TRUE(root_store_add(store, certs.der("root")));
  ASSERT_TRUE(root_store_add(store, certs.der("v1")));
  ASSERT_TRUE(root_store_add(store, certs.der("root")));
  ASSERT_EQ(store.size(), 3u);
  // Equality here compares anchors by value: entries 0 and 2 come from separate adds of the same
  // certificate.
  EXPECT_EQ(store.anchors()[0], store.anchors()[2]);
  EXPECT_NE(store.anchors()[0], store.anchors()[1]);
  EXPECT_EQ(store.debug(), "(3 roots)");
}

TEST(BuiltinTrustAnchors, AreTheSystemBundleReadOnce) {
  const std::string bundle = test::read_file("/etc/ssl/certs/ca-certificates.crt");
  std::size_t in_bundle = 0;
  // Counting the BEGIN markers gives the expected number without using the parser under test.
  // Searching on from at + 1 moves past the marker just found.
  for (auto at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++in_bundle;
  ASSERT_GT(in_bundle, 0u);

  const auto& anchors = builtin_trust_anchors();
  EXPECT_EQ(anchors.size(), in_bundle);
  // The same address on a second call shows that the list is kept and not built again.
  EXPECT_EQ(&builtin_trust_anchors(), &anchors);
  for (const auto& anchor : anchors) {
    EXPECT_FALSE(anchor.subject.empty());
    EXPECT_EQ(anchor.spki.at(0), 0x30);
  }
  RootCertStore store;
  store.extend(anchors);
  EXPECT_EQ(store.size(), in_bundle);
}

TEST(TrustAnchorsFromPem, TakesCertificateBlocksInOrderAndSkipsTheRest) {
  const auto& certs = certificates();
  // Four blocks go in: a certificate, a private key, a certificate block whose body is no
  // certificate, and a second certificate. Two anchors must come out, so the bad block is passed
  // over without ending the scan.
  const std::string pem = certs.text("root.pem") + certs.text("root.key") +
                          "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n" +
                          certs.text("nc.pem");
  const auto anchors = trust_anchors_from_pem(pem);
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[0], *trust_anchor_from_der(certs.der("root")));
  EXPECT_EQ(anchors[1], *trust_anchor_from_der(certs.der("nc")));
}

}  // namespace
}  // namespace tarnix::tls
