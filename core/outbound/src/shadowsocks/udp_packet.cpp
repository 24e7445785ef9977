/*
 * Seals and opens shadowsocks UDP packets in three layouts: a random salt before an AEAD body, the
 * 2022 AES form with a separately encrypted header, and the 2022 ChaCha form with a random 24-byte
 * nonce. Both create() functions check the keys first, which is why later cipher set-up may abort
 * on failure instead of reporting it. Sealing appends to the caller's buffer, while opening
 * decrypts in place and then moves the payload to the front. The AES sealer and opener get their
 * session ciphers from one per-thread cache, and the 2022 opener asks its replay window last, once
 * a packet has decrypted and parsed.
 */
#include "core/outbound/shadowsocks/udp_packet.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "base/lru_cache.hpp"
#include "core/outbound/shadowsocks/tcp_codec.hpp"
#include "core/outbound/shadowsocks_session.hpp"
#include "crypto/blake3.hpp"

namespace tarnix::core {

namespace {

constexpr std::size_t kTag = crypto::kAeadTagSize;
constexpr std::size_t kHeader = 16;       // session id, packet id
constexpr std::size_t kXNonce = 24;       // XChaCha20-Poly1305
constexpr std::size_t kFixedClient = 11;  // type, timestamp, padding length
// One byte of type, 8 of timestamp, 8 of client session id and 2 of padding length make 19;
// without the session id they make the client's 11.
constexpr std::size_t kFixedServer = 19;  // ... plus the client session id
// Seconds by which a timestamp may differ from the local clock in either direction; exactly 30
// still passes.
constexpr std::uint64_t kTimeWindow = 30;
constexpr std::uint8_t kTypeClient = 0;
constexpr std::uint8_t kTypeServer = 1;

void random_bytes(base::MutableByteSpan out) {
  // RAND_bytes draws from OpenSSL's per-thread generator; it fails only when
  // the system cannot seed it, and no packet may go out without randomness.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

// One generator per thread, seeded once from random_bytes(), so no lock is needed. It serves
// session ids here; salts and nonces are drawn from random_bytes() directly.
std::mt19937_64& fast_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::array<std::uint64_t, 1> seed{};
    random_bytes({reinterpret_cast<std::uint8_t*>(seed.data()), sizeof(seed)});
    return std::mt19937_64(seed[0]);
  }();
  return rng;
}

bool is_2022_aes(ShadowsocksMethod method) {
  return method == ShadowsocksMethod::Blake3Aes128Gcm ||
         method == ShadowsocksMethod::Blake3Aes256Gcm;
}

// Unwraps a result whose failure would mean a broken precondition, and ends the process otherwise.
// The result of opening a received packet must not pass through here, because a bad packet is an
// ordinary error.
template <class T>
T must(std::expected<T, crypto::AeadError> r) {
  // Key and nonce lengths are checked when the codec is made.
  if (!r) std::abort();
  return std::move(*r);
}

crypto::AesBlockCipher must_block(base::ByteSpan key) {
  auto r = crypto::AesBlockCipher::create(key);
  if (!r) std::abort();
  return std::move(*r);
}

// The 2022 AES session cipher: AES-GCM under BLAKE3 derive_key of the key
// followed by the session id.
crypto::Aead session_cipher(ShadowsocksMethod method, base::ByteSpan key, std::uint64_t session) {
  base::Bytes material(key.begin(), key.end());
  // The id is appended most significant byte first, as u64_be() writes it in the header: 0x0102
  // adds six zero bytes, then 01 02. Another byte order would derive a different subkey from the
  // peer's.
  for (int i = 7; i >= 0; --i)
    material.push_back(static_cast<std::uint8_t>(session >> (8 * i)));
  // The subkey is as long as the key, 16 or 32 bytes, and so fits the AES-GCM variant of the same
  // method.
  base::Bytes subkey(key.size());
  crypto::blake3_derive_key("shadowsocks 2022 session subkey", material, subkey);
  auto aead = must(crypto::Aead::create(aead_algorithm_of(method), subkey));
  crypto::wipe(material);
  crypto::wipe(subkey);
  return aead;
}

// Reads the first 8 bytes as a big-endian number, so the caller must pass at least 8; seven zero
// bytes and then 05 give 5.
std::uint64_t be64(base::ByteSpan bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i)
    v = (v << 8) | bytes[i];
  return v;
}

}  // namespace

