// The code points of TLS messages. Each enumeration has the wire width of its
// field; a value it does not name is still a value of the type (the enum's
// underlying integer holds it), so whatever is decoded encodes back to the same
// bytes, and two values compare equal exactly when their wire codes are equal.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnix::tls {

// The one-byte type at the front of a record. Other values can still be held after a cast from the
// wire, so a switch over this type needs a path for values outside the list.
enum class ContentType : std::uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
  Heartbeat = 24,
};

// Numeric order is not version order across the whole list: DTLS codes count down, so DTLSv1_3
// (0xFEFC) is less than DTLSv1_0 (0xFEFF), and both are greater than TLSv1_3 (0x0304). Compare
// with < only among the TLS values.
enum class ProtocolVersion : std::uint16_t {
  SSLv2 = 0x0002,
  SSLv3 = 0x0300,
  TLSv1_0 = 0x0301,
  TLSv1_1 = 0x0302,
  TLSv1_2 = 0x0303,
  TLSv1_3 = 0x0304,
  DTLSv1_0 = 0xFEFF,
  DTLSv1_2 = 0xFEFD,
  DTLSv1_3 = 0xFEFC,
};

// The first byte of a handshake message. The numbers have gaps (7, 9 and 10, for instance), so
// they cannot serve as dense table indexes.
enum class HandshakeType : std::uint8_t {
  HelloRequest = 0,
  ClientHello = 1,
  ServerHello = 2,
  HelloVerifyRequest = 3,
  NewSessionTicket = 4,
  EndOfEarlyData = 5,
  // In final TLS 1.3 a retry request travels as a ServerHello (type 2) with a fixed random value,
  // so a receiver cannot recognise it by this code alone.
  HelloRetryRequest = 6,
  EncryptedExtensions = 8,
  Certificate = 11,
  ServerKeyExchange = 12,
  CertificateRequest = 13,
  ServerHelloDone = 14,
  CertificateVerify = 15,
  ClientKeyExchange = 16,
  Finished = 20,
  CertificateURL = 21,
  CertificateStatus = 22,
  KeyUpdate = 24,
  CompressedCertificate = 25,
  // Never sent as a message: TLS 1.3 uses this type for the synthetic transcript entry that
  // replaces the first ClientHello with its hash after a retry request.
  MessageHash = 254,
};

// TLS 1.3 takes the severity from the description rather than from this byte, so the level is only
// meaningful in earlier versions.
enum class AlertLevel : std::uint8_t { Warning = 1, Fatal = 2 };

enum class AlertDescription : std::uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  DecryptionFailed = 21,
  RecordOverflow = 22,
  DecompressionFailure = 30,
  HandshakeFailure = 40,
  NoCertificate = 41,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCA = 48,
  AccessDenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ExportRestriction = 60,
  // Scoped to AlertDescription, so it does not clash with the ProtocolVersion type above; the
  // enumerator needs its qualifier wherever it is used.
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
  InappropriateFallback = 86,
  UserCanceled = 90,
  NoRenegotiation = 100,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  CertificateUnobtainable = 111,
  UnrecognisedName = 112,
  BadCertificateStatusResponse = 113,
  BadCertificateHashValue = 114,
  UnknownPSKIdentity = 115,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
  EncryptedClientHelloRequired = 121,
};

