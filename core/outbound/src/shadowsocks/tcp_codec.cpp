#include "core/outbound/shadowsocks/tcp_codec.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "core/outbound/shadowsocks_session.hpp"

namespace tarnix::core::shadowsocks {

namespace {

constexpr std::size_t kTag = crypto::kAeadTagSize;
constexpr std::size_t kLengthChunk = 2 + kTag;
// 2022 client header: type u8, time u64, length u16.
constexpr std::size_t kClientHeaderPlain = 1 + 8 + 2;
constexpr std::int64_t kTimeWindow = 30;

// The session cipher of a salt; the key length always fits the method.
crypto::Aead session_aead(ShadowsocksMethod method, base::ByteSpan key, base::ByteSpan salt) {
  const crypto::SecretBytes subkey = derive_session_subkey(method, key, salt);
  return std::move(*crypto::Aead::create(aead_algorithm_of(method), subkey.view()));
}

std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i)
    v = v << 8 | p[i];
  return v;
}

}  // namespace

std::int64_t system_unix_time() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::size_t max_chunk_payload(ShadowsocksMethod method) {
  return is_2022(method) ? 0xFFFF : 0x3FFF;
}

std::size_t max_write_batch(ShadowsocksMethod method) {
  return is_2022(method) ? 0xFFFF : 7 * 0x3FFF;
}

base::Bytes random_salt(ShadowsocksMethod method) {
  base::Bytes salt(key_len(method));
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) std::abort();
  return salt;
}

std::size_t shadowsocks_padding_len(std::size_t data_len) {
  if (data_len != 0) return 0;
  thread_local std::mt19937 generator = [] {
    std::uint32_t seed = 0;
    // A failed draw leaves a fixed seed: padding hides lengths, it is no
    // secret.
    RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    return std::mt19937(seed);
  }();
  return std::uniform_int_distribution<std::size_t>(0, 900)(generator);
}

std::expected<base::Bytes, AddressError> build_shadowsocks_request_header(ShadowsocksMethod method,
                                                                          const Address& target,
                                                                          base::ByteSpan data,
                                                                          std::size_t padding_len) {
  const bool padded = is_2022(method);
  base::ByteWriter out;
  out.reserve(encoded_address_len(target) + (padded ? 2 + padding_len : 0) + data.size());
  if (auto written = write_address(target, out); !written) return std::unexpected(written.error());
  if (padded) {
    out.u16_be(static_cast<std::uint16_t>(padding_len));
    out.buffer().resize(out.size() + padding_len, 0);
  }
  out.bytes(data);
  return out.take();
}

TcpEncoder::TcpEncoder(ShadowsocksMethod method, base::ByteSpan key, base::ByteSpan salt,
                       std::span<const crypto::SecretBytes> identity_keys, UnixTime unix_time)
    : method_(method),
      aead_(session_aead(method, key, salt)),
      unix_time_(std::move(unix_time)),
      salt_(salt.begin(), salt.end()) {
  // The salt and identity headers go out in front of the first chunk.
  base::Bytes prefix(salt.begin(), salt.end());
  derive_identity_headers(method, identity_keys, key, salt, prefix);
  // Room for the prefix and one batch of chunks, the 2022 fixed header the
  // largest of the length units.
  const std::size_t batch = max_write_batch(method);
  const std::size_t chunks = (batch + max_chunk_payload(method) - 1) / max_chunk_payload(method);
  capacity_ = prefix.size() + kClientHeaderPlain + chunks * (kLengthChunk + kTag) + batch;
  buf_ = base::PooledBuffer(capacity_);
  std::memcpy(buf_.data(), prefix.data(), prefix.size());
  len_ = prefix.size();
}

void TcpEncoder::seal_into(base::ByteSpan plain) {
  // The buffer has room for a whole batch, and the nonce and sizes are always
  // valid, so sealing cannot fail.
  len_ += *aead_->seal(nonce_.next(), {}, plain, buf_.span().subspan(len_));
}

void TcpEncoder::finish() {
  aead_.reset();
  buf_.reset();
  pos_ = len_ = 0;
}

std::size_t TcpEncoder::seal(base::ByteSpan data) {
  if (buf_.empty()) buf_ = base::PooledBuffer(capacity_);
  const std::size_t batch = std::min(data.size(), max_write_batch(method_));
  std::size_t taken = 0;
  do {
    const std::size_t n = std::min(batch - taken, max_chunk_payload(method_));
    seal_chunk(data.subspan(taken, n));
    taken += n;
  } while (taken < batch);
  return taken;
}

