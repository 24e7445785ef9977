// The detail enumerations of the TLS client's error: why encrypted client
// hello failed, why the peer cannot talk to us, how it broke the protocol, and
// why a certificate and key do not belong together. Their debug names are the
// words the error texts show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tls/codec/ech_config.hpp"

namespace tarnix::tls {

enum class EchError : std::uint8_t { InvalidConfigList, NoCompatibleConfig, SniRequired };

enum class InconsistentKeys : std::uint8_t { KeyMismatch, Unknown };

// The declaration order is fixed.
enum class PeerMisbehaved : std::uint8_t {
  AttemptedDowngradeToTls12WhenTls13IsSupported,
  BadCertChainExtensions,
  DisallowedEncryptedExtension,
  DuplicateClientHelloExtensions,
  DuplicateEncryptedExtensions,
  DuplicateHelloRetryRequestExtensions,
  DuplicateNewSessionTicketExtensions,
  DuplicateServerHelloExtensions,
  DuplicateServerNameTypes,
  EarlyDataAttemptedInSecondClientHello,
  EarlyDataExtensionWithoutResumption,
  EarlyDataOfferedWithVariedCipherSuite,
  HandshakeHashVariedAfterRetry,
  IllegalHelloRetryRequestWithEmptyCookie,
  IllegalHelloRetryRequestWithNoChanges,
  IllegalHelloRetryRequestWithOfferedGroup,
  IllegalHelloRetryRequestWithUnofferedCipherSuite,
  IllegalHelloRetryRequestWithUnofferedNamedGroup,
  IllegalHelloRetryRequestWithUnsupportedVersion,
  IllegalHelloRetryRequestWithWrongSessionId,
  IllegalHelloRetryRequestWithInvalidEch,
  IllegalMiddleboxChangeCipherSpec,
  IllegalTlsInnerPlaintext,
  IncorrectBinder,
  InvalidCertCompression,
  InvalidMaxEarlyDataSize,
  InvalidKeyShare,
  KeyEpochWithPendingFragment,
  KeyUpdateReceivedInQuicConnection,
  MessageInterleavedWithHandshakeMessage,
  MissingBinderInPskExtension,
  MissingKeyShare,
  MissingPskModesExtension,
  MissingQuicTransportParameters,
  OfferedDuplicateCertificateCompressions,
  OfferedDuplicateKeyShares,
  OfferedEarlyDataWithOldProtocolVersion,
  OfferedEmptyApplicationProtocol,
  OfferedIncorrectCompressions,
  PskExtensionMustBeLast,
  PskExtensionWithMismatchedIdsAndBinders,
  RefusedToFollowHelloRetryRequest,
  RejectedEarlyDataInterleavedWithHandshakeMessage,
  ResumptionAttemptedWithVariedEms,
  ResumptionOfferedWithVariedCipherSuite,
  ResumptionOfferedWithVariedEms,
  ResumptionOfferedWithIncompatibleCipherSuite,
  SelectedDifferentCipherSuiteAfterRetry,
  SelectedInvalidPsk,
  SelectedTls12UsingTls13VersionExtension,
  SelectedUnofferedApplicationProtocol,
  SelectedUnofferedCertCompression,
  SelectedUnofferedCipherSuite,
  SelectedUnofferedCompression,
  SelectedUnofferedKxGroup,
  SelectedUnofferedPsk,
  SelectedUnusableCipherSuiteForVersion,
  ServerEchoedCompatibilitySessionId,
  ServerHelloMustOfferUncompressedEcPoints,
  ServerNameDifferedOnRetry,
  ServerNameMustContainOneHostName,
  SignedKxWithWrongAlgorithm,
  SignedHandshakeWithUnadvertisedSigScheme,
  TooManyEmptyFragments,
  TooManyKeyUpdateRequests,
  TooManyRenegotiationRequests,
  TooManyWarningAlertsReceived,
  TooMuchEarlyDataReceived,
  UnexpectedCleartextExtension,
  UnsolicitedCertExtension,
  UnsolicitedEncryptedExtension,
  UnsolicitedSctList,
  UnsolicitedServerHelloExtension,
  WrongGroupForKeyShare,
  UnsolicitedEchExtension,
};

std::string_view debug_name(EchError reason);
std::string_view debug_name(InconsistentKeys reason);
std::string_view debug_name(PeerMisbehaved reason);

// Why the peer and our configuration have nothing in common. Only a rejected
// encrypted client hello carries something: the retry configurations the
// server sent, if any.
class PeerIncompatible {
 public:
  // The declaration order is fixed.
  enum class Kind : std::uint8_t {
    EcPointsExtensionRequired,
    ExtendedMasterSecretExtensionRequired,
    IncorrectCertificateTypeExtension,
    KeyShareExtensionRequired,
    NamedGroupsExtensionRequired,
    NoCertificateRequestSignatureSchemesInCommon,
    NoCipherSuitesInCommon,
    NoEcPointFormatsInCommon,
    NoKxGroupsInCommon,
    NoSignatureSchemesInCommon,
    NullCompressionRequired,
    ServerDoesNotSupportTls12Or13,
    ServerSentHelloRetryRequestWithUnknownExtension,
    ServerTlsVersionIsDisabledByOurConfig,
    SignatureAlgorithmsExtensionRequired,
    SupportedVersionsExtensionRequired,
    Tls12NotOffered,
    Tls12NotOfferedOrEnabled,
    Tls13RequiredForQuic,
    UncompressedEcPointsRequired,
    UnsolicitedCertificateTypeExtension,
    ServerRejectedEncryptedClientHello,
  };

  // Any kind; ServerRejectedEncryptedClientHello then carries no retry configurations.
  constexpr PeerIncompatible(Kind kind) : kind_(kind) {}
  static PeerIncompatible server_rejected_encrypted_client_hello(
      std::optional<EchConfigList> retry_configs) {
    PeerIncompatible reason(Kind::ServerRejectedEncryptedClientHello);
    reason.retry_configs_ = std::move(retry_configs);
    return reason;
  }

  Kind kind() const { return kind_; }
  const std::optional<EchConfigList>& retry_configs() const { return retry_configs_; }

  // The kind's name; the rejected hello adds its retry configurations:
  // ServerRejectedEncryptedClientHello(None), ServerRejectedEncryptedClientHello(Some([...])).
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend bool operator==(const PeerIncompatible&, const PeerIncompatible&) = default;

 private:
  Kind kind_;
  std::optional<EchConfigList> retry_configs_;
};

}  // namespace tarnix::tls