// The two-byte type before each extension body. Some enumerators share a name with a type in this
// namespace, such as CertificateType and TicketRequest, which works only because the enum is
// scoped.
enum class ExtensionType : std::uint16_t {
  ServerName = 0,
  MaxFragmentLength = 1,
  ClientCertificateUrl = 2,
  TrustedCAKeys = 3,
  TruncatedHMAC = 4,
  StatusRequest = 5,
  UserMapping = 6,
  ClientAuthz = 7,
  ServerAuthz = 8,
  CertificateType = 9,
  // The older name of supported_groups: the code is the same, and the list it carries also holds
  // groups that are not elliptic curves, such as FFDHE2048.
  EllipticCurves = 10,
  ECPointFormats = 11,
  SRP = 12,
  SignatureAlgorithms = 13,
  UseSRTP = 14,
  Heartbeat = 15,
  ALProtocolNegotiation = 16,
  SCT = 18,
  ClientCertificateType = 19,
  ServerCertificateType = 20,
  Padding = 21,
  ExtendedMasterSecret = 23,
  CompressCertificate = 27,
  SessionTicket = 35,
  PreSharedKey = 41,
  EarlyData = 42,
  SupportedVersions = 43,
  Cookie = 44,
  PSKKeyExchangeModes = 45,
  TicketEarlyDataInfo = 46,
  CertificateAuthorities = 47,
  OIDFilters = 48,
  PostHandshakeAuth = 49,
  SignatureAlgorithmsCert = 50,
  KeyShare = 51,
  TransportParameters = 57,
  TicketRequest = 58,
  NextProtocolNegotiation = 0x3374,
  ChannelId = 0x754F,
  RenegotiationInfo = 0xFF01,
  // The code point QUIC drafts used before 57 was assigned. ClientExtensions keeps a separate
  // field for each, so the two can be told apart.
  TransportParametersDraft = 0xFFA5,
  EncryptedClientHello = 0xFE0D,
  EncryptedClientHelloOuterExtensions = 0xFD00,
};

// The registry's suites are named in the table of codes.cpp; these are the
// ones the client's own code refers to.
enum class CipherSuite : std::uint16_t {
  TLS_NULL_WITH_NULL_NULL = 0x0000,
  // A signalling value rather than a usable suite: a client lists it to show support for secure
  // renegotiation, and a server must not select it.
  TLS_EMPTY_RENEGOTIATION_INFO_SCSV = 0x00FF,
  // TLS 1.3 suites name only the AEAD and the hash. Key exchange and signature are negotiated
  // separately, unlike the ECDHE suites below, whose names fix both.
  TLS13_AES_128_GCM_SHA256 = 0x1301,
  TLS13_AES_256_GCM_SHA384 = 0x1302,
  TLS13_CHACHA20_POLY1305_SHA256 = 0x1303,
  TLS13_AES_128_CCM_SHA256 = 0x1304,
  TLS13_AES_128_CCM_8_SHA256 = 0x1305,
  TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 = 0xC02B,
  TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 = 0xC02C,
  TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 = 0xC02F,
  TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 = 0xC030,
  TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 = 0xCCA8,
  TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 = 0xCCA9,
};

// The older codes are a hash byte followed by a signature byte: 0x0401 is SHA-256 (4) with RSA
// (1), and 0x0403 is SHA-256 with ECDSA (3). The 0x08xx and 0x09xx codes do not split this way and
// must be compared whole.
enum class SignatureScheme : std::uint16_t {
  RSA_PKCS1_SHA1 = 0x0201,
  ECDSA_SHA1_Legacy = 0x0203,
  RSA_PKCS1_SHA256 = 0x0401,
  // TLS 1.3 ties this code to the P-256 curve, while TLS 1.2 reads it only as ECDSA with SHA-256,
  // so the curve in the name is not binding there.
  ECDSA_NISTP256_SHA256 = 0x0403,
  RSA_PKCS1_SHA384 = 0x0501,
  ECDSA_NISTP384_SHA384 = 0x0503,
  RSA_PKCS1_SHA512 = 0x0601,
  ECDSA_NISTP521_SHA512 = 0x0603,
  RSA_PSS_SHA256 = 0x0804,
  RSA_PSS_SHA384 = 0x0805,
  RSA_PSS_SHA512 = 0x0806,
  ED25519 = 0x0807,
  ED448 = 0x0808,
  ML_DSA_44 = 0x0904,
  ML_DSA_65 = 0x0905,
  ML_DSA_87 = 0x0906,
};

