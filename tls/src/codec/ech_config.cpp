/*
 * Reads, writes and prints lists of Encrypted Client Hello configurations. Each entry starts with
 * a version and a length; the one version understood is parsed into its fields, and an entry of
 * another version is kept as raw bytes so that it can be written back. The encoders emit the
 * fields in the order the readers take them, so a change on one side needs the same change on the
 * other. The debug functions build on each other in the same nesting, from cipher suite to key
 * configuration to entry to list.
 */
#include "tls/codec/ech_config.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

#include "tls/codec/lists.hpp"
#include "tls/codec/server_name.hpp"

namespace tarnix::tls {
namespace {

// Extensions are kept as a type and raw payload without being interpreted, so the encoder can
// write them back in their original order.
Decoded<UnknownExtension> read_unknown_extension(WireReader& r) {
  auto typ = read_code<ExtensionType>(r);
  if (!typ) return fail(typ.error());
  auto payload = read_opaque_u16(r);
  if (!payload) return fail(payload.error());
  return UnknownExtension{*typ, std::move(*payload)};
}

// The contents of a version 0xfe0d configuration. Bytes after the extension
// list are ignored: a later revision may append fields there.
Decoded<EchConfigContents> read_ech_config_contents(WireReader& r) {
  EchConfigContents out;
  auto config_id = r.u8();
  if (!config_id) return fail(config_id.error());
  auto kem_id = read_code<HpkeKem>(r);
  if (!kem_id) return fail(kem_id.error());
  auto public_key = read_opaque_u16_nonempty(r);
  if (!public_key) return fail(public_key.error());
  auto suites = read_list<HpkeSymmetricCipherSuite>(r, lists::kHpkeSymmetricCipherSuites,
                                                    read_hpke_symmetric_cipher_suite);
  if (!suites) return fail(suites.error());
  // The braces fill the key configuration by position, so they depend on the member order of
  // HpkeKeyConfig. The key and the suites are moved and must not be used after this line.
  out.key_config = {*config_id, *kem_id, std::move(*public_key), std::move(*suites)};

  auto maximum_name_length = r.u8();
  if (!maximum_name_length) return fail(maximum_name_length.error());
  out.maximum_name_length = *maximum_name_length;

  // One length byte limits the name to 255 bytes. If it says 20 and 12 bytes remain, take fails
  // and the error is MessageTooShort.
  auto name_length = r.u8();
  if (!name_length) return fail(name_length.error());
  auto name = r.take(*name_length);
  if (!name) return fail(InvalidMessage::Kind::MessageTooShort);
  auto public_name = base::as_text(*name);
  // The check runs on the view, before the name is copied, so a configuration with an invalid
  // public name is rejected as a whole. An empty name is subject to the same check.
  if (!is_valid_dns_name(public_name)) return fail(InvalidMessage::Kind::InvalidServerName);
  out.public_name = std::string(public_name);

  auto extensions =
      read_list<UnknownExtension>(r, ListPrefix{ListPrefix::Rule::AnyU16}, read_unknown_extension);
  if (!extensions) return fail(extensions.error());
  out.extensions = std::move(*extensions);
  return out;
}

Decoded<EchConfigEntry> read_ech_config_entry(WireReader& r) {
  auto version = read_code<EchVersion>(r);
  if (!version) return fail(version.error());
  auto length = r.u16();
  if (!length) return fail(length.error());
  // The contents get a reader of their own, limited to the stated length. Parsing cannot run into
  // the next entry, and the next entry starts at the right place even when this one is unknown or
  // has bytes left over.
  auto contents = r.sub(*length);
  if (!contents) return fail(contents.error());
  if (*version == EchVersion::V18) {
    auto parsed = read_ech_config_contents(*contents);
    if (!parsed) return fail(parsed.error());
    return EchConfigEntry(std::move(*parsed));
  }
  auto raw = contents->rest();
  return EchConfigEntry(UnknownEchConfig{*version, Bytes(raw.begin(), raw.end())});
}

// Two lowercase digits for each byte, with a leading zero where needed: the bytes 0a ff give 0aff.
// No bytes give an empty string.
std::string hex(ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes)
    fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// The separator is written before every item except the first, so one item has no comma and an
// empty vector gives [].
template <class T, class Print>
std::string bracketed(const std::vector<T>& items, Print&& print) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += print(items[i]);
  }
  out += "]";
  return out;
}

std::string debug_text(const HpkeSymmetricCipherSuite& suite) {
  // The tls:: prefix selects the overloads for codes, as opposed to the struct overloads in this
  // unnamed namespace. Doubled braces in the format string print as single ones.
  return fmt::format("HpkeSymmetricCipherSuite {{ kdf_id: {}, aead_id: {} }}",
                     tls::debug_text(suite.kdf_id), tls::debug_text(suite.aead_id));
}

