/*
 * Gives each PeerMisbehaved reason its name as text. The names sit in one table indexed by the
 * enum's numeric value, so a lookup is a single array access without a search or a switch. This
 * works only while the table and the enum list the same reasons in the same order. A compile-time
 * check compares their sizes, but the order has to be kept by hand.
 */
#include <iterator>

#include "tls/error/reasons.hpp"

namespace tarnix::tls {
namespace {

// In declaration order.
constexpr std::string_view kNames[] = {
    "AttemptedDowngradeToTls12WhenTls13IsSupported",
    "BadCertChainExtensions",
    "DisallowedEncryptedExtension",
    "DuplicateClientHelloExtensions",
    "DuplicateEncryptedExtensions",
    "DuplicateHelloRetryRequestExtensions",
    "DuplicateNewSessionTicketExtensions",
    "DuplicateServerHelloExtensions",
    "DuplicateServerNameTypes",
    "EarlyDataAttemptedInSecondClientHello",
    "EarlyDataExtensionWithoutResumption",
    "EarlyDataOfferedWithVariedCipherSuite",
    "HandshakeHashVariedAfterRetry",
    "IllegalHelloRetryRequestWithEmptyCookie",
    "IllegalHelloRetryRequestWithNoChanges",
    "IllegalHelloRetryRequestWithOfferedGroup",
    "IllegalHelloRetryRequestWithUnofferedCipherSuite",
    "IllegalHelloRetryRequestWithUnofferedNamedGroup",
    "IllegalHelloRetryRequestWithUnsupportedVersion",
    "IllegalHelloRetryRequestWithWrongSessionId",
    "IllegalHelloRetryRequestWithInvalidEch",
    "IllegalMiddleboxChangeCipherSpec",
    "IllegalTlsInnerPlaintext",
    "IncorrectBinder",
    "InvalidCertCompression",
    "InvalidMaxEarlyDataSize",
    "InvalidKeyShare",
    "KeyEpochWithPendingFragment",
    "KeyUpdateReceivedInQuicConnection",
    "MessageInterleavedWithHandshakeMessage",
    "MissingBinderInPskExtension",
    "MissingKeyShare",
    "MissingPskModesExtension",
    "MissingQuicTransportParameters",
    "OfferedDuplicateCertificateCompressions",
    "OfferedDuplicateKeyShares",
    "OfferedEarlyDataWithOldProtocolVersion",
    "OfferedEmptyApplicationProtocol",
    "OfferedIncorrectCompressions",
    "PskExtensionMustBeLast",
    "PskExtensionWithMismatchedIdsAndBinders",
    "RefusedToFollowHelloRetryRequest",
    "RejectedEarlyDataInterleavedWithHandshakeMessage",
    "ResumptionAttemptedWithVariedEms",
    "ResumptionOfferedWithVariedCipherSuite",
    "ResumptionOfferedWithVariedEms",
    "ResumptionOfferedWithIncompatibleCipherSuite",
    "SelectedDifferentCipherSuiteAfterRetry",
    "SelectedInvalidPsk",
    "SelectedTls12UsingTls13VersionExtension",
    "SelectedUnofferedApplicationProtocol",
    "SelectedUnofferedCertCompression",
    "SelectedUnofferedCipherSuite",
    "SelectedUnofferedCompression",
    "SelectedUnofferedKxGroup",
    "SelectedUnofferedPsk",
    "SelectedUnusableCipherSuiteForVersion",
    "ServerEchoedCompatibilitySessionId",
    "ServerHelloMustOfferUncompressedEcPoints",
    "ServerNameDifferedOnRetry",
    "ServerNameMustContainOneHostName",
    "SignedKxWithWrongAlgorithm",
    "SignedHandshakeWithUnadvertisedSigScheme",
    "TooManyEmptyFragments",
    "TooManyKeyUpdateRequests",
    "TooManyRenegotiationRequests",
    "TooManyWarningAlertsReceived",
    "TooMuchEarlyDataReceived",
    "UnexpectedCleartextExtension",
    "UnsolicitedCertExtension",
    "UnsolicitedEncryptedExtension",
    "UnsolicitedSctList",
    "UnsolicitedServerHelloExtension",
    "WrongGroupForKeyShare",
    "UnsolicitedEchExtension",
};
// Values start at 0, so the last one plus 1 must equal the number of names. A reason inserted in
// the middle of the enum needs its name at the same position in the table; a name put elsewhere
// would pass this check and shift the texts in between. A reason added at the end also has to
// replace UnsolicitedEchExtension here, because the check measures the enum by the enumerator it
// names.
static_assert(std::size(kNames) ==
              static_cast<std::size_t>(PeerMisbehaved::UnsolicitedEchExtension) + 1);

}  // namespace

std::string_view debug_name(PeerMisbehaved reason) {
  // The value is used as an index without a range check, so it must be a declared enumerator:
  // value 0 gives the first name and value 2 gives "DisallowedEncryptedExtension". The view points
  // at a string literal, so it stays valid for the whole run and the caller has nothing to free.
  return kNames[static_cast<std::size_t>(reason)];
}

}  // namespace tarnix::tls
