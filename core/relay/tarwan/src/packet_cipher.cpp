/*
 * Seals IP packets into data messages and opens received payloads in place, in clear, XOR or AES
 * mode. create derives the key material once from username and password; seal and open_payload
 * then use it for each packet. Two free functions check IPv4 packets, a strict one that
 * open_joined relies on to recognise clear text and a looser one that also cuts off padding.
 */
#include "core/relay/tarwan/packet_cipher.hpp"

#include <algorithm>

#include "crypto/md5.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core::tarwan {
namespace {

// Rounds up to a multiple of 16: 40 gives 55 / 16 * 16 = 48, and 0 stays 0.
std::size_t whole_blocks(std::size_t n) {
  return (n + crypto::kAesBlockSize - 1) / crypto::kAesBlockSize * crypto::kAesBlockSize;
}

}  // namespace

PacketCipher PacketCipher::create(TarwanCipherMode mode, std::string_view username,
                                  std::string_view password) {
  PacketCipher cipher(mode);
  if (mode == TarwanCipherMode::none) return cipher;
  crypto::Md5Digest key = crypto::md5({base::as_bytes(username), base::as_bytes(password)});
  if (mode == TarwanCipherMode::xor_)
    std::copy_n(key.begin(), cipher.xor_key_.size(), cipher.xor_key_.begin());
  else
    cipher.aes_.emplace(std::move(*crypto::AesBlockCipher::create(key)));
  crypto::wipe(key);
  return cipher;
}

PacketCipher::~PacketCipher() {
  crypto::wipe(xor_key_);
}

// The key repeats every eight bytes. Applying it twice restores the input, so sealing and opening
// share this.
void PacketCipher::xor_bytes(base::MutableByteSpan bytes) const {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] ^= xor_key_[i & 7];
}

// packet must not lie inside out, which is resized and given its header before packet is copied.
void PacketCipher::seal(const SessionIds& session, base::ByteSpan packet, base::Bytes& out) const {
  const bool plain = mode_ == TarwanCipherMode::none;
  const Header header =
      message_header(plain ? MessageType::Data : MessageType::CipheredData, mode_, session);
  const std::size_t body =
      mode_ == TarwanCipherMode::aes ? whole_blocks(packet.size()) : packet.size();
  out.resize(kHeaderSize + body);
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(packet.begin(), packet.end(), out.begin() + kHeaderSize);
  // A reused out may hold bytes of an earlier packet, and resize zeroes just the bytes it adds.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + packet.size()), out.end(), 0);
  const base::MutableByteSpan payload(out.data() + kHeaderSize, body);
  if (mode_ == TarwanCipherMode::xor_) xor_bytes(payload);
  if (mode_ == TarwanCipherMode::aes) aes_->encrypt_blocks(payload);
}

base::Bytes PacketCipher::seal(const SessionIds& session, base::ByteSpan packet) const {
  base::Bytes out;
  seal(session, packet, out);
  return out;
}

bool PacketCipher::open_payload(base::MutableByteSpan payload) const {
  switch (mode_) {
    case TarwanCipherMode::none:
      return true;
    case TarwanCipherMode::xor_:
      xor_bytes(payload);
      return true;
    case TarwanCipherMode::aes:
      if (payload.size() % crypto::kAesBlockSize != 0) return false;
      aes_->decrypt_blocks(payload);
      return true;
  }
  return false;
}

// Bytes that already form a valid packet stay as they are. Otherwise they are opened in place, and
// may stay changed even when the result is false.
bool PacketCipher::open_joined(base::MutableByteSpan bytes) const {
  if (is_valid_ipv4_packet(bytes)) return true;
  return open_payload(bytes) && is_valid_ipv4_packet(bytes);
}

bool is_valid_ipv4_packet(base::ByteSpan b) {
  if (b.empty() || (b[0] >> 4) != 4) return false;
  const std::size_t header = (b[0] & 0x0F) * 4u;
  if (header < 20 || header > b.size()) return false;
  const std::size_t total = (std::size_t{b[2]} << 8) | b[3];
  if (total < header || total > b.size()) return false;
  std::uint32_t sum = 0;
  // The checksum field is summed too, so an intact header folds to 0xFFFF, as 0xD930 + 0x26CF
  // does. The header length is a multiple of 4, so b[i + 1] stays inside.
  for (std::size_t i = 0; i < header; i += 2)
    sum += (std::uint32_t{b[i]} << 8) | b[i + 1];
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// Checks neither header length nor checksum.
std::optional<base::ByteSpan> admitted_ipv4_packet(base::ByteSpan b) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return std::nullopt;
  const std::size_t total = (std::size_t{b[2]} << 8) | b[3];
  // A total length below the fixed header is not a packet either (the
  // kernel would refuse to take it).
  if (total < 20 || total > b.size()) return std::nullopt;
  return b.first(total);
}

}  // namespace tarnix::core::tarwan