// ---- session ciphers --------------------------------------------------------

std::shared_ptr<crypto::Aead> shadowsocks_udp_session(ShadowsocksMethod method, base::ByteSpan key,
                                                      std::uint64_t session_id,
                                                      std::chrono::steady_clock::time_point now) {
  // One cache per thread: no lock, and a cipher is only ever used on the
  // thread whose cache holds it, for one synchronous seal or open.
  thread_local base::LruCache<std::string, std::shared_ptr<crypto::Aead>> cache(
      kUdpSessionCacheCapacity, kUdpSessionIdleLimit);
  // The cache key is the method byte, the raw key and the big-endian session id, for example 1 +
  // 32 + 8 = 41 bytes for a 256-bit key. Sockets with different keys or methods therefore never
  // share a cipher, even if their session ids are equal.
  std::string cache_key;
  cache_key.reserve(1 + key.size() + 8);
  cache_key.push_back(static_cast<char>(method));
  cache_key.append(base::as_text(key));
  for (int i = 7; i >= 0; --i)
    cache_key.push_back(static_cast<char>(session_id >> (8 * i)));
  if (auto* hit = cache.get(cache_key, now)) {
    // This string contains the raw key. On a hit nothing takes it over, so it is wiped here; on a
    // miss it moves into the cache.
    crypto::wipe(cache_key);
    // The caller gets its own shared_ptr, so the cipher stays alive even if the cache drops the
    // entry while it is in use.
    return *hit;
  }
  auto cipher = std::make_shared<crypto::Aead>(session_cipher(method, key, session_id));
  cache.put(std::move(cache_key), cipher, now);
  return cipher;
}

// ---- client session -------------------------------------------------------

std::uint64_t next_session_id() {
  // Zero is drawn again, so a session id is never 0.
  std::uint64_t id = 0;
  while (id == 0)
    id = fast_rng()();
  return id;
}

std::size_t udp_padding_len(std::size_t payload_len) {
  return shadowsocks::shadowsocks_padding_len(payload_len);  // the same rule as TCP
}

UdpClientSession::UdpClientSession() : session_id_(next_session_id()), counter_(1) {}

// Call this once per packet. The session id and packet id together determine the AES subkey and
// nonce, so a repeated pair would reuse a nonce under the same key. The counter is raised before
// it is returned, which makes the first packet id 2. At UINT64_MAX a new session id is drawn and
// numbering restarts at 1 instead of wrapping inside the old session.
UdpClientSession::Ids UdpClientSession::next() {
  if (counter_ == UINT64_MAX) {
    session_id_ = next_session_id();
    counter_ = 1;
  } else {
    ++counter_;
  }
  return {session_id_, counter_};
}

// Establishes what the rest of the file relies on: a supported method, and a main key and identity
// keys of exactly the method's length. Both create() functions must call it before they build any
// cipher, since a wrong length would otherwise end in an abort.
base::IoResult<void> check_udp_keys(const UdpKeys& keys) {
  const auto method = keys.method;
  const bool supported = method == ShadowsocksMethod::Aes128Gcm ||
                         method == ShadowsocksMethod::Aes256Gcm || is_2022(method);
  if (!supported)
    return std::unexpected(base::IoError::custom(
        base::IoKind::InvalidInput,
        fmt::format("shadowsocks udp does not support method {}", canonical_name(method))));
  const std::size_t n = key_len(method);
  if (keys.key.size() != n)
    return std::unexpected(base::IoError::custom(
        base::IoKind::InvalidInput,
        fmt::format("shadowsocks udp key of {} must be {} bytes", canonical_name(method), n)));
  // A null list and an empty one both mean that there are no identity keys, and pass for every
  // supported method.
  if (keys.identity_keys && !keys.identity_keys->empty()) {
    if (!has_identity_keys(method))
      return std::unexpected(base::IoError::custom(
          base::IoKind::InvalidInput,
          fmt::format("shadowsocks udp method {} takes no identity keys", canonical_name(method))));
    for (std::size_t i = 0; i < keys.identity_keys->size(); ++i)
      if ((*keys.identity_keys)[i].size() != n)
        return std::unexpected(base::IoError::custom(
            base::IoKind::InvalidInput,
            fmt::format("shadowsocks udp identity key {} of {} must be {} bytes", i + 1,
                        canonical_name(method), n)));
  }
  return {};
}

