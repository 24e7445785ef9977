/*
 * Turns the numeric codes of the protocol into text for display. Each enum has a table of number
 * and name pairs, built by one macro from the enumerators themselves, and a second macro generates
 * a type_name and a code_name overload over that table. A lookup scans the table and gives no name
 * for a number it does not list. debug_text_of then joins the pieces, printing the name if there
 * is one and otherwise the type with the number in hex. The tables are constants, so there is no
 * state to set up and no order of calls to keep.
 */
#include "tls/codec/codes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace tarnix::tls {
namespace {

// The number is held as a plain unsigned, not as its enum, so one row type and one lookup serve
// enums of different widths. The name views a string literal and so stays valid for the whole run.
struct NamedCode {
  unsigned code;
  std::string_view name;
};

// A row named after the enumerator itself, so the text cannot drift from it.
#define ROW(E, x)                   \
  NamedCode {                       \
    static_cast<unsigned>(E::x), #x \
  }

// A linear scan that returns the first row with the wanted number. If two enumerators of a table
// shared a number, the earlier row would give the name. Row order has no other effect, so rows
// need not be sorted. An empty result means the code has no row, which is normal for values
// received from a peer.
template <class E>
std::optional<std::string_view> find(std::span<const NamedCode> table, E value) {
  // Rows store the enumerator cast to unsigned, while the value goes through to_code first. The
  // match relies on both giving the same number for the same enumerator.
  auto code = static_cast<unsigned>(to_code(value));
  // The std::ranges qualification matters, because this function is itself called find. The
  // projection compares the code member of each row, not the whole row.
  auto it = std::ranges::find(table, code, &NamedCode::code);
  if (it == table.end()) return std::nullopt;
  return it->name;
}

// The table names just the enumerators listed here. An enumerator added to the enum without a row
// still compiles, but it prints as a number until a row is added.
constexpr NamedCode kContentTypes[] = {
    ROW(ContentType, ChangeCipherSpec), ROW(ContentType, Alert),     ROW(ContentType, Handshake),
    ROW(ContentType, ApplicationData),  ROW(ContentType, Heartbeat),
};

// TLS and DTLS versions share one enum, so they share one table, and a DTLS version is named even
// where the code around it deals with TLS.
constexpr NamedCode kProtocolVersions[] = {
    ROW(ProtocolVersion, SSLv2),    ROW(ProtocolVersion, SSLv3),    ROW(ProtocolVersion, TLSv1_0),
    ROW(ProtocolVersion, TLSv1_1),  ROW(ProtocolVersion, TLSv1_2),  ROW(ProtocolVersion, TLSv1_3),
    ROW(ProtocolVersion, DTLSv1_0), ROW(ProtocolVersion, DTLSv1_2), ROW(ProtocolVersion, DTLSv1_3),
};

// HelloRetryRequest has a row of its own although encode_handshake_message writes such a message
// with the ServerHello code. The name therefore shows up for values made inside the program, such
// as the result of handshake_type_of, rather than for the type byte of an encoded retry request.
constexpr NamedCode kHandshakeTypes[] = {
    ROW(HandshakeType, HelloRequest),
    ROW(HandshakeType, ClientHello),
    ROW(HandshakeType, ServerHello),
    ROW(HandshakeType, HelloVerifyRequest),
    ROW(HandshakeType, NewSessionTicket),
    ROW(HandshakeType, EndOfEarlyData),
    ROW(HandshakeType, HelloRetryRequest),
    ROW(HandshakeType, EncryptedExtensions),
    ROW(HandshakeType, Certificate),
    ROW(HandshakeType, ServerKeyExchange),
    ROW(HandshakeType, CertificateRequest),
    ROW(HandshakeType, ServerHelloDone),
    ROW(HandshakeType, CertificateVerify),
    ROW(HandshakeType, ClientKeyExchange),
    ROW(HandshakeType, Finished),
    ROW(HandshakeType, CertificateURL),
    ROW(HandshakeType, CertificateStatus),
    ROW(HandshakeType, KeyUpdate),
    ROW(HandshakeType, CompressedCertificate),
    ROW(HandshakeType, MessageHash),
};

constexpr NamedCode kAlertLevels[] = {ROW(AlertLevel, Warning), ROW(AlertLevel, Fatal)};

// One of these enumerators is called ProtocolVersion, like the enum for versions. The macro
// qualifies it with AlertDescription, so the row takes the alert's number, and its text is the
// bare word without the enum name.
constexpr NamedCode kAlertDescriptions[] = {
    ROW(AlertDescription, CloseNotify),
    ROW(AlertDescription, UnexpectedMessage),
    ROW(AlertDescription, BadRecordMac),
    ROW(AlertDescription, DecryptionFailed),
    ROW(AlertDescription, RecordOverflow),
    ROW(AlertDescription, DecompressionFailure),
    ROW(AlertDescription, HandshakeFailure),
    ROW(AlertDescription, NoCertificate),
    ROW(AlertDescription, BadCertificate),
    ROW(AlertDescription, UnsupportedCertificate),
    ROW(AlertDescription, CertificateRevoked),
    ROW(AlertDescription, CertificateExpired),
    ROW(AlertDescription, CertificateUnknown),
    ROW(AlertDescription, IllegalParameter),
    ROW(AlertDescription, UnknownCA),
    ROW(AlertDescription, AccessDenied),
    ROW(AlertDescription, DecodeError),
    ROW(AlertDescription, DecryptError),
    ROW(AlertDescription, ExportRestriction),
    ROW(AlertDescription, ProtocolVersion),
    ROW(AlertDescription, InsufficientSecurity),
    ROW(AlertDescription, InternalError),
    ROW(AlertDescription, InappropriateFallback),
    ROW(AlertDescription, UserCanceled),
    ROW(AlertDescription, NoRenegotiation),
    ROW(AlertDescription, MissingExtension),
    ROW(AlertDescription, UnsupportedExtension),
    ROW(AlertDescription, CertificateUnobtainable),
    ROW(AlertDescription, UnrecognisedName),
    ROW(AlertDescription, BadCertificateStatusResponse),
    ROW(AlertDescription, BadCertificateHashValue),
    ROW(AlertDescription, UnknownPSKIdentity),
    ROW(AlertDescription, CertificateRequired),
    ROW(AlertDescription, NoApplicationProtocol),
    ROW(AlertDescription, EncryptedClientHelloRequired),
};

// A row here gives an extension a name and nothing more. The list is wider than the set the
// ClientHello reader parses: Padding and SCT, for example, are named here but have no case there,
// so that reader skips their bodies.
constexpr NamedCode kExtensionTypes[] = {
    ROW(ExtensionType, ServerName),
    ROW(ExtensionType, MaxFragmentLength),
    ROW(ExtensionType, ClientCertificateUrl),
    ROW(ExtensionType, TrustedCAKeys),
    ROW(ExtensionType, TruncatedHMAC),
    ROW(ExtensionType, StatusRequest),
    ROW(ExtensionType, UserMapping),
    ROW(ExtensionType, ClientAuthz),
    ROW(ExtensionType, ServerAuthz),
    ROW(ExtensionType, CertificateType),
    ROW(ExtensionType, EllipticCurves),
    ROW(ExtensionType, ECPointFormats),
    ROW(ExtensionType, SRP),
    ROW(ExtensionType, SignatureAlgorithms),
    ROW(ExtensionType, UseSRTP),
    ROW(ExtensionType, Heartbeat),
    ROW(ExtensionType, ALProtocolNegotiation),
    ROW(ExtensionType, SCT),
    ROW(ExtensionType, ClientCertificateType),
    ROW(ExtensionType, ServerCertificateType),
    ROW(ExtensionType, Padding),
    ROW(ExtensionType, ExtendedMasterSecret),
    ROW(ExtensionType, CompressCertificate),
    ROW(ExtensionType, SessionTicket),
    ROW(ExtensionType, PreSharedKey),
    ROW(ExtensionType, EarlyData),
    ROW(ExtensionType, SupportedVersions),
    ROW(ExtensionType, Cookie),
    ROW(ExtensionType, PSKKeyExchangeModes),
    ROW(ExtensionType, TicketEarlyDataInfo),
    ROW(ExtensionType, CertificateAuthorities),
    ROW(ExtensionType, OIDFilters),
    ROW(ExtensionType, PostHandshakeAuth),
    ROW(ExtensionType, SignatureAlgorithmsCert),
    ROW(ExtensionType, KeyShare),
    ROW(ExtensionType, TransportParameters),
    ROW(ExtensionType, TicketRequest),
    ROW(ExtensionType, NextProtocolNegotiation),
    ROW(ExtensionType, ChannelId),
    ROW(ExtensionType, RenegotiationInfo),
    ROW(ExtensionType, TransportParametersDraft),
    ROW(ExtensionType, EncryptedClientHello),
    ROW(ExtensionType, EncryptedClientHelloOuterExtensions),
};

// Names are the enumerator spellings, underscores included, not the names used in the standards.
// Renaming an enumerator changes the printed text too, which matters if something compares or
// searches that text.
constexpr NamedCode kSignatureSchemes[] = {
    ROW(SignatureScheme, RSA_PKCS1_SHA1),
    ROW(SignatureScheme, ECDSA_SHA1_Legacy),
    ROW(SignatureScheme, RSA_PKCS1_SHA256),
    ROW(SignatureScheme, ECDSA_NISTP256_SHA256),
    ROW(SignatureScheme, RSA_PKCS1_SHA384),
    ROW(SignatureScheme, ECDSA_NISTP384_SHA384),
    ROW(SignatureScheme, RSA_PKCS1_SHA512),
    ROW(SignatureScheme, ECDSA_NISTP521_SHA512),
    ROW(SignatureScheme, RSA_PSS_SHA256),
    ROW(SignatureScheme, RSA_PSS_SHA384),
    ROW(SignatureScheme, RSA_PSS_SHA512),
    ROW(SignatureScheme, ED25519),
    ROW(SignatureScheme, ED448),
    ROW(SignatureScheme, ML_DSA_44),
    ROW(SignatureScheme, ML_DSA_65),
    ROW(SignatureScheme, ML_DSA_87),
};

// Upper and lower case follow the enumerators, so secp256r1 and X25519 print in different styles.
// Hybrid groups such as X25519MLKEM768 are single codes with single rows; their parts are not
// looked up separately.
constexpr NamedCode kNamedGroups[] = {
    ROW(NamedGroup, secp256r1),      ROW(NamedGroup, secp384r1),
    ROW(NamedGroup, secp521r1),      ROW(NamedGroup, X25519),
    ROW(NamedGroup, X448),           ROW(NamedGroup, FFDHE2048),
    ROW(NamedGroup, FFDHE3072),      ROW(NamedGroup, FFDHE4096),
    ROW(NamedGroup, FFDHE6144),      ROW(NamedGroup, FFDHE8192),
    ROW(NamedGroup, MLKEM512),       ROW(NamedGroup, MLKEM768),
    ROW(NamedGroup, MLKEM1024),      ROW(NamedGroup, secp256r1MLKEM768),
    ROW(NamedGroup, X25519MLKEM768),
};

constexpr NamedCode kCompressions[] = {ROW(Compression, Null), ROW(Compression, Deflate),
                                       ROW(Compression, LSZ)};
constexpr NamedCode kECPointFormats[] = {ROW(ECPointFormat, Uncompressed),
                                         ROW(ECPointFormat, ANSIX962CompressedPrime),
                                         ROW(ECPointFormat, ANSIX962CompressedChar2)};
constexpr NamedCode kECCurveTypes[] = {
    ROW(ECCurveType, ExplicitPrime), ROW(ECCurveType, ExplicitChar2), ROW(ECCurveType, NamedCurve)};
constexpr NamedCode kPskKeyExchangeModes[] = {ROW(PskKeyExchangeMode, PSK_KE),
                                              ROW(PskKeyExchangeMode, PSK_DHE_KE)};
constexpr NamedCode kKeyUpdateRequests[] = {ROW(KeyUpdateRequest, UpdateNotRequested),
                                            ROW(KeyUpdateRequest, UpdateRequested)};
// A table of one row is still an array, so it converts to the span that find takes in the same way
// as the longer ones.
constexpr NamedCode kCertificateStatusTypes[] = {ROW(CertificateStatusType, OCSP)};
constexpr NamedCode kServerNameTypes[] = {ROW(ServerNameType, HostName)};
constexpr NamedCode kEchClientHelloTypes[] = {ROW(EchClientHelloType, ClientHelloOuter),
                                              ROW(EchClientHelloType, ClientHelloInner)};
constexpr NamedCode kCertificateTypes[] = {ROW(CertificateType, X509),
                                           ROW(CertificateType, RawPublicKey)};
// Separate from kCertificateTypes because the two enums number different things. A number has
// meaning only together with its enum, which is why each enum has its own table instead of sharing
// a large one.
constexpr NamedCode kClientCertificateTypes[] = {
    ROW(ClientCertificateType, RSASign),        ROW(ClientCertificateType, DSSSign),
    ROW(ClientCertificateType, RSAFixedDH),     ROW(ClientCertificateType, DSSFixedDH),
    ROW(ClientCertificateType, RSAEphemeralDH), ROW(ClientCertificateType, DSSEphemeralDH),
    ROW(ClientCertificateType, FortezzaDMS),    ROW(ClientCertificateType, ECDSASign),
    ROW(ClientCertificateType, RSAFixedECDH),   ROW(ClientCertificateType, ECDSAFixedECDH),
};
constexpr NamedCode kCertCompressionAlgorithms[] = {ROW(CertificateCompressionAlgorithm, Zlib),
                                                    ROW(CertificateCompressionAlgorithm, Brotli),
                                                    ROW(CertificateCompressionAlgorithm, Zstd)};
constexpr NamedCode kHpkeKems[] = {
    ROW(HpkeKem, DHKEM_P256_HKDF_SHA256), ROW(HpkeKem, DHKEM_P384_HKDF_SHA384),
    ROW(HpkeKem, DHKEM_P521_HKDF_SHA512), ROW(HpkeKem, DHKEM_X25519_HKDF_SHA256),
    ROW(HpkeKem, DHKEM_X448_HKDF_SHA512),
};
constexpr NamedCode kHpkeKdfs[] = {ROW(HpkeKdf, HKDF_SHA256), ROW(HpkeKdf, HKDF_SHA384),
                                   ROW(HpkeKdf, HKDF_SHA512)};
// EXPORT_ONLY is named like the real ciphers, though hpke_aead_tag_length gives no tag length for
// it.
constexpr NamedCode kHpkeAeads[] = {ROW(HpkeAead, AES_128_GCM), ROW(HpkeAead, AES_256_GCM),
                                    ROW(HpkeAead, CHACHA20_POLY_1305), ROW(HpkeAead, EXPORT_ONLY)};
// V18 is the one configuration version with a name. Any other version prints in the numeric form,
// which is what the debug text of an UnknownEchConfig then shows.
constexpr NamedCode kEchVersions[] = {ROW(EchVersion, V18)};

#undef ROW

}  // namespace