void TcpEncoder::seal_chunk(base::ByteSpan payload) {
  const std::size_t n = payload.size();
  std::array<std::uint8_t, kClientHeaderPlain> head{};
  std::size_t head_len = 0;
  if (is_2022(method_) && !header_sent_) {
    const auto now = static_cast<std::uint64_t>(unix_time_());
    head[0] = 0;  // client stream
    for (int i = 0; i < 8; ++i)
      head[1 + i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    head_len = 9;
    header_sent_ = true;
  }
  head[head_len] = static_cast<std::uint8_t>(n >> 8);
  head[head_len + 1] = static_cast<std::uint8_t>(n);
  seal_into(base::ByteSpan(head).first(head_len + 2));
  seal_into(payload);
}

void TcpEncoder::consume(std::size_t n) {
  pos_ += n;
  if (pos_ == len_) {
    pos_ = len_ = 0;
    buf_.reset();
  }
}

TcpDecoder::TcpDecoder(ShadowsocksMethod method, base::ByteSpan key, UnixTime unix_time)
    : method_(method), key_(key), unix_time_(std::move(unix_time)) {
  const std::size_t s = key_len(method);
  const std::size_t header = is_2022(method) ? 2 * s + kClientHeaderPlain + kTag : s;
  // Room for the largest unit and a read-ahead, rounded up to the pool's
  // block size, which costs nothing more.
  const std::size_t largest = std::max(header, kLengthChunk + max_chunk_payload(method) + kTag);
  capacity_ = std::max(std::bit_ceil(largest + kReadAhead), kMinBuffer);
  expect(State::Salt, header);
}

void TcpDecoder::expect(State state, std::size_t size) {
  state_ = state;
  need_ = size;
}

void TcpDecoder::consume(std::size_t n) {
  out_pos_ += n;
  if (out_pos_ == out_len_) {
    out_pos_ = out_len_ = 0;
    expect(State::Length, kLengthChunk);
    release_if_empty();
  }
}

void TcpDecoder::release_if_empty() {
  if (begin_ != end_) return;
  buf_.reset();
  begin_ = end_ = 0;
}

bool TcpDecoder::ready() const {
  return failure_ || out_pos_ < out_len_ || (state_ != State::Buffered && end_ - begin_ >= need_);
}

base::MutableByteSpan TcpDecoder::input_space() {
  if (out_pos_ < out_len_) return {};
  if (buf_.empty()) buf_ = base::PooledBuffer(capacity_);
  // Slide a partial unit to the front when the room behind it would make
  // the next read small (or could not hold the unit at all). No plaintext is
  // pending here, so nothing handed out can move.
  if (begin_ != 0 && buf_.size() - end_ < buf_.size() / 4) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return buf_.span().subspan(end_);
}

std::expected<void, TcpError> TcpDecoder::commit(std::size_t n) {
  end_ += n;
  return open_buffered();
}

std::expected<void, TcpError> TcpDecoder::open_buffered() {
  if (failure_) return std::unexpected(*failure_);
  while (state_ != State::Buffered && end_ - begin_ >= need_) {
    if (auto opened = open_unit(); !opened) {
      // The unit is gone from the buffer; every later call reports it again.
      failure_ = opened.error();
      return opened;
    }
  }
  if (state_ != State::Buffered) release_if_empty();
  return {};
}

bool TcpDecoder::clean_end() const {
  const bool nothing_pending = end_ == begin_;
  switch (state_) {
    case State::Salt:
      // The AEAD salt is mandatory; a 2022 server may close before its header.
      return is_2022(method_) && nothing_pending;
    case State::Length:
      return nothing_pending;
    case State::Data:
      return false;
    case State::Buffered:
      return true;
  }
  return false;
}

std::optional<base::ByteSpan> TcpDecoder::request_salt() const {
  if (!have_request_salt_) return std::nullopt;
  return base::ByteSpan(request_salt_).first(key_len(method_));
}

std::expected<void, TcpError> TcpDecoder::open_unit() {
  const std::size_t at = begin_;
  const base::MutableByteSpan unit = buf_.span().subspan(at, need_);
  begin_ += need_;
  switch (state_) {
    case State::Salt:
      return open_salt_or_header(unit);
    case State::Length: {
      if (!aead_->open(nonce_.next(), {}, unit, unit))
        return std::unexpected(TcpError::decrypt_length());
      const auto length = static_cast<std::uint16_t>(load_be(unit.data(), 2));
      if (!is_2022(method_) && length > 0x3FFF)
        return std::unexpected(TcpError::length_too_large(length));
      expect(State::Data, length + kTag);
      return {};
    }
    case State::Data: {
      auto opened = aead_->open(nonce_.next(), {}, unit, unit);
      if (!opened) return std::unexpected(TcpError::decrypt_data());
      ++data_chunks_;
      if (*opened == 0) {
        // An empty chunk carries nothing to hand out; a read that returned 0
        // bytes would mean the end of the stream.
        expect(State::Length, kLengthChunk);
      } else {
        state_ = State::Buffered;
        out_pos_ = at;
        out_len_ = at + *opened;
      }
      return {};
    }
    case State::Buffered:
      break;
  }
  return {};
}

std::expected<void, TcpError> TcpDecoder::open_salt_or_header(base::MutableByteSpan unit) {
  const std::size_t s = key_len(method_);
  aead_.emplace(session_aead(method_, key_.view(), unit.first(s)));
  if (!is_2022(method_)) {
    expect(State::Length, kLengthChunk);
    return {};
  }
  const base::MutableByteSpan sealed = unit.subspan(s);
  if (!aead_->open(nonce_.next(), {}, sealed, sealed))
    return std::unexpected(TcpError::decrypt_header());
  const std::uint8_t* p = sealed.data();
  if (p[0] != 1) return std::unexpected(TcpError::stream_type(1, p[0]));
  const std::uint64_t server_time = load_be(p + 1, 8);
  const std::int64_t now = unix_time_();
  std::int64_t diff = 0;
  const bool representable =
      server_time <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      !__builtin_sub_overflow(static_cast<std::int64_t>(server_time), now, &diff);
  if (!representable || diff > kTimeWindow || diff < -kTimeWindow)
    return std::unexpected(TcpError::timestamp(server_time, now));
  std::memcpy(request_salt_.data(), p + 9, s);
  have_request_salt_ = true;
  const auto length = static_cast<std::size_t>(load_be(p + 9 + s, 2));
  expect(State::Data, length + kTag);
  return {};
}

}  // namespace tarnix::core::shadowsocks