// ---- sealer ---------------------------------------------------------------

struct UdpPacketSealer::State {
  // Needed after set-up too: the salted methods derive a subkey from the key for each packet, and
  // session_aead() passes it to each cache lookup.
  UdpKeys keys;
  // 2022 AES: the separate header's cipher (first identity key, else the
  // key), one cipher per identity key with the BLAKE3 prefix of the key after
  // it, and the cipher of our current session.
  std::optional<crypto::AesBlockCipher> header;
  std::vector<crypto::AesBlockCipher> identity;
  std::vector<std::array<std::uint8_t, 16>> identity_plain;
  // 2022 ChaCha: XChaCha20-Poly1305 under the key itself.
  std::optional<crypto::Aead> xchacha;

  // The cache is asked again for each packet rather than the cipher being stored here, so a sealer
  // that moves to another thread uses that thread's cipher.
  std::shared_ptr<crypto::Aead> session_aead(std::uint64_t id) {
    return shadowsocks_udp_session(keys.method, keys.key.view(), id,
                                   std::chrono::steady_clock::now());
  }
};

UdpPacketSealer::UdpPacketSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// State to delete it. A moved-from sealer holds no state and must not seal.
UdpPacketSealer::UdpPacketSealer(UdpPacketSealer&&) noexcept = default;
UdpPacketSealer& UdpPacketSealer::operator=(UdpPacketSealer&&) noexcept = default;
UdpPacketSealer::~UdpPacketSealer() = default;

base::IoResult<UdpPacketSealer> UdpPacketSealer::create(UdpKeys keys) {
  if (auto ok = check_udp_keys(keys); !ok) return std::unexpected(ok.error());
  auto state = std::make_unique<State>();
  state->keys = std::move(keys);
  const auto method = state->keys.method;
  // This view points into state->keys, so it can only be taken after the move above.
  const base::ByteSpan key = state->keys.key.view();
  if (is_2022_aes(method)) {
    const auto& ids = state->keys.identity_keys;
    const std::size_t n = ids ? ids->size() : 0;
    state->header.emplace(must_block(n > 0 ? (*ids)[0].view() : key));
    // With identity keys A and B and main key K, the header is encrypted under A, the first
    // identity block carries the hash prefix of B under A, and the second that of K under B. With
    // none, the loop does nothing and the header is under K.
    for (std::size_t i = 0; i < n; ++i) {
      state->identity.push_back(must_block((*ids)[i].view()));
      const auto hash = crypto::blake3(i + 1 < n ? (*ids)[i + 1].view() : key);
      std::array<std::uint8_t, 16> prefix{};
      std::memcpy(prefix.data(), hash.data(), prefix.size());
      state->identity_plain.push_back(prefix);
    }
  } else if (method == ShadowsocksMethod::Blake3Chacha20Poly1305) {
    state->xchacha.emplace(
        must(crypto::Aead::create(crypto::AeadAlgorithm::XChaCha20Poly1305, key)));
  }
  return UdpPacketSealer(std::move(state));
}

