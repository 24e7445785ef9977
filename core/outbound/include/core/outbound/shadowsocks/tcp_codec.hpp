// The framing of a Shadowsocks TCP connection, free of I/O: the encoder
// turns the caller's bytes into sealed chunks in its one output buffer, the
// decoder is fed the transport's bytes in its one input buffer and opens
// them in place. The stream (tcp_stream.hpp) moves the bytes.
//
// Client to server, AEAD family (aes-128-gcm, aes-256-gcm), integers
// big-endian, seal() = ciphertext + 16-byte tag under the session subkey:
//   salt (key length) | { seal(len u16) | seal(payload) }, len 1..0x3FFF
// 2022 family:
//   salt | identity headers (16 bytes each) | seal(type 0, unix time u64,
//   len u16) | seal(request) | { seal(len u16) | seal(payload) }, len <= 0xFFFF
// Server to client, 2022: salt | seal(type 1, time u64, request salt, len u16)
// | seal(payload) | { seal(len) | seal(payload) }; AEAD: salt | chunk pairs.
// Nonces are 12-byte little-endian counters from zero, per direction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "base/buffer_pool.hpp"
#include "base/bytes.hpp"
#include "core/common/address.hpp"
#include "core/outbound/shadowsocks/tcp_error.hpp"
#include "core/outbound/shadowsocks_method.hpp"
#include "crypto/aead.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core::shadowsocks {

// Unix time in whole seconds; injectable so that the 30 s window is tested
// without waiting.
using UnixTime = std::function<std::int64_t()>;
std::int64_t system_unix_time();

// The largest payload of one chunk: 0x3FFF (AEAD) or 0xFFFF (2022).
std::size_t max_chunk_payload(ShadowsocksMethod method);
// The plaintext the encoder seals for one transport write at most: seven
// whole chunks (AEAD, 114,681 bytes) or one (2022), so that a write of that
// size becomes whole chunks only. Sealed, a batch still fits the buffer
// pool's largest block (128 KiB); a bulk upload then costs one transport
// write per 112 KiB.
std::size_t max_write_batch(ShadowsocksMethod method);

// The padding length of a 2022 request: 0 when the caller's first write has
// bytes, else uniform in 0..=900 from a per-thread generator seeded from the
// secure random generator.
std::size_t shadowsocks_padding_len(std::size_t data_len);

// A fresh connection salt: key-length bytes from the secure random generator.
// A salt must never repeat; without the generator there is no safe
// connection, so its failure ends the process rather than being an error.
base::Bytes random_salt(ShadowsocksMethod method);

// The plaintext of the first chunk(s): the target's wire form, then (2022
// family) the padding length u16 and that many zeros, then the caller's
// bytes. Reserved once at its final size. Fails as write_address does.
std::expected<base::Bytes, AddressError> build_shadowsocks_request_header(ShadowsocksMethod method,
                                                                          const Address& target,
                                                                          base::ByteSpan data,
                                                                          std::size_t padding_len);

// The TCP nonce: a 12-byte little-endian counter.
class ChunkNonce {
 public:
  base::ByteSpan next() {
    current_ = counter_;
    for (auto& b : counter_)
      if (++b != 0) break;
    return current_;
  }

 private:
  std::array<std::uint8_t, 12> counter_{};
  std::array<std::uint8_t, 12> current_{};
};

// The client's sending side. Chunks are sealed straight from the caller's
// bytes into one output buffer, borrowed from the buffer pool while sealed
// bytes wait for the transport and given back once they are written.
class TcpEncoder {
 public:
  // The buffer starts with the salt and, for the 2022 AES methods, one
  // identity header per identity key.
  TcpEncoder(ShadowsocksMethod method, base::ByteSpan key, base::ByteSpan salt,
             std::span<const crypto::SecretBytes> identity_keys, UnixTime unix_time);