enum class NamedGroup : std::uint16_t {
  secp256r1 = 0x0017,
  secp384r1 = 0x0018,
  secp521r1 = 0x0019,
  X25519 = 0x001D,
  X448 = 0x001E,
  FFDHE2048 = 0x0100,
  FFDHE3072 = 0x0101,
  FFDHE4096 = 0x0102,
  FFDHE6144 = 0x0103,
  FFDHE8192 = 0x0104,
  MLKEM512 = 0x0200,
  MLKEM768 = 0x0201,
  MLKEM1024 = 0x0202,
  // This and the next are hybrids: one code and one key share cover both a classical exchange and
  // ML-KEM-768.
  secp256r1MLKEM768 = 0x11EB,
  X25519MLKEM768 = 0x11EC,
};

enum class Compression : std::uint8_t { Null = 0, Deflate = 1, LSZ = 64 };

enum class ECPointFormat : std::uint8_t {
  Uncompressed = 0,
  ANSIX962CompressedPrime = 1,
  ANSIX962CompressedChar2 = 2,
};

enum class ECCurveType : std::uint8_t { ExplicitPrime = 1, ExplicitChar2 = 2, NamedCurve = 3 };

enum class PskKeyExchangeMode : std::uint8_t { PSK_KE = 0, PSK_DHE_KE = 1 };

enum class KeyUpdateRequest : std::uint8_t { UpdateNotRequested = 0, UpdateRequested = 1 };

enum class CertificateStatusType : std::uint8_t { OCSP = 1 };

enum class ServerNameType : std::uint8_t { HostName = 0 };

// The values match the alternative order of EchHelloExtension: index 0 is the outer payload, index
// 1 the inner marker.
enum class EchClientHelloType : std::uint8_t { ClientHelloOuter = 0, ClientHelloInner = 1 };

// The certificate types of the RFC 7250 extensions.
enum class CertificateType : std::uint8_t { X509 = 0, RawPublicKey = 2 };

// The certificate types of a TLS 1.2 CertificateRequest.
enum class ClientCertificateType : std::uint8_t {
  RSASign = 1,
  DSSSign = 2,
  RSAFixedDH = 3,
  DSSFixedDH = 4,
  RSAEphemeralDH = 5,
  DSSEphemeralDH = 6,
  FortezzaDMS = 20,
  ECDSASign = 64,
  RSAFixedECDH = 65,
  ECDSAFixedECDH = 66,
};

enum class CertificateCompressionAlgorithm : std::uint16_t { Zlib = 1, Brotli = 2, Zstd = 3 };

enum class HpkeKem : std::uint16_t {
  DHKEM_P256_HKDF_SHA256 = 0x0010,
  DHKEM_P384_HKDF_SHA384 = 0x0011,
  DHKEM_P521_HKDF_SHA512 = 0x0012,
  DHKEM_X25519_HKDF_SHA256 = 0x0020,
  DHKEM_X448_HKDF_SHA512 = 0x0021,
};

enum class HpkeKdf : std::uint16_t {
  HKDF_SHA256 = 0x0001,
  HKDF_SHA384 = 0x0002,
  HKDF_SHA512 = 0x0003
};

enum class HpkeAead : std::uint16_t {
  AES_128_GCM = 0x0001,
  AES_256_GCM = 0x0002,
  CHACHA20_POLY_1305 = 0x0003,
  // An HPKE context with this AEAD can only export secrets; it cannot encrypt, so it is no use for
  // sealing an ECH payload.
  EXPORT_ONLY = 0xFFFF,
};

// The same number as ExtensionType::EncryptedClientHello, because an ECH configuration's version
// is also the code of the extension it is used with.
enum class EchVersion : std::uint16_t { V18 = 0xFE0D };

// Not a wire field: the key exchange of a TLS 1.2 suite, as errors name it.
enum class KeyExchangeAlgorithm : std::uint8_t { DHE, ECDHE };

// The result has the enum's own width, so nothing is truncated: to_code(NamedGroup::X25519) is a
// 16-bit 0x001D. For one-byte enums it is a std::uint8_t, which a stream prints as a character
// unless it is widened first.
template <class E>
constexpr std::underlying_type_t<E> to_code(E value) {
  return static_cast<std::underlying_type_t<E>>(value);
}