// Appends one packet to out, leaving earlier contents in place. If the address cannot be written,
// out is cut back to the length it had on entry, so no partial packet remains. The ids and
// unix_now matter to the 2022 methods only.
std::expected<void, AddressError> UdpPacketSealer::seal(const Address& target,
                                                        UdpClientSession::Ids ids,
                                                        base::ByteSpan payload,
                                                        std::uint64_t unix_now, base::Bytes& out) {
  State& s = *state_;
  const auto method = s.keys.method;
  const std::size_t start = out.size();
  base::ByteWriter w(out);

  if (!is_2022(method)) {
    const std::size_t salt_len = key_len(method);
    w.reserve(salt_len + encoded_address_len(target) + payload.size() + kTag);
    out.resize(start + salt_len);
    random_bytes(base::MutableByteSpan(out).subspan(start, salt_len));
    if (auto ok = write_address(target, w); !ok) {
      out.resize(start);
      return ok;
    }
    w.bytes(payload);
    const std::size_t body = start + salt_len;
    const std::size_t plain_len = out.size() - body;
    // Room for the tag must be made before the spans below are taken, since a resize may
    // reallocate and leave them dangling.
    out.resize(out.size() + kTag);
    auto subkey = derive_session_subkey(method, s.keys.key.view(),
                                        base::ByteSpan(out).subspan(start, salt_len));
    auto aead = must(crypto::Aead::create(aead_algorithm_of(method), subkey.view()));
    // The nonce can be constant because each packet has its own subkey, derived from a fresh
    // random salt.
    static constexpr std::array<std::uint8_t, 12> kZeroNonce{};
    const base::MutableByteSpan region = base::MutableByteSpan(out).subspan(body);
    must(aead.seal(kZeroNonce, {}, region.first(plain_len), region));
    return {};
  }

  const std::size_t padding = udp_padding_len(payload.size());
  const bool aes = is_2022_aes(method);
  // The constant 43 is the 16-byte header, the 11 fixed bytes and a 16-byte tag. Reserving the
  // whole size up front avoids reallocations while the packet grows.
  w.reserve(encoded_address_len(target) + padding + payload.size() + 16 * s.identity.size() +
            (aes ? 0 : kXNonce) + 43);
  if (!aes) {
    out.resize(start + kXNonce);
    random_bytes(base::MutableByteSpan(out).subspan(start, kXNonce));
  }
  const std::size_t header_at = out.size();
  w.u64_be(ids.session_id);
  w.u64_be(ids.packet_id);
  // The ids are kept in plain form outside the buffer: they are mixed into each identity block and
  // supply the AES nonce, and a copy stays valid when the buffer reallocates.
  std::array<std::uint8_t, 16> header{};
  std::memcpy(header.data(), out.data() + header_at, header.size());
  // Each block is the stored hash prefix XORed with this packet's plain header, then encrypted. As
  // the ids change, the blocks differ from packet to packet.
  for (std::size_t i = 0; i < s.identity.size(); ++i) {
    std::array<std::uint8_t, 16> block{};
    for (std::size_t j = 0; j < block.size(); ++j)
      block[j] = static_cast<std::uint8_t>(s.identity_plain[i][j] ^ header[j]);
    s.identity[i].encrypt(block, block);
    w.bytes(block);
  }
  // For AES the sealed part begins after the header and identity blocks, at 16 + 2 * 16 = 48 bytes
  // with two identity keys. For ChaCha the ids are sealed too, so it begins right after the
  // 24-byte nonce.
  const std::size_t body = aes ? out.size() : header_at;
  w.u8(kTypeClient);
  w.u64_be(unix_now);
  // The length field has 16 bits, so udp_padding_len() must stay within 65535 or the field would
  // disagree with the bytes written.
  w.u16_be(static_cast<std::uint16_t>(padding));
  out.resize(out.size() + padding, 0);
  if (auto ok = write_address(target, w); !ok) {
    out.resize(start);
    return ok;
  }
  w.bytes(payload);
  const std::size_t plain_len = out.size() - body;
  out.resize(out.size() + kTag);
  const base::MutableByteSpan region = base::MutableByteSpan(out).subspan(body);
  if (aes) {
    const auto cipher = s.session_aead(ids.session_id);
    crypto::Aead& aead = *cipher;
    // The nonce is header bytes 4 to 15: the low half of the session id and the whole packet id.
    // The full session id already went into the subkey.
    must(aead.seal(base::ByteSpan(header).subspan(4), {}, region.first(plain_len), region));
    // The separate header is encrypted last: its plaintext was the nonce.
    const auto block = base::MutableByteSpan(out).subspan(header_at, kHeader);
    s.header->encrypt(crypto::AesBlockIn(block.data(), kHeader),
                      crypto::AesBlockOut(block.data(), kHeader));
  } else {
    // The nonce is copied out of the buffer that the seal writes into.
    std::array<std::uint8_t, kXNonce> n{};
    std::memcpy(n.data(), out.data() + start, n.size());
    must(s.xchacha->seal(n, {}, region.first(plain_len), region));
  }
  return {};
}

