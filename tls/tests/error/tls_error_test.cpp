// The display and debug texts of the TLS client's error, every kind and the
// detail forms whose wording is easy to get wrong, from one table.

#include "tls/error/tls_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::tls {
namespace {

// A foreign error as a verifier or key loader would hand it over.
class TextError : public ErrorObject {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  // The plain text stands alone here while debug() wraps it in the type name, so a row shows which
  // of the two an enclosing error used: "other error: key loader failed" comes from display(),
  // "Other(OtherError(TextError(key loader failed)))" from debug().
  std::string display() const override { return text_; }
  std::string debug() const override { return "TextError(" + text_ + ")"; }

 private:
  std::string text_;
};

using CT = ContentType;
using HT = HandshakeType;
using Cert = PeerCertificateError;
using Crl = RevocationListError;

// One row of the table: an error built by its factory and the exact texts expected from it. There
// is no separate row name; the debug text serves as one in failure messages.
struct Case {
  TlsError error;
  // Both expected texts are views that own nothing. The rows point them at string literals, which
  // live as long as the program; a view of a temporary std::string would dangle once the array is
  // built.
  std::string_view display;
  std::string_view debug;
};

// Both texts are compared in full, so punctuation and spacing count as much as wording. The kinds
// seen along the way are collected, and a kind without a row fails the count at the end. A new
// kind therefore needs a row here.
TEST(TlsErrorTexts, EveryKindAndDetailForm) {
  // One foreign error is reused in three rows: inside a certificate error, inside a revocation
  // list error and directly as the top-level error. The first two show its debug text even in
  // their display form, the last shows its display text.
  const auto other = make_other_error<TextError>("key loader failed");
  // Relative times are differences of the two stamps: 500 - 400 gives "100 seconds ago", 530 - 500
  // gives "30 seconds in future", 1000 - 1 gives "999 seconds ago". A number cast to an enum
  // prints its name when there is one, so alert 112 reads UnrecognisedName, while 200 has none and
  // appears as 0xc8. Two list entries are joined by "or", three as "a, b or c", and an empty list
  // of names gets a sentence of its own.
  const Case cases[] = {
      {TlsError::inappropriate_message({CT::Handshake, CT::ApplicationData}, CT::ChangeCipherSpec),
       "received unexpected message: got ChangeCipherSpec when expecting Handshake or "
       "ApplicationData",
       "InappropriateMessage { expect_types: [Handshake, ApplicationData], got_type: "
       "ChangeCipherSpec }"},
      {TlsError::inappropriate_handshake_message({HT::Certificate, HT::CertificateRequest},
                                                 HT::ServerHelloDone),
       "received unexpected handshake message: got ServerHelloDone when expecting Certificate or "
       "CertificateRequest",
       "InappropriateHandshakeMessage { expect_types: [Certificate, CertificateRequest], "
       "got_type: ServerHelloDone }"},
      // A type we have no name for keeps its number.
      {TlsError::inappropriate_handshake_message({HT::Finished}, static_cast<HT>(0x30)),
       "received unexpected handshake message: got HandshakeType(0x30) when expecting Finished",
       "InappropriateHandshakeMessage { expect_types: [Finished], got_type: HandshakeType(0x30) "
       "}"},
      {TlsError::invalid_encrypted_client_hello(EchError::NoCompatibleConfig),
       "encrypted client hello failure: NoCompatibleConfig",
       "InvalidEncryptedClientHello(NoCompatibleConfig)"},
      {TlsError::invalid_message(InvalidMessage::missing_data("u24")),
       R"(received corrupt message of type MissingData("u24"))",
       R"(InvalidMessage(MissingData("u24")))"},
      {TlsError::no_certificates_presented(), "peer sent no certificates",
       "NoCertificatesPresented"},
      {TlsError::unsupported_name_type(), "presented server name type wasn't supported",
       "UnsupportedNameType"},
      {TlsError::decrypt_error(), "cannot decrypt peer's message", "DecryptError"},
      {TlsError::encrypt_error(), "cannot encrypt message", "EncryptError"},
      {TlsError::peer_incompatible(PeerIncompatible::Kind::NoCipherSuitesInCommon),
       "peer is incompatible: NoCipherSuitesInCommon", "PeerIncompatible(NoCipherSuitesInCommon)"},
      {TlsError::peer_incompatible(
           PeerIncompatible::server_rejected_encrypted_client_hello(std::nullopt)),
       "peer is incompatible: ServerRejectedEncryptedClientHello(None)",
       "PeerIncompatible(ServerRejectedEncryptedClientHello(None))"},
      {TlsError::peer_incompatible(PeerIncompatible::server_rejected_encrypted_client_hello(
           EchConfigList{UnknownEchConfig{static_cast<EchVersion>(0xfe0e), {0x01, 0x02}}})),
       "peer is incompatible: ServerRejectedEncryptedClientHello(Some([Unknown { version: "
       "EchVersion(0xfe0e), contents: 0102 }]))",
       "PeerIncompatible(ServerRejectedEncryptedClientHello(Some([Unknown { version: "
       "EchVersion(0xfe0e), contents: 0102 }])))"},
      {TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedApplicationProtocol),
       "peer misbehaved: SelectedUnofferedApplicationProtocol",
       "PeerMisbehaved(SelectedUnofferedApplicationProtocol)"},
      {TlsError::alert_received(AlertDescription::UnexpectedMessage),
       "received fatal alert: UnexpectedMessage", "AlertReceived(UnexpectedMessage)"},
      {TlsError::alert_received(static_cast<AlertDescription>(112)),
       "received fatal alert: UnrecognisedName", "AlertReceived(UnrecognisedName)"},
      {TlsError::alert_received(static_cast<AlertDescription>(200)),
       "received fatal alert: AlertDescription(0xc8)", "AlertReceived(AlertDescription(0xc8))"},
      {TlsError::invalid_certificate(Cert::Kind::UnknownIssuer),
       "invalid peer certificate: UnknownIssuer", "InvalidCertificate(UnknownIssuer)"},
      {TlsError::invalid_certificate(Cert::expired_context(500, 400)),
       "invalid peer certificate: certificate expired: verification time 500 (UNIX), but "
       "certificate is not valid after 400 (100 seconds ago)",
       "InvalidCertificate(ExpiredContext { time: 500, not_after: 400 })"},
      {TlsError::invalid_certificate(Cert::not_valid_yet_context(500, 530)),
       "invalid peer certificate: certificate not valid yet: verification time 500 (UNIX), but "
       "certificate is not valid before 530 (30 seconds in future)",
       "InvalidCertificate(NotValidYetContext { time: 500, not_before: 530 })"},
      {TlsError::invalid_certificate(Cert::expired_revocation_list_context(1000, 1)),
       "invalid peer certificate: certificate revocation list expired: verification time 1000 "
       "(UNIX), but CRL is not valid after 1 (999 seconds ago)",
       "InvalidCertificate(ExpiredRevocationListContext { time: 1000, next_update: 1 })"},
      {TlsError::invalid_certificate(
           Cert::not_valid_for_name_context("example.com", {"a.test", "b.test", "c.test"})),
       "invalid peer certificate: certificate not valid for name \"example.com\"; certificate is "
       "only valid for a.test, b.test or c.test",
       "InvalidCertificate(NotValidForNameContext { expected: \"example.com\", presented: "
       "[\"a.test\", \"b.test\", \"c.test\"] })"},
      {TlsError::invalid_certificate(Cert::not_valid_for_name_context("10.0.0.1", {"a.test"})),
       "invalid peer certificate: certificate not valid for name \"10.0.0.1\"; certificate is "
       "only valid for a.test",
       "InvalidCertificate(NotValidForNameContext { expected: \"10.0.0.1\", presented: "
       "[\"a.test\"] })"},
      // The expected name is escaped; the presented ones are shown as they are.
      {TlsError::invalid_certificate(Cert::not_valid_for_name_context("a\"b", {})),
       "invalid peer certificate: certificate not valid for name \"a\\\"b\"; certificate is not "
       "valid for any names (according to its subjectAltName extension)",
       "InvalidCertificate(NotValidForNameContext { expected: \"a\\\"b\", presented: [] })"},
      {TlsError::invalid_certificate(
           Cert::invalid_purpose_context(ExtendedKeyUsage::server_auth(),
                                         {ExtendedKeyUsage::client_auth(),
                                          ExtendedKeyUsage::other({1, 3, 6, 1, 5, 5, 7, 3, 3})})),
       "invalid peer certificate: certificate does not allow extended key usage for server "
       "authentication, allows client authentication, 1, 3, 6, 1, 5, 5, 7, 3, 3",
       "InvalidCertificate(InvalidPurposeContext { required: ServerAuth, presented: [ClientAuth, "
       "Other([1, 3, 6, 1, 5, 5, 7, 3, 3])] })"},
      // Without a sentence of its own a detail form shows its debug text.
      {TlsError::invalid_certificate(Cert::unsupported_signature_algorithm_context(
           {{0x2a, 0x86, 0x48}, {{0x2b, 0x65, 0x70}, {0x2a, 0x86, 0x48, 0xce}}})),
       "invalid peer certificate: UnsupportedSignatureAlgorithmContext { signature_algorithm_id: "
       "2a8648, supported_algorithms: [2b6570, 2a8648ce] }",
       "InvalidCertificate(UnsupportedSignatureAlgorithmContext { signature_algorithm_id: "
       "2a8648, supported_algorithms: [2b6570, 2a8648ce] })"},
      {TlsError::invalid_certificate(Cert::other(other)),
       "invalid peer certificate: Other(OtherError(TextError(key loader failed)))",
       "InvalidCertificate(Other(OtherError(TextError(key loader failed))))"},
      {TlsError::invalid_cert_revocation_list(Crl::Kind::IssuerInvalidForCrl),
       "invalid certificate revocation list: IssuerInvalidForCrl",
       "InvalidCertRevocationList(IssuerInvalidForCrl)"},
      {TlsError::invalid_cert_revocation_list(
           Crl::unsupported_signature_algorithm_for_public_key_context({{0x01}, {0xff, 0x00}})),
       "invalid certificate revocation list: UnsupportedSignatureAlgorithmForPublicKeyContext { "
       "signature_algorithm_id: 01, public_key_algorithm_id: ff00 }",
       "InvalidCertRevocationList(UnsupportedSignatureAlgorithmForPublicKeyContext { "
       "signature_algorithm_id: 01, public_key_algorithm_id: ff00 })"},
      {TlsError::invalid_cert_revocation_list(Crl::other(other)),
       "invalid certificate revocation list: Other(OtherError(TextError(key loader failed)))",
       "InvalidCertRevocationList(Other(OtherError(TextError(key loader failed))))"},
      {TlsError::general("bad \"state\"\n"), "unexpected error: bad \"state\"\n",
       R"(General("bad \"state\"\n"))"},
      {TlsError::failed_to_get_current_time(), "failed to get current time",
       "FailedToGetCurrentTime"},
      {TlsError::failed_to_get_random_bytes(), "failed to get random bytes",
       "FailedToGetRandomBytes"},
      {TlsError::handshake_not_complete(), "handshake not complete", "HandshakeNotComplete"},
      {TlsError::peer_sent_oversized_record(), "peer sent excess record size",
       "PeerSentOversizedRecord"},
      {TlsError::no_application_protocol(), "peer doesn't support any known protocol",
       "NoApplicationProtocol"},
      {TlsError::bad_max_fragment_size(), "the supplied max_fragment_size was too small or large",
       "BadMaxFragmentSize"},
      {TlsError::inconsistent_keys(InconsistentKeys::KeyMismatch),
       "keys may not be consistent: KeyMismatch", "InconsistentKeys(KeyMismatch)"},
      {TlsError::other(other), "other error: key loader failed",
       "Other(OtherError(TextError(key loader failed)))"},
  };
  // A set, because several rows share a kind: the many certificate rows, for example, count once.
  std::set<TlsError::Kind> kinds;
  for (const auto& c : cases) {
    // Names the row by its expected debug text when a check below fails. The checks are EXPECTs,
    // so one wrong row does not hide the rows after it.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The kind is read from the error itself, not from the table, so a factory that sets the wrong
    // kind leaves a gap in the set.
    kinds.insert(c.error.kind());
  }
  // This relies on the enumerators running from 0 without gaps and on Other being the last. The
  // rows cover 22 kinds, so Other has to be 21. A kind inserted before Other raises the right-hand
  // side by one and fails here until a row for it exists; one placed after Other would go
  // unnoticed, so Other must stay at the end.
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(TlsError::Kind::Other) + 1);
}

