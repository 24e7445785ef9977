// Per-connection key material of Shadowsocks: the session subkey of a salt,
// and the identity headers that open a 2022 request through a chain of
// servers. Shared by the TCP stream and the UDP packets.
#pragma once

#include <span>

#include "base/bytes.hpp"
#include "core/outbound/shadowsocks_method.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core {

// AEAD family: HKDF-SHA1(salt, key, "ss-subkey"); 2022 family: BLAKE3
// derive_key("shadowsocks 2022 session subkey", key || salt). Both give the
// method's key length.
crypto::SecretBytes derive_session_subkey(ShadowsocksMethod method, base::ByteSpan key,
                                          base::ByteSpan salt);

// One 16-byte identity header: AES (128 or 256 by the method) of the first 16
// bytes of BLAKE3(next_key) under the identity subkey of (identity_key, salt),
// appended to out.
void make_identity_header(ShadowsocksMethod method, base::ByteSpan identity_key,
                          base::ByteSpan next_key, base::ByteSpan salt, base::Bytes& out);

// The headers of a request: identity key i keyed, identity key i+1 (the user
// key after the last) hashed; none for a method without identity keys.
void derive_identity_headers(ShadowsocksMethod method,
                             std::span<const crypto::SecretBytes> identity_keys, base::ByteSpan key,
                             base::ByteSpan salt, base::Bytes& out);

}  // namespace tarnix::core