// ---- opener ---------------------------------------------------------------

struct UdpPacketOpener::State {
  UdpKeys keys;
  std::optional<crypto::AesBlockCipher> header;  // 2022 AES: under the key
  std::optional<crypto::Aead> xchacha;           // 2022 ChaCha
  // Accepted packet ids per server session. Only the 2022 methods use it, as the salted layout
  // carries no packet id.
  UdpReplayWindow window;

  std::shared_ptr<crypto::Aead> session_aead(std::uint64_t id) {
    return shadowsocks_udp_session(keys.method, keys.key.view(), id,
                                   std::chrono::steady_clock::now());
  }
};

UdpPacketOpener::UdpPacketOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}
UdpPacketOpener::UdpPacketOpener(UdpPacketOpener&&) noexcept = default;
UdpPacketOpener& UdpPacketOpener::operator=(UdpPacketOpener&&) noexcept = default;
UdpPacketOpener::~UdpPacketOpener() = default;

base::IoResult<UdpPacketOpener> UdpPacketOpener::create(UdpKeys keys) {
  if (auto ok = check_udp_keys(keys); !ok) return std::unexpected(ok.error());
  auto state = std::make_unique<State>();
  state->keys = std::move(keys);
  const auto method = state->keys.method;
  if (is_2022_aes(method)) {
    // Unlike the sealer, the opener uses the main key for the header even when identity keys are
    // present.
    state->header.emplace(must_block(state->keys.key.view()));
  } else if (method == ShadowsocksMethod::Blake3Chacha20Poly1305) {
    state->xchacha.emplace(must(
        crypto::Aead::create(crypto::AeadAlgorithm::XChaCha20Poly1305, state->keys.key.view())));
  }
  return UdpPacketOpener(std::move(state));
}

namespace {

// Moves the payload that follows the reader's position to the start of the
// packet.
std::size_t move_payload(base::MutableByteSpan packet, const base::ByteReader& reader) {
  const base::ByteSpan rest = reader.rest();
  // Both ranges lie in the same buffer and may overlap, which memcpy does not allow. The move
  // overwrites the front of the packet, so header fields must be read before it.
  std::memmove(packet.data(), rest.data(), rest.size());
  return rest.size();
}

}  // namespace

