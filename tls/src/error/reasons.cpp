/*
 * Supplies the debug names of several small error enums from tables indexed by enum value, with a
 * size check beside each table. PeerIncompatible goes further, as one of its kinds also shows the
 * retry configs it carries. Order within the tables is not checked by the compiler and must follow
 * the enums.
 */
#include "tls/error/reasons.hpp"

#include <iterator>

namespace tarnix::tls {
namespace {

// In declaration order.
constexpr std::string_view kEchErrorNames[] = {
    "InvalidConfigList",
    "NoCompatibleConfig",
    "SniRequired",
};
// Names the last enumerator, so one added after it has to be put here as well as in the table.
static_assert(std::size(kEchErrorNames) == static_cast<std::size_t>(EchError::SniRequired) + 1);

// In declaration order.
constexpr std::string_view kInconsistentKeysNames[] = {"KeyMismatch", "Unknown"};
static_assert(std::size(kInconsistentKeysNames) ==
              static_cast<std::size_t>(InconsistentKeys::Unknown) + 1);

// In declaration order.
constexpr std::string_view kPeerIncompatibleNames[] = {
    "EcPointsExtensionRequired",
    "ExtendedMasterSecretExtensionRequired",
    "IncorrectCertificateTypeExtension",
    "KeyShareExtensionRequired",
    "NamedGroupsExtensionRequired",
    "NoCertificateRequestSignatureSchemesInCommon",
    "NoCipherSuitesInCommon",
    "NoEcPointFormatsInCommon",
    "NoKxGroupsInCommon",
    "NoSignatureSchemesInCommon",
    "NullCompressionRequired",
    "ServerDoesNotSupportTls12Or13",
    "ServerSentHelloRetryRequestWithUnknownExtension",
    "ServerTlsVersionIsDisabledByOurConfig",
    "SignatureAlgorithmsExtensionRequired",
    "SupportedVersionsExtensionRequired",
    "Tls12NotOffered",
    "Tls12NotOfferedOrEnabled",
    "Tls13RequiredForQuic",
    "UncompressedEcPointsRequired",
    "UnsolicitedCertificateTypeExtension",
    "ServerRejectedEncryptedClientHello",
};
// Only the size is compared; a new kind needs its name at the matching position.
static_assert(std::size(kPeerIncompatibleNames) ==
              static_cast<std::size_t>(PeerIncompatible::Kind::ServerRejectedEncryptedClientHello) +
                  1);

}  // namespace

std::string_view debug_name(EchError reason) {
  return kEchErrorNames[static_cast<std::size_t>(reason)];
}

std::string_view debug_name(InconsistentKeys reason) {
  return kInconsistentKeysNames[static_cast<std::size_t>(reason)];
}

std::string_view PeerIncompatible::name(Kind kind) {
  // Indexes without a range check, so kind must be a declared value.
  return kPeerIncompatibleNames[static_cast<std::size_t>(kind)];
}

std::string PeerIncompatible::debug() const {
  std::string out(name(kind_));
  // Only this kind can carry retry configs, so the others end with the bare name.
  if (kind_ != Kind::ServerRejectedEncryptedClientHello) return out;
  // Absent configs are shown too: the text ends in "(Some(...))" when the server sent some and in
  // "(None)" when it did not.
  if (retry_configs_) return out + "(Some(" + debug_text(*retry_configs_) + "))";
  return out + "(None)";
}

}  // namespace tarnix::tls
