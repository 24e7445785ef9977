// The per-packet cipher of a tarwan session and the IPv4 checks of the
// packet path. The key comes from MD5(user name || password): xor uses its
// first 8 bytes, aes the whole digest as an AES-128 key applied to each
// 16-byte block on its own (the packet zero-padded to whole blocks; the
// IPv4 total length tells the real size). Keys are wiped when the cipher
// goes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "core/relay/tarwan/control_message.hpp"
#include "crypto/aes_block.hpp"

namespace tarnix::core::tarwan {

class PacketCipher {
 public:
  static PacketCipher create(TarwanCipherMode mode, std::string_view username,
                             std::string_view password);

  PacketCipher(PacketCipher&&) noexcept = default;
  PacketCipher& operator=(PacketCipher&&) noexcept = default;
  ~PacketCipher();

  TarwanCipherMode mode() const { return mode_; }

  // The data message of one packet into `out` (replacing its content): type
  // 20 under none, else 24, with the packet enciphered.
  void seal(const SessionIds& session, base::ByteSpan packet, base::Bytes& out) const;
  base::Bytes seal(const SessionIds& session, base::ByteSpan packet) const;

  // Deciphers a ciphered data payload in place. False under aes when the
  // length is not whole blocks. Under none the bytes stay as they are.
  bool open_payload(base::MutableByteSpan payload) const;

  // A joined fragment pair: kept when it already is a valid IPv4 packet
  // (gateways send fragments in the clear), else deciphered in place; false
  // when it is not a valid IPv4 packet either way.
  bool open_joined(base::MutableByteSpan bytes) const;

 private:
  explicit PacketCipher(TarwanCipherMode mode) : mode_(mode) {}
  void xor_bytes(base::MutableByteSpan bytes) const;

  TarwanCipherMode mode_ = TarwanCipherMode::none;
  std::array<std::uint8_t, 8> xor_key_{};
  std::optional<crypto::AesBlockCipher> aes_;
};

// An IPv4 header that holds together: version 4, a header length of 20 or
// more within the bytes, a total length from the header length up to the
// bytes, and a header checksum that verifies.
bool is_valid_ipv4_packet(base::ByteSpan bytes);

// What the tunnel hands to its TCP/IP stack from a received buffer: the first
// total-length bytes of an IPv4 packet (version 4, 20 bytes or more, not
// shorter than its total length); nothing for anything else (IPv6 included).
std::optional<base::ByteSpan> admitted_ipv4_packet(base::ByteSpan bytes);

}  // namespace tarnix::core::tarwan