// The reason tables are long lists in a fixed order: a dropped or doubled line
// shifts every name after it.
TEST(TlsErrorTexts, ReasonNamesKeepTheirOrder) {
  // Pins the last reason by number, which also fixes the upper bound of the loop below. When a
  // reason is added or removed, this number, the loop bound and the set size change together.
  EXPECT_EQ(static_cast<int>(PeerMisbehaved::UnsolicitedEchExtension), 74);
  // An empty initialiser gives an enum the value 0, so this checks the first name in the list
  // without spelling its enumerator.
  EXPECT_EQ(debug_name(PeerMisbehaved{}), "AttemptedDowngradeToTls12WhenTls13IsSupported");
  // A sample that is neither first nor last: a shift that starts after the first entry and is
  // evened out before the last can still show up here.
  EXPECT_EQ(debug_name(PeerMisbehaved::KeyEpochWithPendingFragment), "KeyEpochWithPendingFragment");
  EXPECT_EQ(debug_name(PeerMisbehaved::UnsolicitedEchExtension), "UnsolicitedEchExtension");
  // The set compares views by their characters, not by address, so two reasons with the same text
  // collapse into one entry.
  std::set<std::string_view> misbehaved;
  // The bound is inclusive: 0 to 74 makes 75 values.
  for (int i = 0; i <= 74; ++i)
    misbehaved.insert(debug_name(static_cast<PeerMisbehaved>(i)));
  // With 75 values in, anything below 75 means that at least two of them share a name, as happens
  // when a line is doubled.
  EXPECT_EQ(misbehaved.size(), 75u);

  using PI = PeerIncompatible::Kind;
  // The same pattern for the incompatibility reasons: the last one is 21, so the loop below visits
  // 22 values, and all of these numbers move together when a reason is added.
  EXPECT_EQ(static_cast<int>(PI::ServerRejectedEncryptedClientHello), 21);
  // Value 0 again, the head of the list.
  EXPECT_EQ(PeerIncompatible::name(PI{}), "EcPointsExtensionRequired");
  EXPECT_EQ(PeerIncompatible::name(PI::UnsolicitedCertificateTypeExtension),
            "UnsolicitedCertificateTypeExtension");
  // This reason carries a payload inside an error, yet name() works on the kind alone and returns
  // the bare word. The "(None)" or "(Some(...))" seen in the table above is added elsewhere.
  EXPECT_EQ(PeerIncompatible::name(PI::ServerRejectedEncryptedClientHello),
            "ServerRejectedEncryptedClientHello");
  std::set<std::string_view> incompatible;
  for (int i = 0; i <= 21; ++i)
    incompatible.insert(PeerIncompatible::name(static_cast<PI>(i)));
  EXPECT_EQ(incompatible.size(), 22u);
}