  // Seals the first min(|data|, max_write_batch) bytes as chunks of at most
  // max_chunk_payload (the 2022 fixed header before the first one) behind
  // what is pending, and says how many bytes it took. pending() must have
  // been written out first (apart from the salt and headers before the first
  // chunk).
  std::size_t seal(base::ByteSpan data);
  // Bytes waiting for the transport.
  base::ByteSpan pending() const { return {buf_.data() + pos_, len_ - pos_}; }
  // n bytes of pending() were written.
  void consume(std::size_t n);
  base::ByteSpan salt() const { return salt_; }
  ShadowsocksMethod method() const { return method_; }
  // The sending side has ended: the cipher and the buffer go, and nothing
  // may be sealed any more. A connection may wait long after its client
  // ended (for the server's end) and then holds only its receiving side.
  void finish();
  bool finished() const { return !aead_; }

 private:
  void seal_into(base::ByteSpan plain);
  void seal_chunk(base::ByteSpan payload);

  ShadowsocksMethod method_;
  std::optional<crypto::Aead> aead_;
  ChunkNonce nonce_;
  UnixTime unix_time_;
  base::Bytes salt_;
  std::size_t capacity_ = 0;  // of buf_ when borrowed
  base::PooledBuffer buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool header_sent_ = false;  // 2022: the fixed header went out
};

// The client's receiving side, fed through input_space()/commit(). One input
// buffer with room for the largest unit and a read-ahead, so one transport
// read usually brings several chunks; units are opened in place and their
// plaintext handed out from there. The buffer is borrowed from the buffer
// pool when bytes are to be read and given back whenever everything read has
// been handed out.
class TcpDecoder {
 public:
  // Bytes a read may bring at least beyond the unit being completed, so that
  // several small chunks come in one read.
  static constexpr std::size_t kReadAhead = 16 * 1024;
  // The buffer's size at least, for every method: the pool's largest block.
  // A bulk download whose server sends small chunks then costs one wake-up,
  // one receive and one hand-out per 64 to 128 KiB instead of per 16 to 64.
  static constexpr std::size_t kMinBuffer = 128 * 1024;

  TcpDecoder(ShadowsocksMethod method, base::ByteSpan key, UnixTime unix_time);

  // Decrypted bytes not yet handed out.
  base::ByteSpan plaintext() const { return {buf_.data() + out_pos_, out_len_ - out_pos_}; }
  void consume(std::size_t n);
  // Opens the units already buffered, up to the next one with plaintext.
  // Call it when plaintext() is empty, before reading more.
  std::expected<void, TcpError> open_buffered();
  // Where the next transport bytes go. Empty while plaintext() is not.
  base::MutableByteSpan input_space();
  // True when nothing read is left over: the next bytes can only come from
  // the transport, and no buffer is held.
  bool drained() const { return buf_.empty(); }
  // True when a read would hand out bytes or fail without the transport.
  bool ready() const;
  // n bytes were read into input_space(); opens the units now complete, up
  // to the next one with plaintext.
  std::expected<void, TcpError> commit(std::size_t n);
  // The transport ended: true for a clean end (at a chunk boundary after
  // the AEAD salt, or before the 2022 header's first byte); false when it
  // cut a unit short.
  bool clean_end() const;

  // 2022: the request salt the server's header echoed (null until then) and
  // the number of data chunks opened.
  std::optional<base::ByteSpan> request_salt() const;
  std::uint64_t data_chunks() const { return data_chunks_; }

 private:
  enum class State : std::uint8_t { Salt, Length, Data, Buffered };

  std::expected<void, TcpError> open_unit();
  // Gives the buffer back when everything read has been handed out.
  void release_if_empty();
  std::expected<void, TcpError> open_salt_or_header(base::MutableByteSpan unit);
  void expect(State state, std::size_t size);

  ShadowsocksMethod method_;
  crypto::SecretBytes key_;
  UnixTime unix_time_;
  std::optional<crypto::Aead> aead_;
  ChunkNonce nonce_;
  State state_ = State::Salt;
  std::size_t capacity_ = 0;  // of buf_ when borrowed
  base::PooledBuffer buf_;
  std::optional<TcpError> failure_;  // a unit that did not open ends the stream
  std::size_t need_ = 0;             // size of the current unit
  std::size_t begin_ = 0;            // where it starts in buf_
  std::size_t end_ = 0;              // end of the bytes read
  std::size_t out_pos_ = 0;
  std::size_t out_len_ = 0;
  std::array<std::uint8_t, 32> request_salt_{};
  bool have_request_salt_ = false;
  std::uint64_t data_chunks_ = 0;
};

}  // namespace tarnix::core::shadowsocks