// Decrypts inside the caller's buffer, so its contents may be changed even when an error is
// returned. On success the payload occupies the first payload_len bytes. The session and packet
// ids are filled in for the 2022 methods only.
std::expected<OpenedUdpPacket, ShadowsocksUdpError> UdpPacketOpener::open(
    base::MutableByteSpan packet, std::uint64_t unix_now) {
  State& s = *state_;
  const auto method = s.keys.method;
  const std::size_t n = packet.size();

  if (!is_2022(method)) {
    const std::size_t salt_len = key_len(method);
    if (n < salt_len) return std::unexpected(UdpPacketError::short_for_salt(salt_len, n));
    // The salt check comes first so that this subtraction cannot wrap.
    if (n - salt_len < kTag)
      return std::unexpected(UdpPacketError::short_for_tag(kTag, n - salt_len));
    auto subkey = derive_session_subkey(method, s.keys.key.view(), packet.first(salt_len));
    auto aead = must(crypto::Aead::create(aead_algorithm_of(method), subkey.view()));
    static constexpr std::array<std::uint8_t, 12> kZeroNonce{};
    const auto region = packet.subspan(salt_len);
    auto opened = aead.open(kZeroNonce, {}, region, region);
    if (!opened) return std::unexpected(UdpPacketError::decrypt_failed());
    base::ByteReader reader(region.first(*opened));
    auto source = address_from_buf(reader);
    if (!source) return std::unexpected(UdpPacketError::bad_address(std::move(source.error())));
    OpenedUdpPacket out;
    out.source = std::move(*source);
    out.payload_len = move_payload(packet, reader);
    return out;
  }

  const bool aes = is_2022_aes(method);
  // The minimum is 16 + 11 + 16 = 43 bytes for AES and 24 + 27 + 16 = 67 for ChaCha, where 27 is
  // the ids plus the client's fixed fields. A server packet needs 8 more, which is checked after
  // decryption.
  const std::size_t minimum = aes ? kHeader + kFixedClient + kTag : kXNonce + 27 + kTag;
  if (n < minimum) return std::unexpected(Udp2022Error::packet_too_short(minimum, n));

  base::ByteSpan plain;
  if (aes) {
    const auto block = packet.first(kHeader);
    // The header has to be decrypted first, because it yields both the session id that selects the
    // cipher and the nonce for the body.
    s.header->decrypt(crypto::AesBlockIn(block.data(), kHeader),
                      crypto::AesBlockOut(block.data(), kHeader));
    const auto cipher = s.session_aead(be64(block));
    crypto::Aead& aead = *cipher;
    const auto region = packet.subspan(kHeader);
    auto opened = aead.open(block.subspan(4), {}, region, region);
    if (!opened) return std::unexpected(Udp2022Error::decrypt_failed());
    // The view starts at the decrypted header, so that the ids and the body read as one run, just
    // as in the ChaCha layout.
    plain = packet.first(kHeader + *opened);
  } else {
    std::array<std::uint8_t, kXNonce> nonce{};
    std::memcpy(nonce.data(), packet.data(), nonce.size());
    const auto region = packet.subspan(kXNonce);
    auto opened = s.xchacha->open(nonce, {}, region, region);
    if (!opened) return std::unexpected(Udp2022Error::decrypt_failed());
    plain = region.first(*opened);
  }

  // A packet that ends inside its fixed fields: the error names the least
  // packet length that holds them, and the packet's length.
  if (plain.size() < kHeader + kFixedServer)
    return std::unexpected(
        Udp2022Error::packet_too_short(minimum + (kFixedServer - kFixedClient), n));
  // The check above ensures the 35 bytes of ids and fixed fields, so the reads up to the padding
  // length are dereferenced without a test.
  base::ByteReader reader(plain);
  const std::uint64_t server_session = *reader.u64_be();
  const std::uint64_t packet_id = *reader.u64_be();
  const std::uint8_t type = *reader.u8();
  if (type != kTypeServer) return std::unexpected(Udp2022Error::bad_socket_type(kTypeServer, type));
  const std::uint64_t timestamp = *reader.u64_be();
  // Subtracting the smaller from the larger avoids unsigned wrap. With now at 100, timestamps 70
  // to 130 pass, while 69 and 131 give a skew of 31 and are refused.
  const std::uint64_t skew = timestamp > unix_now ? timestamp - unix_now : unix_now - timestamp;
  if (skew > kTimeWindow) return std::unexpected(Udp2022Error::bad_timestamp(timestamp, unix_now));
  const std::uint64_t client_session = *reader.u64_be();
  const std::uint16_t padding = *reader.u16_be();
  // Padding past the end leaves no address to read.
  if (!reader.skip(padding))
    return std::unexpected(Udp2022Error::bad_address(AddressError::read_from_buf()));
  auto source = address_from_buf(reader);
  if (!source) return std::unexpected(Udp2022Error::bad_address(std::move(source.error())));

  // Only a packet that opened and parsed may move the window.
  switch (s.window.accept(server_session, packet_id)) {
    case UdpReplayWindow::Verdict::Accepted:
      break;
    case UdpReplayWindow::Verdict::Duplicate:
      return std::unexpected(Udp2022Error::replayed(server_session, packet_id));
    case UdpReplayWindow::Verdict::TooOld:
      return std::unexpected(Udp2022Error::stale(server_session, packet_id));
  }

  OpenedUdpPacket out;
  out.source = std::move(*source);
  out.payload_len = move_payload(packet, reader);
  out.server_session_id = server_session;
  out.packet_id = packet_id;
  out.client_session_id = client_session;
  return out;
}

}  // namespace tarnix::core
