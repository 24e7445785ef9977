// The Shadowsocks UDP packet opener on server packets, several per input so
// that the replay window of one opener sees a sequence.
//
// Input: a mode byte (method in the low bits; bit 7 set: the target seals the
// packets itself), then packets as [u16 length][bytes]:
//   raw     the datagram as received
//   sealed  the plaintext, sealed as a server would: AEAD methods under a
//           fixed salt; 2022 AES methods take the first 16 bytes as the
//           header (session id, packet id) and seal the rest under that
//           session; 2022 ChaCha seals everything under a nonce that counts
// The key and the clock are fixed.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/outbound/shadowsocks/udp_packet.hpp"
#include "core/outbound/shadowsocks_session.hpp"
#include "crypto/aes_block.hpp"
#include "support/fuzz_input.hpp"
#include "support/shadowsocks_mode.hpp"

using namespace tarnix;
using core::ShadowsocksMethod;

namespace {

constexpr std::uint64_t kNow = 0x65000000;
constexpr std::size_t kHeader = 16;
constexpr std::size_t kXNonce = 24;
constexpr std::size_t kMaxPackets = 64;

void seal_or_die(crypto::Aead& aead, base::ByteSpan nonce, base::ByteSpan plain, base::Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + plain.size() + crypto::kAeadTagSize);
  if (!aead.seal(nonce, {}, plain, base::MutableByteSpan(out).subspan(at))) std::abort();
}

base::Bytes seal_packet(ShadowsocksMethod method, base::ByteSpan key, base::ByteSpan plain,
                        std::size_t index) {
  base::Bytes out;
  if (!core::is_2022(method)) {
    const base::Bytes salt(core::key_len(method), static_cast<std::uint8_t>(index));
    out = salt;
    const auto subkey = core::derive_session_subkey(method, key, salt);
    auto aead = crypto::Aead::create(core::aead_algorithm_of(method), subkey.view());
    if (!aead) std::abort();
    static constexpr std::array<std::uint8_t, 12> kZeroNonce{};
    seal_or_die(*aead, kZeroNonce, plain, out);
    return out;
  }
  if (method == ShadowsocksMethod::Blake3Chacha20Poly1305) {
    std::array<std::uint8_t, kXNonce> nonce{};
    std::memcpy(nonce.data(), &index, sizeof index);
    out.assign(nonce.begin(), nonce.end());
    auto aead = crypto::Aead::create(crypto::AeadAlgorithm::XChaCha20Poly1305, key);
    if (!aead) std::abort();
    seal_or_die(*aead, nonce, plain, out);
    return out;
  }
  std::array<std::uint8_t, kHeader> header{};
  std::memcpy(header.data(), plain.data(), std::min(plain.size(), kHeader));
  const auto body = plain.subspan(std::min(plain.size(), kHeader));
  out.assign(header.begin(), header.end());
  const auto session = core::shadowsocks_udp_session(
      method, key, *base::ByteReader(header).u64_be(), std::chrono::steady_clock::now());
  seal_or_die(*session, base::ByteSpan(header).subspan(4), body, out);
  auto block = crypto::AesBlockCipher::create(key);
  if (!block) std::abort();
  block->encrypt(crypto::AesBlockIn(out.data(), kHeader), crypto::AesBlockOut(out.data(), kHeader));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.u8();
  const ShadowsocksMethod method = fuzz::method_of(mode);
  core::UdpKeys keys;
  keys.method = method;
  keys.key = crypto::SecretBytes(base::Bytes(core::key_len(method), 0x42));
  const base::Bytes key(keys.key.view().begin(), keys.key.view().end());
  auto opener = core::UdpPacketOpener::create(std::move(keys));
  if (!opener) std::abort();

  for (std::size_t i = 0; i < kMaxPackets && !in.empty(); ++i) {
    const auto bytes = in.take(in.u16());
    base::Bytes packet = fuzz::seals_itself(mode) ? seal_packet(method, key, bytes, i)
                                                  : base::Bytes(bytes.begin(), bytes.end());
    auto opened = opener->open(packet, kNow);
    if (opened) {
      if (opened->payload_len > packet.size()) std::abort();
      (void)opened->source.to_string();
    } else {
      (void)core::display(opened.error());
    }
  }
  return 0;
}