// The enum parameter of type_name is unnamed because it serves only to select the overload. In
// code_name, find deduces E from value, while the table is passed by hand, so a line that pairs an
// enum with the wrong table compiles and gives wrong names.
#define CODE_TYPE(E, table)                            \
  std::string_view type_name(E) {                      \
    return #E;                                         \
  }                                                    \
  std::optional<std::string_view> code_name(E value) { \
    return find(table, value);                         \
  }

// These overloads are defined outside the unnamed namespace and can be called from other files,
// while the tables and find stay private to this one. A new enum needs a table above and a line
// here.
CODE_TYPE(ContentType, kContentTypes)
CODE_TYPE(ProtocolVersion, kProtocolVersions)
CODE_TYPE(HandshakeType, kHandshakeTypes)
CODE_TYPE(AlertLevel, kAlertLevels)
CODE_TYPE(AlertDescription, kAlertDescriptions)
CODE_TYPE(ExtensionType, kExtensionTypes)
CODE_TYPE(SignatureScheme, kSignatureSchemes)
CODE_TYPE(NamedGroup, kNamedGroups)
CODE_TYPE(Compression, kCompressions)
CODE_TYPE(ECPointFormat, kECPointFormats)
CODE_TYPE(ECCurveType, kECCurveTypes)
CODE_TYPE(PskKeyExchangeMode, kPskKeyExchangeModes)
CODE_TYPE(KeyUpdateRequest, kKeyUpdateRequests)
CODE_TYPE(CertificateStatusType, kCertificateStatusTypes)
CODE_TYPE(ServerNameType, kServerNameTypes)
CODE_TYPE(EchClientHelloType, kEchClientHelloTypes)
CODE_TYPE(CertificateType, kCertificateTypes)
CODE_TYPE(ClientCertificateType, kClientCertificateTypes)
CODE_TYPE(CertificateCompressionAlgorithm, kCertCompressionAlgorithms)
CODE_TYPE(HpkeKem, kHpkeKems)
CODE_TYPE(HpkeKdf, kHpkeKdfs)
CODE_TYPE(HpkeAead, kHpkeAeads)
CODE_TYPE(EchVersion, kEchVersions)

#undef CODE_TYPE

// Its names live in cipher_suite_names.cpp: the registry's table is long.
std::string_view type_name(CipherSuite) {
  return "CipherSuite";
}

std::string_view code_name(KeyExchangeAlgorithm algorithm) {
  // A choice of two with no numeric fallback: whatever is not DHE reads as ECDHE. A third
  // algorithm would need its own branch, or it would be printed under the wrong name.
  return algorithm == KeyExchangeAlgorithm::DHE ? "DHE" : "ECDHE";
}

// Takes the three parts already looked up, so it does not depend on the enum. With the type
// NamedGroup, no name and the code 0x1234 it gives NamedGroup(0x1234).
std::string debug_text_of(std::string_view type, std::optional<std::string_view> name,
                          unsigned code) {
  if (name) return std::string(*name);
  // The # flag adds the 0x prefix and no width is set, so small codes are not padded: 10 prints as
  // 0xa.
  return fmt::format("{}({:#x})", type, code);
}

}  // namespace tarnix::tls