std::string debug_text(const HpkeKeyConfig& config) {
  return fmt::format(
      "HpkeKeyConfig {{ config_id: {}, kem_id: {}, public_key: {}, symmetric_cipher_suites: {} }}",
      config.config_id, tls::debug_text(config.kem_id), hex(config.public_key),
      bracketed(config.symmetric_cipher_suites,
                [](const HpkeSymmetricCipherSuite& s) { return debug_text(s); }));
}

std::string debug_text(const UnknownExtension& extension) {
  return fmt::format("UnknownExtension {{ typ: {}, payload: {} }}", tls::debug_text(extension.typ),
                     hex(extension.payload));
}

}  // namespace

// The tag length in bytes. EXPORT_ONLY cannot encrypt, so it falls to the default together with
// unlisted codes and gives no value, which a caller must tell apart from a length of zero.
std::optional<std::size_t> hpke_aead_tag_length(HpkeAead aead) {
  switch (aead) {
    case HpkeAead::AES_128_GCM:
    case HpkeAead::AES_256_GCM:
    case HpkeAead::CHACHA20_POLY_1305:
      return 16;
    default:
      return std::nullopt;
  }
}

Decoded<HpkeSymmetricCipherSuite> read_hpke_symmetric_cipher_suite(WireReader& r) {
  auto kdf_id = read_code<HpkeKdf>(r);
  if (!kdf_id) return fail(kdf_id.error());
  auto aead_id = read_code<HpkeAead>(r);
  if (!aead_id) return fail(aead_id.error());
  return HpkeSymmetricCipherSuite{*kdf_id, *aead_id};
}

void encode_hpke_symmetric_cipher_suite(const HpkeSymmetricCipherSuite& suite, Bytes& out) {
  put_code(suite.kdf_id, out);
  put_code(suite.aead_id, out);
}

Decoded<EchConfigList> read_ech_config_list(WireReader& r) {
  return read_list<EchConfigEntry>(r, lists::kEchConfigs, read_ech_config_entry);
}

void encode_ech_config_entry(const EchConfigEntry& entry, Bytes& out) {
  // An unknown entry goes out with its own version and its stored bytes, and the length is
  // computed again from those bytes.
  if (const auto* unknown = std::get_if<UnknownEchConfig>(&entry)) {
    put_code(unknown->version, out);
    put_vec16(unknown->contents, out);
    return;
  }
  const auto& contents = std::get<EchConfigContents>(entry);
  const auto& key = contents.key_config;
  put_code(EchVersion::V18, out);
  // This prefix covers everything after the version. It stays open while the inner lists open and
  // close their own, and is finished last because its value depends on all of them.
  auto length = begin_length_prefix(out, 2);
  put_u8(key.config_id, out);
  put_code(key.kem_id, out);
  put_vec16(key.public_key, out);
  auto suites = begin_length_prefix(out, 2);
  for (const auto& suite : key.symmetric_cipher_suites)
    encode_hpke_symmetric_cipher_suite(suite, out);
  finish_length_prefix(out, suites);
  put_u8(contents.maximum_name_length, out);
  put_vec8(base::as_bytes(contents.public_name), out);
  auto extensions = begin_length_prefix(out, 2);
  for (const auto& extension : contents.extensions) {
    put_code(extension.typ, out);
    put_vec16(extension.payload, out);
  }
  finish_length_prefix(out, extensions);
  finish_length_prefix(out, length);
}

// An empty list still writes its prefix, as two zero bytes.
void encode_ech_config_list(const EchConfigList& list, Bytes& out) {
  auto length = begin_length_prefix(out, 2);
  for (const auto& entry : list)
    encode_ech_config_entry(entry, out);
  finish_length_prefix(out, length);
}

std::string debug_text(const EchConfigEntry& entry) {
  if (const auto* unknown = std::get_if<UnknownEchConfig>(&entry))
    return fmt::format("Unknown {{ version: {}, contents: {} }}", tls::debug_text(unknown->version),
                       hex(unknown->contents));
  const auto& contents = std::get<EchConfigContents>(entry);
  // The V18 label is fixed text: EchConfigContents stores no version, and holding that alternative
  // is what identifies it.
  return fmt::format(
      "V18(EchConfigContents {{ key_config: {}, maximum_name_length: {}, public_name: \"{}\", "
      "extensions: {} }})",
      debug_text(contents.key_config), contents.maximum_name_length, contents.public_name,
      bracketed(contents.extensions, [](const UnknownExtension& e) { return debug_text(e); }));
}

std::string debug_text(const EchConfigList& list) {
  return bracketed(list, [](const EchConfigEntry& e) { return debug_text(e); });
}

}  // namespace tarnix::tls
