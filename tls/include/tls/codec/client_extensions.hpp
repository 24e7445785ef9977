// The ClientHello's extension block: which extensions are written, their
// bodies, and their order (a per-connection shuffle under a 16-bit seed, then
// the fixed tail, then ech_outer_extensions, encrypted_client_hello and
// pre_shared_key, which is always last).
#pragma once

#include <optional>
#include <vector>

#include "tls/codec/client_hello.hpp"

namespace tarnix::tls {

void encode_client_extensions(const ClientExtensions& extensions, Bytes& out);
std::vector<ExtensionType> client_extension_order(const ClientExtensions& extensions);
// The types whose fields are set, in record order.
std::vector<ExtensionType> collect_present_extensions(const ClientExtensions& extensions);
// Sets target's field for the type to a copy of source's (absent when source
// has none); a type without a field leaves target unchanged.
void copy_extension_from(ClientExtensions& target, const ClientExtensions& source,
                         ExtensionType type);
// Clears the field of the type; a type without a field is passed over.
void remove_extension(ClientExtensions& extensions, ExtensionType type);

// Robert Jenkins' 32-bit integer hash, the key of the shuffle.
std::uint32_t extension_order_hash(std::uint32_t a);

// What one connection adds to the extensions it offers.
struct QuicTransportParameters {
  enum class CodePoint : std::uint8_t { Final, Draft };
  CodePoint code_point = CodePoint::Final;
  Bytes bytes;
};
struct ClientExtensionInput {
  std::optional<std::vector<Bytes>> alpn;
  std::optional<QuicTransportParameters> quic;
};
ClientExtensionInput client_extensions_from_alpn(std::vector<Bytes> protocols);

}  // namespace tarnix::tls
