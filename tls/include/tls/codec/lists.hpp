// The lists of the handshake codec: each list's prefix rule and the error of
// an empty or oversized list, and the readers and writers of the lists that
// the messages share.
#pragma once

#include <vector>

#include "tls/codec/wire_reader.hpp"
#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {

namespace lists {
using Rule = ListPrefix::Rule;
using K = InvalidMessage::Kind;
// The quoted name becomes the error's text, which InvalidMessage keeps as a string_view, so it has
// to stay a literal. An empty list here gives IllegalEmptyList("CipherSuites").
inline constexpr ListPrefix kCipherSuites{Rule::NonEmptyU16,
                                          InvalidMessage::illegal_empty_list("CipherSuites")};
inline constexpr ListPrefix kCompressions{Rule::NonEmptyU8,
                                          InvalidMessage::illegal_empty_list("Compressions")};
inline constexpr ListPrefix kServerNames{Rule::NonEmptyU16,
                                         InvalidMessage::illegal_empty_list("ServerNames")};
inline constexpr ListPrefix kECPointFormats{Rule::NonEmptyU8,
                                            InvalidMessage::illegal_empty_list("ECPointFormats")};
inline constexpr ListPrefix kPskKeyExchangeModes{
    Rule::NonEmptyU8, InvalidMessage::illegal_empty_list("PskKeyExchangeModes")};
// The u8 prefix counts bytes, not items: a version takes two, so 127 versions (254 bytes) is the
// limit.
inline constexpr ListPrefix kProtocolVersions{
    Rule::NonEmptyU8, InvalidMessage::illegal_empty_list("ProtocolVersions")};
inline constexpr ListPrefix kProtocolNames{Rule::NonEmptyU16,
                                           InvalidMessage::illegal_empty_list("ProtocolNames")};
inline constexpr ListPrefix kClientCertificateTypes{
    Rule::NonEmptyU8, InvalidMessage::illegal_empty_list("ClientCertificateTypes")};
inline constexpr ListPrefix kCertificateTypes{
    Rule::NonEmptyU8, InvalidMessage::illegal_empty_list("CertificateTypes")};
// An empty list here has a kind of its own with no text, so code that matches IllegalEmptyList
// does not catch it.
inline constexpr ListPrefix kSignatureSchemes{Rule::NonEmptyU16, K::NoSignatureSchemes};
inline constexpr ListPrefix kCertificateCompressionAlgorithms{
    Rule::NonEmptyU8, InvalidMessage::illegal_empty_list("CertificateCompressionAlgorithms")};
inline constexpr ListPrefix kNamedGroups{Rule::NonEmptyU16,
                                         InvalidMessage::illegal_empty_list("NamedGroups")};
// Extension codes are two bytes wide, so one u8-prefixed list holds at most 127 types.
inline constexpr ListPrefix kExtensionTypes{Rule::NonEmptyU8,
                                            InvalidMessage::illegal_empty_list("ExtensionTypes")};
inline constexpr ListPrefix kPskIdentities{Rule::NonEmptyU16,
                                           InvalidMessage::illegal_empty_list("PskIdentities")};
// Binders pair with PSK identities by position. The two prefixes are checked separately, so equal
// counts must be ensured elsewhere.
inline constexpr ListPrefix kPskBinders{Rule::NonEmptyU16,
                                        InvalidMessage::illegal_empty_list("PskBinders")};
inline constexpr ListPrefix kHpkeSymmetricCipherSuites{
    Rule::NonEmptyU16, InvalidMessage::illegal_empty_list("HpkeSymmetricCipherSuites")};
// Empty is legal here, hence no error is given: a TLS 1.3 client may offer no share and let the
// server name a group in a HelloRetryRequest.
inline constexpr ListPrefix kKeyShares{Rule::AnyU16};
inline constexpr ListPrefix kDistinguishedNames{Rule::AnyU16};
// An empty list is meaningful: the responders are then taken as already known to the server.
inline constexpr ListPrefix kOcspResponderIds{Rule::AnyU16};
// Emptiness is not rejected by this rule, so code that needs a configuration must check for one
// itself.
inline constexpr ListPrefix kEchConfigs{Rule::AnyU16};
// A Certificate message's list (TLS 1.2 chain and TLS 1.3 entries).
inline constexpr ListPrefix kCertificates{Rule::BoundedU24, K::CertificatePayloadTooLarge, 0x10000};
}  // namespace lists

}  // namespace tarnix::tls
