// Encrypted Client Hello configurations and the HPKE identifiers in them: the
// retry configurations a server sends in EncryptedExtensions, and the
// configuration the client encodes into the HPKE info parameter.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tls/codec/wire_reader.hpp"
#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {

struct HpkeSymmetricCipherSuite {
  HpkeKdf kdf_id;
  HpkeAead aead_id;
  friend bool operator==(const HpkeSymmetricCipherSuite&,
                         const HpkeSymmetricCipherSuite&) = default;
};

// The AEAD's tag length, for the three AEADs that have one.
std::optional<std::size_t> hpke_aead_tag_length(HpkeAead aead);

struct HpkeKeyConfig {
  std::uint8_t config_id = 0;
  HpkeKem kem_id{};
  Bytes public_key;  // never empty when decoded
  std::vector<HpkeSymmetricCipherSuite> symmetric_cipher_suites;
  friend bool operator==(const HpkeKeyConfig&, const HpkeKeyConfig&) = default;
};

// An extension of an ECH configuration, kept as it came.
struct UnknownExtension {
  ExtensionType typ{};
  Bytes payload;
  friend bool operator==(const UnknownExtension&, const UnknownExtension&) = default;
};

struct EchConfigContents {
  HpkeKeyConfig key_config;
  std::uint8_t maximum_name_length = 0;
  std::string public_name;  // a validated DNS host name
  std::vector<UnknownExtension> extensions;
  friend bool operator==(const EchConfigContents&, const EchConfigContents&) = default;
};

// A configuration of a version we do not understand, kept unparsed.
struct UnknownEchConfig {
  EchVersion version{};
  Bytes contents;
  friend bool operator==(const UnknownEchConfig&, const UnknownEchConfig&) = default;
};

// V18 (version 0xfe0d) or Unknown.
using EchConfigEntry = std::variant<EchConfigContents, UnknownEchConfig>;
using EchConfigList = std::vector<EchConfigEntry>;

Decoded<HpkeSymmetricCipherSuite> read_hpke_symmetric_cipher_suite(WireReader& r);
void encode_hpke_symmetric_cipher_suite(const HpkeSymmetricCipherSuite& suite, Bytes& out);

Decoded<EchConfigList> read_ech_config_list(WireReader& r);
void encode_ech_config_entry(const EchConfigEntry& entry, Bytes& out);
// The list with its u16 prefix, entry by entry.
void encode_ech_config_list(const EchConfigList& list, Bytes& out);

// Debug texts: V18(EchConfigContents { key_config: ..., ... }) and the like.
std::string debug_text(const EchConfigEntry& entry);
std::string debug_text(const EchConfigList& list);

}  // namespace tarnix::tls