// The enumeration's own name, as decoding errors and debug texts give it.
std::string_view type_name(ContentType);
// The argument only selects the overload. A new wire enumeration needs an overload here and one of
// code_name below before debug_text accepts it.
std::string_view type_name(ProtocolVersion);
std::string_view type_name(HandshakeType);
std::string_view type_name(AlertLevel);
std::string_view type_name(AlertDescription);
std::string_view type_name(ExtensionType);
std::string_view type_name(CipherSuite);
std::string_view type_name(SignatureScheme);
std::string_view type_name(NamedGroup);
std::string_view type_name(Compression);
std::string_view type_name(ECPointFormat);
std::string_view type_name(ECCurveType);
std::string_view type_name(PskKeyExchangeMode);
std::string_view type_name(KeyUpdateRequest);
std::string_view type_name(CertificateStatusType);
std::string_view type_name(ServerNameType);
std::string_view type_name(EchClientHelloType);
std::string_view type_name(CertificateType);
std::string_view type_name(ClientCertificateType);
std::string_view type_name(CertificateCompressionAlgorithm);
std::string_view type_name(HpkeKem);
std::string_view type_name(HpkeKdf);
std::string_view type_name(HpkeAead);
std::string_view type_name(EchVersion);

// The name of a value the enumeration knows, or nothing.
std::optional<std::string_view> code_name(ContentType);
std::optional<std::string_view> code_name(ProtocolVersion);
std::optional<std::string_view> code_name(HandshakeType);
std::optional<std::string_view> code_name(AlertLevel);
std::optional<std::string_view> code_name(AlertDescription);
std::optional<std::string_view> code_name(ExtensionType);
std::optional<std::string_view> code_name(CipherSuite);
std::optional<std::string_view> code_name(SignatureScheme);
std::optional<std::string_view> code_name(NamedGroup);
std::optional<std::string_view> code_name(Compression);
std::optional<std::string_view> code_name(ECPointFormat);
std::optional<std::string_view> code_name(ECCurveType);
std::optional<std::string_view> code_name(PskKeyExchangeMode);
std::optional<std::string_view> code_name(KeyUpdateRequest);
std::optional<std::string_view> code_name(CertificateStatusType);
std::optional<std::string_view> code_name(ServerNameType);
std::optional<std::string_view> code_name(EchClientHelloType);
std::optional<std::string_view> code_name(CertificateType);
std::optional<std::string_view> code_name(ClientCertificateType);
std::optional<std::string_view> code_name(CertificateCompressionAlgorithm);
std::optional<std::string_view> code_name(HpkeKem);
std::optional<std::string_view> code_name(HpkeKdf);
std::optional<std::string_view> code_name(HpkeAead);
std::optional<std::string_view> code_name(EchVersion);
// Returns a plain view instead of an optional, and there is no matching type_name, so
// KeyExchangeAlgorithm does not satisfy WireCode and cannot be passed to debug_text.
std::string_view code_name(KeyExchangeAlgorithm);

// The return types must match exactly, so an overload returning something merely convertible, such
// as a plain string_view from code_name, does not qualify.
template <class E>
concept WireCode = requires(E e) {
  { code_name(e) } -> std::same_as<std::optional<std::string_view>>;
  { type_name(e) } -> std::same_as<std::string_view>;
};

// The value's name, or for a value the enumeration does not name, the type's
// name and the code in lower-case hex without padding: "NamedGroup(0x16)".
std::string debug_text_of(std::string_view type, std::optional<std::string_view> name,
                          unsigned code);
// Only this thin wrapper is instantiated per enumeration; the formatting sits in one ordinary
// function, with one-byte and two-byte codes both widened to unsigned. For a NamedGroup holding
// 0x16, code_name gives nothing and the text falls back to the type's name and the code.
template <WireCode E>
std::string debug_text(E value) {
  return debug_text_of(type_name(value), code_name(value), to_code(value));
}

}  // namespace tarnix::tls