// Equality of errors that wrap a foreign object goes by the identity of that object, not by its
// texts. The clone must therefore keep pointing at the same object, or it would no longer equal
// its original.
TEST(TlsError, CopiesOwnTheirPartsAndShareTheOtherObject) {
  // Kept in a variable so that the object's address can still be compared after the error has been
  // built from it and cloned.
  const auto shared = make_other_error<TextError>("x");
  const TlsError original = TlsError::other(shared);
  // Copying goes through a named function, and the result has to equal the original in kind and
  // payload.
  const TlsError copy = clone_tls_error(original);
  EXPECT_EQ(copy, original);
  // Checks the sharing directly: both sides must yield the same object. The pointer from get_if is
  // used unchecked because the clone was just found equal to an OtherError.
  EXPECT_EQ(copy.get_if<OtherError>()->object(), shared.object());
  // The same texts in a different object are a different error.
  EXPECT_NE(TlsError::other(make_other_error<TextError>("x")), original);

  // Payloads take part in the comparison.
  EXPECT_NE(TlsError::inappropriate_message({CT::Handshake}, CT::Alert),
            TlsError::inappropriate_message({CT::Handshake, CT::Alert}, CT::Alert));
  // Two errors of the same kind still differ when their text differs, so callers can compare
  // against a full expected error and not only its kind.
  EXPECT_NE(TlsError::general("a"), TlsError::general("b"));
}

}  // namespace
}  // namespace tarnix::tls
